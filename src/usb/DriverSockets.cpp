/*
 * Reads a fixed number of bytes from a socket and builds abstract Unix socket addresses.
 */
#include "usb/DriverSockets.h"

#include <cerrno>
#include <cstring>

namespace driverSockets {

ssize_t receiveExactly(int fd, uint8_t* buffer, size_t length)
{
    size_t got = 0;
    while (got < length) {
        ssize_t n = recv(fd, buffer + got, length - got, MSG_WAITALL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // An error after 8 bytes gives 8, with errno still set.
            return got == 0 ? -1 : ssize_t(got);
        }
        if (n == 0) {
            errno = 0;
            return ssize_t(got);
        }
        got += size_t(n);
    }
    return ssize_t(got);
}

bool abstractAddress(const std::string& name, sockaddr_un& address, socklen_t& length)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (name.empty() || name.size() > sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, name.data(), name.size());
    // Every counted byte belongs to an abstract name, so the length ends with it: 2 + 11 = 13 for
    // 11 bytes.
    length = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
    return true;
}

} // namespace driverSockets
