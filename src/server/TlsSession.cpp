#include "server/TlsSession.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <mbedtls/cipher.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pem.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/platform_util.h>

#include <wx/log.h>

#include "core/Application.h"
#include "core/AsciiCase.h"
#include "core/Utf8Text.h"

namespace {
// The longest password the key parser gets, as the user may type it.
constexpr size_t maxPasswordBytes = 63;
constexpr int maxPrompts = 3;
constexpr size_t certificateTextSize = 1024;

void wipe(std::string& secret)
{
    if (!secret.empty())
        mbedtls_platform_zeroize(&secret[0], secret.size());
    secret.clear();
}

// What a wrong password can make of an encrypted key: a bad padding after
// decryption (which the parser calls a mismatch), or, about one time in 256
// for a CBC key, a padding that happens to check out over bytes that are no
// key at all, which the parser calls malformed. Any other failure (a cipher
// or digest the library lacks, a file it cannot read) would come with the
// right password too, so asking again cannot help. So would a key that
// decrypts to a well-formed key of a kind the library cannot use (Ed25519,
// RSA-PSS): bytes a wrong password makes never form the key's structure up
// to its algorithm's name, so that answer means the password was right.
bool wrongPasswordCanCause(int rc)
{
    if (rc == MBEDTLS_ERR_PK_PASSWORD_MISMATCH || rc == MBEDTLS_ERR_PKCS5_PASSWORD_MISMATCH ||
        rc == MBEDTLS_ERR_PEM_PASSWORD_MISMATCH || rc == MBEDTLS_ERR_CIPHER_INVALID_PADDING)
        return true;
    // A malformed key comes with the reason of the lower layer (ASN.1) added.
    const int module = -(-rc & 0x7F80);
    return module == MBEDTLS_ERR_PK_KEY_INVALID_FORMAT || module == MBEDTLS_ERR_PK_KEY_INVALID_VERSION;
}

// Whether the key was refused for the password it was given. A malformed
// key counts only when the key is encrypted (still asks for a password when
// given none); a plain key that does not parse is no password matter.
bool refusedForItsPassword(const char* path, int rc, const std::string& password)
{
    if (rc == MBEDTLS_ERR_PK_PASSWORD_MISMATCH)
        return true;
    if (password.empty() || !wrongPasswordCanCause(rc))
        return false;
    mbedtls_pk_context probe;
    mbedtls_pk_init(&probe);
    const bool encrypted = mbedtls_pk_parse_keyfile(&probe, path, nullptr) == MBEDTLS_ERR_PK_PASSWORD_REQUIRED;
    mbedtls_pk_free(&probe);
    return encrypted;
}

using Clock = std::chrono::steady_clock;

// Rounded up, so that 0 means the deadline has passed.
int msUntil(Clock::time_point deadline)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : int(left);
}
}

// ---- socket channel ------------------------------------------------------------

