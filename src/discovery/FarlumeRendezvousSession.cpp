/*
 * Runs one UDP rendezvous attempt on an engine thread while the caller of run waits for its end, a
 * deadline or a stop. The key exchange yields a bound socket, a session number and ownKey. The
 * send thread then encrypts and sends queued records, the receive thread decrypts datagrams and
 * advances the handshake, and the keep-alive thread watches the service. An attempt is over on a
 * stop, a failure, or once an answer was both sent and received. Threads in poll learn this
 * through wake, the send thread through a null record in sendQueue.
 */
#include "discovery/FarlumeRendezvousSession.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <mbedtls/platform_util.h>

#include "core/ThreadStart.h"

namespace {
using Codec = FarlumeRendezvousCodec;

// The session gives up after this long.
constexpr int sessionMs = 7000;
// After a failed key exchange the next try waits this long.
constexpr int retryMs = 10000;
// Must stay a whole number of seconds: exchangeWith divides it by 1000 and sets the microseconds
// to zero, so 1500 would give a socket time-out of 1 s but a receiveFrom deadline of 1.5 s.
constexpr int receiveTimeoutMs = 1000;

// Deadlines and ages use the monotonic clock, so setting the system time neither ends nor prolongs
// a session. The cast comes before the multiplication to compute in 64 bits: 12 s and 345678901 ns
// give 12345.
int64_t monotonicMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Compares field by field, as sockaddr_in also holds padding bytes that need not match. Port and
// address are both in network order, so no conversion is needed.
bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_family == AF_INET && b.sin_family == AF_INET && a.sin_port == b.sin_port &&
           a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The family is checked before the cast, so an address of another family is a mismatch and is not
// read as IPv4.
bool sameEndpoint(const sockaddr_in& a, const sockaddr_storage& b)
{
    return b.ss_family == AF_INET && sameEndpoint(a, reinterpret_cast<const sockaddr_in&>(b));
}

// On failure the result is all zero, with no address family set, rather than half filled. Callers
// get no other sign of the error.
sockaddr_storage ownAddress(int sock)
{
    sockaddr_storage own = {};
    socklen_t length = sizeof own;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&own), &length) != 0)
        own = {};
    return own;
}

// Repeats the send when a signal interrupted it. Anything but the full datagram length counts as a
// failure.
bool sendDatagram(int sock, const Codec::Datagram& d, const sockaddr_in& to)
{
    ssize_t sent;
    do
        sent = sendto(sock, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    while (sent < 0 && errno == EINTR);
    return sent == ssize_t(d.size());
}

// Errors a UDP receive can report that say nothing about the socket itself:
// time-outs, signals, and late ICMP reports for some earlier destination.
bool transientReceiveError(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNREFUSED ||
           error == EHOSTUNREACH || error == ENETUNREACH;
}

// shutdown acts on the socket itself, whereas close gives up just this descriptor. The result of
// shutdown is ignored because an unconnected UDP socket may report an error there.
void closeSocket(int sock)
{
    shutdown(sock, SHUT_RDWR);
    close(sock);
}
}

FarlumeRendezvousSession::FarlumeRendezvousSession(Settings sessionSettings, Callbacks sessionCallbacks)
    : settings(std::move(sessionSettings)), callbacks(std::move(sessionCallbacks))
{
    // Zero is raised to 1. With 0 the keep-alive thread would not pause between datagrams, and its
    // age limit of 0 ms would fail the attempt on the first check.
    keepaliveSeconds = settings.keepaliveSeconds > 0 ? settings.keepaliveSeconds : 1;
}

FarlumeRendezvousSession::~FarlumeRendezvousSession()
{
    // Keys still sitting in queued records are wiped here, before the queue is destroyed. The
    // socket is open at this point only if the engine did not reset it to -1 after handing it over
    // or closing it.
    dropRecords();
    if (socket >= 0)
        closeSocket(socket);
    mbedtls_platform_zeroize(ownKey.data(), ownKey.size());
    mbedtls_platform_zeroize(peerKey.data(), peerKey.size());
}

