// libFuzzer target: what a rendezvous session does with the datagrams it
// receives. First, optionally, the key exchange with the service over
// loopback UDP: the input's datagrams (any length, from the service or from a
// stranger) are waiting on the session's socket when the exchange starts, and
// the service's key answer carries a public value the input chose. Then the
// attempt's datagrams, as the receive thread hands them over decrypted, from
// the service, two peers or look-alikes of the service, with the send thread
// running after each one or lagging behind.
//
// Aborts when the session lets a stranger steer it: anything queued for a
// service datagram from elsewhere, a wrong-pin report not from the service or
// not naming the server asked for, a punch answer to anyone but the punch's
// sender, a recorded peer replaced by another address, or an attempt that
// ends as exchanged without a recorded peer.
//
// Input: one flag byte (bit 0: the session's role; bit 1: run the key
// exchange; bit 2: the service encrypts what follows its key answer with the
// agreed secret); with bit 1, a count byte (low three bits) and that many
// records of a sender byte (odd: a stranger), a length byte and the bytes;
// then records of a sender byte (low bits: who; bit 7: the send thread lags)
// and a 90-byte datagram in clear.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "discovery/FarlumeRendezvousCodec.h"
#include "discovery/FarlumeRendezvousSession.h"

using Codec = FarlumeRendezvousCodec;
using Session = FarlumeRendezvousSession;

namespace {

// A deterministic byte source in the form the crypto library takes, so that
// every run of an input computes the same keys.
int fixedRandom(void* state, unsigned char* output, size_t size)
{
    auto* x = static_cast<uint64_t*>(state);
    for (size_t i = 0; i < size; ++i) {
        *x ^= *x << 13;
        *x ^= *x >> 7;
        *x ^= *x << 17;
        output[i] = uint8_t(*x);
    }
    return 0;
}

int udpSocket(sockaddr_in& address)
{
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        std::abort();
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    return sock;
}

void drain(int sock)
{
    uint8_t buffer[512];
    while (recv(sock, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
    }
}

sockaddr_in endpoint(const char* ip, uint16_t port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

bool same(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

struct World {
    int client = -1, service = -1, stranger = -1;
    sockaddr_in clientAddress{}, serviceAddress{}, strangerAddress{};
    Codec::Key scalar{}, publicValue{};
    World()
    {
        client = udpSocket(clientAddress);
        service = udpSocket(serviceAddress);
        stranger = udpSocket(strangerAddress);
        uint64_t state = 0x9e3779b97f4a7c15ULL;
        Codec::KeyStep step;
        if (Codec::generateKeyPair(scalar, publicValue, fixedRandom, &state, step) != 0)
            std::abort();
    }
};

World* world = nullptr;

const Codec::Id serverId = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
                            0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60};
const Codec::Pin serverPin = {1, 2, 3, 4};

// The input read front to back; past its end every byte reads as zero.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    size_t take(uint8_t* out, size_t n)
    {
        const size_t got = std::min(n, size - std::min(at, size));
        std::memcpy(out, data + at, got);
        std::memset(out + got, 0, n - got);
        at += got;
        return got;
    }
};

} // namespace

// Reaches into the session as its fuzz target (a friend of the class).
class FarlumeRendezvousSessionProbe {
public:
    FarlumeRendezvousSessionProbe(uint8_t role, uint64_t& randomState)
    {
        Session::Settings settings;
        settings.host = "127.0.0.1";
        settings.port = "0";
        for (size_t i = 0; i < settings.ownId.size(); ++i)
            settings.ownId[i] = uint8_t(0xa0 + i);
        settings.ownPin = {9, 9, 9, 9};
        settings.serverId = serverId;
        settings.serverPin = serverPin;
        settings.role = role;
        settings.random = fixedRandom;
        settings.randomState = &randomState;
        Session::Callbacks callbacks;
        callbacks.wrongPin = [this](const Codec::Id& id, const Codec::Pin& pin) {
            ++wrongPins;
            if (id != serverId || pin != serverPin)
                std::abort();
        };
        session = std::make_unique<Session>(settings, callbacks);
    }
    ~FarlumeRendezvousSessionProbe()
    {
        // The sockets are the world's.
        session->socket = -1;
    }

    int exchange(Codec::Key& secret, uint32_t& number)
    {
        const Codec::Datagram offer = Codec::buildKeyOffer(world->publicValue);
        return session->exchangeWith(world->client, world->serviceAddress, world->scalar, offer, secret, number);
    }

    void startAttempt(uint32_t number, const Codec::Key& key)
    {
        session->socket = world->client;
        session->serverAddress = world->serviceAddress;
        session->sessionNumber = number;
        session->ownKey = key;
    }

    bool over() const { return session->attemptOver(); }

