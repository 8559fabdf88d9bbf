/*
 * Seals and opens saved passwords with mbedTLS's AES-GCM, under a key held in memory and backed by
 * a small file. Both protect and reveal first go through haveKey, which loads the key file once or
 * creates it when there is none. A sealed text carries its own nonce and tag, so opening it needs
 * only the key and the same entry key. Key and decrypted bytes are wiped from their buffers after
 * use. Failures come back as an empty text or false, and key file trouble is logged where it is
 * found.
 */
#include "app/SavedPasswordCipher.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <mbedtls/gcm.h>
#include <mbedtls/platform_util.h>

#include <wx/base64.h>
#include <wx/log.h>

#include "core/ErrorText.h"

namespace {

const char* const sealedPrefix = "qbpw1:";

// Fills the whole buffer or returns false. getrandom may deliver fewer bytes than asked or be
// interrupted by a signal, so it is called until the count is reached.
bool randomBytes(uint8_t* out, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t got = getrandom(out + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += size_t(got);
    }
    return true;
}

// Ties the mbedTLS context to a scope, so each return path frees it. Copying is barred because two
// objects would free the same internals. Callers test ok before they use the context.
class Gcm {
public:
    explicit Gcm(const uint8_t* key)
    {
        mbedtls_gcm_init(&context);
        ok = mbedtls_gcm_setkey(&context, MBEDTLS_CIPHER_ID_AES, key, 256) == 0;
    }
    ~Gcm() { mbedtls_gcm_free(&context); }
    Gcm(const Gcm&) = delete;
    Gcm& operator=(const Gcm&) = delete;

    mbedtls_gcm_context context;
    bool ok = false;
};

} // namespace

SavedPasswordCipher::SavedPasswordCipher(const wxString& keyFile) : keyPath(keyFile) {}

bool SavedPasswordCipher::removeKeyFile(const wxString& keyFile)
{
    if (keyFile.empty())
        return true;
    const wxScopedCharBuffer path = keyFile.fn_str();
    struct stat st;
    // lstat looks at a link itself, not its target, so a link fails the regular-file test below
    // and is left in place.
    if (::lstat(path.data(), &st) != 0)
        return errno == ENOENT;
    // Anything else at that place was never read as the key: not ours to remove.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return true;
    // ENOENT here means the file vanished after the lstat, which is the wanted result as well.
    if (::unlink(path.data()) == 0 || errno == ENOENT)
        return true;
    const int error = errno;
    wxLogError("The key file of saved device passwords %s cannot be removed, error %lu (%s)", keyFile,
               (unsigned long)error, systemErrorText(error));
    return false;
}

SavedPasswordCipher::~SavedPasswordCipher()
{
    // A plain memset before the object's end could be optimised away; this call is not.
    mbedtls_platform_zeroize(key, sizeof key);
}

// Looks at the prefix only; whether the rest can be decoded and opened shows in reveal.
bool SavedPasswordCipher::isProtected(const wxString& saved)
{
    return saved.StartsWith(sealedPrefix);
}

bool SavedPasswordCipher::haveKey()
{
    if (!tried) {
        // Set before the attempt, so a failure also sticks: the error is logged once and this
        // object does not try the file again.
        tried = true;
        loaded = loadKey();
    }
    return loaded;
}

