// libFuzzer target: a byte stream from a server, as it arrives on the
// socket, read message by message by the framing (header checks, LZ4
// blocks) until the stream ends.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <wx/init.h>
#include <wx/log.h>

#include "core/ServerMessage.h"
#include "server/TCPTransport.h"

namespace {

struct World {
    wxInitializer framework;
    World() { wxLog::EnableLogging(false); }
};

World* world = nullptr;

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
        while (uint8_t* message = transport.readMsg()) {
            if (ServerMessage::totalSize(message) < ServerMessage::headerSize)
                std::abort();
            ServerMessage::release(message);
        }
    }
    return 0;
}