void FarlumeRendezvousSession::run(const WakeEvent* stop)
{
    const std::string& host = settings.host;
    const std::string& port = settings.port;
    // The limit is inclusive: 254 bytes pass, 255 are refused. A std::string may hold a NUL in the
    // middle, where C functions would stop and use a shorter name than the one configured.
    if (host.size() > maxHostLength || host.find('\0') != std::string::npos) {
        farlumeRendezvousLog("Farlume host name refused: longer than %zu bytes or not text", maxHostLength);
        return;
    }
    if (port.size() > maxPortLength || port.find('\0') != std::string::npos) {
        farlumeRendezvousLog("Farlume port refused: longer than %zu bytes or not text", maxPortLength);
        return;
    }

    // Without its wake-ups the session could not be ended from outside.
    if (!wake.valid() || !engineDone.valid()) {
        farlumeRendezvousLog("Cannot start the Farlume rendezvous thread");
        return;
    }
    if (!startThread(engineThread, "rendezvous engine",
                     &FarlumeRendezvousSession::farlumeRendezvousEngineThreadRoutine, this)) {
        farlumeRendezvousLog("Cannot start the Farlume rendezvous thread");
        return;
    }
    // The deadline is fixed once, so polls cut short by signals do not extend the session. The
    // time spent starting the engine thread is not counted.
    const int64_t deadline = monotonicMs() + sessionMs;
    for (;;) {
        // done is tested at the top because the engine's signal merely ends the poll; the next
        // pass then leaves the loop.
        const int64_t left = deadline - monotonicMs();
        if (done || left <= 0)
            break;
        // poll ignores a negative descriptor, so without a stop event the second entry stays
        // silent and the loop needs no special case.
        pollfd waits[2] = {{engineDone.descriptor(), POLLIN, 0}, {stop != nullptr ? stop->descriptor() : -1, POLLIN, 0}};
        const int ready = poll(waits, 2, int(left));
        if (ready < 0 && errno != EINTR)
            break;
        if ((waits[1].revents & POLLIN) != 0)
            break;
    }
    // After a deadline, a stop or a poll error the engine is still working, so it has to be told
    // to end before the join, which would otherwise block.
    if (!done)
        requestStop();
    // Joining the engine is enough: it joins the attempt's threads itself before it ends.
    // Afterwards no thread can queue anything, so the last dropRecords leaves the queue empty.
    engineThread.join();
    dropRecords();
}

std::vector<in_addr> FarlumeRendezvousSession::localIPv4Addresses()
{
    std::vector<in_addr> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return addresses;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        if (address.s_addr != htonl(INADDR_LOOPBACK))
            addresses.push_back(address);
    }
    freeifaddrs(list);
    return addresses;
}

// Repeats the key exchange until it succeeds or the session is stopped. A successful exchange
// leads to a single attempt, since finish requests a stop and so ends the loop.
void FarlumeRendezvousSession::farlumeRendezvousEngineThreadRoutine()
{
    socket = -1;
    while (!stopRequested) {
        if (!farlumeRendezvousKeyExchange()) {
            if (!stopRequested && !failed)
                wake.waitFor(retryMs);
            continue;
        }
        // The state is reset while no attempt thread exists, so the plain members need no lock.
        // markNow gives the keep-alive thread a starting point; with lastReceive at 0 the service
        // could look long silent at the first check.
        failed = false;
        answerSent = false;
        answered = false;
        peerKey = {};
        markNow();
        // Queued before the send thread starts; the record waits in the queue and is the first
        // thing that thread sends.
        queueDatagram(Codec::buildIntroductionRequest(sessionNumber, settings.serverId, settings.serverPin),
                      serverAddress, ownKey);
        if (callbacks.started)
            callbacks.started();
        runAttemptThreads();
        handOverOrClose();

        failed = false;
        answerSent = false;
        answerReceived = false;
        answered = false;
        // The socket now belongs to the callback or is closed. Forgetting the number keeps the
        // destructor from closing it again, when the system may have reused it for something else.
        socket = -1;
        mbedtls_platform_zeroize(ownKey.data(), ownKey.size());
        mbedtls_platform_zeroize(peerKey.data(), peerKey.size());
        finish();
    }
    // Set before the signal, so that run, once woken, finds done true and does not poll again.
    done = true;
    engineDone.signal();
}

bool FarlumeRendezvousSession::startAttemptThread(WorkerThread& thread, const char* what,
                                                  void (FarlumeRendezvousSession::*routine)())
{
    if (startThread(thread, what, routine, this))
        return true;
    fail();
    return false;
}

