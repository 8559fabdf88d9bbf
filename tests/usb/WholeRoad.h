#pragma once

// The parts of a whole-road run shared by its benchmark and its test: the
// real driver, connection and transport between a lean USB/IP speaker on
// the attach socket and a lean server on loopback.
//
// The server answers every bulk request at once: IN data carries a pattern
// derived from the request's order among the IN requests, OUT data is
// checked against the same pattern (a wrong byte gets a protocol error).

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <lz4.h>

#include "core/BulkIntTransferLayout.h"
#include "core/ByteOrder.h"
#include "core/MessageTypes.h"
#include "core/ServerMessage.h"
#include "server/Connection.h"
#include "support/FakeDrivers.h"
#include "usb/ClientDriver.h"
#include "usb/KernelPlatform.h"
#include "usb/UsbIpCodec.h"

namespace wholeRoad {

constexpr size_t prefixSize = 8;
constexpr size_t bulkRequestFixed = 13;   // endpoint, flags, kind, length
constexpr size_t bulkAnswerFixed = 4;     // the value: actual length or status
constexpr uint32_t deviceAddress = 0x11;

// ---- plumbing ------------------------------------------------------------------------

inline bool readFull(int fd, uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, MSG_WAITALL);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// Moves past the first done bytes of the parts, once they are sent.
inline void advanceParts(iovec*& parts, int& count, size_t done)
{
    while (count > 0 && done >= parts->iov_len) {
        done -= parts->iov_len;
        ++parts;
        --count;
    }
    if (count > 0) {
        parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + done;
        parts->iov_len -= done;
    }
}

inline bool writeParts(int fd, iovec* parts, int count)
{
    while (count > 0) {
        msghdr m{};
        m.msg_iov = parts;
        m.msg_iovlen = size_t(count);
        ssize_t r = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        advanceParts(parts, count, size_t(r));
    }
    return true;
}

// The bytes of the nth IN answer or OUT request of a stream: a request that
// gets another's answer, or a byte moved, shows.
inline uint8_t patternByte(uint32_t n, size_t i)
{
    return uint8_t(n * 131u + uint32_t(i) * 7u + uint32_t(i >> 8));
}

inline void fillPattern(uint8_t* p, size_t size, uint32_t n)
{
    for (size_t i = 0; i < size; ++i)
        p[i] = patternByte(n, i);
}

inline bool hasPattern(const uint8_t* p, size_t size, uint32_t n)
{
    for (size_t i = 0; i < size; ++i)
        if (p[i] != patternByte(n, i))
            return false;
    return true;
}

// ---- the server process --------------------------------------------------------------

// One framed message from the stream, decompressed when it came compressed.
inline bool readFramed(int fd, std::vector<uint8_t>& message, std::vector<uint8_t>& packed)
{
    uint8_t prefix[prefixSize];
    if (!readFull(fd, prefix, prefixSize))
        return false;
    const uint32_t compressed = getU32(prefix), size = getU32(prefix + 4);
    if (size < ServerMessage::headerSize || size > ServerMessage::maxMessageSize ||
        compressed > ServerMessage::maxMessageSize)
        return false;
    message.resize(size);
    if (compressed == 0)
        return readFull(fd, message.data(), size);
    packed.resize(compressed);
    if (!readFull(fd, packed.data(), compressed))
        return false;
    return LZ4_decompress_safe(reinterpret_cast<const char*>(packed.data()), reinterpret_cast<char*>(message.data()),
                               int(compressed), int(size)) == int(size);
}

// Sends header (with its payload start) and data as one framed message.
inline bool sendFramed(int fd, uint8_t* head, size_t headSize, const uint8_t* data, size_t dataSize)
{
    uint8_t prefix[prefixSize];
    putU32(prefix, 0);
    putU32(prefix + 4, uint32_t(headSize + dataSize));
    iovec parts[3] = {{prefix, prefixSize}, {head, headSize}, {const_cast<uint8_t*>(data), dataSize}};
    return writeParts(fd, parts, dataSize != 0 ? 3 : 2);
}

// The hello that answers a login: protocol version 8, server version 6.0.0.
inline std::vector<uint8_t> serverHello(const char* name)
{
    std::vector<uint8_t> hello(ServerMessage::headerSize + 187, 0);
    hello[0] = MSG_SERVER_HELLO;
    ServerMessage::setPayloadLength(hello.data(), 187);
    hello[33] = 8;
    std::memcpy(&hello[34], name, std::min<size_t>(std::strlen(name), 63));
    hello[217] = 6;
    return hello;
}

// Answers one client's login, pings, bulk requests and unlinks at once, in order.
inline void serveOne(int fd)
{
    std::vector<uint8_t> message, packed, data;
    uint32_t inCount = 0, outCount = 0;
    while (readFramed(fd, message, packed)) {
        uint8_t* m = message.data();
        const uint8_t type = ServerMessage::type(m);
        if (type == MSG_CLIENT_LOGIN) {
            std::vector<uint8_t> hello = serverHello("bench server");
            if (!sendFramed(fd, hello.data(), hello.size(), nullptr, 0))
                break;
        } else if (type == MSG_PING) {
            uint8_t ack[ServerMessage::headerSize] = {MSG_PING_ACK};
            if (!sendFramed(fd, ack, sizeof ack, nullptr, 0))
                break;
        } else if (type == MSG_BULK_INT_TRANSFER && message.size() >= ServerMessage::headerSize + bulkRequestFixed) {
            const bool in = (getU32(m + bulkIntTransferLayout::endpoint) & 0x80) != 0;
            const int32_t length = getI32(m + bulkIntTransferLayout::transferBufferLength);
            int32_t value = length;
            size_t dataSize = 0;
            if (in) {
                dataSize = size_t(std::max(length, 0));
                data.resize(dataSize);
                fillPattern(data.data(), dataSize, inCount++);
            } else {
                const size_t carried = message.size() - ServerMessage::headerSize - bulkRequestFixed;
                if (carried != size_t(length) || !hasPattern(m + bulkIntTransferLayout::outData, carried, outCount))
                    value = usbip::statusProtocolError;
                ++outCount;
            }
            uint8_t head[ServerMessage::headerSize + bulkAnswerFixed] = {};
            std::memcpy(head, m, ServerMessage::headerSize);
            ServerMessage::setType(head, MSG_BULK_INT_TRANSFER_ACK);
            ServerMessage::setPayloadLength(head, uint32_t(bulkAnswerFixed + dataSize));
            putI32(head + bulkIntTransferAckLayout::actualLength, value);
            if (!sendFramed(fd, head, sizeof head, data.data(), dataSize))
                break;
        } else if (type == MSG_UNLINK) {
            // Every request before the unlink has its answer already: the
            // unlink finds nothing to stop.
            uint8_t head[ServerMessage::headerSize + 4] = {};
            std::memcpy(head, m, ServerMessage::headerSize);
            ServerMessage::setType(head, MSG_UNLINK_ACK);
            ServerMessage::setPayloadLength(head, 4);
            if (!sendFramed(fd, head, sizeof head, nullptr, 0))
                break;
        }
    }
    ::close(fd);
}

// ---- the platform: sysfs of one free port, and the attach socket ----------------------

class SpeakerPlatform : public KernelPlatform {
public:
    SpeakerPlatform() { fixedRelease = "6.1.0"; }

