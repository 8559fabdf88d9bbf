/*
 * Carries packets between ENet and the program over a socket handed in from outside. Connecting
 * builds a host on that socket, meets the peer and starts the service thread, which moves arriving
 * packets into a queue; readers take them from there, while senders go to the host directly. A
 * null entry in the queue marks the end of the stream, whether it came from the peer, a host error
 * or a local close. Where locks nest, threadLock comes before hostLock and hostLock before
 * queueLock; keep that order, or two threads can block each other.
 */
#include "discovery/FarlumeChannel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <enet/enet.h>

#include "core/ThreadStart.h"
#include "discovery/FarlumeAddress.h"

namespace {
std::once_flag enetStarted;
bool enetReady = false;

bool startEnet()
{
    // Runs once for the process; a failed start is remembered and not tried again. Channels
    // connecting at the same time wait here for the one result.
    std::call_once(enetStarted, [] { enetReady = enet_initialize() == 0; });
    return enetReady;
}

const sockaddr_in* asIPv4(const sockaddr_storage& address)
{
    return address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&address) : nullptr;
}

bool sameEnetAddress(const ENetAddress& a, const sockaddr_storage& b)
{
    const sockaddr_in* v4 = asIPv4(b);
    // ENet keeps the host in network byte order but the port in the machine's own, so only the
    // port is converted.
    return v4 != nullptr && a.host == v4->sin_addr.s_addr && a.port == ntohs(v4->sin_port);
}

// The peer the host being serviced on this thread may hear from.
thread_local const sockaddr_storage* expectedPeer = nullptr;

// Datagrams from anyone but the introduced peer are dropped before the
// library sees them: a stranger can neither connect in its place nor
// disturb the connection.
int dropStrangers(ENetHost* host, ENetEvent*)
{
    // 1 tells ENet the datagram is dealt with, 0 lets it through. With no expected peer set,
    // nothing is filtered.
    return expectedPeer != nullptr && !sameEnetAddress(host->receivedAddress, *expectedPeer) ? 1 : 0;
}

// Services the host with the sender check in place; the host lock is held.
int serviceOnce(ENetHost* host, ENetEvent* event, const sockaddr_storage& peer)
{
    // The intercept callback gets no argument of ours, so the address reaches it through this
    // thread-local, set just for the call. Channels serviced on other threads have their own.
    expectedPeer = &peer;
    // A timeout of 0 keeps the call from waiting while hostLock is held; the waiting is done in
    // waitForSocket.
    int result = enet_host_service(host, event, 0);
    expectedPeer = nullptr;
    return result;
}

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void setSocketOptions(int fd)
{
    // Non-blocking matters most: ENet reads until the socket is empty, and a blocking read there
    // would stall the thread with hostLock held.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    int one = 1;
    int bytes = FarlumeChannel::socketBufferBytes;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}
}

