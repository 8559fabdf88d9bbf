#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <wx/string.h>

// The byte channel under a TLS session. Both byte operations must not block:
// they move what they can at once, and answer MBEDTLS_ERR_SSL_WANT_READ or
// MBEDTLS_ERR_SSL_WANT_WRITE when nothing can move now. wait() is where the
// blocking happens, outside the session's lock.
class TlsChannel {
public:
    virtual ~TlsChannel() = default;
    // Bytes written, a want code, or another negative TLS code.
    virtual int send(const unsigned char* data, size_t length) = 0;
    // Bytes read, 0 when the peer ended the stream, a want code, or another
    // negative TLS code.
    virtual int recv(unsigned char* data, size_t length) = 0;
    // Waits at most timeoutMs (> 0) for the channel to become readable, or
    // writable when forWrite. False when the time ran out with nothing to
    // move; true when it may be ready (or failed: the next call will say).
    virtual bool wait(bool forWrite, int timeoutMs) = 0;
    // Whether a signal cut a send, recv or wait short since the last look;
    // looking clears it.
    virtual bool takeSignalInterruption() { return false; }
};

// A TlsChannel over a connected stream socket (which it does not own).
class SocketTlsChannel : public TlsChannel {
public:
    explicit SocketTlsChannel(int fd = -1) : socketFd(fd) {}
    int send(const unsigned char* data, size_t length) override;
    int recv(unsigned char* data, size_t length) override;
    bool wait(bool forWrite, int timeoutMs) override;
    bool takeSignalInterruption() override { return interrupted.exchange(false); }

    std::atomic<int> socketFd;

private:
    int result(ssize_t n, bool sending);

    std::atomic<bool> interrupted{false};
};

// Key passwords that have opened a client key, by certificate path, so the
// user is asked at most once per path while the program runs. Memory only;
// each kind of transport keeps its own.
class TlsPasswordCache {
public:
    ~TlsPasswordCache();
    bool lookup(const wxString& path, std::string& password);
    void store(const wxString& path, const std::string& password);
    void clear();

private:
    std::mutex lock;
    std::map<wxString, std::string> passwords;
};

// Where a set-up failed, so that each transport can word it its own way.
enum class TlsStep {
    none,
    clientCertPath,    // no usable path in the client certificate setting
    clientCert,        // the certificate file did not load
    clientKey,         // the private key did not load (not a password matter)
    passwordIncorrect, // every offered password was wrong
    passwordRequired,  // the key needs a password and none was given
    caMissing,         // no CA file configured
    caLoad,            // the CA file did not load
    entropySeed,
    configDefaults,
    setup,
    handshake,
};

struct TlsFailure {
    TlsStep step = TlsStep::none;
    int code = 0;         // the negative TLS code, 0 when none
    wxString subject;     // the certificate path, or the whole setting
    wxString libraryText; // the library's description of code

    explicit operator bool() const { return step != TlsStep::none; }
    // The text of a failure that names no server or route (the certificate
    // setting, the key password); empty for every other step.
    wxString routelessText() const;
};

// What a client set-up needs to know.
struct TlsClientSettings {
    // "host:port|path" entries for single servers and bare paths for the
    // rest, comma-separated; empty for no client certificate.
    wxString clientCertSetting;
    wxString caFile;
    // The server, for choosing its client certificate.
    wxString host;
    int port = 0;
    // How long the handshake waits for the peer each time, in ms (0: no
    // limit), and the shorter limit for the rest of the handshake once a
    // signal has cut a step short. Closing cuts every wait short anyway.
    int readTimeoutMs = 0;
    int retryTimeoutMs = 0;
};

class Application;

// The client set-up settings as configured, for a connection to host:port.
TlsClientSettings readTlsClientSettings(Application* application, const wxString& host, int port);

// A TLS read or write result as a transport hands it on: a failure is kept in
// lastError, and errno is cleared, so that an EAGAIN left by the channel's
// last look cannot make the caller try again.
int reportTlsResult(int result, std::atomic<int>& lastError);

// One TLS client session over any byte channel, shared by the transports
// that speak TLS (the TCP one and the rendezvous one).
//
// Threads: initClient and handshake run on one set-up thread before any
// read or write. Then read runs on one thread and write on another at the
// same time; close and peerCertificateDetails may come from any thread. The
// library's context must never be used by two threads at once, so every call
// into it holds sessionLock; waits for the channel happen outside the lock,
// so a reader waiting for data never holds up the writer. release runs when
// every other thread has finished with the session.
class TlsSession {
public:
    // Blocks until the user has answered; the answer as typed.
    using PasswordPrompt = std::function<wxString()>;

    TlsSession();
    ~TlsSession();

    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // The client certificate path for host:port out of the setting: the
    // entry made for that server (case ignored), else the first bare path.
    // False when neither exists (or the chosen one is empty).
    static bool selectAppropriateSSLClientCert(const wxString& setting, const wxString& host, int port,
                                               wxString& path);

    // Loads the client certificate and key (asking through prompt for the
    // key's password, at most three times, using and filling cache) and the
    // CA chain.
    TlsFailure initSSL(const TlsClientSettings& settings, TlsPasswordCache& cache, const PasswordPrompt& prompt);
    // Seeds the random generator, makes the client configuration (the server's
    // chain must verify against the CA chain), and runs the handshake over
    // channel, which must outlive the session.
    TlsFailure handshake(TlsChannel& channel, const TlsClientSettings& settings);

    // The count read, 0 once closing, or a negative TLS code.
    int read(uint8_t* buffer, int length);
    // The count written (at most one record), 0 once closing, or a negative
    // TLS code.
    int write(const uint8_t* buffer, int length);
    // From now on reads and writes return 0; sends the close notification
    // when the session is established, waiting at most closeWaitMs for the
    // channel to take it.
    void close();
    // The peer certificate's description on one line, empty without one.
    wxString peerCertificateDetails();
    // Frees every library context; the session can be set up again.
    void release();

    bool isEstablished() const { return established.load(); }
    // The last negative result seen by read or write, 0 when none.
    int lastError() const { return lastResult.load(); }

    // The library's text for a code (at most 255 bytes).
    static wxString errorText(int code);

    // How long a read or write waits before looking at the closing flag again.
    static constexpr int waitSliceMs = 200;
    static constexpr int closeWaitMs = 1000;

private:
    static int sendCallback(void* context, const unsigned char* data, size_t length);
    static int recvCallback(void* context, unsigned char* data, size_t length);
    TlsFailure loadClientKey(const wxString& path, TlsPasswordCache& cache, const PasswordPrompt& prompt);
    void initContexts();
    void freeContexts();

    std::mutex sessionLock;
    TlsChannel* channel = nullptr;
    bool contextsLive = false;
    bool ownCertificate = false;
    std::atomic<bool> closing{false};
    std::atomic<bool> established{false};
    std::atomic<int> lastResult{0};

    mbedtls_ssl_context ssl;
    mbedtls_ssl_config config;
    mbedtls_pk_context clientKey;
    mbedtls_x509_crt clientCert;
    mbedtls_x509_crt caChain;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctrDrbg;
};