// A socket call's result as the TLS layer wants it.
int SocketTlsChannel::result(ssize_t n, bool sending)
{
    if (n >= 0)
        return int(n);
    if (errno == EINTR)
        interrupted = true;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return sending ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_SSL_WANT_READ;
    if (errno == EPIPE || errno == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return sending ? MBEDTLS_ERR_NET_SEND_FAILED : MBEDTLS_ERR_NET_RECV_FAILED;
}

int SocketTlsChannel::send(const unsigned char* data, size_t length)
{
    return result(::send(socketFd.load(), data, length, MSG_NOSIGNAL | MSG_DONTWAIT), true);
}

int SocketTlsChannel::recv(unsigned char* data, size_t length)
{
    return result(::recv(socketFd.load(), data, length, MSG_DONTWAIT), false);
}

bool SocketTlsChannel::wait(bool forWrite, int timeoutMs)
{
    pollfd entry{socketFd.load(), short(forWrite ? POLLOUT : POLLIN), 0};
    int n = ::poll(&entry, 1, timeoutMs);
    if (n < 0 && errno == EINTR)
        interrupted = true;
    return n != 0;
}

wxString TlsFailure::routelessText() const
{
    switch (step) {
    case TlsStep::clientCertPath:
        return wxString::Format("Invalid SSLClientCert path %s", subject);
    case TlsStep::passwordIncorrect:
        return wxString::Format("Error: Password incorrect for client certificate %s", subject);
    case TlsStep::passwordRequired:
        return wxString::Format("Error, password required for certificate %s, but none provided", subject);
    default:
        return wxString();
    }
}

// ---- settings and results ------------------------------------------------------

TlsClientSettings readTlsClientSettings(Application* application, const wxString& host, int port)
{
    TlsClientSettings settings;
    if (application != nullptr) {
        settings.clientCertSetting = application->readConfigString("/General/SSLClientCert", wxString());
        settings.caFile = application->readConfigString("/General/SSLCAFile", wxString());
    }
    settings.host = host;
    settings.port = port;
    return settings;
}

int reportTlsResult(int result, std::atomic<int>& lastError)
{
    if (result < 0) {
        lastError.store(result);
        errno = 0;
    }
    return result;
}

// ---- password cache ----------------------------------------------------------------

TlsPasswordCache::~TlsPasswordCache()
{
    clear();
}

bool TlsPasswordCache::lookup(const wxString& path, std::string& password)
{
    std::lock_guard<std::mutex> hold(lock);
    auto found = passwords.find(path);
    if (found == passwords.end())
        return false;
    password = found->second;
    return true;
}

void TlsPasswordCache::store(const wxString& path, const std::string& password)
{
    std::lock_guard<std::mutex> hold(lock);
    std::string& slot = passwords[path];
    wipe(slot);
    slot = password;
}

void TlsPasswordCache::clear()
{
    std::lock_guard<std::mutex> hold(lock);
    for (auto& entry : passwords)
        wipe(entry.second);
    passwords.clear();
}

// ---- session ---------------------------------------------------------------------

TlsSession::TlsSession()
{
    initContexts();
}

TlsSession::~TlsSession()
{
    freeContexts();
}

void TlsSession::initContexts()
{
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&config);
    mbedtls_pk_init(&clientKey);
    mbedtls_x509_crt_init(&clientCert);
    mbedtls_x509_crt_init(&caChain);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&ctrDrbg);
    contextsLive = true;
    ownCertificate = false;
}

void TlsSession::freeContexts()
{
    if (!contextsLive)
        return;
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&config);
    mbedtls_pk_free(&clientKey);
    mbedtls_x509_crt_free(&clientCert);
    mbedtls_x509_crt_free(&caChain);
    mbedtls_ctr_drbg_free(&ctrDrbg);
    mbedtls_entropy_free(&entropy);
    contextsLive = false;
}

void TlsSession::release()
{
    std::lock_guard<std::mutex> hold(sessionLock);
    established = false;
    channel = nullptr;
    freeContexts();
}

wxString TlsSession::errorText(int code)
{
    char text[256] = {};
    mbedtls_strerror(code, text, sizeof text);
    return wxString::FromUTF8(text);
}

bool TlsSession::selectAppropriateSSLClientCert(const wxString& setting, const wxString& host, int port,
                                                wxString& path)
{
    path.clear();
    const wxString key = asciiLower(wxString::Format("%s:%u|", host, unsigned(port)));
    const wxString list = asciiLower(setting);
    // An entry for this server counts only where an entry begins.
    for (size_t from = 0; from < list.length();) {
        size_t at = list.find(key, from);
        if (at == wxString::npos)
            break;
        if (at == 0 || list[at - 1] == ',') {
            size_t begin = at + key.length();
            size_t end = setting.find(',', begin);
            path = setting.substr(begin, end == wxString::npos ? wxString::npos : end - begin);
            return !path.empty();
        }
        from = at + 1;
    }
    // Otherwise the first entry without a server, an empty one included
    // (but not the nothing after a trailing comma).
    size_t begin = 0;
    while (begin < setting.length()) {
        size_t end = setting.find(',', begin);
        wxString entry = setting.substr(begin, end == wxString::npos ? wxString::npos : end - begin);
        if (entry.Find('|') == wxNOT_FOUND) {
            path = entry;
            return !path.empty();
        }
        if (end == wxString::npos)
            break;
        begin = end + 1;
    }
    return false;
}

TlsFailure TlsSession::initSSL(const TlsClientSettings& settings, TlsPasswordCache& cache,
                               const PasswordPrompt& prompt)
{
    {
        std::lock_guard<std::mutex> hold(sessionLock);
        established = false;
        channel = nullptr;
        freeContexts();
        initContexts();
    }
    TlsFailure failure;

    if (!settings.clientCertSetting.empty()) {
        wxString path;
        bool chosen = selectAppropriateSSLClientCert(settings.clientCertSetting, settings.host, settings.port, path);
        if (chosen)
            wxLogMessage("Using ClientSSLCert at %s", path);
        if (!chosen) {
            failure.step = TlsStep::clientCertPath;
            failure.subject = settings.clientCertSetting;
            return failure;
        }
        int rc = mbedtls_x509_crt_parse_file(&clientCert, path.utf8_str());
        if (rc != 0) {
            failure.step = TlsStep::clientCert;
            failure.code = rc;
            failure.subject = path;
            failure.libraryText = errorText(rc);
            return failure;
        }
        failure = loadClientKey(path, cache, prompt);
        if (failure)
            return failure;
        ownCertificate = true;
    }

    if (settings.caFile.empty()) {
        failure.step = TlsStep::caMissing;
        return failure;
    }
    int rc = mbedtls_x509_crt_parse_file(&caChain, settings.caFile.utf8_str());
    if (rc != 0) {
        failure.step = TlsStep::caLoad;
        failure.code = rc;
        failure.subject = settings.caFile;
        failure.libraryText = errorText(rc);
    }
    return failure;
}

