#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <enet/enet.h>

// The other end of a rendezvous channel, written with the ENet library as it
// comes (none of the client's channel code): one host on its own thread,
// which either waits for the client to connect or connects to it. It keeps
// what arrives, counts the datagrams it receives, and can relay the channel
// to a TCP server, one packet per message part, as a server's side would.
class StockEnetPeer {
public:
    // How what the TCP server writes is cut into packets.
    enum class Cut {
        messages,     // each message as two packets: its size prefix, its body
        tlsRecords,   // one TLS record per packet
        tlsSplit,     // each TLS record in two packets, its header cut in two
        asRead,       // what one read gave, several TLS records at once
    };
    // With a port, every packet goes to a TCP connection to 127.0.0.1:tcpPort
    // (opened when the client connects) and what the TCP server writes comes
    // back cut into packets as cut says. Fixed before the host runs: a client
    // may connect the moment it does.
    struct Relay {
        int tcpPort;
        Cut cut;
    };

    // Binds ip:port (port 0: any free one).
    explicit StockEnetPeer(const char* ip = "127.0.0.1", uint16_t port = 0, Relay relay = Relay{0, Cut::messages});
    ~StockEnetPeer();
    StockEnetPeer(const StockEnetPeer&) = delete;
    StockEnetPeer& operator=(const StockEnetPeer&) = delete;

    bool ok() const { return host != nullptr; }
    sockaddr_in address() const;

    // Connects out to the client (the client then waits: its mode 1).
    void connectTo(const sockaddr_in& client);

    // From now on every packet is sent straight back instead of kept.
    void echoPackets();

    bool waitConnected(std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool waitDisconnected(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits until at least count packets arrived; all of them so far.
    std::vector<std::vector<uint8_t>> waitPackets(size_t count,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(10));
    // One reliable packet to the client, sent at once.
    bool send(const std::vector<uint8_t>& bytes);
    // Ends the connection the polite way (the client hears of it at once).
    void disconnect();
    // Datagrams sent so far.
    size_t sentDatagrams();
    // Sizes of the datagrams received so far.
    std::vector<size_t> datagramSizes();
    // The packet fragments received so far, each once however often it was
    // resent (a busy machine makes the sender resend before our ack is back).
    size_t distinctFragments();

private:
    void run();
    void relayFromTcp();
    // Sends the whole units of fromTcp as cut says and keeps the rest.
    void sendCut();
    void sendPacket(const uint8_t* data, size_t size);
    static int intercept(ENetHost* host, ENetEvent* event);

    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    bool connected = false;
    bool disconnected = false;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<size_t> datagrams;
    std::set<uint64_t> fragments;   // start sequence number << 32 | fragment number
    const int relayPort;
    const Cut relayCut;
    bool echo = false;
    int tcp = -1;
    std::vector<uint8_t> fromTcp;
    std::atomic<bool> stop{false};
    std::thread worker;
};

// A UDP socket on 127.0.0.1 as a rendezvous session hands it over, its
// address in own; -1 when it cannot be made.
int punchedSocket(sockaddr_in& own);
