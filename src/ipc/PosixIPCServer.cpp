#include "ipc/PosixIPCServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <wx/log.h>

#include "core/ProgramGlobals.h"
#include "core/ErrorText.h"
#include "core/ThreadStart.h"
#include "core/UniqueFd.h"
#include "core/Utf8Text.h"
#include "core/WorkerThreadLog.h"
#include "ipc/IPCRequestFraming.h"
#include "ipc/ReadingRoomPolicy.h"

namespace {

// As root the socket lives below /run, where no other user may create
// anything; the /tmp place is where other users' clients have theirs.
const char* const rootSocketDirectoryPath = "/run/qbclient_ipc";
const char* const userSocketDirectoryPath = "/tmp/qbclient_ipc";

// On the socket a reply is its text alone, ended by the close. A request
// the channel lets go unanswered is told why, so that its caller does not
// take the close for an empty reply.
const char* const permissionDeniedText = "ERROR: Permission denied";
const char* const requestTooLongText = "ERROR: Request too long";
const char* const channelFullText = "ERROR: Command channel full, request not completed in time";
const char* const requestTimeText = "ERROR: Request not completed within 5 seconds";
const char* const noHandlerText = "ERROR: No thread to serve the request";
static_assert(PosixIPCServer::requestTimeLimit == std::chrono::seconds(5), "requestTimeText names the limit");

bool fillSocketAddress(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Root, or the user this process runs as.
bool trustedUid(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}

// Who is at the other end: the connecting process, or on a connection made
// to a listening socket, the process that listens.
bool peerOf(int fd, ucred& who)
{
    socklen_t length = sizeof who;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &who, &length) == 0;
}

// A file system object this process may trust: the expected type, owned by
// its user, writable by nobody else.
bool privateObject(const std::string& path, mode_t type, dev_t& dev, ino_t& ino)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != type || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0)
        return false;
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
}

// How many of the bytes went out before the connection took no more.
size_t sendAsMuch(int fd, const char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t sent = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            break;
        done += size_t(sent);
    }
    return done;
}

bool sendAll(int fd, const char* data, size_t size)
{
    return sendAsMuch(fd, data, size) == size;
}

// The reason a request is let go, as far as the connection takes it without
// waiting (the acceptor never waits for one peer).
void tellWhy(int fd, const char* reason)
{
    sendAll(fd, reason, std::strlen(reason));
}

} // namespace

PosixIPCServer::Paths PosixIPCServer::Paths::defaults()
{
    Paths p;
    p.requestPipe = programGlobals.requestPipePath;
    p.responsePipe = programGlobals.responsePipePath;
    struct stat run;
    const bool underRun = geteuid() == 0 && stat("/run", &run) == 0 && S_ISDIR(run.st_mode);
    p.socketDirectory = underRun ? rootSocketDirectoryPath : userSocketDirectoryPath;
    p.clientSocketPaths = {std::string(rootSocketDirectoryPath) + "/socket",
                           std::string(userSocketDirectoryPath) + "/socket"};
    return p;
}

std::vector<std::string> PosixIPCServer::Paths::controlSocketPaths() const
{
    if (clientSocketPaths.empty())
        return {socketPath()};
    return clientSocketPaths;
}

PosixIPCServer::PosixIPCServer(Application* app, bool service, GivenUpUseRequests& givenUp, const Paths& ipcPaths,
                               wxEvtHandler* bus)
    : IPCServer(app, service, givenUp, bus), paths(ipcPaths), socketDirectory(paths.socketDirectory)
{
}

PosixIPCServer::~PosixIPCServer()
{
    stop();
}

bool PosixIPCServer::makePrivateFifo(const std::string& path, const char* what, dev_t& dev, ino_t& ino)
{
    // What an earlier run left is replaced; what another user put there is
    // theirs and is left alone (the socket serves without the FIFO pair).
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && st.st_uid != geteuid()) {
        wxLogError("IPC Server (mknod %s %s) failed, error %lu (%s), the path belongs to user %lu", what, path,
                   (unsigned long)EEXIST, systemErrorText(EEXIST), (unsigned long)st.st_uid);
        return false;
    }
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0600) != 0) {
        int err = errno;
        wxLogError("IPC Server (mknod %s %s) failed, error %lu (%s)", what, path, (unsigned long)err,
                   systemErrorText(err));
        return false;
    }
    // Someone may have put their own object there between the unlink and
    // mkfifo: only a FIFO of ours, closed to others, is used.
    chmod(path.c_str(), 0600);
    if (!privateObject(path, S_IFIFO, dev, ino)) {
        wxLogError("IPC Server (mknod %s %s) failed, error %lu (%s)", what, path, (unsigned long)EEXIST,
                   systemErrorText(EEXIST));
        return false;
    }
    return true;
}