TlsFailure TlsSession::loadClientKey(const wxString& path, TlsPasswordCache& cache, const PasswordPrompt& prompt)
{
    TlsFailure failure;
    failure.subject = path;
    std::string password;
    cache.lookup(path, password);
    int promptsLeft = maxPrompts;
    for (;;) {
        const wxScopedCharBuffer file = path.utf8_str();
        int rc = mbedtls_pk_parse_keyfile(&clientKey, file.data(), password.empty() ? nullptr : password.c_str());
        if (rc != 0 && refusedForItsPassword(file.data(), rc, password))
            rc = MBEDTLS_ERR_PK_PASSWORD_MISMATCH;
        if (rc == 0) {
            if (!password.empty())
                cache.store(path, password);
            wipe(password);
            return failure;
        }
        mbedtls_pk_free(&clientKey);
        mbedtls_pk_init(&clientKey);
        if (rc == MBEDTLS_ERR_PK_PASSWORD_MISMATCH)
            wxLogMessage("Invalid password for Client Certificate %s", path);
        else if (rc == MBEDTLS_ERR_PK_PASSWORD_REQUIRED)
            wxLogMessage("Password is required for Client Certificate %s", path);
        if (rc != MBEDTLS_ERR_PK_PASSWORD_MISMATCH && rc != MBEDTLS_ERR_PK_PASSWORD_REQUIRED) {
            failure.step = TlsStep::clientKey;
            failure.code = rc;
            failure.libraryText = errorText(rc);
            wipe(password);
            return failure;
        }
        if (promptsLeft == 0 || !prompt) {
            failure.step = rc == MBEDTLS_ERR_PK_PASSWORD_MISMATCH ? TlsStep::passwordIncorrect : TlsStep::passwordRequired;
            failure.code = rc;
            wipe(password);
            return failure;
        }
        --promptsLeft;
        wipe(password);
        wxString answer = prompt();
        // An answer the key parser cannot take counts as none at all.
        wxCharBuffer bytes = answer.mb_str(wxConvLocal);
        if (bytes.data() != nullptr && bytes.length() <= maxPasswordBytes)
            password.assign(bytes.data(), bytes.length());
        if (bytes.length() > 0)
            mbedtls_platform_zeroize(bytes.data(), bytes.length());
    }
}

int TlsSession::sendCallback(void* context, const unsigned char* data, size_t length)
{
    return static_cast<TlsChannel*>(context)->send(data, length);
}

int TlsSession::recvCallback(void* context, unsigned char* data, size_t length)
{
    return static_cast<TlsChannel*>(context)->recv(data, length);
}

