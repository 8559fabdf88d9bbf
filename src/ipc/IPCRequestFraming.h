#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <wx/string.h>

// How the command channel cuts what arrives into requests and turns them
// into text, apart from its sockets and FIFOs: the channel reads through
// these, and so does the fuzzer.
namespace ipcframing {

// On the socket a request is its UTF-8 bytes followed by this end byte.
constexpr char socketRequestEnd = 0x04;
// Longest request taken from the socket (64 KiB, its end byte not counted);
// a longer one is told it is too long and never served.
constexpr size_t maxSocketRequest = 64 * 1024;

// One request from the socket, a byte at a time.
class SocketRequest {
public:
    // False once it takes no more: the end byte came, or a byte came past
    // the longest request.
    bool take(char byte);
    // Whether the end byte came: only then is the request answered.
    bool complete() const { return ended; }
    // Whether it grew longer than a request may be.
    bool full() const { return tooLong; }
    // Whether some of it came but not its end byte.
    bool partSent() const { return !ended && !bytes.empty(); }
    // The request's text; empty when its bytes are no UTF-8.
    wxString text() const;

private:
    std::vector<char> bytes;
    bool ended = false;
    bool tooLong = false;
};

// From the request FIFO a request is one line as fgets would take it: up to
// and with its newline, or what came before the writer closed, at most this
// many bytes.
constexpr size_t fifoLineMax = 1023;

// Adds to line the part of the n bytes read that belongs to it; true when
// the line is complete (its newline came, or it is as long as a line may
// be). The bytes after the newline are no part of any request.
bool appendFifoLine(std::string& line, const char* block, size_t n);

// A FIFO line as text, and a reply as FIFO bytes: in the locale's encoding,
// falling back to UTF-8 where the locale cannot express the text (in the "C"
// locale every text beyond ASCII would vanish).
wxString decodeFifoRequest(const std::string& line);
std::string encodeFifoReply(const wxString& text);

} // namespace ipcframing
