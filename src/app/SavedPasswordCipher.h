#pragma once

#include <cstddef>
#include <cstdint>

#include <wx/string.h>

// Saved device passwords never stand in the configuration file in the clear:
// each is sealed with AES-256-GCM under a random key that lives in a file of
// its own (readable by the client's account only), bound to the entry it is
// saved under. The sealed text is "qbpw1:" and the Base64 of nonce,
// ciphertext and tag, so it holds no "," and is told apart from a password
// that an earlier version saved in plain.
class SavedPasswordCipher {
public:
    static constexpr size_t keySize = 32;
    static constexpr size_t nonceSize = 12;
    static constexpr size_t tagSize = 16;

    // The key file is read, or made, on first use.
    explicit SavedPasswordCipher(const wxString& keyFile);
    ~SavedPasswordCipher();

    SavedPasswordCipher(const SavedPasswordCipher&) = delete;
    SavedPasswordCipher& operator=(const SavedPasswordCipher&) = delete;

    // The sealed text, or an empty text when there is no usable key.
    wxString protect(const wxString& password, const wxString& entryKey);
    // The password behind a saved text: a sealed text is opened (false when
    // this key cannot open it for this entry); any other text is a password
    // saved in plain and is returned as it is.
    bool reveal(const wxString& saved, const wxString& entryKey, wxString& password);

    static bool isProtected(const wxString& saved);
    // Removes the key file when it is one this client would have used (a
    // regular file of its own account); a missing file is no failure.
    static bool removeKeyFile(const wxString& keyFile);
    const wxString& keyFile() const { return keyPath; }

private:
    bool haveKey();
    bool loadKey();
    bool createKey();

    wxString keyPath;
    bool tried = false;
    bool loaded = false;
    uint8_t key[keySize] = {};
};
