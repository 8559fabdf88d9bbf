#include "app/SavedPasswords.h"

#include <utility>
#include <vector>

#include <wx/log.h>

#include "app/SavedPasswordCipher.h"
#include "core/Application.h"

namespace {

const char* const savedPasswordsKey = "/General/PresavedPasswords";

// The saved-password value as tokens: split at every ",", an empty token
// between two commas counts, a trailing empty one does not. Tokens pair up as
// entry key and saved password.
std::vector<wxString> splitSavedPasswords(const wxString& value)
{
    std::vector<wxString> tokens;
    size_t at = 0;
    while (at < value.length()) {
        size_t comma = value.find(',', at);
        if (comma == wxString::npos) {
            tokens.push_back(value.Mid(at));
            break;
        }
        tokens.push_back(value.Mid(at, comma - at));
        at = comma + 1;
    }
    return tokens;
}

wxString joinSavedPasswords(const std::vector<wxString>& tokens)
{
    wxString out;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0)
            out << ",";
        out << tokens[i];
    }
    return out;
}

// Index of the first pair whose entry key is exactly key, or npos. Only keys
// are compared, never passwords, and never parts of a key.
size_t findSavedPair(const std::vector<wxString>& tokens, const wxString& key)
{
    for (size_t i = 0; i + 1 < tokens.size(); i += 2)
        if (tokens[i] == key)
            return i;
    return wxString::npos;
}

wxString savedPasswordEntryKey(const wxString& qualifiedServer, uint32_t address)
{
    return wxString::Format("%s.%u", qualifiedServer, unsigned(address));
}

} // namespace

SavedPasswords::SavedPasswords(Application& settings, std::function<wxString()> keyFilePath)
    : settings(settings), keyFilePath(std::move(keyFilePath))
{
}

SavedPasswords::~SavedPasswords() = default;

void SavedPasswords::removeKeyFile()
{
    sealer.reset();
    SavedPasswordCipher::removeKeyFile(keyFilePath());
}

SavedPasswordCipher& SavedPasswords::cipher()
{
    if (!sealer)
        sealer = std::make_unique<SavedPasswordCipher>(keyFilePath());
    return *sealer;
}

wxString SavedPasswords::find(const wxString& server, uint32_t address)
{
    wxString value;
    if (!settings.readConfigString(savedPasswordsKey, &value))
        return wxString();
    const wxString entryKey = savedPasswordEntryKey(server, address);
    const std::vector<wxString> tokens = splitSavedPasswords(value);
    const size_t pair = findSavedPair(tokens, entryKey);
    if (pair == wxString::npos)
        return wxString();
    wxString password;
    if (!cipher().reveal(tokens[pair + 1], entryKey, password)) {
        wxLogWarning("The saved password of device %u on server %s cannot be read with this client's key",
                     unsigned(address), server);
        return wxString();
    }
    return password;
}

void SavedPasswords::save(const wxString& server, uint32_t address, const wxString& password)
{
    const wxString entryKey = savedPasswordEntryKey(server, address);
    if (entryKey.Find(',') != wxNOT_FOUND) {
        // The list separates its pairs with ","; such a key would shift every
        // later pair.
        wxLogWarning("The password of device %u on server %s was not saved: the server name holds a comma",
                     unsigned(address), server);
        return;
    }
    wxString value;
    settings.readConfigString(savedPasswordsKey, &value);
    std::vector<wxString> tokens = splitSavedPasswords(value);
    const size_t pair = findSavedPair(tokens, entryKey);
    if (pair != wxString::npos && SavedPasswordCipher::isProtected(tokens[pair + 1])) {
        wxString saved;
        if (cipher().reveal(tokens[pair + 1], entryKey, saved) && saved == password)
            return;
    }
    const wxString sealed = cipher().protect(password, entryKey);
    if (sealed.empty()) {
        wxLogWarning("The password of device %u on server %s was not saved", unsigned(address), server);
        return;
    }
    // One pair per device: a new password, or one saved in plain before,
    // takes the place of the old pair.
    if (pair != wxString::npos) {
        tokens[pair + 1] = sealed;
        value = joinSavedPasswords(tokens);
    } else {
        if (!value.empty())
            value << ",";
        value << entryKey << "," << sealed;
    }
    settings.writeConfigString(savedPasswordsKey, value);
}

void SavedPasswords::forget(const wxString& server, uint32_t address)
{
    wxString value;
    if (!settings.readConfigString(savedPasswordsKey, &value))
        return;
    std::vector<wxString> tokens = splitSavedPasswords(value);
    const size_t pair = findSavedPair(tokens, savedPasswordEntryKey(server, address));
    if (pair == wxString::npos)
        return;
    tokens.erase(tokens.begin() + std::ptrdiff_t(pair), tokens.begin() + std::ptrdiff_t(pair) + 2);
    settings.writeConfigString(savedPasswordsKey, joinSavedPasswords(tokens));
}

void SavedPasswords::forgetAll()
{
    settings.writeConfigString(savedPasswordsKey, wxString());
}
