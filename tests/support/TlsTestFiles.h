#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/PeerProcess.h"
#include "support/TestSupport.h"

// Certificates and keys made on the fly with the openssl command, in a
// scratch directory of their own:
//   ca.pem                 the CA the client is told to trust
//   other-ca.pem           a second CA, trusted by nobody
//   server.pem/.key        the server, signed by ca
//   stranger.pem/.key      a server signed by other-ca
//   client.pem             client certificate (by ca) and its plain key
//   client-traditional.pem the same certificate, key encrypted in the
//                          traditional PEM form (Proc-Type, DEK-Info)
//   client-pkcs8.pem       the same certificate, key in encrypted PKCS#8
//                          (PBES2 with triple DES)
// and, once makeDefaultFormKeys() has run:
//   client-pkcs8-aes.pem   the same certificate, key in OpenSSL's default
//                          encrypted form (PKCS#8, PBES2 with AES-256-CBC
//                          and HMAC-SHA256), made by pkcs8 -topk8
//   client-genpkey.pem     a certificate (by ca) and a key made encrypted
//                          by genpkey, in that same default form
//   client-ed25519.pem,    the client certificate and a key of a kind the
//   client-rsa-pss.pem     TLS library cannot use (Ed25519, RSA-PSS), in
//                          encrypted PKCS#8 it can decrypt (triple DES)
//   client-ed25519-plain.pem  the same with the Ed25519 key unencrypted
// Every encrypted key opens with keyPassword.
class TlsTestFiles {
public:
    TlsTestFiles();

    bool ok() const { return made; }
    bool makeDefaultFormKeys();
    std::string file(const std::string& name) const { return dir.file(name); }

    static constexpr const char* keyPassword = "right horse 7";

private:
    bool run(const std::string& name, const std::string& script);

    TempDir dir;
    bool made = false;
};

// The TLS test peer (tests/peer/tlspeer.py) with arguments after its own.
std::string tlsPeerScript();

// The TLS test peer listening on a free port with the certificate and key
// named cert (of files), in the given mode, with extra arguments after.
std::unique_ptr<PeerProcess> startTlsPeer(const TlsTestFiles& files, const std::string& mode,
                                          const std::string& cert = "server", const std::vector<std::string>& extra = {});
