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
// Both encrypted keys open with keyPassword.
class TlsTestFiles {
public:
    TlsTestFiles();

    bool ok() const { return made; }
    std::string file(const std::string& name) const { return dir.file(name); }

    static constexpr const char* keyPassword = "right horse 7";

private:
    TempDir dir;
    bool made = false;
};

// The TLS test peer (tests/peer/tlspeer.py) with arguments after its own.
std::string tlsPeerScript();

// The TLS test peer listening on a free port with the certificate and key
// named cert (of files), in the given mode, with extra arguments after.
std::unique_ptr<PeerProcess> startTlsPeer(const TlsTestFiles& files, const std::string& mode,
                                          const std::string& cert = "server", const std::vector<std::string>& extra = {});