TlsFailure TlsSession::handshake(TlsChannel& byteChannel, const TlsClientSettings& settings)
{
    TlsFailure failure;
    auto fail = [&failure](TlsStep step, int rc) {
        failure.step = step;
        failure.code = rc;
        failure.libraryText = errorText(rc);
        return failure;
    };
    {
        std::lock_guard<std::mutex> hold(sessionLock);
        if (closing)
            return fail(TlsStep::handshake, MBEDTLS_ERR_SSL_CONN_EOF);
        int rc = mbedtls_ctr_drbg_seed(&ctrDrbg, mbedtls_entropy_func, &entropy, nullptr, 0);
        if (rc != 0)
            return fail(TlsStep::entropySeed, rc);
        rc = mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT);
        if (rc != 0)
            return fail(TlsStep::configDefaults, rc);
        // The server's chain must verify against the configured CAs; the
        // certificate is not bound to a host name (servers are often found
        // by address).
        mbedtls_ssl_conf_authmode(&config, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_ca_chain(&config, &caChain, nullptr);
        mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &ctrDrbg);
        if (ownCertificate) {
            rc = mbedtls_ssl_conf_own_cert(&config, &clientCert, &clientKey);
            if (rc != 0)
                return fail(TlsStep::setup, rc);
        }
        rc = mbedtls_ssl_setup(&ssl, &config);
        if (rc != 0)
            return fail(TlsStep::setup, rc);
        channel = &byteChannel;
        mbedtls_ssl_set_bio(&ssl, channel, &TlsSession::sendCallback, &TlsSession::recvCallback, nullptr);
    }

    // Every wait for the peer may last readTimeoutMs, counted afresh each
    // time the channel comes to life: a slow server or a retransmission on a
    // long link can hold a flight back for seconds. Only a signal that cut a
    // step short shortens the waits, to retryTimeoutMs, for the rest of the
    // handshake.
    int idleLimit = settings.readTimeoutMs;
    bool waited = false;
    auto deadline = Clock::now();
    for (;;) {
        int rc;
        {
            std::lock_guard<std::mutex> hold(sessionLock);
            rc = mbedtls_ssl_handshake(&ssl);
            if (rc == 0) {
                established = true;
                return failure;
            }
        }
        if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE)
            return fail(TlsStep::handshake, rc);
        if (byteChannel.takeSignalInterruption() && settings.retryTimeoutMs > 0) {
            idleLimit = settings.retryTimeoutMs;
            waited = false;
        }
        if (!waited) {
            deadline = Clock::now() + std::chrono::milliseconds(idleLimit);
            waited = true;
        }
        if (closing)
            return fail(TlsStep::handshake, MBEDTLS_ERR_SSL_CONN_EOF);
        int slice = waitSliceMs;
        if (idleLimit > 0) {
            int left = msUntil(deadline);
            if (left == 0)
                return fail(TlsStep::handshake, MBEDTLS_ERR_SSL_TIMEOUT);
            slice = left < slice ? left : slice;
        }
        if (byteChannel.wait(rc == MBEDTLS_ERR_SSL_WANT_WRITE, slice))
            waited = false;
    }
}

int TlsSession::read(uint8_t* buffer, int length)
{
    for (;;) {
        int rc;
        {
            std::lock_guard<std::mutex> hold(sessionLock);
            if (closing || !established)
                return 0;
            rc = mbedtls_ssl_read(&ssl, buffer, size_t(length));
        }
        // The peer's close notification is the TLS form of the stream's end.
        if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
            return 0;
        if (rc < 0 && rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE)
            lastResult = rc;
        if (closing)
            return 0;
        if (rc >= 0)
            return rc;
        if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE && rc != MBEDTLS_ERR_SSL_TIMEOUT)
            return rc;
        channel->wait(rc == MBEDTLS_ERR_SSL_WANT_WRITE, waitSliceMs);
    }
}

int TlsSession::write(const uint8_t* buffer, int length)
{
    for (;;) {
        int rc;
        {
            std::lock_guard<std::mutex> hold(sessionLock);
            if (closing || !established)
                return 0;
            rc = mbedtls_ssl_write(&ssl, buffer, size_t(length));
        }
        if (rc < 0 && rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE)
            lastResult = rc;
        if (closing)
            return 0;
        if (rc >= 0)
            return rc;
        if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE)
            return rc;
        channel->wait(rc == MBEDTLS_ERR_SSL_WANT_WRITE, waitSliceMs);
    }
}

void TlsSession::close()
{
    closing = true;
    auto deadline = Clock::now() + std::chrono::milliseconds(closeWaitMs);
    for (;;) {
        int rc;
        TlsChannel* through;
        {
            std::lock_guard<std::mutex> hold(sessionLock);
            if (!established)
                return;
            through = channel;
            rc = mbedtls_ssl_close_notify(&ssl);
        }
        if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE)
            return;
        // A peer that stopped reading may never take it; do not wait for ever.
        int left = msUntil(deadline);
        if (left == 0)
            return;
        through->wait(rc == MBEDTLS_ERR_SSL_WANT_WRITE, left < waitSliceMs ? left : waitSliceMs);
    }
}

wxString TlsSession::peerCertificateDetails()
{
    std::lock_guard<std::mutex> hold(sessionLock);
    if (!established)
        return wxString();
    const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&ssl);
    if (peer == nullptr)
        return wxString();
    char text[certificateTextSize] = {};
    int rc = mbedtls_x509_crt_info(text, sizeof text, "", peer);
    if (rc < 0)
        return wxString::Format("Error %d getting peer certificate details", rc);
    for (char& c : text)
        if (c == '\n' || c == '\t' || c == '\r')
            c = ' ';
    // The names in it are the server's own bytes.
    return utf8Text(text);
}
