#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <utility>

// sysfs gives an attribute's whole text at once, one page at most; the
// status text of a controller fits in one.
constexpr size_t statusBufferSize = 4096;

// A number as the kernel writes ports and statuses in sysfs ("0009", "004"):
// decimal, never octal; at most 9 digits and nothing else.
inline bool sysfsDecimal(const std::string& text, unsigned long& value)
{
    if (text.empty() || text.size() > 9)
        return false;
    unsigned long parsed = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        parsed = parsed * 10 + unsigned(c - '0');
    }
    value = parsed;
    return true;
}

// What the USB bridge asks of the running kernel: its release text, the
// sysfs files of the USB/IP virtual host controller, module loading, device
// events and device nodes. The program uses it as it is; tests give it a
// temporary directory as root and take over the calls that a real kernel
// would act on.
class KernelPlatform {
public:
    // Which step of a file access failed.
    enum class Step { none, open, transfer };

    struct FileResult {
        Step failed = Step::none;
        int error = 0;      // errno of the failed step
        size_t bytes = 0;   // bytes read or written
        bool ok() const { return failed == Step::none; }
    };

    KernelPlatform() = default;
    explicit KernelPlatform(std::string root) : rootDirectory(std::move(root)) {}
    virtual ~KernelPlatform() = default;

    // The platform the program runs on: the real /sys and uname.
    static KernelPlatform& system();

    // The kernel release ("6.1.0-58-amd64"); false with errno in error. A
    // non-empty fixedRelease is given instead of asking the kernel.
    virtual bool kernelRelease(std::string& release, int& error);

    // A path below the real root ("/sys/devices/...") moved under rootDirectory.
    std::string path(const std::string& absolute) const { return rootDirectory + absolute; }

    // Reads up to capacity bytes (until end of file) into buffer; a sysfs file
    // gives its whole text at once, one page at most.
    virtual FileResult readFile(const std::string& file, char* buffer, size_t capacity);

    // Opens the file for writing and writes the text with one write, the way
    // sysfs attributes take their input.
    virtual FileResult writeFile(const std::string& file, const char* text, size_t length);

    // Inserts a kernel module image (init_module); 0, or -1 with errno set.
    virtual long initModule(const void* image, size_t length, const char* parameters);

    // Kernel device events: a netlink datagram socket for kernel object
    // events. Each call gives -1 (or false) with errno in error on failure.
    virtual int openUeventSocket(int& error);
    // Binds with the given port id and multicast group mask.
    virtual bool bindUeventSocket(int socket, uint32_t portId, uint32_t groups, int& error);
    // Waits up to timeoutMs for input: 1 ready, 0 time-out, -1 error.
    virtual int pollInput(int descriptor, int timeoutMs, int& error);
    // Waits, with no time limit, for input on descriptor or on wake (a
    // WakeEvent's descriptor, left as it is): 1 input, 0 woken, -1 error.
    virtual int waitInputOrWake(int descriptor, int wake, int& error);
    // Receives one datagram without waiting, at most capacity bytes of it;
    // senderPortId is the sender's netlink port id (0 for the kernel itself,
    // UINT32_MAX when the sender's address is not a netlink one). The byte
    // count received, or -1.
    virtual long receiveDatagram(int socket, void* buffer, size_t capacity, uint32_t& senderPortId, int& error);

    // A device node (below rootDirectory already: pass path("/dev/...")),
    // opened for reading and writing without waiting and without becoming
    // the controlling terminal; -1 on failure.
    virtual int openDevice(const std::string& file, int& error);
    // ioctl on an open device: its result (0 or more), or -1.
    virtual int deviceControl(int descriptor, unsigned long request, void* argument, int& error);
    virtual void closeDescriptor(int descriptor);
    // Runs script with /bin/sh, the arguments as $1, $2, ... (never parsed by
    // the shell), and waits; the exit status (128 + the signal for one that
    // a signal ended), or -1 with error set. The shell starts with default
    // signal dispositions and an empty mask (core/ShellCommand.h).
    virtual int runShell(const std::string& script, const std::vector<std::string>& arguments, int& error);
    // The same with the script's standard output on an open descriptor of
    // the caller's (left as it is when output is negative).
    virtual int runShellInto(const std::string& script, const std::vector<std::string>& arguments, int output,
                             int& error);

    std::string rootDirectory;
    std::string fixedRelease;
};
