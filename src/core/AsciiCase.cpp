#include "core/AsciiCase.h"

namespace {

// Each character in first..first+25 moved by the distance to other.
wxString folded(const wxString& text, char first, char other)
{
    const wxUniChar::value_type low = wxUniChar::value_type(first), high = low + 25;
    const wxUniChar::value_type target = wxUniChar::value_type(other);
    wxString result;
    result.reserve(text.length());
    for (wxUniChar c : text) {
        const wxUniChar::value_type v = c.GetValue();
        result += (v >= low && v <= high) ? wxUniChar(v - low + target) : c;
    }
    return result;
}

} // namespace

wxString asciiUpper(const wxString& text)
{
    return folded(text, 'a', 'A');
}

wxString asciiLower(const wxString& text)
{
    return folded(text, 'A', 'a');
}

// Compared in place: the connection manager asks this for every connection
// at each refresh of a long server list.
bool equalsIgnoringAsciiCase(const wxString& a, const wxString& b)
{
    if (a.length() != b.length())
        return false;
    const auto lower = [](wxUniChar::value_type v) { return v >= 'A' && v <= 'Z' ? v - 'A' + 'a' : v; };
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (lower((*i).GetValue()) != lower((*j).GetValue()))
            return false;
    }
    return true;
}