void PosixIPCServer::removeIfOurs(const std::string& path, dev_t dev, ino_t ino)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino)
        return;
    unlink(path.c_str());
}

bool PosixIPCServer::start()
{
    // A reader that goes away must cost a failed write, not the process.
    signal(SIGPIPE, SIG_IGN);
    // Each transport may be missing; the channel is there while one is.
    fifosUp = makePrivateFifo(paths.requestPipe, "server pipe", requestDev, requestIno);
    if (fifosUp && !makePrivateFifo(paths.responsePipe, "server response pipe", responseDev, responseIno)) {
        removeIfOurs(paths.requestPipe, requestDev, requestIno);
        fifosUp = false;
    }
    stopRequested = false;
    // A wake-up left from an earlier stop must not end the new reader.
    pipeWake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (fifosUp && !pipeWake) {
        int err = errno;
        wxLogError("IPC Server cannot make the pipe wake-up, error %lu (%s)", (unsigned long)err,
                   systemErrorText(err));
    }
    socketWake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Listening before start returns: whoever is then told that the channel
    // is available may connect at once.
    int fd = socketWake ? openListeningSocket() : -1;
    listenSocket = fd;
    // A transport whose thread the system refuses is taken down again and
    // the channel goes on with the other one.
    if (fifosUp && (!pipeWake || !startThread(pipeThread, "command pipe", &PosixIPCServer::connectionThreadRoutine,
                                              this))) {
        removeIfOurs(paths.requestPipe, requestDev, requestIno);
        removeIfOurs(paths.responsePipe, responseDev, responseIno);
        fifosUp = false;
    }
    if (fd >= 0 && !startThread(socketThread, "command socket", &PosixIPCServer::afLocalConnectionThreadRoutine, this,
                                fd)) {
        listenSocket = -1;
        close(fd);
        removeIfOurs(paths.socketPath(), socketDev, socketIno);
        socketDirectory.removeIfUnchanged();
        fd = -1;
    }
    return fifosUp || fd >= 0;
}

std::string PosixIPCServer::availableAt() const
{
    return fifosUp ? paths.requestPipe : paths.socketPath();
}

PosixIPCServer::FifoRead PosixIPCServer::readFifoRequest(int fd, std::string& line)
{
    line.clear();
    for (;;) {
        pollfd waits[2] = {{fd, POLLIN, 0}, {pipeWake.get(), POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            wxLogError("IPC Server poll on server pipe failed, error %lu (%s)", (unsigned long)err,
                       systemErrorText(err));
            return FifoRead::end;
        }
        if (waits[1].revents != 0 || stopRequested)
            return FifoRead::end;
        if (waits[0].revents == 0)
            continue;
        char block[256];
        const size_t room = std::min(sizeof block, ipcframing::fifoLineMax - line.size());
        ssize_t got = read(fd, block, room);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got < 0) {
            int err = errno;
            wxLogInfo("IPC Server fgets failed, error %lu (%s)", (unsigned long)err, systemErrorText(err));
            return FifoRead::none;
        }
        if (got == 0) {
            if (!line.empty())
                return FifoRead::line;
            wxLogInfo("IPC Server fgets failed, error %lu (%s)", 0ul, systemErrorText(0));
            return FifoRead::none;
        }
        if (ipcframing::appendFifoLine(line, block, size_t(got)))
            return FifoRead::line;
    }
}

