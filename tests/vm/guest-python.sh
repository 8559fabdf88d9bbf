# guest-python.sh - sourced by the wrappers that run a Python test program
# of the client in the VM harness (usbtest-vm, qemu-usb-vm).
#
# guest_python_args TMP CLIENT MODULE... fills the array guest_args with the
# run-in-vm options that bring what such a program needs: the host's
# /usr/bin/python3 with exactly the standard-library and python3-lz4 files
# that the named modules (found in tests/peer and tests/vm) load, each at its
# host path, the test servers of tests/peer in /test/peer, and the client
# without its debug sections (a smaller image boots faster) as
# /test/qbclient. TMP is a scratch directory the caller removes.
guest_python_args() {
	local tmp=$1 client=$2 vm peer files f d
	shift 2
	vm=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
	peer=$(cd "$vm/../peer" && pwd)
	files=$(/usr/bin/python3 - "$peer" "$vm" "$@" <<'PY'
import importlib, os, sys
sys.path[:0] = sys.argv[1:3]
import encodings.ascii, encodings.idna, encodings.latin_1, encodings.utf_8  # noqa: F401
for name in sys.argv[3:]:
    importlib.import_module(name)   # loads all it needs
out = set()
for m in list(sys.modules.values()):
    for f in (getattr(m, '__file__', None), getattr(m, '__cached__', None)):
        if f and f.startswith('/usr/') and os.path.isfile(f):
            out.add(f)
print('\n'.join(sorted(out)))
PY
	) || { echo "${0##*/}: cannot list the Python files the test needs" >&2; return 1; }

	objcopy --strip-debug "$client" "$tmp/qbclient" 2>/dev/null || cp "$client" "$tmp/qbclient"
	guest_args=(--file /usr/bin/python3:/usr/bin/python3
		--file "$tmp/qbclient:/test/qbclient"
		--file "$peer/qbpeer.py:/test/peer/qbpeer.py"
		--file "$peer/usbfs.py:/test/peer/usbfs.py"
		--file "$peer/usbfs_server.py:/test/peer/usbfs_server.py")
	# Plain files go in as whole directory trees (the harness inspects every
	# single file for libraries, which costs a process each); ELF modules one
	# by one, after the trees, so that their libraries come along.
	local stage=$tmp/stage elf=()
	mkdir -p "$stage"
	while read -r f; do
		if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ]; then
			elf+=(--file "$f:$f")
		else
			cp --parents "$f" "$stage/"
		fi
	done <<<"$files"
	for d in "$stage"/usr/lib/*; do guest_args+=(--file "$d:${d#"$stage"}"); done
	guest_args+=(${elf[@]+"${elf[@]}"})
}
