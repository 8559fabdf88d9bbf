#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The small pieces of socket work the driver's listener, readers and binds
// share.
namespace driverSockets {

// Log records print error numbers with "%lu".
inline unsigned long errorNumber(int e)
{
    return static_cast<unsigned long>(e);
}

// Receives exactly length bytes, waiting for all of them. Returns how many
// arrived: fewer when the peer closed (errno 0) or an error came after some
// bytes (errno set); -1 when an error came first.
ssize_t receiveExactly(int fd, uint8_t* buffer, size_t length);

// The address of a name in the abstract namespace (its first byte NUL);
// false when the name is empty or too long for one.
bool abstractAddress(const std::string& name, sockaddr_un& address, socklen_t& length);

} // namespace driverSockets