void PosixIPCServer::connectionThreadRoutine()
{
    // The request FIFO is opened without waiting for a writer, so that the
    // wait for one can also watch pipeWake: stop needs no writer of its own.
    while (!stopRequested) {
        UniqueFd in(open(paths.requestPipe.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!in) {
            int err = errno;
            wxLogError("IPC Server failed to open server pipe, error %lu (%s)", (unsigned long)err, systemErrorText(err));
            break;
        }
        std::string line;
        const FifoRead read = readFifoRequest(in.get(), line);
        if (read == FifoRead::end)
            break;
        // A line read as the stop comes is still answered (with the stop's
        // failure): its writer is about to wait for the response FIFO.
        if (read == FifoRead::none)
            continue;
        wxString reply = processRequest(ipcframing::decodeFifoRequest(line));
        // A bounded wait for the reader, so that a writer who never reads
        // its answer cannot stall the channel or the exit. A reply made at
        // stop (the stop's failure) is still handed over: the writer would
        // otherwise read nothing, which does not look like a failure.
        UniqueFd out;
        for (int tries = 0; tries < 300 && !(stopRequested && tries >= 100); ++tries) {
            out.reset(open(paths.responsePipe.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
            if (out || errno != ENXIO)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!out) {
            int err = errno;
            wxLogInfo("IPC Server failed to open client pipe, error %lu (%s)", (unsigned long)err,
                      systemErrorText(err));
            continue;
        }
        fcntl(out.get(), F_SETFL, fcntl(out.get(), F_GETFL) & ~O_NONBLOCK);
        std::string bytes = ipcframing::encodeFifoReply(reply);
        ssize_t written = write(out.get(), bytes.data(), bytes.size());
        if (written != ssize_t(bytes.size())) {
            int err = errno;
            wxLogInfo("IPC Server fwrite failed (%d bytes written, %d expected), error %lu (%s)", int(written),
                      int(bytes.size()), (unsigned long)err, systemErrorText(err));
        }
    }
    removeIfOurs(paths.requestPipe, requestDev, requestIno);
    removeIfOurs(paths.responsePipe, responseDev, responseIno);
}

int PosixIPCServer::openListeningSocket()
{
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        int err = errno;
        wxLogError("IPC Server AF_UNIX socket create failed, error %lu (%s)", (unsigned long)err, systemErrorText(err));
        return -1;
    }
    if (!socketDirectory.prepare())
        return -1;
    std::string socketPath = paths.socketPath();
    sockaddr_un address;
    int err = ENAMETOOLONG;
    bool ok = fillSocketAddress(socketPath, address);
    if (ok) {
        unlink(socketPath.c_str());
        ok = bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        err = errno;
        if (ok)
            chmod(socketPath.c_str(), 0600);
    }
    if (!ok) {
        wxLogError("IPC Server bind AF_LOCAL socket failed, error %lu (%s)", (unsigned long)err, systemErrorText(err));
        socketDirectory.removeIfUnchanged();
        return -1;
    }
    struct stat st;
    if (lstat(socketPath.c_str(), &st) == 0) {
        socketDev = st.st_dev;
        socketIno = st.st_ino;
    }
    // A deep backlog: connections past the bound of those served wait there.
    if (fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0 || listen(fd.get(), SOMAXCONN) != 0) {
        err = errno;
        wxLogError("IPC Server listen AF_LOCAL socket failed, error %lu (%s)", (unsigned long)err, systemErrorText(err));
        removeIfOurs(socketPath, socketDev, socketIno);
        socketDirectory.removeIfUnchanged();
        return -1;
    }
    return fd.release();
}

// A connection whose request the acceptor reads, or a complete request
// waiting for a handler.
struct PosixIPCServer::SocketRequest {
    UniqueFd fd;
    ipcframing::SocketRequest framing;
    SteadyTime deadline;
    SteadyTime accepted{};
    unsigned long round = 0; // the acceptor's round it was accepted in
};

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr ReadingRoomPolicy roomPolicy(PosixIPCServer::readingGrace);

template <typename Request>
ReadingRoomPolicy::Place placeOf(const Request& r)
{
    return {r.accepted, r.round, r.framing.partSent()};
}

// Reads what has arrived, cut by the channel's framing. False when the
// connection is done with: the request is complete, or it ended, failed or
// grew past the longest request without its end byte.
bool readArrived(int fd, ipcframing::SocketRequest& request)
{
    for (;;) {
        char block[4096];
        ssize_t got = recv(fd, block, sizeof block, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (got <= 0)
            return false;
        for (ssize_t i = 0; i < got; ++i)
            if (!request.take(block[i]))
                return false;
    }
}

// Out of descriptors (ours or the system's) or of kernel memory: accept can
// only succeed again once some are free.
bool acceptWantsResources(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void drainWake(int fd)
{
    uint64_t count = 0;
    while (read(fd, &count, sizeof count) == ssize_t(sizeof count)) {
    }
}

} // namespace

void PosixIPCServer::afLocalConnectionThreadRoutine(int fd)
{
    // Requests are read here, without a thread each: an idle connection
    // costs a descriptor, and only complete requests take a handler thread.
    std::list<SocketRequest> reading; // oldest first
    std::deque<SocketRequest> ready;
    bool outOfDescriptors = false; // said once until accept works again
    SteadyClock::time_point acceptAgain{};
    std::vector<pollfd> waits;
    std::vector<std::list<SocketRequest>::iterator> polled;
    while (!stopRequested) {
        ++acceptorRound;
        const auto now = SteadyClock::now();
        waits.clear();
        polled.clear();
        waits.push_back({socketWake.get(), POLLIN, 0});
        const bool full = reading.size() >= maxReadingConnections;
        const bool accepting = ready.empty() && now >= acceptAgain && (!full || mayMakeRoom(reading, now));
        if (accepting)
            waits.push_back({fd, POLLIN, 0});
        for (auto it = reading.begin(); it != reading.end(); ++it) {
            waits.push_back({it->fd.get(), POLLIN, 0});
            polled.push_back(it);
        }
        auto wakeAt = now + std::chrono::hours(1);
        if (!reading.empty())
            wakeAt = std::min(wakeAt, reading.front().deadline);
        if (ready.empty() && now < acceptAgain)
            wakeAt = std::min(wakeAt, acceptAgain);
        // Full of connections accepted a moment ago: the newcomers wait in
        // the backlog until the next to make room may.
        if (ready.empty() && full && !accepting)
            wakeAt = std::min(wakeAt, roomPolicy.mayGoAt(placeOf(*nextToMakeRoom(reading))));
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count() + 1;
        if (poll(waits.data(), nfds_t(waits.size()), int(std::max<long long>(wait, 0))) < 0 && errno != EINTR) {
            int err = errno;
            wxLogError("IPC Server poll on AF_LOCAL socket failed, error %lu (%s)", (unsigned long)err,
                       systemErrorText(err));
            break;
        }
        if (waits[0].revents != 0)
            drainWake(socketWake.get());
        if (stopRequested)
            break;
        readPolledRequests(waits.data() + (accepting ? 2 : 1), polled, reading, ready);
        serveReadyRequests(ready);
        if (!accepting || waits[1].revents == 0)
            continue;
        const AcceptOutcome accepted = acceptConnections(fd, reading, ready);
        if (accepted.any)
            outOfDescriptors = false;
        if (accepted.error != 0) {
            // A full descriptor table lasts: said once, then tried again
            // now and then while the connections wait in the backlog.
            if (!outOfDescriptors)
                wxLogInfo("IPC Server accept AF_LOCAL socket failed, error %lu (%s)", (unsigned long)accepted.error,
                          systemErrorText(accepted.error));
            outOfDescriptors = acceptWantsResources(accepted.error);
            acceptAgain = SteadyClock::now() + std::chrono::milliseconds(100);
        }
    }
    failUnservedRequests(fd, reading, ready);
}

void PosixIPCServer::readPolledRequests(const pollfd* waits,
                                        const std::vector<std::list<SocketRequest>::iterator>& polled,
                                        std::list<SocketRequest>& reading, std::deque<SocketRequest>& ready)
{
    // Requests of connections that have sent theirs, or are done.
    for (size_t i = 0; i < polled.size(); ++i) {
        if (waits[i].revents == 0)
            continue;
        SocketRequest& r = *polled[i];
        if (readArrived(r.fd.get(), r.framing))
            continue;
        readingEnded(std::move(r), ready);
        reading.erase(polled[i]);
    }
    // Those that did not send their whole request in time are let go.
    const auto later = SteadyClock::now();
    while (!reading.empty() && reading.front().deadline <= later) {
        tellWhy(reading.front().fd.get(), requestTimeText);
        reading.pop_front();
    }
}

void PosixIPCServer::readingEnded(SocketRequest&& r, std::deque<SocketRequest>& ready)
{
    if (r.framing.complete())
        ready.push_back(std::move(r));
    else if (r.framing.full())
        tellWhy(r.fd.get(), requestTooLongText);
    // Otherwise the caller ended before the end byte: no request, no answer.
}

std::list<PosixIPCServer::SocketRequest>::iterator
PosixIPCServer::nextToMakeRoom(std::list<SocketRequest>& reading) const
{
    // The list is in the order of acceptance.
    return roomPolicy.next(reading.begin(), reading.end(), placeOf<SocketRequest>);
}

bool PosixIPCServer::mayMakeRoom(std::list<SocketRequest>& reading, SteadyTime now) const
{
    return roomPolicy.letGo(reading.begin(), reading.end(), placeOf<SocketRequest>, now, acceptorRound) !=
           reading.end();
}

PosixIPCServer::AcceptOutcome PosixIPCServer::acceptConnections(int fd, std::list<SocketRequest>& reading,
                                                                std::deque<SocketRequest>& ready)
{
    AcceptOutcome outcome;
    // New connections while a complete request can be served at once and
    // there is room to read one more, or the oldest may make room. Those
    // accepted in this round are read in the next one before any of them
    // can make room, however many come.
    while (ready.empty()) {
        const bool full = reading.size() >= maxReadingConnections;
        if (full && !mayMakeRoom(reading, SteadyClock::now()))
            break;
        int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            int err = errno;
            if (err == EINTR || err == ECONNABORTED)
                continue;
            if (err != EAGAIN && err != EWOULDBLOCK)
                outcome.error = err;
            break;
        }
        outcome.any = true;
        ucred peer{};
        if (!peerOf(client, peer) || !trustedUid(peer.uid)) {
            tellWhy(client, permissionDeniedText);
            close(client);
            continue;
        }
        if (full) {
            const auto next = nextToMakeRoom(reading);
            tellWhy(next->fd.get(), channelFullText);
            reading.erase(next);
        }
        const auto accepted = SteadyClock::now();
        SocketRequest r{UniqueFd(client), {}, accepted + requestTimeLimit, accepted, acceptorRound};
        if (readArrived(r.fd.get(), r.framing)) {
            reading.push_back(std::move(r));
            continue;
        }
        readingEnded(std::move(r), ready);
        serveReadyRequests(ready);
    }
    return outcome;
}

void PosixIPCServer::serveReadyRequests(std::deque<SocketRequest>& ready)
{
    while (!ready.empty()) {
        int client = -1;
        {
            std::lock_guard<std::mutex> lock(handlersMutex);
            if (activeHandlers >= maxServedRequests)
                return;
            client = ready.front().fd.release();
            ++activeHandlers;
            handlerSockets.insert(client);
        }
        wxString request = ready.front().framing.text();
        ready.pop_front();
        if (handlerThreads.start("command handler", [this, client, request = std::move(request)] {
                afSocketHandlerThreadRoutine(client, request);
            }))
            continue;
        // No thread for this request: it is turned away, the channel goes on.
        tellWhy(client, noHandlerText);
        handlerDone(client);
    }
}

void PosixIPCServer::failUnservedRequests(int listener, std::list<SocketRequest>& reading,
                                          std::deque<SocketRequest>& ready)
{
    // Once the path is gone nobody can connect any more; what connected
    // before is in the backlog and is taken from it, so that no connection
    // is reset by the listening socket's end.
    removeIfOurs(paths.socketPath(), socketDev, socketIno);
    socketDirectory.removeIfUnchanged();
    const auto end = SteadyClock::now() + stopReadLimit;
    for (;;) {
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            break;
        }
        reading.push_back({UniqueFd(client), {}, end});
    }
    // With the backlog empty the listening socket can be shut down without
    // resetting anyone; the accept that fails on it logs the stop as any
    // failed accept is logged.
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) & ~O_NONBLOCK);
    shutdown(listener, SHUT_RDWR);
    if (accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) < 0) {
        int err = errno;
        wxLogInfo("IPC Server accept AF_LOCAL socket failed, error %lu (%s)", (unsigned long)err, systemErrorText(err));
    }
    // Their requests, as far as they come within the bound: a request left
    // unread would turn the close into a reset.
    while (!reading.empty()) {
        std::vector<pollfd> waits;
        for (const SocketRequest& r : reading)
            waits.push_back({r.fd.get(), POLLIN, 0});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()).count();
        if (left <= 0 || poll(waits.data(), nfds_t(waits.size()), int(left)) <= 0)
            break;
        size_t i = 0;
        for (auto it = reading.begin(); it != reading.end(); ++i) {
            if (waits[i].revents == 0 || readArrived(it->fd.get(), it->framing)) {
                ++it;
                continue;
            }
            ready.push_back(std::move(*it));
            it = reading.erase(it);
        }
    }
    for (SocketRequest& r : reading)
        ready.push_back(std::move(r));
    reading.clear();
    // Past IPCServer::stop every request is answered with the stop's
    // failure, without reaching the main thread.
    const wxString failure = processRequest(wxString());
    const wxScopedCharBuffer utf8 = failure.utf8_str();
    const std::string bytes(utf8.data(), utf8.length());
    for (SocketRequest& r : ready) {
        sendAll(r.fd.get(), bytes.data(), bytes.size());
        shutdown(r.fd.get(), SHUT_WR);
    }
    ready.clear();
}

