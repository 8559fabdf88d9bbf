#include "core/AsciiCase.h"

namespace {

using Value = wxUniChar::value_type;

// The character moved by the distance from first to other when it is one of
// first..first+25.
Value folded(Value v, char first, char other)
{
    const Value low = Value(first), high = low + 25;
    return v >= low && v <= high ? v - low + Value(other) : v;
}

wxString folded(const wxString& text, char first, char other)
{
    wxString result;
    result.reserve(text.length());
    for (wxUniChar c : text)
        result += wxUniChar(folded(c.GetValue(), first, other));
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
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (folded((*i).GetValue(), 'A', 'a') != folded((*j).GetValue(), 'A', 'a'))
            return false;
    }
    return true;
}
