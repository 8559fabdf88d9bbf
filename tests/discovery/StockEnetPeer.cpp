/*
 * Runs an ENet host with room for one peer on a worker thread and bridges it, if asked, to a local
 * TCP server. The worker alternates between servicing ENet under the lock and polling both sockets
 * without it, which is when the other methods get their turn at the host, the peer and the
 * recorded data. Received packets are echoed, or else kept and also written to TCP; bytes from TCP
 * collect in fromTcp until sendCut can send whole units. Each handled event wakes the waiting
 * methods, which then check their own condition again.
 */
#include "discovery/StockEnetPeer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {
// ENet's intercept callback receives the host but no pointer of ours, so run() leaves the current
// object here while it services the host. Being thread-local, it keeps several peers on their own
// threads apart.
thread_local StockEnetPeer* servicing = nullptr;
// enet_initialize applies to the whole process, so it runs once however many peers are created.
std::once_flag started;

uint32_t u32le(const uint8_t* p)
{
    // The lowest byte comes first: 01 02 00 00 gives 1 + 512 = 513. The casts come before the
    // shifts so that a high top byte does not shift into the sign of an int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool writeAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        // send may take only part of the data, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that
        // would end the process.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}
}

StockEnetPeer::StockEnetPeer(const char* ip, uint16_t port, Relay relay)
    : relayPort(relay.tcpPort), relayCut(relay.cut)
{
    std::call_once(started, [] { enet_initialize(); });
    ENetAddress bind;
    enet_address_set_host_ip(&bind, ip);
    bind.port = port;
    // One peer and one channel, with no bandwidth limits. On failure host stays null, ok() reports
    // false and no thread is started.
    host = enet_host_create(&bind, 1, 1, 0, 0);
    if (host == nullptr)
        return;
    // Set before the thread starts, so that no datagram is serviced without being recorded.
    host->intercept = &StockEnetPeer::intercept;
    worker = std::thread(&StockEnetPeer::run, this);
}

StockEnetPeer::~StockEnetPeer()
{
    // The worker uses the host and the TCP socket, so it has to be joined before either is
    // released. It sees the flag after its current poll, which waits 20 ms at most.
    stop = true;
    if (worker.joinable())
        worker.join();
    if (host != nullptr)
        enet_host_destroy(host);
    if (tcp >= 0)
        close(tcp);
}

sockaddr_in StockEnetPeer::address() const
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (host != nullptr) {
        // ENet keeps the IPv4 address in network order but the port in host order, so only the
        // port is converted.
        a.sin_addr.s_addr = host->address.host;
        a.sin_port = htons(host->address.port);
    }
    return a;
}

int StockEnetPeer::intercept(ENetHost* host, ENetEvent*)
{
    if (servicing == nullptr)
        return 0;
    const uint8_t* d = host->receivedData;
    const size_t n = host->receivedDataLength;
    // No locking here: the callback runs inside enet_host_service, which run() calls with the lock
    // already held. Taking it again would deadlock.
    servicing->datagrams.push_back(n);
    // The library's own wire layout: a peer id with flags (a sent time follows
    // when its flag is set), then commands, some followed by their data.
    if (n < 2)
        return 0;
    // The first two bytes are big-endian. With the sent-time flag the header is 4 bytes long,
    // otherwise 2, and the first command follows directly.
    size_t at = (((d[0] << 8) | d[1]) & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) != 0 ? 4 : 2;
    while (at < n) {
        const uint8_t command = d[at] & ENET_PROTOCOL_COMMAND_MASK;
        const size_t size = enet_protocol_command_size(command);
        // A zero size would keep the walk from advancing, and a command that runs past the end
        // cannot be read whole, so both end it.
        if (size == 0 || at + size > n)
            break;
        ENetProtocol c;
        // Copied out because the command may lie at an unaligned position in the datagram. Only
        // the bytes of this command's layout are filled in.
        std::memcpy(&c, d + at, size);
        size_t data = 0;
        switch (command) {
        case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
            data = ENET_NET_TO_HOST_16(c.sendReliable.dataLength);
            break;
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
            data = ENET_NET_TO_HOST_16(c.sendUnreliable.dataLength);
            break;
        case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
            data = ENET_NET_TO_HOST_16(c.sendUnsequenced.dataLength);
            break;
        case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
            // A set keyed by both numbers counts a resent fragment once. Start sequence 7,
            // fragment 2 becomes 7 << 32 | 2, which differs from fragment 2 of any other packet.
            servicing->fragments.insert(uint64_t(ENET_NET_TO_HOST_16(c.sendFragment.startSequenceNumber)) << 32 |
                                        ENET_NET_TO_HOST_32(c.sendFragment.fragmentNumber));
            [[fallthrough]];
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
            data = ENET_NET_TO_HOST_16(c.sendFragment.dataLength);
            break;
        default:
            break;
        }
        // Skips the command and its payload, so payload bytes are not mistaken for the next
        // command.
        at += size + data;
    }
    // Zero tells ENet to handle the datagram as usual; this callback only looks.
    return 0;
}