// Starts the threads in sequence, each only if the one before it started, and joins those that
// did. A failed start marks the attempt failed, so the threads already running leave their loops.
void FarlumeRendezvousSession::runAttemptThreads()
{
    const bool sending =
        startAttemptThread(sendThread, "rendezvous send", &FarlumeRendezvousSession::farlumeRendezvousSendThreadRoutine);
    const bool receiving =
        sending && startAttemptThread(receiveThread, "rendezvous receive",
                                      &FarlumeRendezvousSession::farlumeRendezvousReceiveThreadRoutine);
    const bool keepingAlive =
        receiving && startAttemptThread(keepaliveThread, "rendezvous keep-alive",
                                        &FarlumeRendezvousSession::farlumeRendezvousKeepaliveThreadRoutine);
    // The receive thread is joined first because it is the one that stays until the attempt is
    // over. The engine itself has no other wait for the outcome.
    if (receiving)
        receiveThread.join();
    // However the attempt ended, the keep-alive thread is not to wait on.
    wake.signal();
    if (keepingAlive)
        keepaliveThread.join();
    // The send thread may be blocked in takeRecord, which wake does not reach, so it needs a null
    // record. By now the other two threads have ended and nothing more will be queued by them.
    queueEnd();
    if (sending)
        sendThread.join();
    dropRecords();
}

void FarlumeRendezvousSession::handOverOrClose()
{
    // Both directions must have worked: one flag alone shows that datagrams pass one way, which is
    // no basis for handing over the socket.
    if (!answerSent || !answerReceived) {
        closeSocket(socket);
        return;
    }
    Result result;
    result.socket = socket;
    result.peerAddress = peerAddress;
    result.localAddress = localAddress;
    result.peerId = peerId;
    result.peerText = peerText;
    result.ownKey = ownKey;
    result.peerKey = peerKey;
    result.mode = mode;
    if (callbacks.connectionAvailable)
        callbacks.connectionAvailable(result);
    else
        closeSocket(socket);
    // The callback has to copy the keys if it needs them later, because this local Result is wiped
    // as soon as it returns.
    mbedtls_platform_zeroize(result.ownKey.data(), result.ownKey.size());
    mbedtls_platform_zeroize(result.peerKey.data(), result.peerKey.size());
}

// The flag is set before the wake-ups, so a thread that wakes sees the reason. wake reaches the
// polling threads and the null record reaches the send thread.
void FarlumeRendezvousSession::requestStop()
{
    stopRequested = true;
    wake.signal();
    queueEnd();
}

void FarlumeRendezvousSession::fail()
{
    failed = true;
    wake.signal();
}

void FarlumeRendezvousSession::wakeWhenOver()
{
    if (attemptOver())
        wake.signal();
}

void FarlumeRendezvousSession::finish()
{
    requestStop();
    if (callbacks.finished)
        callbacks.finished();
}

// Tries each local address with each address of the service until one registration is accepted,
// using one key pair for all. On success socket, serverAddress, ownKey and sessionNumber are set;
// on failure they are left alone and the sockets opened here are closed.
bool FarlumeRendezvousSession::farlumeRendezvousKeyExchange()
{
    Codec::Key scalar = {}, publicValue = {};
    Codec::KeyStep step = Codec::KeyStep::none;
    const int error = Codec::generateKeyPair(scalar, publicValue, settings.random, settings.randomState, step);
    if (error != 0) {
        if (step == Codec::KeyStep::group)
            farlumeRendezvousLog("Error %d loading 22219 group", error);
        else if (step == Codec::KeyStep::generate)
            farlumeRendezvousLog("Error %d generating public key", error);
        else
            farlumeRendezvousLog("Error %d writing public key", error);
        mbedtls_platform_zeroize(scalar.data(), scalar.size());
        return false;
    }
    const Codec::Datagram offer = Codec::buildKeyOffer(publicValue);
    const std::vector<in_addr> addresses =
        settings.localAddresses ? *settings.localAddresses : localIPv4Addresses();

    bool found = false;
    for (const in_addr& address : addresses) {
        if (stopRequested)
            break;
        int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sock < 0)
            continue;
        const int one = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays 0, so the system picks a free one. Binding to one particular interface
        // address makes getsockname later report that address, which the registration passes on.
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_addr = address;
        if (bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            close(sock);
            continue;
        }
        // A name server that does not answer holds this for its own
        // time-outs; the session's end cuts it short.
        std::vector<sockaddr_in> servers;
        NameLookup& lookup = settings.nameLookup != nullptr ? *settings.nameLookup : ownLookup;
        if (lookup.ipv4Datagram(settings.host, settings.port, wake.descriptor(), servers) !=
            NameLookup::Outcome::found) {
            close(sock);
            continue;
        }
        for (const sockaddr_in& server : servers) {
            if (stopRequested)
                break;
            Codec::Key secret = {};
            uint32_t session = 0;
            // An outcome of -1 moves on to the next server address over the same socket. With
            // servers A and B, silence from A leads to B, but a refusal by A (0) skips B, closes
            // the socket and goes on with the next local address.
            const int outcome = exchangeWith(sock, server, scalar, offer, secret, session);
            if (outcome == 1) {
                socket = sock;
                serverAddress = server;
                ownKey = secret;
                sessionNumber = session;
                found = true;
            }
            // Wiped after every outcome, because exchangeWith may have filled the secret before a
            // later step failed. On success ownKey already holds the copy.
            mbedtls_platform_zeroize(secret.data(), secret.size());
            if (outcome >= 0)
                break; // accepted, or refused: then the next local address
        }
        if (found)
            break;
        close(sock);
    }
    mbedtls_platform_zeroize(scalar.data(), scalar.size());
    return found;
}