void PosixIPCServer::afSocketHandlerThreadRoutine(int fd, const wxString& request)
{
    wxString reply = processRequest(request);
    wxScopedCharBuffer utf8 = reply.utf8_str();
    const std::string bytes(utf8.data(), utf8.length());
    // The socket was read without waiting; the answer is written waiting.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!sendAll(fd, bytes.data(), bytes.size())) {
        int err = errno;
        workerlog::attachThisThread();
        wxLogInfo("Failed to write ipc local response, %lu (%s)", (unsigned long)err, systemErrorText(err));
    }
    handlerDone(fd);
}

void PosixIPCServer::handlerDone(int fd)
{
    {
        std::lock_guard<std::mutex> lock(handlersMutex);
        handlerSockets.erase(fd);
        close(fd);
        if (--activeHandlers == 0)
            handlersDone.notify_all();
    }
    // The acceptor may have a request waiting for this handler's room.
    const uint64_t one = 1;
    if (write(socketWake.get(), &one, sizeof one) < 0) {
        // A full counter already wakes the acceptor.
    }
}

void PosixIPCServer::stop()
{
    signal(SIGPIPE, SIG_IGN);
    // Requests from now on get the stop's failure at once; only then do the
    // transports see the stop and answer what they hold with it.
    IPCServer::stop();
    stopRequested = true;
    int fd = listenSocket.exchange(-1);
    if (socketThread.joinable()) {
        const uint64_t one = 1;
        if (write(socketWake.get(), &one, sizeof one) != ssize_t(sizeof one)) {
            int err = errno;
            wxLogError("IPC Server cannot wake the command socket, error %lu (%s)", (unsigned long)err,
                       systemErrorText(err));
        }
        socketThread.join();
    }
    if (fd >= 0)
        close(fd);
    if (pipeThread.joinable()) {
        const uint64_t one = 1;
        if (write(pipeWake.get(), &one, sizeof one) != ssize_t(sizeof one)) {
            int err = errno;
            wxLogError("IPC Server cannot wake the server pipe, error %lu (%s)", (unsigned long)err,
                       systemErrorText(err));
        }
        pipeThread.join();
    }
    // Handlers inside a request have been answered by IPCServer::stop and
    // may still be writing that answer, so their sockets stay open for a
    // while. A client that never reads its answer cannot hold the stop up
    // beyond that.
    std::unique_lock<std::mutex> lock(handlersMutex);
    if (!handlersDone.wait_for(lock, std::chrono::seconds(2), [this] { return activeHandlers == 0; })) {
        for (int handlerFd : handlerSockets)
            shutdown(handlerFd, SHUT_RDWR);
    }
    handlersDone.wait(lock, [this] { return activeHandlers == 0; });
    lock.unlock();
    handlerThreads.join();
}