    void receive(Codec::Datagram d, const sockaddr_in& from, bool sendLags)
    {
        const bool fromService = same(from, world->serviceAddress);
        const bool wasAnswered = session->answered;
        const sockaddr_storage peerBefore = session->peerAddress;
        const int pinsBefore = wrongPins;
        const uint8_t type = Codec::typeOf(d);
        const size_t before = queued();
        session->handleDatagram(d, from);

        if (wrongPins != pinsBefore && !fromService)
            std::abort();
        if (wasAnswered && std::memcmp(&peerBefore, &session->peerAddress, sizeof peerBefore) != 0)
            std::abort();
        std::lock_guard<std::mutex> lock(session->queueLock);
        auto& queue = session->sendQueue;
        if (queue.size() - before > 2)
            std::abort();
        for (size_t i = before; i < queue.size(); ++i)
            if (queue[i])
                check(*queue[i], type, fromService, from);
        // The send thread takes what is queued, now or later.
        while (!sendLags && !queue.empty()) {
            const Session::SendRecord* record = queue.front().get();
            if (record != nullptr &&
                (record->datagram[0] == Codec::punchAnswer || record->datagram[0] == Codec::punchConfirm))
                session->answerSent = true;
            queue.pop_front();
        }
        if (session->answerSent && session->answerReceived &&
            (!session->answered || session->peerAddress.ss_family != AF_INET))
            std::abort();
    }

private:
    size_t queued()
    {
        std::lock_guard<std::mutex> lock(session->queueLock);
        return session->sendQueue.size();
    }

    void check(const Session::SendRecord& record, uint8_t causedBy, bool fromService, const sockaddr_in& from)
    {
        switch (record.datagram[0]) {
        case Codec::punch:
            // Punches go where the service's introduction says, only for the service.
            if (causedBy != Codec::introduction || !fromService || record.destination.sin_port == 0)
                std::abort();
            break;
        case Codec::punchAnswer:
            if (causedBy != Codec::punch || !same(record.destination, from) || record.key != session->peerKey)
                std::abort();
            break;
        case Codec::punchConfirm:
            if (causedBy != Codec::punchAnswer || !same(record.destination, from))
                std::abort();
            break;
        default:
            std::abort();
        }
    }

    std::unique_ptr<Session> session;
    int wrongPins = 0;
};

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    world = new World;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 14)
        return 0;
    Reader in{data, size};
    const uint8_t flags = in.byte();
    uint64_t randomState = 0x2545f4914f6cdd1dULL;
    FarlumeRendezvousSessionProbe probe(flags & 1, randomState);

    uint32_t number = 0x01020304;
    Codec::Key key;
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = uint8_t(i * 7);
    if (flags & 2) {
        // What the service sends after its key answer is under the secret
        // agreed on the public value that answer carried, when asked for.
        bool haveSecret = false, keyAnswerSeen = false;
        Codec::Key expected = {};
        const int records = in.byte() & 7;
        for (int i = 0; i < records; ++i) {
            const bool fromStranger = (in.byte() & 1) != 0;
            uint8_t bytes[255];
            const size_t length = in.take(bytes, in.byte());
            if (!fromStranger && length >= Codec::datagramSize) {
                Codec::Datagram d;
                std::memcpy(d.data(), bytes, d.size());
                Codec::KeyAnswer answer;
                if (keyAnswerSeen && haveSecret && (flags & 4)) {
                    Codec::encrypt(d, expected);
                    std::memcpy(bytes, d.data(), d.size());
                } else if (!keyAnswerSeen) {
                    keyAnswerSeen = true;
                    uint64_t state = 0x2545f4914f6cdd1dULL;
                    haveSecret = Codec::readKeyAnswer(d, answer) &&
                                 Codec::sharedSecret(world->scalar, answer.publicValue, expected, fixedRandom,
                                                     &state) == 0;
                }
            }
            sendto(fromStranger ? world->stranger : world->service, bytes, length, 0,
                   reinterpret_cast<const sockaddr*>(&world->clientAddress), sizeof world->clientAddress);
        }
        // Two more that end any wait at once.
        const uint8_t zeros[Codec::datagramSize] = {};
        for (int i = 0; i < 2; ++i)
            sendto(world->service, zeros, sizeof zeros, 0, reinterpret_cast<const sockaddr*>(&world->clientAddress),
                   sizeof world->clientAddress);
        Codec::Key secret = {};
        uint32_t session = 0;
        const int outcome = probe.exchange(secret, session);
        if (outcome >= 0 && (!haveSecret || secret != expected))
            std::abort();
        if (outcome == 1) {
            number = session;
            key = secret;
        }
        drain(world->client);
        drain(world->service);
    }

    probe.startAttempt(number, key);
    const sockaddr_in senders[] = {
        world->serviceAddress,
        endpoint("192.0.2.10", 5000),
        endpoint("192.0.2.11", 5000),
        endpoint("127.0.0.1", uint16_t(ntohs(world->serviceAddress.sin_port) + 1)),
        endpoint("127.0.0.2", ntohs(world->serviceAddress.sin_port)),
    };
    while (in.more() && !probe.over()) {
        const uint8_t who = in.byte();
        Codec::Datagram d;
        in.take(d.data(), d.size());
        probe.receive(d, senders[(who & 0x7f) % 5], (who & 0x80) != 0);
    }
    return 0;
}