FarlumeChannel::FarlumeChannel(int sessionSocket, const sockaddr_storage& peerAddr, const sockaddr_storage& localAddr,
                               const uint8_t (&id)[16], uint8_t channelMode)
    : peerAddress(peerAddr), localAddress(localAddr), mode(channelMode), socket(sessionSocket)
{
    std::memcpy(peerId, id, sizeof peerId);
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

FarlumeChannel::~FarlumeChannel()
{
    // Joins the service thread first, so that nothing else pushes packets or services the host
    // while they are freed below.
    close();
    {
        std::lock_guard<std::mutex> hold(hostLock);
        // Needed when connect left a host without a service thread to destroy it; otherwise the
        // host is already null.
        destroyHostLocked();
    }
    // Still set only if no host took the socket over; after that, destroying the host closes it.
    if (socket >= 0)
        ::close(socket);
    if (currentPacket != nullptr)
        enet_packet_destroy(currentPacket);
    for (ENetPacket* packet : packetQueue)
        if (packet != nullptr)
            enet_packet_destroy(packet);
    if (wakeFd >= 0)
        ::close(wakeFd);
}

std::string FarlumeChannel::peerText() const
{
    const sockaddr_in* v4 = asIPv4(peerAddress);
    if (v4 == nullptr)
        return "(not IPv4):0";
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}

std::string FarlumeChannel::failure(const char* format, const std::string& argument)
{
    // The texts are kept to what the set-up error field has always held.
    char text[255];
    std::snprintf(text, sizeof text, format, argument.c_str());
    return text;
}

void FarlumeChannel::wake()
{
    if (wakeFd < 0)
        return;
    // Adds to the eventfd's counter, which stays readable until read, so a wake sent just before
    // the poll is not lost.
    uint64_t one = 1;
    ssize_t written = write(wakeFd, &one, sizeof one);
    (void)written;
}

void FarlumeChannel::waitForSocket(int fd, int timeoutMs)
{
    pollfd entries[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // Without a wake descriptor only the first entry is polled, and the second keeps its zero
    // revents.
    if (poll(entries, wakeFd >= 0 ? 2 : 1, timeoutMs) > 0 && (entries[1].revents & POLLIN) != 0) {
        uint64_t count;
        // Reading resets the counter; otherwise the next poll would return at once.
        ssize_t got = read(wakeFd, &count, sizeof count);
        (void)got;
    }
}

bool FarlumeChannel::waitForEvent(int type, int timeoutMs, ENetPeer*& from)
{
    const int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        int fd;
        {
            // Taken anew in each round, so that close can set closing between two waits.
            std::lock_guard<std::mutex> hold(hostLock);
            if (closing)
                return false;
            ENetEvent event;
            int result;
            while ((result = serviceOnce(host, &event, peerAddress)) > 0) {
                if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                    // A received packet belongs to whoever got the event, so it must be freed even
                    // though nobody reads it yet.
                    enet_packet_destroy(event.packet);
                    continue;
                }
                // An event of another type does not end the wait; the deadline, a close or a host
                // error does.
                if (event.type != type)
                    continue;
                from = event.peer;
                return true;
            }
            if (result < 0)
                return false;
            fd = host->socket;
        }
        int64_t left = deadline - nowMs();
        if (left <= 0)
            return false;
        // Waits in slices of at most 100 ms, so ENet gets to run its resend timers during the
        // handshake. With 40 ms left the slice is 40.
        waitForSocket(fd, int(left < 100 ? left : 100));
    }
}

std::string FarlumeChannel::connect()
{
    const std::string idText = FarlumeAddress::encode(peerId, sizeof peerId);
    const char* const timedOut = mode == 1 ? "(Client Mode) Connection to Farlume peer %s timed out"
                                           : "(Server Mode) Connection to Farlume peer %s timed out";
    // A second call would end here too once a host has been made, as the socket member is then -1.
    if (!startEnet() || socket < 0 || wakeFd < 0)
        return failure("Cannot set up the channel to Farlume peer %s", idText);

    // On failure the socket is still the channel's own, and the destructor closes it.
    ENetHost* created = hostOnPunchedSocket();
    if (created == nullptr)
        return failure("Cannot set up the channel to Farlume peer %s", idText);
    {
        std::lock_guard<std::mutex> hold(hostLock);
        host = created;
    }

    ENetPeer* connectedPeer = nullptr;
    const std::string missed = meetPeer(connectedPeer, idText, timedOut);
    if (!missed.empty())
        return missed;

    // A close from another thread either comes first, and then no service
    // thread starts, or finds the one started here and joins it.
    std::lock_guard<std::mutex> owning(threadLock);
    {
        std::lock_guard<std::mutex> hold(hostLock);
        // A close may have come after the peer was met but before threadLock was taken. No thread
        // exists yet to destroy the host, so it is done here.
        if (closing) {
            destroyHostLocked();
            return failure(timedOut, idText);
        }
        // Set together under hostLock: from here send passes its "not connected yet" check and
        // finds a peer to use.
        peer = connectedPeer;
        wasConnected = true;
    }
    if (!startThread(serviceThread, "rendezvous channel service", &FarlumeChannel::enetServiceThreadRoutine, this)) {
        std::lock_guard<std::mutex> hold(hostLock);
        destroyHostLocked();
        return failure("Cannot start the channel thread for Farlume peer %s", idText);
    }
    // Set while threadLock is still held, so a close running at the same time clears it afterwards
    // and not before.
    isConnected = true;
    return std::string();
}

