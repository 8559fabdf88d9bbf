#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/WorkerThread.h"

struct _ENetHost;
struct _ENetPeer;
struct _ENetPacket;

// A reliable, ordered channel to one peer over the UDP socket a rendezvous
// punched: one ENet host with one peer and one channel on that very socket.
// Every send becomes one packet at the other end, and a read takes a whole
// packet, a first part of one, or exactly the rest of one, which is what the
// message framing (an 8-byte prefix, then exactly the announced body) needs.
//
// Threads: connect runs on the connection's connect thread; afterwards a
// service thread of the channel's own drives the host, one reader takes the
// received packets, any number of writers send, and close may come from any
// thread, also while connect is finishing. The host is touched only under
// hostLock, which the service thread holds except while it waits on the
// socket; the service thread's handle only under threadLock.
class FarlumeChannel {
public:
    static constexpr int connectWaitMs = 3000;
    static constexpr int serviceWaitMs = 1000;
    static constexpr unsigned mtu = 900;
    static constexpr int socketBufferBytes = 262144;
    // Received data waiting for the reader beyond this stops the servicing
    // until the reader catches up; the peer then waits for its acknowledgements.
    static constexpr size_t queueLimitBytes = size_t(64) << 20;

    // mode 1: wait for the peer to connect; 0: connect to it. The socket is
    // the channel's from here on (closed with it, connected or not).
    FarlumeChannel(int socket, const sockaddr_storage& peerAddress, const sockaddr_storage& localAddress,
                   const uint8_t (&peerId)[16], uint8_t mode);
    ~FarlumeChannel();
    FarlumeChannel(const FarlumeChannel&) = delete;
    FarlumeChannel& operator=(const FarlumeChannel&) = delete;

    // Blocks until the peer is connected (empty text) or not (the reason).
    // Call once.
    std::string connect();
    // The packet rule above: n, 0 at the end of the stream, or -1 with errno
    // (EPROTO for a read across a packet boundary; the packet is dropped).
    int recv(uint8_t* buffer, int length);
    // For a reader that takes the channel as a byte stream (TLS, whose
    // records carry their own lengths, so how the peer cut them into packets
    // does not matter): up to length bytes of what has arrived, without
    // waiting. The count, 0 at the end of the stream, or -1 with errno EAGAIN
    // when nothing has arrived yet. Not to be mixed with recv on one channel.
    int readAvailable(uint8_t* buffer, size_t length);
    // After readAvailable found nothing: waits at most timeoutMs for a packet
    // or the end of the stream to arrive; true when one did. Any thread.
    bool waitReadable(int timeoutMs);
    // One reliable packet, sent at once: n; 0 before the channel exists; -1
    // with errno once it is closing, the peer is gone or the packet is refused.
    int send(const uint8_t* buffer, int length);
    // Ends the stream: a waiting and every later read returns 0, later sends
    // -1. Stops and joins the service thread, which closes the socket.
    void close();

    bool connected() const { return isConnected.load(); }
    // The peer's IPv4 address and port, for texts.
    std::string peerText() const;

private:
    void enetServiceThreadRoutine();
    // Waits on the socket (and the wake-up) outside the host lock.
    void waitForSocket(int fd, int timeoutMs);
    void wake();
    // Services the host until an event arrives or the wait is over; true for
    // an event of that type.
    bool waitForEvent(int type, int timeoutMs, _ENetPeer*& from);
    void destroyHostLocked();
    void pushPacket(_ENetPacket* packet);
    _ENetPacket* takePacket(); // null: end of stream
    std::string failure(const char* format, const std::string& argument);
    // The steps of connect: a host that runs on the punched socket (null
    // when none can be had), then the peer met, in the mode's direction; the
    // failure's text, or empty once the peer is connected.
    _ENetHost* hostOnPunchedSocket();
    std::string meetPeer(_ENetPeer*& connectedPeer, const std::string& idText, const char* timedOut);

    const sockaddr_storage peerAddress;
    const sockaddr_storage localAddress;
    uint8_t peerId[16] = {};
    const uint8_t mode;
    int socket = -1;
    int wakeFd = -1;

    std::mutex hostLock;
    _ENetHost* host = nullptr;
    _ENetPeer* peer = nullptr;
    bool closing = false; // under hostLock
    bool wasConnected = false;
    std::atomic<bool> isConnected{false};
    std::atomic<bool> stopRequested{false};
    // Started by connect and joined by close, each under threadLock, which
    // the service thread itself never takes (close joins while holding it).
    std::mutex threadLock;
    WorkerThread serviceThread;

    std::mutex queueLock;
    std::condition_variable queueChanged;
    std::deque<_ENetPacket*> packetQueue; // a null item ends the stream
    size_t queuedBytes = 0;

    // The reader's own.
    _ENetPacket* currentPacket = nullptr;
    size_t currentOffset = 0;
};