void StockEnetPeer::connectTo(const sockaddr_in& client)
{
    std::lock_guard<std::mutex> hold(lock);
    ENetAddress to;
    to.host = client.sin_addr.s_addr;
    to.port = ntohs(client.sin_port);
    // Only queues the connect request. It goes out when the worker next services the host, and
    // waitConnected tells when the connection is up.
    peer = enet_host_connect(host, &to, 1, 0);
}

void StockEnetPeer::echoPackets()
{
    std::lock_guard<std::mutex> hold(lock);
    echo = true;
}

void StockEnetPeer::run()
{
    while (!stop) {
        int tcpFd;
        {
            std::lock_guard<std::mutex> hold(lock);
            servicing = this;
            ENetEvent event;
            // A timeout of 0 handles what is already there and returns, so the lock is not held
            // while waiting for traffic.
            while (enet_host_service(host, &event, 0) > 0) {
                if (event.type == ENET_EVENT_TYPE_CONNECT) {
                    peer = event.peer;
                    connected = true;
                    if (relayPort != 0 && tcp < 0) {
                        tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                        sockaddr_in server{};
                        server.sin_family = AF_INET;
                        server.sin_port = htons(uint16_t(relayPort));
                        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                        if (::connect(tcp, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
                            close(tcp);
                            tcp = -1;
                        }
                    }
                } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                    disconnected = true;
                    // Only shut down here, which ends the stream for the TCP server. The next recv
                    // then reaches end of stream, and relayFromTcp closes the descriptor.
                    if (tcp >= 0)
                        shutdown(tcp, SHUT_RDWR);
                } else if (event.type == ENET_EVENT_TYPE_RECEIVE && echo) {
                    // A successful send hands the packet over to ENet, which frees it later; after
                    // a failure it is still ours to destroy.
                    if (enet_peer_send(event.peer, 0, event.packet) != 0)
                        enet_packet_destroy(event.packet);
                    enet_host_flush(host);
                } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                    if (tcp >= 0)
                        writeAll(tcp, event.packet->data, event.packet->dataLength);
                    packets.emplace_back(event.packet->data, event.packet->data + event.packet->dataLength);
                    enet_packet_destroy(event.packet);
                }
                changed.notify_all();
            }
            servicing = nullptr;
            tcpFd = tcp;
        }
        // Waits without the lock. The 20 ms limit also bounds how long a queued connect, a resend
        // or the stop flag goes unnoticed. Without a TCP socket only the first entry is polled.
        pollfd entries[2] = {{host->socket, POLLIN, 0}, {tcpFd, POLLIN, 0}};
        int ready = poll(entries, tcpFd >= 0 ? 2 : 1, 20);
        if (ready > 0 && tcpFd >= 0 && (entries[1].revents & (POLLIN | POLLHUP)) != 0)
            relayFromTcp();
    }
}

void StockEnetPeer::relayFromTcp()
{
    uint8_t buffer[65536];
    ssize_t n = ::recv(tcp, buffer, sizeof buffer, MSG_DONTWAIT);
    std::lock_guard<std::mutex> hold(lock);
    if (n <= 0) {
        if (n == 0 && peer != nullptr) {
            // The later variant lets packets already queued reach the client before the
            // disconnect. A negative recv result, such as nothing to read, changes nothing.
            enet_peer_disconnect_later(peer, 0);
            close(tcp);
            tcp = -1;
        }
        return;
    }
    fromTcp.insert(fromTcp.end(), buffer, buffer + n);
    // One read may hold several units or only part of one, so the new bytes are joined to what the
    // last round left over.
    sendCut();
    enet_host_flush(host);
}