// Offer and key answer travel without encryption; from the shared secret on, the registration and
// its answer are encrypted. There are two waits of up to 1 s, so a silent or half-answering server
// address costs at most about 2 s.
int FarlumeRendezvousSession::exchangeWith(int sock, const sockaddr_in& server, const Codec::Key& scalar,
                                           const Codec::Datagram& offer, Codec::Key& secret, uint32_t& session)
{
    if (!sendDatagram(sock, offer, server))
        return -1;
    // Kept for the rest of the session, as the service's peers expect; the
    // waits themselves poll the socket together with the session's wake-up.
    timeval timeout = {receiveTimeoutMs / 1000, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    Codec::Datagram d;
    Codec::KeyAnswer answer;
    if (!receiveFrom(sock, server, d) || !Codec::readKeyAnswer(d, answer))
        return -1;
    if (Codec::sharedSecret(scalar, answer.publicValue, secret, settings.random, settings.randomState) != 0)
        return -1;
    session = answer.session;

    Codec::Datagram registration =
        Codec::buildRegistration(session, settings.ownId, settings.ownPin, settings.role, ownAddress(sock));
    Codec::encrypt(registration, secret);
    if (!sendDatagram(sock, registration, server))
        return -1;
    if (!receiveFrom(sock, server, d))
        return -1;
    Codec::decrypt(d, secret);
    bool accepted = false;
    if (!Codec::readRegistrationAnswer(d, accepted))
        return -1;
    return accepted ? 1 : 0;
}

// The deadline is set once, so a stream of unwanted datagrams cannot prolong the wait: after 400
// ms of them, 600 ms remain.
bool FarlumeRendezvousSession::receiveFrom(int sock, const sockaddr_in& sender, Codec::Datagram& out)
{
    const int64_t deadline = monotonicMs() + receiveTimeoutMs;
    for (;;) {
        const int64_t remaining = deadline - monotonicMs();
        if (remaining <= 0)
            return false;
        pollfd ready[2] = {{sock, POLLIN, 0}, {wake.descriptor(), POLLIN, 0}};
        const int polled = poll(ready, 2, int(remaining));
        if (polled < 0 && errno == EINTR)
            continue;
        // Nothing in time and the session's end give the same result. The wake-up wins even if a
        // datagram is ready as well.
        if (polled <= 0 || (ready[1].revents & POLLIN) != 0)
            return false;
        uint8_t buffer[Codec::datagramSize];
        sockaddr_storage from = {};
        socklen_t length = sizeof from;
        // MSG_DONTWAIT matters because a socket reported readable may still have nothing to
        // deliver; a blocking receive would then not notice wake.
        const ssize_t got =
            recvfrom(sock, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0) {
            if (transientReceiveError(errno))
                continue;
            return false;
        }
        // Short datagrams and other senders are dropped; the wait goes on.
        if (size_t(got) < Codec::datagramSize || !sameEndpoint(sender, from))
            continue;
        std::memcpy(out.data(), buffer, out.size());
        return true;
    }
}

// Shared loop condition of the attempt's threads. It reads atomics alone, so each of them may call
// it without a lock.
bool FarlumeRendezvousSession::attemptOver() const
{
    return stopRequested || failed || (answerSent && answerReceived);
}

void FarlumeRendezvousSession::farlumeRendezvousSendThreadRoutine()
{
    while (!attemptOver()) {
        std::unique_ptr<SendRecord> record = takeRecord();
        if (!record)
            break;
        // The type is read first, as encryption overwrites the datagram in place and the type is
        // needed after sending.
        const uint8_t type = Codec::typeOf(record->datagram);
        Codec::encrypt(record->datagram, record->key);
        if (!sendDatagram(socket, record->datagram, record->destination)) {
            fail();
            continue;
        }
        if (type == Codec::punchAnswer || type == Codec::punchConfirm) {
            // Set after the send succeeded, not when the answer was queued. The receive thread
            // sets answerReceived and then makes the same check, so whichever flag comes second
            // finds both set and signals wake.
            answerSent = true;
            wakeWhenOver();
        }
    }
}

void FarlumeRendezvousSession::farlumeRendezvousReceiveThreadRoutine()
{
    while (!attemptOver()) {
        // Every end of the attempt signals the wake-up, so no time-out is
        // needed to notice one.
        pollfd ready[2] = {{socket, POLLIN, 0}, {wake.descriptor(), POLLIN, 0}};
        const int polled = poll(ready, 2, -1);
        if (polled < 0) {
            if (errno != EINTR)
                fail();
            continue;
        }
        if ((ready[1].revents & POLLIN) != 0)
            break;
        uint8_t buffer[Codec::datagramSize];
        sockaddr_storage from = {};
        socklen_t length = sizeof from;
        // A longer datagram is cut to the first 90 bytes.
        const ssize_t got =
            recvfrom(socket, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0) {
            if (!transientReceiveError(errno))
                fail();
            continue;
        }
        if (size_t(got) < Codec::datagramSize || from.ss_family != AF_INET)
            continue;
        Codec::Datagram d;
        std::memcpy(d.data(), buffer, d.size());
        // ownKey serves for both senders: the service agreed on it, and the server learns it from
        // our punch or punch answer. Decryption reports no failure here; the read functions in
        // handleDatagram decide whether the content is usable.
        Codec::decrypt(d, ownKey);
        handleDatagram(d, reinterpret_cast<const sockaddr_in&>(from));
        wakeWhenOver();
    }
}

// What the service sends is taken only from the address that agreed the key;
// what the server sends only when it names the server asked for, and, once
// the server is recorded, only from that address.
void FarlumeRendezvousSession::handleDatagram(Codec::Datagram& d, const sockaddr_in& from)
{
    switch (Codec::typeOf(d)) {
    case Codec::introduction: {
        Codec::Introduction intro;
        if (!sameEndpoint(from, serverAddress) || !Codec::readIntroduction(d, intro))
            return;
        const std::string role = callbacks.roleText ? callbacks.roleText() : std::string("client");
        const Codec::Datagram punch = Codec::buildPunch(sessionNumber, settings.ownId, ownKey, role.c_str());
        // The service may name two addresses for the server, and a punch goes to each that has
        // both an address and a port. The punch carries ownKey inside and is encrypted with the
        // server's key from the introduction.
        for (const sockaddr_in& to : {intro.first, intro.second}) {
            if (to.sin_addr.s_addr != 0 && to.sin_port != 0)
                queueDatagram(punch, to, intro.serverKey);
        }
        return;
    }
    case Codec::punch: {
        Codec::Punch punch;
        // Once a peer is recorded, further punches are ignored, so repeats cannot replace it. The
        // id must be that of the server asked for.
        if (answered || !Codec::readPunch(d, punch) || punch.id != settings.serverId)
            return;
        // Comes before queueing, since it sets the peerKey that the answer is encrypted with. The
        // answer returns the text of the punch.
        recordPeer(from, punch);
        queueDatagram(Codec::buildPunchAnswer(sessionNumber, settings.ownId, punch.text, ownKey), from, peerKey);
        answered = true;
        return;
    }
    case Codec::punchAnswer: {
        Codec::Punch punch;
        if (!Codec::readPunchAnswer(d, punch) || punch.id != settings.serverId)
            return;
        // With a peer already recorded, the answer must come from that same address. Without one,
        // this answer is what determines the peer.
        if (answered && !sameEndpoint(from, peerAddress))
            return;
        answerReceived = true;
        if (answerSent) {
            // Both sides have answered each other's punch, so the role breaks the tie: role 0 gets
            // mode 1 and waits, any other role gets mode 0 and connects.
            mode = settings.role == 0 ? 1 : 0;
            queueEnd();
            return;
        }
        // The server answered our punch and we have sent no answer yet, so we take its details,
        // confirm, and become the connecting side. The attempt ends when the send thread has sent
        // an answer or this confirmation.
        recordPeer(from, punch);
        answered = true;
        mode = 0;
        queueDatagram(Codec::buildPunchConfirm(sessionNumber), from, peerKey);
        return;
    }
    case Codec::keepaliveAnswer:
        if (sameEndpoint(from, serverAddress))
            markNow();
        return;
    case Codec::punchConfirm:
        // A confirmation makes sense only after our own answer, and only from the peer that answer
        // went to. The server then connects, hence mode 1.
        if (!answered || !sameEndpoint(from, peerAddress))
            return;
        answerReceived = true;
        mode = 1;
        if (answerSent)
            queueEnd();
        return;
    case Codec::rejectedAddress: {
        // Only a refusal of the address this session asked for counts: it
        // makes the owner drop that address from the user's list.
        Codec::Rejection rejection;
        if (!sameEndpoint(from, serverAddress) || !Codec::readRejection(d, rejection))
            return;
        if (rejection.id != settings.serverId || rejection.pin != settings.serverPin)
            return;
        // The callback is told, but the attempt is not failed here; it goes on until something
        // else ends it.
        if (callbacks.wrongPin)
            callbacks.wrongPin(rejection.id, rejection.pin);
        return;
    }
    default:
        return;
    }
}

void FarlumeRendezvousSession::recordPeer(const sockaddr_in& from, const Codec::Punch& punch)
{
    // Cleared first, because the storage is larger than the IPv4 address copied into it and the
    // rest would keep old bytes.
    peerAddress = {};
    std::memcpy(&peerAddress, &from, sizeof from);
    localAddress = ownAddress(socket);
    peerId = punch.id;
    peerText = punch.text;
    peerKey = punch.key;
}

void FarlumeRendezvousSession::farlumeRendezvousKeepaliveThreadRoutine()
{
    while (!attemptOver()) {
        // A true result means wake was signalled, so the thread leaves at once; false means the
        // interval has passed.
        if (wake.waitFor(keepaliveSeconds * 1000) || attemptOver())
            return;
        queueDatagram(Codec::buildKeepalive(sessionNumber), serverAddress, ownKey);
        // Allows one and a half intervals without an answer. At 10 s the limit is 15000 ms: the
        // check after 10 s passes, and if the service stays silent the one after 20 s fails the
        // attempt.
        if (monotonicMs() - lastReceive >= int64_t(keepaliveSeconds) * 1500)
            fail();
    }
}

void FarlumeRendezvousSession::farlumeRendezvousLog(const char* format, ...)
{
    if (!callbacks.log)
        return;
    // Longer messages are cut to 1023 characters and a terminating null. Refusals in run reach the
    // log callback on the caller's thread, before the engine exists.
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    callbacks.log(text);
}

void FarlumeRendezvousSession::queueDatagram(const Codec::Datagram& d, const sockaddr_in& destination,
                                             const Codec::Key& key)
{
    // The record holds its own copies of datagram and key, so later changes to ownKey or peerKey
    // do not affect what is already queued. Encryption is left to the send thread.
    auto record = std::make_unique<SendRecord>();
    record->datagram = d;
    record->destination = destination;
    record->key = key;
    std::lock_guard<std::mutex> lock(queueLock);
    sendQueue.push_back(std::move(record));
    queueReady.notify_one();
}

void FarlumeRendezvousSession::queueEnd()
{
    std::lock_guard<std::mutex> lock(queueLock);
    // The null record goes behind those already queued. Several may pile up, as more than one
    // place ends an attempt; the send thread stops at the first and dropRecords removes the rest.
    sendQueue.push_back(nullptr);
    queueReady.notify_one();
}

std::unique_ptr<FarlumeRendezvousSession::SendRecord> FarlumeRendezvousSession::takeRecord()
{
    std::unique_lock<std::mutex> lock(queueLock);
    // Waits without a time-out, so an end of the attempt has to be followed by queueEnd or this
    // blocks for good. The predicate also covers records queued before the wait began.
    queueReady.wait(lock, [this] { return !sendQueue.empty(); });
    std::unique_ptr<SendRecord> record = std::move(sendQueue.front());
    sendQueue.pop_front();
    return record;
}

void FarlumeRendezvousSession::dropRecords()
{
    std::lock_guard<std::mutex> lock(queueLock);
    // Null end markers carry no key and are skipped. The keys are overwritten before clear frees
    // the records' memory.
    for (auto& record : sendQueue) {
        if (record)
            mbedtls_platform_zeroize(record->key.data(), record->key.size());
    }
    sendQueue.clear();
}

void FarlumeRendezvousSession::markNow()
{
    lastReceive = monotonicMs();
}
