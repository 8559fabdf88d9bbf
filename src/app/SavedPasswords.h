#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <wx/string.h>

class Application;
class SavedPasswordCipher;

// Device passwords the client keeps for later binds, one sealed password per
// device of a server, in one settings value of "key,password" pairs. A saved
// password is only ever stored sealed with this client's key.
class SavedPasswords {
public:
    // keyFilePath names the file of the sealing key (empty: none can be kept);
    // it is asked when the first password is sealed or opened.
    SavedPasswords(Application& settings, std::function<wxString()> keyFilePath);
    ~SavedPasswords();

    // The password saved for the device of the server (its qualified name);
    // empty when none is saved or it cannot be opened with this client's key.
    wxString find(const wxString& server, uint32_t address);
    // Keeps the password that just worked for the device in place of any
    // saved before; logs when it cannot be kept.
    void save(const wxString& server, uint32_t address, const wxString& password);
    void forget(const wxString& server, uint32_t address);
    void forgetAll();
    // Drops the key and its file, with the configuration that it served.
    void removeKeyFile();

private:
    SavedPasswordCipher& cipher();

    Application& settings;
    std::function<wxString()> keyFilePath;
    std::unique_ptr<SavedPasswordCipher> sealer;
};
