/*
 * Splits socket bytes at an end byte and FIFO bytes at a newline, both under a size limit, and
 * converts between those bytes and wxString.
 */
#include "ipc/IPCRequestFraming.h"

#include <cstring>

#include "core/Utf8Text.h"

namespace ipcframing {

bool SocketRequest::take(char byte)
{
    if (ended || tooLong)
        return false;
    if (byte == socketRequestEnd) {
        ended = true;
        return false;
    }
    // Tested after the end byte, so a request of exactly 65536 bytes can still be completed.
    if (bytes.size() == maxSocketRequest) {
        tooLong = true;
        return false;
    }
    bytes.push_back(byte);
    return true;
}

wxString SocketRequest::text() const
{
    return utf8Text(bytes.data(), bytes.size());
}

bool appendFifoLine(std::string& line, const char* block, size_t n)
{
    const char* newline = static_cast<const char*>(std::memchr(block, '\n', n));
    const size_t room = line.size() < fifoLineMax ? fifoLineMax - line.size() : 0;
    // For "LIST\nX" the newline is at offset 4, so 5 bytes are taken and "X" is dropped.
    size_t take = newline != nullptr ? size_t(newline - block) + 1 : n;
    if (take > room)
        take = room;
    line.append(block, take);
    return (newline != nullptr && size_t(newline - block) < take) || line.size() >= fifoLineMax;
}

wxString decodeFifoRequest(const std::string& line)
{
    // Up to the first zero byte, as the C string fgets filled.
    const char* bytes = line.c_str();
    wxString text = withinUnicode(wxString(bytes, wxConvLibc));
    if (text.empty() && bytes[0] != '\0')
        text = utf8Text(bytes);
    return text;
}

std::string encodeFifoReply(const wxString& text)
{
    // A failed conversion gives no bytes, which only an empty text may do; otherwise UTF-8 is
    // used.
    wxCharBuffer local = text.mb_str(wxConvLibc);
    if (local.data() != nullptr && (local.length() > 0 || text.empty()))
        return std::string(local.data(), local.length());
    wxScopedCharBuffer utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

} // namespace ipcframing