    FileResult readFile(const std::string& file, char* buffer, size_t capacity) override
    {
        FileResult r;
        if (file.size() < 7 || file.compare(file.size() - 7, 7, "/status") != 0) {
            r.failed = Step::open;
            r.error = ENOENT;
            return r;
        }
        const char text[] = "hub port sta spd dev      sockfd local_busid\n"
                            "hs  0000 004 000 00000000 000000 0-0\n"
                            "ss  0001 004 000 00000000 000000 0-0\n";
        r.bytes = std::min(capacity, sizeof text - 1);
        std::memcpy(buffer, text, r.bytes);
        return r;
    }

    FileResult writeFile(const std::string& file, const char* text, size_t length) override
    {
        FileResult r;
        r.bytes = length;
        unsigned port = 0, devid = 0, speed = 0;
        int socketFd = -1;
        const std::string line(text, length);
        if (file.find("/attach") != std::string::npos &&
            std::sscanf(line.c_str(), "%u %d %u %u", &port, &socketFd, &devid, &speed) == 4) {
            std::lock_guard<std::mutex> lock(mutex);
            fd = fcntl(socketFd, F_DUPFD_CLOEXEC, 0);
            attachedDevid = devid;
            changed.notify_all();
        } else if (file.find("/detach") != std::string::npos) {
            std::lock_guard<std::mutex> lock(mutex);
            if (fd >= 0)
                shutdown(fd, SHUT_RDWR);
        }
        return r;
    }

    bool waitForAttach(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [this] { return fd >= 0; });
    }

    ~SpeakerPlatform() override
    {
        if (fd >= 0)
            ::close(fd);
    }

    std::mutex mutex;
    std::condition_variable changed;
    int fd = -1;
    uint32_t attachedDevid = 0;
};

// The driver's way to its one connection.
class RoadHost : public NoDriverHost {
public:
    std::atomic<Connection*> connection{nullptr};

    bool sendToConnection(uint16_t, uint8_t* message, Retype retype) override
    {
        return sendOnLink(connection.load(), message, retype);
    }
};

} // namespace wholeRoad