ENetHost* FarlumeChannel::hostOnPunchedSocket()
{
    // No address to bind, one peer, one channel and no bandwidth limits.
    ENetHost* created = enet_host_create(nullptr, 1, 1, 0, 0);
    if (created == nullptr)
        return nullptr;
    // The host runs on the punched socket instead of one of its own: only
    // that socket's address is known to the peer and open in its NAT.
    enet_socket_destroy(created->socket);
    // Ownership moves to the host here. Clearing the member keeps the destructor from closing the
    // same descriptor a second time.
    created->socket = socket;
    socket = -1;
    setSocketOptions(created->socket);
    sockaddr_storage own = {};
    socklen_t ownLength = sizeof own;
    // Asks the socket for its real address and falls back on the one given at construction when
    // that fails or is not IPv4.
    if (getsockname(created->socket, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 || asIPv4(own) == nullptr)
        own = localAddress;
    if (const sockaddr_in* v4 = asIPv4(own)) {
        created->address.host = v4->sin_addr.s_addr;
        created->address.port = ntohs(v4->sin_port);
    }
    // Peers copy the host's MTU when they are reset.
    created->mtu = mtu;
    created->intercept = &dropStrangers;
    for (size_t i = 0; i < created->peerCount; ++i)
        enet_peer_reset(&created->peers[i]);
    return created;
}

std::string FarlumeChannel::meetPeer(ENetPeer*& connectedPeer, const std::string& idText, const char* timedOut)
{
    if (mode == 1) {
        if (!waitForEvent(ENET_EVENT_TYPE_CONNECT, connectWaitMs, connectedPeer)) {
            std::lock_guard<std::mutex> hold(hostLock);
            destroyHostLocked();
            return failure(timedOut, idText);
        }
        // An accepting host takes the connecting side's MTU; ours stays.
        std::lock_guard<std::mutex> hold(hostLock);
        connectedPeer->mtu = mtu;
        return std::string();
    }
    const sockaddr_in* v4 = asIPv4(peerAddress);
    ENetPeer* connecting = nullptr;
    {
        std::lock_guard<std::mutex> hold(hostLock);
        // For a peer that is not IPv4, connecting stays null and takes the same failure path as a
        // refused connect.
        if (v4 != nullptr) {
            ENetAddress to;
            to.host = v4->sin_addr.s_addr;
            to.port = ntohs(v4->sin_port);
            connecting = enet_host_connect(host, &to, 1, 0);
        }
        if (connecting == nullptr) {
            destroyHostLocked();
            return failure("(Server Mode) Peer error while trying Farlume at %s", peerText());
        }
    }
    if (!waitForEvent(ENET_EVENT_TYPE_CONNECT, connectWaitMs, connectedPeer)) {
        std::lock_guard<std::mutex> hold(hostLock);
        if (host != nullptr)
            enet_peer_reset(connecting);
        destroyHostLocked();
        return failure(timedOut, idText);
    }
    return std::string();
}

// The caller holds hostLock. Calling it again is harmless, because the host is null after the
// first time.
void FarlumeChannel::destroyHostLocked()
{
    if (host == nullptr)
        return;
    // Tell a connected peer at once rather than let it time out.
    if (peer != nullptr && peer->state == ENET_PEER_STATE_CONNECTED)
        enet_peer_disconnect_now(peer, 0);
    enet_host_destroy(host); // closes the socket
    host = nullptr;
    // The peer lives in the host's own memory, so the pointer must go with it; send checks both.
    peer = nullptr;
}

void FarlumeChannel::enetServiceThreadRoutine()
{
    while (!stopRequested) {
        {
            // A reader that falls behind holds the peer back, not our memory.
            std::unique_lock<std::mutex> hold(queueLock);
            // Waits before hostLock is taken, so writers can still send while the reader catches
            // up. The limit is checked between passes only, so one pass may overshoot it.
            queueChanged.wait_for(hold, std::chrono::milliseconds(serviceWaitMs),
                                  [this] { return stopRequested || queuedBytes <= queueLimitBytes; });
            // The wait ran out with the queue still too full; going round again looks at
            // stopRequested.
            if (queuedBytes > queueLimitBytes)
                continue;
        }
        int fd;
        {
            std::lock_guard<std::mutex> hold(hostLock);
            if (host == nullptr || closing)
                break;
            ENetEvent event;
            int result;
            // Takes the waiting events in one go. A disconnect queues the end of the stream but
            // leaves the loop running until close.
            while ((result = serviceOnce(host, &event, peerAddress)) > 0) {
                if (event.type == ENET_EVENT_TYPE_RECEIVE)
                    pushPacket(event.packet);
                else if (event.type == ENET_EVENT_TYPE_DISCONNECT)
                    pushPacket(nullptr);
            }
            if (result < 0) {
                // The end is queued as well, or a reader blocked in takePacket would wait on.
                destroyHostLocked();
                pushPacket(nullptr);
                break;
            }
            // Copied for use without the lock. While this thread runs no other destroys the host,
            // so the descriptor stays open during the wait.
            fd = host->socket;
        }
        // Even on a silent socket the host is serviced again after this wait, which ENet needs for
        // resends and timeouts.
        waitForSocket(fd, serviceWaitMs);
    }
    std::lock_guard<std::mutex> hold(hostLock);
    destroyHostLocked();
}

// Takes over the packet: it is queued for the reader or freed here. Called with hostLock held.
void FarlumeChannel::pushPacket(ENetPacket* packet)
{
    std::lock_guard<std::mutex> hold(queueLock);
    if (!packetQueue.empty() && packetQueue.back() == nullptr) {
        // Nothing comes after the end of the stream.
        if (packet != nullptr)
            enet_packet_destroy(packet);
        return;
    }
    packetQueue.push_back(packet);
    if (packet != nullptr)
        queuedBytes += packet->dataLength;
    // Readers waiting for data and the service thread waiting for room share this condition, so
    // waking just one could pick the wrong one.
    queueChanged.notify_all();
}

ENetPacket* FarlumeChannel::takePacket()
{
    std::unique_lock<std::mutex> hold(queueLock);
    queueChanged.wait(hold, [this] { return !packetQueue.empty(); });
    ENetPacket* packet = packetQueue.front();
    if (packet == nullptr)
        return nullptr; // stays, so every later read ends too
    packetQueue.pop_front();
    queuedBytes -= packet->dataLength;
    queueChanged.notify_all();
    return packet;
}

int FarlumeChannel::recv(uint8_t* buffer, int length)
{
    if (length <= 0) {
        errno = EINVAL;
        return -1;
    }
    // A packet of 108 bytes read as 8 leaves 100 held at offset 8. The next call must ask for
    // exactly 100; 99 or 101 drops the packet with EPROTO.
    const size_t wanted = size_t(length);
    if (currentPacket != nullptr) {
        ENetPacket* packet = currentPacket;
        const size_t left = packet->dataLength - currentOffset;
        // Let go of before the check, because the packet is freed on both paths.
        currentPacket = nullptr;
        if (wanted != left) {
            enet_packet_destroy(packet);
            errno = EPROTO;
            return -1;
        }
        std::memcpy(buffer, packet->data + currentOffset, left);
        enet_packet_destroy(packet);
        return length;
    }
    ENetPacket* packet = takePacket();
    if (packet == nullptr)
        return 0;
    if (wanted > packet->dataLength) {
        enet_packet_destroy(packet);
        errno = EPROTO;
        return -1;
    }
    std::memcpy(buffer, packet->data, wanted);
    if (wanted < packet->dataLength) {
        currentPacket = packet;
        currentOffset = wanted;
    } else {
        enet_packet_destroy(packet);
    }
    return length;
}

int FarlumeChannel::readAvailable(uint8_t* buffer, size_t length)
{
    // Goes round again only after an empty packet. A held packet has at least one unread byte, as
    // it is freed once its last one is copied.
    while (currentPacket == nullptr) {
        std::lock_guard<std::mutex> hold(queueLock);
        if (packetQueue.empty()) {
            errno = EAGAIN;
            return -1;
        }
        ENetPacket* packet = packetQueue.front();
        if (packet == nullptr)
            return 0; // stays, so every later read ends too
        packetQueue.pop_front();
        queuedBytes -= packet->dataLength;
        queueChanged.notify_all();
        // An empty packet must not read as the end of the stream.
        if (packet->dataLength == 0) {
            enet_packet_destroy(packet);
            continue;
        }
        currentPacket = packet;
        currentOffset = 0;
    }
    const size_t left = currentPacket->dataLength - currentOffset;
    // A 1500-byte packet read with room for 1000 gives 1000, then 500. The cap keeps the count
    // within the int returned.
    size_t count = length < left ? length : left;
    if (count > size_t(INT_MAX))
        count = size_t(INT_MAX);
    std::memcpy(buffer, currentPacket->data + currentOffset, count);
    currentOffset += count;
    if (currentOffset == currentPacket->dataLength) {
        enet_packet_destroy(currentPacket);
        currentPacket = nullptr;
        currentOffset = 0;
    }
    return int(count);
}

bool FarlumeChannel::waitReadable(int timeoutMs)
{
    // Only the queue: a part of a packet still held is given by the very
    // read that would otherwise have had to wait.
    std::unique_lock<std::mutex> hold(queueLock);
    // The null end marker counts as an entry too, so a close ends the wait early.
    return queueChanged.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return !packetQueue.empty(); });
}

