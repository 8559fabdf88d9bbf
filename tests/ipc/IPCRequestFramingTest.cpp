// The command channel's cutting of requests, byte by byte as the socket and
// the FIFO deliver them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/IPCRequestFraming.h"

namespace {

using namespace ipcframing;

// The state after feeding: how many bytes were offered, and the request they built.
struct Fed {
    size_t taken = 0;
    SocketRequest request;
};

// Offers bytes until take() refuses more or the input ends. The count goes up before take() judges
// the byte, so the byte that ends the request is included: "LIST" and its end byte give 5, and
// VERSION after it is never offered.
Fed feed(const std::string& bytes)
{
    Fed fed;
    while (fed.taken < bytes.size() && fed.request.take(bytes[fed.taken++])) {
    }
    return fed;
}

} // namespace

TEST(IPCRequestFraming, SocketRequests)
{
    // Text that is not UTF-8 still completes the request but reads as empty. Some literals are
    // split because a hex escape would otherwise swallow a following letter such as e or B.
    struct Case {
        const char* what;
        std::string bytes;
        size_t taken;
        bool complete;
        std::wstring text;
    } cases[] = {
        {"one request", std::string("LIST\x04") + "VERSION\x04", 5, true, L"LIST"},
        {"no end byte yet", "LIST", 4, false, L"LIST"},
        {"empty request", "\x04", 1, true, L""},
        {"UTF-8", "SERVER RENAME,h:1,Gr\xc3\xbc\xc3\x9f" "e\x04", 26, true, L"SERVER RENAME,h:1,Gr\u00fc\u00dfe"},
        {"bytes that are no UTF-8 give no text", "A\xff" "B\x04", 4, true, L""},
        {"as long as a request may be", std::string(maxSocketRequest, 'x') + "\x04", maxSocketRequest + 1, true,
         std::wstring(maxSocketRequest, L'x')},
        {"one byte longer: never complete", std::string(maxSocketRequest + 1, 'x') + "\x04",
         maxSocketRequest + 1, false, std::wstring(maxSocketRequest, L'x')},
    };
    for (const Case& c : cases) {
        const Fed fed = feed(c.bytes);
        EXPECT_EQ(fed.taken, c.taken) << c.what;
        EXPECT_EQ(fed.request.complete(), c.complete) << c.what;
        // The longest permitted request also takes maxSocketRequest + 1 bytes, the last being its
        // end byte, so the count alone does not mean full.
        EXPECT_EQ(fed.request.full(), fed.taken > maxSocketRequest && !c.complete) << c.what;
        EXPECT_TRUE(fed.request.text().ToStdWstring() == c.text) << c.what;
    }
}

TEST(IPCRequestFraming, FifoLines)
{
    // A line is complete at its newline, which it keeps, or on reaching fifoLineMax. Two reads of
    // 700 bytes therefore leave 700 a's and fifoLineMax - 700 b's.
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        bool complete;
        std::string line;
    } cases[] = {
        {"a line and what follows it", {"LIST\nVERSION\n"}, true, "LIST\n"},
        {"a line over two reads", {"LI", "ST\nX"}, true, "LIST\n"},
        {"no newline yet", {"LIST"}, false, "LIST"},
        {"cut at the longest line", {std::string(700, 'a'), std::string(700, 'b')}, true,
         std::string(700, 'a') + std::string(fifoLineMax - 700, 'b')},
        {"a newline beyond the longest line", {std::string(fifoLineMax, 'a') + "\n"}, true,
         std::string(fifoLineMax, 'a')},
    };
    for (const Case& c : cases) {
        // Collects across the reads of one case; once it is complete, further reads are not passed
        // on.
        std::string line;
        bool complete = false;
        for (const std::string& read : c.reads)
            if (!complete)
                complete = appendFifoLine(line, read.data(), read.size());
        EXPECT_EQ(complete, c.complete) << c.what;
        EXPECT_EQ(line, c.line) << c.what;
    }
    // The text stops at a zero byte, as the C string the line was.
    EXPECT_EQ(decodeFifoRequest(std::string("LIST\0junk\n", 10)), "LIST");
    EXPECT_EQ(decodeFifoRequest(""), "");
}