namespace {

// What the server sends until it closes, in blocks of up to 512 bytes
// received with flags; with MSG_DONTWAIT only what has arrived.
std::string receiveToEnd(int fd, int flags)
{
    std::string received;
    char block[512];
    for (;;) {
        ssize_t got = recv(fd, block, sizeof block, flags);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return received;
        received.append(block, size_t(got));
    }
}

// One request on a new connection to the client at socketPath, and what it
// sent back until it closed. connected tells whether a client took the
// connection: only then is a failure that client's answer and not a sign
// that none runs there; listener is the process that took it. With onlyTo
// set, a connection taken by another process is failed before the request
// goes out.
bool exchangeOnce(const wxString& request, std::string& received, wxString& error, const std::string& socketPath,
                  bool& connected, pid_t& listener, pid_t onlyTo = 0)
{
    connected = false;
    UniqueFd socketFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = socketFd.get();
    if (!socketFd) {
        int err = errno;
        error = wxString::Format("IPC client AF_UNIX socket error %lu (%s)", (unsigned long)err, systemErrorText(err));
        return false;
    }
    sockaddr_un address;
    bool ok = fillSocketAddress(socketPath, address) &&
              connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!ok) {
        int err = errno;
        error = wxString::Format(
            "IPC client AF_UNIX connect error %lu (%s). Make sure the client is already running before calling the IPC",
            (unsigned long)err, systemErrorText(err));
        return false;
    }
    connected = true;
    // Requests can carry device passwords: only a client run by root or by
    // this user may receive them.
    ucred peer{};
    const bool known = peerOf(fd, peer);
    listener = known ? peer.pid : 0;
    if (!known || !trustedUid(peer.uid)) {
        error = wxString::Format("IPC client AF_UNIX peer check failed (uid %lu)", (unsigned long)peer.uid);
        return false;
    }
    if (onlyTo != 0 && listener != onlyTo)
        return false;
    // Request and end byte in one write: read as it arrives, the request is
    // complete at once and never a part-sent one that the channel lets go
    // for room.
    const wxScopedCharBuffer text = request.utf8_str();
    std::string bytes(text.data(), text.length());
    bytes += ipcframing::socketRequestEnd;
    const size_t sent = sendAsMuch(fd, bytes.data(), bytes.size());
    if (sent < bytes.size()) {
        int err = errno;
        // A client that let the request go said why before it closed, and
        // what it said has arrived.
        received = (err == EPIPE || err == ECONNRESET) ? receiveToEnd(fd, MSG_DONTWAIT) : std::string();
        if (!received.empty())
            return true;
        error = wxString::Format(sent < text.length() ? "IPC AF_UNIX client write error %lu (%s)"
                                                      : "IPC AF_UNIX client writing delim error %lu (%s)",
                                 (unsigned long)err, systemErrorText(err));
        return false;
    }
    received = receiveToEnd(fd, MSG_WAITALL);
    return true;
}