int FarlumeChannel::send(const uint8_t* buffer, int length)
{
    std::lock_guard<std::mutex> hold(hostLock);
    // A channel closed before it ever connected does not return 0 here but falls through to the
    // error below.
    if (!wasConnected && !closing)
        return 0;
    if (closing || host == nullptr || peer == nullptr || peer->state != ENET_PEER_STATE_CONNECTED) {
        errno = ECONNRESET;
        return -1;
    }
    if (length < 0 || size_t(length) > host->maximumPacketSize) {
        errno = EMSGSIZE;
        return -1;
    }
    // ENet copies the bytes, so the caller may reuse the buffer once this returns.
    ENetPacket* packet = enet_packet_create(buffer, size_t(length), ENET_PACKET_FLAG_RELIABLE);
    if (packet == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    if (enet_peer_send(peer, 0, packet) != 0) {
        // ENet takes over the packet only when the send succeeds; after a refusal it is still ours
        // to free.
        enet_packet_destroy(packet);
        errno = EMSGSIZE;
        return -1;
    }
    // Out now: the service thread may not look again for a second.
    enet_host_flush(host);
    return length;
}

void FarlumeChannel::close()
{
    {
        std::lock_guard<std::mutex> hold(hostLock);
        // Set first, under hostLock, so that connect and the service thread see it the next time
        // they take the lock.
        closing = true;
    }
    {
        std::lock_guard<std::mutex> hold(queueLock);
        // Packets already queued stay ahead of the marker and can still be read. A marker already
        // at the end is not doubled.
        if (packetQueue.empty() || packetQueue.back() != nullptr)
            packetQueue.push_back(nullptr);
        queueChanged.notify_all();
    }
    stopRequested = true;
    wake();
    std::lock_guard<std::mutex> owning(threadLock);
    // A thread cannot join itself, hence the check. After a join the slot is empty, so the
    // destructor may call close again.
    if (serviceThread.joinable() && !serviceThread.isCurrent())
        serviceThread.join();
    isConnected = false;
}
