#pragma once

#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/ThreadGroup.h"
#include "core/UniqueFd.h"
#include "ipc/IPCServer.h"
#include "ipc/SocketDirectory.h"

// The command channel on this machine: a request FIFO and a response FIFO,
// and an AF_UNIX stream socket in its own directory. Only root and the user
// the client runs as may use either: the client runs as root and a command
// can make it run shell hooks.
class PosixIPCServer : public IPCServer {
public:
    struct Paths {
        std::string requestPipe;
        std::string responsePipe;
        std::string socketDirectory;
        // Where a control client looks for a running client's socket, in
        // order; empty: the socket in socketDirectory only.
        std::vector<std::string> clientSocketPaths;
        std::string socketPath() const { return socketDirectory + "/socket"; }
        std::vector<std::string> controlSocketPaths() const;
        // The program's paths ("/tmp/qbclient", ... or the Android ones).
        static Paths defaults();
    };

    PosixIPCServer(Application* application, bool isService, GivenUpUseRequests& givenUp,
                   const Paths& paths = Paths::defaults(), wxEvtHandler* bus = eventBus());
    ~PosixIPCServer() override;

    bool start() override;
    void stop() override;
    // The path to name when telling where the channel is: the request FIFO,
    // or the socket when the FIFO pair could not be made.
    std::string availableAt() const;

    // Socket requests served at once, each on a handler thread of its own;
    // further complete requests wait for one to end, and further
    // connections wait in the listening socket's backlog.
    static constexpr int maxServedRequests = 16;
    // Connections whose request is being read (by the acceptor, without a
    // thread each). When all are taken, one is let go to make room for a
    // newcomer, so that connections that never finish cannot keep a request
    // out: the oldest that has sent part of a request without its end byte,
    // and one that has sent nothing only while none holds part of one (see
    // ReadingRoomPolicy). A caller that writes its whole request in one go
    // is read complete as it arrives and is never the one let go.
    static constexpr size_t maxReadingConnections = 256;
    // A request being read makes room only once it has been read in a round
    // after the one it was accepted in, and this long after its accept.
    static constexpr std::chrono::milliseconds readingGrace{50};
    // A connection that has not sent its whole request within this is let go.
    static constexpr std::chrono::seconds requestTimeLimit{5};
    // At stop, how long the requests of connections already made are read
    // before each gets the stop's failure.
    static constexpr std::chrono::milliseconds stopReadLimit{300};

private:
    void connectionThreadRoutine();
    // Creates, binds and listens; -1 (logged) when the socket is not to be had.
    int openListeningSocket();
    struct SocketRequest;
    void afLocalConnectionThreadRoutine(int fd);
    using SteadyTime = std::chrono::steady_clock::time_point;
    // Acceptor: reads what the polled connections sent (waits[i] is the poll
    // of polled[i]); complete requests move to ready, connections that ended
    // are closed, and those too long or not complete in time are let go.
    void readPolledRequests(const pollfd* waits, const std::vector<std::list<SocketRequest>::iterator>& polled,
                            std::list<SocketRequest>& reading, std::deque<SocketRequest>& ready);
    // Acceptor: takes new connections while there is room or a request
    // being read may make room for one; any when one was
    // accepted, error the error number of a failed accept (none when no
    // connection was waiting).
    struct AcceptOutcome {
        bool any = false;
        int error = 0;
    };
    AcceptOutcome acceptConnections(int fd, std::list<SocketRequest>& reading, std::deque<SocketRequest>& ready);
    // Acceptor: the request being read that is the next to make room for a
    // newcomer, and whether it may now.
    std::list<SocketRequest>::iterator nextToMakeRoom(std::list<SocketRequest>& reading) const;
    bool mayMakeRoom(std::list<SocketRequest>& reading, SteadyTime now) const;
    // Acceptor: a connection whose reading ended (readArrived said so): a
    // complete request goes to ready, one too long is told so, one that
    // ended first is closed.
    void readingEnded(SocketRequest&& request, std::deque<SocketRequest>& ready);
    // Acceptor: hands complete requests to handler threads while there is
    // room for one; a request that gets no thread is told so.
    void serveReadyRequests(std::deque<SocketRequest>& ready);
    // Acceptor, at stop: every connection made and not yet served gets the
    // stop's failure once its request is read (within stopReadLimit).
    void failUnservedRequests(int listener, std::list<SocketRequest>& reading, std::deque<SocketRequest>& ready);
    void afSocketHandlerThreadRoutine(int fd, const wxString& request);
    void handlerDone(int fd);
    bool makePrivateFifo(const std::string& path, const char* what, dev_t& dev, ino_t& ino);
    void removeIfOurs(const std::string& path, dev_t dev, ino_t ino);
    // Takes one request line from the FIFO opened without waiting: a line,
    // none (the writer left without one), or the end of the reader (stop
    // woke it, or it cannot wait any more).
    enum class FifoRead { line, none, end };
    FifoRead readFifoRequest(int fd, std::string& line);

    Paths paths;
    SocketDirectory socketDirectory;
    bool fifosUp = false;
    // The FIFO reader, started by start and joined by stop, which wakes it
    // through pipeWake (an eventfd).
    WorkerThread pipeThread;
    UniqueFd pipeWake;
    // The socket acceptor, started by start and joined by stop; it waits on
    // socketWake (an eventfd), which stop and every ending handler signal.
    WorkerThread socketThread;
    std::atomic<int> listenSocket{-1};
    UniqueFd socketWake;
    // The acceptor's rounds (a poll and what follows it): a connection
    // accepted in the current round is not yet one that may make room.
    unsigned long acceptorRound = 0;
    dev_t requestDev = 0, responseDev = 0, socketDev = 0;
    ino_t requestIno = 0, responseIno = 0, socketIno = 0;

    // One handler thread per complete request, at most maxServedRequests at
    // once; stop waits until none is active and then joins them. Short
    // threads: routed to the log target only when they log (see
    // ThreadGroup).
    ThreadGroup handlerThreads{false};
    std::mutex handlersMutex;
    std::condition_variable handlersDone;
    std::set<int> handlerSockets;
    int activeHandlers = 0;
};

// Sends one request to the running client over its socket and reads the
// whole reply. False with an error text when no reply could be had.
bool sendIPCRequest(const wxString& request, wxString& reply, wxString& error, const std::string& socketPath);
// The same through the first of the sockets that takes the connection; the
// error of the first one when none does.
bool sendIPCRequest(const wxString& request, wxString& reply, wxString& error,
                    const std::vector<std::string>& socketPaths =
                        PosixIPCServer::Paths::defaults().controlSocketPaths());
