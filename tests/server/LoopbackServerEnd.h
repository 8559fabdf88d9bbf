#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/MessageTypes.h"
#include "core/ServerMessage.h"
#include "server/TCPTransport.h"

// The server's end of a socket pair whose other end a client transport gets
// as an accepted socket: it reads what the client sends on a thread of its
// own and sends messages in the same framing. Used where a test needs a
// connection without a network.
class LoopbackServerEnd {
public:
    struct Received {
        uint8_t type;
        size_t size;
        std::vector<uint8_t> bytes;
    };

    LoopbackServerEnd()
    {
        int fds[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            clientFd = fds[0];
            server = new TCPTransport(fds[1], nullptr, "server-end", 0, false);
            reader = std::thread([this] { readLoop(); });
        }
    }
    ~LoopbackServerEnd()
    {
        close();
        if (reader.joinable())
            reader.join();
        delete server;
        if (clientFd >= 0)
            ::close(clientFd);
    }
    LoopbackServerEnd(const LoopbackServerEnd&) = delete;
    LoopbackServerEnd& operator=(const LoopbackServerEnd&) = delete;

    // The socket for the client's transport; ownership passes to the caller.
    int takeClientSocket()
    {
        int fd = clientFd;
        clientFd = -1;
        return fd;
    }

    // Sends a message and releases it.
    bool send(uint8_t* message)
    {
        if (message == nullptr)
            return false;
        if (server->sendMsg(message, false))
            return true;
        ServerMessage::release(message);
        return false;
    }

    // A hello of protocol version 8 with the given serial, so the client
    // makes its protocol handler.
    bool sendHello(const char* serial = "SERIAL-1", uint8_t version = 8)
    {
        uint8_t* hello = ServerMessage::create(MSG_SERVER_HELLO, 187);
        if (hello == nullptr)
            return false;
        hello[33] = version;
        std::memcpy(hello + 34, "loopback", 8);
        std::strncpy(reinterpret_cast<char*>(hello + 162), serial, 36);
        hello[217] = 6;
        return send(hello);
    }

    bool sendType(uint8_t type, uint32_t payloadLength = 0) { return send(ServerMessage::create(type, payloadLength)); }

    // Everything received so far but keep-alive traffic.
    std::vector<Received> received()
    {
        std::lock_guard<std::mutex> hold(lock);
        return messages;
    }
    size_t receivedCount()
    {
        std::lock_guard<std::mutex> hold(lock);
        return messages.size();
    }
    std::vector<uint8_t> receivedTypes()
    {
        std::vector<uint8_t> types;
        for (const Received& r : received())
            types.push_back(r.type);
        return types;
    }
    bool closedByClient()
    {
        std::lock_guard<std::mutex> hold(lock);
        return ended;
    }
    void close() { shutdown(server->socketFd, SHUT_RDWR); }

private:
    void readLoop()
    {
        for (;;) {
            uint8_t* message = server->readMsg();
            std::lock_guard<std::mutex> hold(lock);
            if (message == nullptr) {
                ended = true;
                return;
            }
            uint8_t type = ServerMessage::type(message);
            if (type != MSG_PING && type != MSG_SERVER_PING_ACK) {
                size_t size = ServerMessage::totalSize(message);
                messages.push_back({type, size, std::vector<uint8_t>(message, message + size)});
            }
            ServerMessage::release(message);
        }
    }

    int clientFd = -1;
    TCPTransport* server = nullptr;
    std::thread reader;
    std::mutex lock;
    std::vector<Received> messages;
    bool ended = false;
};