// Whether the process that closed a connection without a byte still
// serves: it answers a request on a new connection. While a process dies
// its listening socket can still take a connection, and a client started
// after it listens on the same path: only an answer from the same process
// tells that the empty reply was its answer.
bool stillServes(const std::string& socketPath, pid_t listener)
{
    std::string answer;
    wxString error;
    bool connected = false;
    pid_t again = 0;
    return listener > 0 && exchangeOnce("VERSION", answer, error, socketPath, connected, again, listener) &&
           again == listener && !answer.empty();
}

bool askClient(const wxString& request, wxString& reply, wxString& error, const std::string& socketPath,
               bool& connected)
{
    std::string received;
    pid_t listener = 0;
    if (!exchangeOnce(request, received, error, socketPath, connected, listener))
        return false;
    // The reply is the text alone, so nothing at all is either a reply that
    // is empty by design or a client that closed before it answered (it
    // died, or was ending).
    if (received.empty() && !stillServes(socketPath, listener)) {
        error = "IPC client: the running client closed the channel without a reply";
        return false;
    }
    reply = utf8Text(received.data(), received.size());
    return true;
}

} // namespace

bool sendIPCRequest(const wxString& request, wxString& reply, wxString& error, const std::string& socketPath)
{
    bool connected = false;
    return askClient(request, reply, error, socketPath, connected);
}

bool sendIPCRequest(const wxString& request, wxString& reply, wxString& error,
                    const std::vector<std::string>& socketPaths)
{
    wxString firstError;
    for (const std::string& path : socketPaths) {
        bool connected = false;
        if (askClient(request, reply, error, path, connected))
            return true;
        if (connected)
            return false;
        if (firstError.empty())
            firstError = error;
    }
    error = firstError;
    return false;
}