void StockEnetPeer::sendPacket(const uint8_t* data, size_t size)
{
    ENetPacket* packet = enet_packet_create(data, size, ENET_PACKET_FLAG_RELIABLE);
    if (enet_peer_send(peer, 0, packet) != 0)
        enet_packet_destroy(packet);
}

void StockEnetPeer::sendCut()
{
    if (relayCut == Cut::asRead) {
        sendPacket(fromTcp.data(), fromTcp.size());
        fromTcp.clear();
        return;
    }
    size_t at = 0;
    for (;;) {
        const size_t left = fromTcp.size() - at;
        const uint8_t* unit = fromTcp.data() + at;
        if (relayCut == Cut::messages) {
            // The client's channel reads a whole packet or a first part and
            // then exactly the rest, so each message goes as its prefix and
            // its body.
            if (left < 8)
                break;
            uint32_t compressed = u32le(unit);
            // The prefix holds two sizes, and zero in the first means the second one counts. With
            // 0 and 20 the body is 20 bytes and the message 28; with 12 and 20 the body is 12.
            uint32_t body = compressed != 0 ? compressed : u32le(unit + 4);
            // An incomplete message is left in fromTcp until more arrives.
            if (left - 8 < body)
                break;
            sendPacket(unit, 8);
            if (body != 0)
                sendPacket(unit + 8, body);
            at += 8 + body;
            continue;
        }
        // A TLS record: type, version, a big-endian length, then the body.
        if (left < 5)
            break;
        // Length bytes 01 2c mean 300, so the record is 305 bytes; tlsSplit sends it as 3 and 302,
        // which puts the cut just before the length.
        const size_t record = 5 + (size_t(unit[3]) << 8 | unit[4]);
        if (left < record)
            break;
        if (relayCut == Cut::tlsSplit) {
            sendPacket(unit, 3);
            sendPacket(unit + 3, record - 3);
        } else {
            sendPacket(unit, record);
        }
        at += record;
    }
    // Drops only the units that were sent, so a partial one stays at the front for the next read.
    fromTcp.erase(fromTcp.begin(), fromTcp.begin() + long(at));
}

bool StockEnetPeer::waitConnected(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, limit, [this] { return connected; });
}

bool StockEnetPeer::waitDisconnected(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, limit, [this] { return disconnected; });
}

std::vector<std::vector<uint8_t>> StockEnetPeer::waitPackets(size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> hold(lock);
    changed.wait_for(hold, limit, [&] { return packets.size() >= count; });
    // Returned even after the time limit, so the result may hold fewer than count packets, or
    // more. It is a copy, and packets is never emptied.
    return packets;
}

bool StockEnetPeer::send(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> hold(lock);
    if (peer == nullptr)
        return false;
    ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    if (enet_peer_send(peer, 0, packet) != 0) {
        enet_packet_destroy(packet);
        return false;
    }
    // Sends at once instead of leaving the packet for the worker's next round.
    enet_host_flush(host);
    return true;
}

void StockEnetPeer::disconnect()
{
    std::lock_guard<std::mutex> hold(lock);
    if (peer != nullptr)
        enet_peer_disconnect(peer, 0);
    enet_host_flush(host);
}

size_t StockEnetPeer::sentDatagrams()
{
    std::lock_guard<std::mutex> hold(lock);
    return host->totalSentPackets;
}

std::vector<size_t> StockEnetPeer::datagramSizes()
{
    std::lock_guard<std::mutex> hold(lock);
    return datagrams;
}

size_t StockEnetPeer::distinctFragments()
{
    std::lock_guard<std::mutex> hold(lock);
    return fragments.size();
}

int punchedSocket(sockaddr_in& own)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    own = {};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof own;
    // The port was left at zero, so bind picks a free one and getsockname writes it back into own.
    // The caller closes the returned descriptor.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}
