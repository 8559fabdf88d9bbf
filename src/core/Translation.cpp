/*
 * Finds user-facing texts in the embedded table. translate copies the current language under a
 * lock, then searches the decoded table line by line without holding it. A section starts at a
 * line equal to the language code and ends at the first line without an equals sign.
 */
#include "core/Translation.h"

#include <mutex>

namespace {

std::mutex languageMutex;
wxString& languageCode()
{
    // Built on first use, so it exists even if another static's initialiser asks for it. Callers
    // hold languageMutex.
    static wxString code;
    return code;
}

// Blanks, tabs and line-break characters.
bool isTrimmed(wxUniChar c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

wxString trimmed(const wxString& text, size_t begin, size_t end)
{
    while (begin < end && isTrimmed(text[begin]))
        ++begin;
    while (end > begin && isTrimmed(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

} // namespace

wxString resourceText(const wxString& name)
{
    if (name != "language.txt")
        return wxString();
    return wxString::FromUTF8(reinterpret_cast<const char*>(embeddedLanguageTable), embeddedLanguageTableSize);
}

const wxString& languageTable()
{
    static const wxString table = resourceText("language.txt");
    return table;
}

wxString lookupLanguageText(const wxString& table, const wxString& key, const wxString& language)
{
    bool inSection = false;
    size_t lineStart = 0;
    const size_t size = table.length();
    while (lineStart < size) {
        size_t lineEnd = table.find('\n', lineStart);
        if (lineEnd == wxString::npos)
            lineEnd = size;
        if (!inSection) {
            // The whole line must match untrimmed: a trailing blank would keep the section from
            // being found.
            inSection = table.compare(lineStart, lineEnd - lineStart, language) == 0;
        } else {
            // find may run into later lines, so a hit at or past lineEnd means this line has none.
            size_t equals = table.find('=', lineStart);
            if (equals == wxString::npos || equals >= lineEnd)
                return wxString(); // the section has ended
            // Only the first equals sign splits: "a = b=c" gives key "a" and text "b=c".
            if (trimmed(table, lineStart, equals) == key) {
                wxString text = trimmed(table, equals + 1, lineEnd);
                text.Replace("\\n", "\n");
                return text;
            }
        }
        lineStart = lineEnd + 1;
    }
    return wxString();
}

wxString lookupLanguageText(const wxString& key, const wxString& language)
{
    return lookupLanguageText(languageTable(), key, language);
}

wxString translate(const wxString& key)
{
    wxString text = lookupLanguageText(key, currentLanguage());
    // An entry whose text is empty counts as missing.
    if (text.empty())
        text = lookupLanguageText(key, "EN-US");
    if (text.empty())
        text = key;
    return text;
}

wxString currentLanguage()
{
    std::lock_guard<std::mutex> lock(languageMutex);
    // Clone gives the caller its own buffer, so no string data is shared once the lock is
    // released.
    return languageCode().Clone();
}

void setCurrentLanguage(const wxString& language)
{
    std::lock_guard<std::mutex> lock(languageMutex);
    languageCode() = language.Clone();
}