bool SavedPasswordCipher::loadKey()
{
    if (keyPath.empty()) {
        wxLogError("Saved device passwords are not available: there is no configuration file to keep their key beside");
        return false;
    }
    const wxScopedCharBuffer path = keyPath.fn_str();
    int fd = ::open(path.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // Only a missing file leads to a new key. After any other error an old key may still exist,
    // and passwords sealed with it could not be opened with a new one.
    if (fd < 0 && errno == ENOENT)
        return createKey();
    if (fd < 0) {
        int error = errno;
        wxLogError("Saved device passwords are not available: error %lu (%s) opening %s", (unsigned long)error,
                   systemErrorText(error), keyPath);
        return false;
    }
    struct stat st;
    // The checks use the open descriptor, so they apply to the very file that is read below. Mode
    // 0640 fails because 0640 & 077 is 040, while 0600 gives 0.
    bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                  (st.st_mode & 077) == 0 && st.st_size == off_t(keySize);
    if (usable) {
        size_t done = 0;
        while (done < keySize) {
            ssize_t got = ::read(fd, key + done, keySize - done);
            if (got < 0 && errno == EINTR)
                continue;
            // End of file or an error ends the loop early; done then stays below keySize and the
            // key is refused.
            if (got <= 0)
                break;
            done += size_t(got);
        }
        usable = done == keySize;
    }
    ::close(fd);
    if (!usable) {
        mbedtls_platform_zeroize(key, sizeof key);
        wxLogError("Saved device passwords are not available: %s must be a %u-byte file of this account that no one "
                   "else may read or write",
                   keyPath, unsigned(keySize));
    }
    return usable;
}

bool SavedPasswordCipher::createKey()
{
    if (!randomBytes(key, sizeof key)) {
        wxLogError("Saved device passwords are not available: no random numbers for their key");
        return false;
    }
    const wxScopedCharBuffer path = keyPath.fn_str();
    // O_EXCL makes this fail if a file has appeared since loadKey looked, so an existing key is
    // not overwritten. In that case fd is negative and the unlink below is skipped too.
    int fd = ::open(path.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = fd >= 0;
    size_t done = 0;
    while (written && done < keySize) {
        ssize_t put = ::write(fd, key + done, keySize - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            written = false;
            break;
        }
        done += size_t(put);
    }
    int error = errno;
    if (fd >= 0) {
        if (written && ::fsync(fd) != 0)
            written = false;
        ::close(fd);
        // A partial file left behind would fail loadKey's size check at each later start.
        if (!written)
            ::unlink(path.data());
    }
    if (!written) {
        mbedtls_platform_zeroize(key, sizeof key);
        wxLogError("Saved device passwords are not available: error %lu (%s) creating %s", (unsigned long)error,
                   systemErrorText(error), keyPath);
    }
    return written;
}

wxString SavedPasswordCipher::protect(const wxString& password, const wxString& entryKey)
{
    if (!haveKey())
        return wxString();
    const wxScopedCharBuffer plain = password.utf8_str();
    const wxScopedCharBuffer aad = entryKey.utf8_str();
    // Layout is nonce, ciphertext, tag. An 8-byte password takes 12 + 8 + 16 = 36 bytes, which
    // become 48 Base64 characters after the prefix.
    std::vector<uint8_t> sealed(nonceSize + plain.length() + tagSize);
    // Each call draws a new nonce, since GCM loses its protection when one repeats under the same
    // key. Sealing the same password twice therefore gives different texts.
    if (!randomBytes(sealed.data(), nonceSize))
        return wxString();
    Gcm gcm(key);
    // The entry key goes in as additional data: the tag covers it, but it is not stored in the
    // result. A sealed text moved to another entry will not open there.
    bool ok = gcm.ok && mbedtls_gcm_crypt_and_tag(&gcm.context, MBEDTLS_GCM_ENCRYPT, plain.length(), sealed.data(),
                                                  nonceSize, reinterpret_cast<const uint8_t*>(aad.data()),
                                                  aad.length(), reinterpret_cast<const uint8_t*>(plain.data()),
                                                  sealed.data() + nonceSize, tagSize,
                                                  sealed.data() + nonceSize + plain.length()) == 0;
    if (!ok)
        return wxString();
    return wxString(sealedPrefix) + wxBase64Encode(sealed.data(), sealed.size());
}

bool SavedPasswordCipher::reveal(const wxString& saved, const wxString& entryKey, wxString& password)
{
    if (!isProtected(saved)) {
        password = saved;
        return true;
    }
    if (!haveKey())
        return false;
    size_t errorAt = 0;
    wxMemoryBuffer sealed = wxBase64Decode(saved.Mid(std::strlen(sealedPrefix)), wxBase64DecodeMode_Strict, &errorAt);
    // Strict decoding yields an empty buffer on bad Base64, so that ends here as well. Exactly 28
    // bytes is valid and stands for an empty password; without this test the subtraction below
    // could wrap.
    if (sealed.GetDataLen() < nonceSize + tagSize)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(sealed.GetData());
    const size_t length = sealed.GetDataLen() - nonceSize - tagSize;
    const wxScopedCharBuffer aad = entryKey.utf8_str();
    // The extra byte keeps the buffer non-empty even for a password of length 0.
    std::vector<uint8_t> plain(length + 1, 0);
    Gcm gcm(key);
    bool ok = gcm.ok && mbedtls_gcm_auth_decrypt(&gcm.context, length, bytes, nonceSize,
                                                 reinterpret_cast<const uint8_t*>(aad.data()), aad.length(),
                                                 bytes + nonceSize + length, tagSize, bytes + nonceSize,
                                                 plain.data()) == 0;
    // The caller's password is touched only once the tag has matched.
    if (ok)
        password = wxString::FromUTF8(reinterpret_cast<const char*>(plain.data()), length);
    mbedtls_platform_zeroize(plain.data(), plain.size());
    return ok;
}
