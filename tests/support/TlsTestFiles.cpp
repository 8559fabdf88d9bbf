/*
 * Makes certificates and keys by writing shell scripts into the scratch directory and running them
 * with bash. The constructor builds the base set and keeps the outcome in made;
 * makeDefaultFormKeys() builds on the CA and client files from that first script, so it needs ok()
 * to hold. startTlsPeer() hands a pair of the files to the Python peer. What the commands print
 * goes to openssl.log beside them and disappears with the directory.
 */
#include "support/TlsTestFiles.h"

#include <cstdlib>
#include <fstream>

TlsTestFiles::TlsTestFiles()
{
    // set -e ends the script at the first failed command, so its exit status covers all the files.
    // The arguments of leaf are file stem, CA stem and subject: "leaf server ca 'test server'"
    // writes server.key, server.csr and server.pem, signed with ca.key. The grep lines fail the
    // script if openssl wrote a key in another form than the file name promises.
    std::string script = "set -e; cd '" + dir.path() + "'; exec >openssl.log 2>&1\n"
                         "key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out \"$1\"; }\n"
                         "ca() { key $1.key; openssl req -x509 -new -key $1.key -out $1.pem -days 3 -subj \"/CN=$2\"; }\n"
                         "leaf() { key $1.key; openssl req -new -key $1.key -out $1.csr -subj \"/CN=$3\";\n"
                         "  openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -out $1.pem -days 3; }\n"
                         "ca ca 'Test CA'; ca other-ca 'Other CA'\n"
                         "leaf server ca 'test server'; leaf stranger other-ca 'stranger'\n"
                         "leaf client-cert ca 'test client'\n"
                         "cat client-cert.pem client-cert.key > client.pem\n"
                         "openssl ec -in client-cert.key -aes256 -passout 'pass:" +
                         std::string(keyPassword) +
                         "' -out client-traditional.key\n"
                         "grep -q 'Proc-Type: 4,ENCRYPTED' client-traditional.key\n"
                         "cat client-cert.pem client-traditional.key > client-traditional.pem\n"
                         "openssl pkcs8 -topk8 -in client-cert.key -v2 des3 -passout 'pass:" +
                         std::string(keyPassword) +
                         "' -out client-pkcs8.key\n"
                         "grep -q 'BEGIN ENCRYPTED PRIVATE KEY' client-pkcs8.key\n"
                         "cat client-cert.pem client-pkcs8.key > client-pkcs8.pem\n";
    made = run("make.sh", script);
}

bool TlsTestFiles::run(const std::string& name, const std::string& script)
{
    {
        // The block closes the stream, so the script is fully written before bash reads it.
        std::ofstream out(dir.file(name));
        out << script;
    }
    return std::system(("bash '" + dir.file(name) + "'").c_str()) == 0;
}

bool TlsTestFiles::makeDefaultFormKeys()
{
    // The single quotes keep the shell from splitting the password at its blanks.
    const std::string pass = "'pass:" + std::string(keyPassword) + "'";
    std::string script = "set -e; cd '" + dir.path() + "'; exec >>openssl.log 2>&1\n";
    script += "openssl pkcs8 -topk8 -in client-cert.key -v2 aes-256-cbc -passout " + pass +
              " -out client-pkcs8-aes.key\n";
    // In a pipe the last command sets the status, so a missing cipher name makes grep, and with it
    // the script, fail.
    script += "openssl asn1parse -in client-pkcs8-aes.key | grep -q aes-256-cbc\n";
    script += "cat client-cert.pem client-pkcs8-aes.key > client-pkcs8-aes.pem\n";
    script += "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -aes-256-cbc -pass " + pass +
              " -out client-genpkey.key\n";
    script += "openssl asn1parse -in client-genpkey.key | grep -q hmacWithSHA256\n";
    // This key is encrypted from the moment it is made, so signing the request needs the password
    // too.
    script += "openssl req -new -key client-genpkey.key -passin " + pass +
              " -out client-genpkey.csr -subj '/CN=test client'\n";
    script += "openssl x509 -req -in client-genpkey.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
              " -out client-genpkey-cert.pem -days 3\n";
    script += "cat client-genpkey-cert.pem client-genpkey.key > client-genpkey.pem\n";
    script += "openssl genpkey -algorithm ed25519 -out ed25519.key\n";
    script += "openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:1024 -out rsa-pss.key\n";
    // The certificate joined to these keys was issued for the EC client key, so the two do not
    // belong together.
    script += "for kind in ed25519 rsa-pss; do\n"
              "  openssl pkcs8 -topk8 -in $kind.key -v2 des3 -passout " + pass + " -out $kind-pkcs8.key\n"
              "  cat client-cert.pem $kind-pkcs8.key > client-$kind.pem\n"
              "done\n";
    script += "cat client-cert.pem ed25519.key > client-ed25519-plain.pem\n";
    return run("make-default-form.sh", script);
}

std::string tlsPeerScript()
{
    return std::string(QB_SOURCE_DIR) + "/tests/peer/tlspeer.py";
}

std::unique_ptr<PeerProcess> startTlsPeer(const TlsTestFiles& files, const std::string& mode, const std::string& cert,
                                          const std::vector<std::string>& extra)
{
    // One stem names both files: "stranger" gives stranger.pem and stranger.key.
    std::vector<std::string> args = {"--cert", files.file(cert + ".pem"), "--key", files.file(cert + ".key"),
                                     "--listen", "0", "--mode", mode};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<PeerProcess>(tlsPeerScript(), args, true);
}
