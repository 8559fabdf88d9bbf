// libFuzzer target: a byte stream from a server, as it arrives on the
// socket, read message by message by the framing (header checks, LZ4
// blocks) until the stream ends.
//
// Every message the framing hands over must be exactly the next frame of the
// stream as read here on its own (the 8-byte prefix of compressed and plain
// sizes, the body as it is or through LZ4), and the framing must stop at the
// first frame that is cut short, over its type's limit, not a whole message
// or one whose header's payload length disagrees with what arrived. Aborts
// on any difference.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <lz4.h>

#include <wx/init.h>
#include <wx/log.h>

#include "core/ByteOrder.h"
#include "core/ServerMessage.h"
#include "server/MessageSizeLimits.h"
#include "server/TCPTransport.h"

namespace {

struct World {
    wxInitializer framework;
    World() { wxLog::EnableLogging(false); }
};

World* world = nullptr;

// The message the frame at the start of data stands for; false where the
// framing must stop. used: the frame's length on the wire.
bool nextFrame(const uint8_t* data, size_t size, std::vector<uint8_t>& message, size_t& used)
{
    if (size < 8)
        return false;
    const uint32_t compressed = getU32(data);
    const uint32_t plain = getU32(data + 4);
    if (compressed > ServerMessage::maxMessageSize || plain > ServerMessage::maxMessageSize)
        return false;
    const uint32_t onWire = compressed != 0 ? compressed : plain;
    if (onWire == 0 || size - 8 < onWire)
        return false;
    used = 8 + size_t(onWire);
    if (compressed == 0) {
        message.assign(data + 8, data + used);
    } else {
        // Decoded into room of the very size the prefix gives (how near its
        // end a block may end depends on that), left unfilled: zeroing
        // megabytes a run would be most of the run.
        std::unique_ptr<char[]> room(new char[plain == 0 ? 1 : plain]);
        const int decoded =
            LZ4_decompress_safe(reinterpret_cast<const char*>(data + 8), room.get(), int(compressed), int(plain));
        if (decoded < 0)
            return false;
        message.assign(room.get(), room.get() + decoded);
    }
    if (message.size() < ServerMessage::headerSize ||
        ServerMessage::payloadLength(message.data()) != message.size() - ServerMessage::headerSize)
        return false;
    // The size the prefix claims is judged by the type before anything is
    // allocated for it.
    return plain <= smallestReceiveLimit || plain <= receiveLimitOfType(ServerMessage::type(message.data()));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    world = new World;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // All of it must fit the socket's buffer: nobody reads while it is written.
    if (size > 65536)
        return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        std::abort();
    int buffer = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    size_t written = 0;
    while (written < size) {
        ssize_t n = write(fds[1], data + written, size - written);
        if (n <= 0)
            std::abort();
        written += size_t(n);
    }
    close(fds[1]);
    {
        TCPTransport transport(fds[0], nullptr, "fuzz-host", 7575, false);
        size_t at = 0;
        std::vector<uint8_t> expected;
        for (;;) {
            size_t used = 0;
            const bool more = nextFrame(data + at, size - at, expected, used);
            uint8_t* message = transport.readMsg();
            if ((message != nullptr) != more)
                std::abort();
            if (message == nullptr)
                break;
            if (ServerMessage::totalSize(message) != expected.size() ||
                std::memcmp(message, expected.data(), expected.size()) != 0)
                std::abort();
            ServerMessage::release(message);
            at += used;
        }
    }
    return 0;
}
