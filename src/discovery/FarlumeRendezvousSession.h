#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/WakeEvent.h"
#include "core/WorkerThread.h"
#include "discovery/FarlumeRendezvousCodec.h"
#include "discovery/NameLookup.h"

// One attempt to reach one server through the rendezvous service: agree a key
// with the service over UDP, ask to be introduced to the server with a given
// id and pin, exchange a few datagrams directly with that server from the same
// socket (hole punching), and hand the socket and the server's address to the
// owner. Its threads are members, started through startThread and joined
// before run returns: the engine thread and, once the key is agreed, a send,
// a receive and a keep-alive thread for each attempt. Every wait of those
// threads, the service's name lookup included (NameLookup), ends as soon as
// the session does. Knows nothing of the event bus or the configuration; the
// owner supplies settings and callbacks.
class FarlumeRendezvousSession {
    // The fuzz target sets up an attempt's state itself and hands datagrams
    // to the key exchange and to handleDatagram, without the threads.
    friend class FarlumeRendezvousSessionProbe;

public:
    using Codec = FarlumeRendezvousCodec;

    // What a session that reached its server hands over.
    struct Result {
        int socket = -1;                 // now the callee's to close
        sockaddr_storage peerAddress{};  // where the server's datagrams came from
        sockaddr_storage localAddress{}; // the socket's own address at that time
        Codec::Id peerId{};
        Codec::Text peerText{};
        Codec::Key ownKey{};  // what the server encrypts to us with
        Codec::Key peerKey{}; // what we encrypt to the server with
        uint8_t mode = 0;     // 1: wait for the server to connect; 0: connect to it
    };

    struct Settings {
        std::string host; // the rendezvous service, as 8-bit text
        std::string port;
        Codec::Id ownId{};
        Codec::Pin ownPin{};
        Codec::Id serverId{}; // the server wanted
        Codec::Pin serverPin{};
        uint8_t role = 0; // 0 for this client; also the tie-break
        uint8_t keepaliveSeconds = 10;
        // The seeded generator that keys are drawn from; none: no attempt.
        Codec::Random random = nullptr;
        void* randomState = nullptr;
        // The local addresses to bind to. Unset: every IPv4 interface address
        // but 127.0.0.1, in interface order.
        std::optional<std::vector<in_addr>> localAddresses;
        // Looks up the service's host name; an owner running session after
        // session keeps one, so that what it logs is not said again by each.
        // None: a lookup of the session's own, logging through the log
        // callback.
        NameLookup* nameLookup = nullptr;
    };

    // Each may be empty. They run on the engine or the receive thread.
    struct Callbacks {
        std::function<void(const Codec::Id& id, const Codec::Pin& pin)> wrongPin;
        std::function<void(const char* text)> log;
        std::function<void()> started;  // key agreed, introduction asked for
        std::function<void()> finished; // that attempt is over (none without a key)
        // Owns result.socket from the call on; without this callback the
        // session closes it.
        std::function<void(Result& result)> connectionAvailable;
        std::function<std::string()> roleText; // "client" when empty
    };

    static constexpr size_t maxHostLength = 254;
    static constexpr size_t maxPortLength = 8;

    FarlumeRendezvousSession(Settings settings, Callbacks callbacks);
    ~FarlumeRendezvousSession();
    FarlumeRendezvousSession(const FarlumeRendezvousSession&) = delete;
    FarlumeRendezvousSession& operator=(const FarlumeRendezvousSession&) = delete;

    // Runs the attempt on the calling thread's behalf and returns when it is
    // over: done, after at most 7 s, or at once when stop is signalled (none:
    // only the other two). Every thread it started has been joined then and
    // no name lookup of its own is left running.
    void run(const WakeEvent* stop = nullptr);

    // IPv4 interface addresses except 127.0.0.1, in interface order.
    static std::vector<in_addr> localIPv4Addresses();

private:
    struct SendRecord {
        Codec::Datagram datagram; // in clear
        sockaddr_in destination;
        Codec::Key key;
    };

    void farlumeRendezvousEngineThreadRoutine();
    void farlumeRendezvousSendThreadRoutine();
    void farlumeRendezvousReceiveThreadRoutine();
    void farlumeRendezvousKeepaliveThreadRoutine();
    bool farlumeRendezvousKeyExchange();
    void farlumeRendezvousLog(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // One handshake with one rendezvous address over sock; 1 accepted,
    // 0 refused, -1 failed.
    int exchangeWith(int sock, const sockaddr_in& server, const Codec::Key& scalar, const Codec::Datagram& offer,
                     Codec::Key& secret, uint32_t& session);
    // Waits up to 1 s for a datagram of at least 90 bytes from exactly that
    // sender; others are dropped. False at once when the session ends.
    bool receiveFrom(int sock, const sockaddr_in& sender, Codec::Datagram& out);
    void handleDatagram(Codec::Datagram& d, const sockaddr_in& from);
    void recordPeer(const sockaddr_in& from, const Codec::Punch& punch);
    bool attemptOver() const;
    // Ends the session: every wait of its threads returns.
    void requestStop();
    // Ends the attempt as failed.
    void fail();
    // Wakes the other threads of an attempt once it is over.
    void wakeWhenOver();
    // Starts one thread of an attempt; false, with the attempt failed, when
    // the system refused it.
    bool startAttemptThread(WorkerThread& thread, const char* what,
                            void (FarlumeRendezvousSession::*routine)());
    void runAttemptThreads();
    void handOverOrClose();
    void finish();

    void queueDatagram(const Codec::Datagram& d, const sockaddr_in& destination, const Codec::Key& key);
    void queueEnd();
    std::unique_ptr<SendRecord> takeRecord();
    void dropRecords();
    void markNow();

    const Settings settings;
    const Callbacks callbacks;
    NameLookup ownLookup{[this](const char* text) { farlumeRendezvousLog("%s", text); }};
    int keepaliveSeconds = 10; // at least 1

    std::atomic<bool> stopRequested{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> answerSent{false};
    std::atomic<bool> answerReceived{false};
    std::atomic<bool> done{false};
    std::atomic<int64_t> lastReceive{0}; // monotonic, milliseconds

    // Written before the attempt's threads start or by the receive thread
    // alone; the engine reads them after joining it.
    int socket = -1;
    sockaddr_in serverAddress{};
    uint32_t sessionNumber = 0;
    Codec::Key ownKey{};
    bool answered = false;
    uint8_t mode = 0;
    sockaddr_storage peerAddress{};
    sockaddr_storage localAddress{};
    Codec::Text peerText{};
    Codec::Id peerId{};
    Codec::Key peerKey{};

    std::mutex queueLock;
    std::condition_variable queueReady;
    std::deque<std::unique_ptr<SendRecord>> sendQueue; // null: the send thread ends

    // Signalled when the session or its attempt ends, and left so: a session
    // makes one attempt at most (its end stops the session). Every blocking
    // wait of the session's threads includes it.
    WakeEvent wake;
    // Signalled by the engine thread as it ends.
    WakeEvent engineDone;

    // The engine thread runs from run's start to its end; the other three
    // are started and joined by the engine thread for each attempt.
    WorkerThread engineThread;
    WorkerThread sendThread;
    WorkerThread receiveThread;
    WorkerThread keepaliveThread;
};
