#pragma once

// What other components may use of a Connection
// ---------------------------------------------
// Any thread:
//   queueMsg(message)          hands one message (ownership passes) to the
//                              writer; null asks the writer to end.
//   connectionId               fixed at creation.
//   state, error, protocolVersion, serverMajor/Minor/Revision, remoteAdmin,
//   uaspSupported, farlumeAvailable/Enabled/Authorized
//                              atomics; read them directly.
//   getServerName(), getServerSerial(), getHostname(), getInterfaceName(),
//   getUuid(), getFarlumeId(), getFarlumePin()
//                              copies of the server's texts and byte fields
//                              (the receive thread writes them during the
//                              hello, the main thread on a configuration
//                              change).
//   currentProtocolHandler()   the protocol handler, once made.
//   transport                  owned; getPeerAddressString() and
//                              getPeerCertificateDetails() are safe to call.
//   application, driverRef, bus  fixed at creation.
// Main thread:
//   construction (starts the connection), destruction (after the final
//   ConnectionEvent, state 8), and the four event handlers it binds.
// The protocol handler:
//   made and driven through the ProtocolHandlerFactory given at creation.
//
// Events posted on the bus: ID_CONNECTION_EVENT (ConnectionEvent) on entering
// the states 4, 1, 3 and 8 and after a configuration change;
// ID_CREATE_PROTOCOL_HANDLER (integer: connection id) when an accepted hello
// asks the main thread for a protocol handler; ID_CLOSE_CONNECTION (integer:
// connection id) after a ping time-out and 3 s after a failed connect.
// Events handled: ID_CLOSE_CONNECTION (-1 = every connection),
// ID_SERVER_CONFIG_CHANGED, ID_SET_SERVER_DEBUG_LEVEL, ID_CREATE_PROTOCOL_HANDLER.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <wx/event.h>
#include <wx/string.h>

#include "core/ConnectionEvent.h"
#include "core/OrderedHandoff.h"
#include "core/ThreadEvents.h"
#include "core/WorkerThread.h"
#include "server/ReceiveBacklog.h"
#include "server/Transport.h"

class Application;
class UsbAnswerSink;
class Connection;
class ProtocolHandler;

// What makes a connection's protocol handler and takes it through the
// hand-over; given to the connection at its creation (ConnectionManager gives
// ProtocolHandler::factory(), a test may give its own) and used by it until
// its close has ended, so it must outlive the connection.
class ProtocolHandlerFactory {
public:
    virtual ~ProtocolHandlerFactory() = default;
    // Main thread, for a connection whose hello was accepted: makes the
    // handler, binds its events, queues MSG_CLIENT_READY and starts its
    // thread. Called with handlerLock held; must not take it. Null: none
    // could be made, and the connection closes with its error set.
    virtual ProtocolHandler* create(Connection& connection) = 0;
    // The receive step (on the reader or the receive thread, never both at
    // once): hands one server message over (ownership passes), in order.
    virtual void handOver(ProtocolHandler* handler, uint8_t* message) = 0;
    // Main thread, as the close begins: unbinds every event it bound.
    virtual void unbind(ProtocolHandler* handler) = 0;
    // Close thread, after every other thread of the connection has ended:
    // the null entry, the join of its thread, and the delete.
    virtual void finish(ProtocolHandler* handler) = 0;
};

// The client's side of one link to one USB server: connects the transport
// when needed, logs in, keeps the link alive, moves messages between the
// transport and the protocol handler on its own threads, and reports every
// change of its state as a ConnectionEvent.
//
// Threads: connect (only when the transport needs connecting), writer,
// reader, receive, ping, delayed close (after a failed connect) and close.
// The destructor joins the close thread; the close thread joins all others.
//
// Each direction is one ordered hand-off (core/OrderedHandoff.h): work is
// done on the thread that hands it in while the lane's own thread waits
// with nothing queued, else it queues for that thread; nothing overtakes
// what was handed in before it, and no two messages of a lane are worked on
// at once.
//
// Sending (sendLane, consumer writerThreadRoutine): queueMsg writes on the
// caller's thread when the lane is idle, without ever waiting for the stream
// (it takes what the socket accepts at once); what is left half written, or
// could not be framed, goes to the writer ahead of anything queued since.
// Over TLS, or a stream that cannot write without waiting, everything
// queues. So queueMsg never blocks on the server and may be called under a
// caller's lock: the driver calls it under the connection map lock, and the
// order is always that lock, then the lane's, never the reverse; no lane
// lock is held during a write.
//
// Receiving (receiveLane, consumer receiveThreadRoutine): the reader counts
// each message in the receive backlog and submits it with the receive step
// (ping, ping ack, hand-over to the protocol handler). Once the hello's
// hand-over is over the step runs on the reader while the receive thread
// idles; before it, and for the hello itself (which waits for the main
// thread), the receive thread does it. So every server message, USB answers
// too, reaches the protocol handler in the order the server sent it.
//
// Locks: the lanes their queues; timeLock lastReceived; infoLock the
// server's texts and byte fields; handlerLock the protocol handler
// hand-over; stateLock connect-and-start against the hello.
// Order of closing (closeThreadRoutine): the transport is closed first, so
// that every blocked read, write and connect returns; then the connect,
// delayed close, reader, receive (a null on its lane), ping and writer (a
// null on its lane) threads are stopped and joined, in that order, without
// holding stateLock (the connect and receive threads take it, so holding it
// while joining them could wait for ever); then the protocol handler ends,
// the transport's buffers go, and only then, with no other thread left,
// stateLock is taken to set the closed state. The destructor closes both
// lanes and releases what they hand back.
class Connection : public wxEvtHandler {
public:
    // Main thread. Owns the transport from now on; handlers makes its
    // protocol handler once the hello is accepted. Starts at once: on its
    // connect thread when the transport needs connecting, here otherwise.
    Connection(uint16_t connectionId, const wxString& lookupText, Transport* transport, Application* application,
               UsbAnswerSink* driverRef, ProtocolHandlerFactory& handlers, wxEvtHandler* bus = eventBus());
    ~Connection() override;

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void queueMsg(uint8_t* message);
    void postConnectionEvent();

    wxString getServerName() const;
    wxString getServerSerial() const;
    // Without a copy: asked for every connection at each server list refresh.
    bool hasServerSerial(const wxString& serial) const;
    wxString getHostname() const;
    wxString getInterfaceName() const;
    void getUuid(uint8_t (&out)[16]) const;
    void getFarlumeId(uint8_t (&out)[16]) const;
    void getFarlumePin(uint8_t (&out)[4]) const;
    // The protocol handler made after the hello; null before and after.
    ProtocolHandler* currentProtocolHandler() const;

    // Main-thread handlers bound at creation.
    void handleCloseConnection(wxThreadEvent& event);
    void handleServerConfigChanged(wxThreadEvent& event);
    void handleSetServerDebugLevel(wxThreadEvent& event);
    void handleCreateProtocolHandler(wxThreadEvent& event);

    // The login message this connection sends first.
    uint8_t* buildLoginMessage();

    // The text shown when a server speaks another protocol version.
    static const char* const downloadPage;

    const uint16_t connectionId;
    int pingInterval = 3; // seconds; never 0
    int pingTimeout = 10; // seconds

    std::atomic<int> state{-2};
    std::atomic<bool> error{false};
    std::atomic<uint8_t> protocolVersion{0};
    std::atomic<uint8_t> serverMajor{0};
    std::atomic<uint8_t> serverMinor{0};
    std::atomic<uint8_t> serverRevision{0};
    std::atomic<bool> remoteAdmin{false};
    std::atomic<bool> uaspSupported{false};
    std::atomic<bool> farlumeAvailable{false};
    std::atomic<bool> farlumeEnabled{false};
    std::atomic<uint8_t> farlumeAuthorized{0};
    std::atomic<int64_t> connectedTime{0};

    // Stop requests, and the flags that silence the framing's failure texts
    // of one direction once the other has ended.
    std::atomic<bool> pingStop{false};
    std::atomic<bool> readerStop{false};
    std::atomic<bool> readerFinished{false};
    std::atomic<bool> writerFinished{false};

    // Any thread: the close has begun. What fails on the link from then on
    // is the close's own doing, not the server's.
    bool closeHasBegun() const { return closeBegun.load(); }

    // What this connection has read but not finished with; its reader waits
    // while it is over its limit. The protocol handler counts its queue and
    // the events it posts here too.
    const std::shared_ptr<ReceiveBacklog> receiveBacklog = std::make_shared<ReceiveBacklog>();

    UsbAnswerSink* const driverRef; // where USB answers go (may be null)
    Application* const application;
    Transport* const transport;     // owned: deleted with the connection
    wxEvtHandler* const bus;

private:
    // The hand-over to the protocol handler after the hello.
    mutable std::mutex handlerLock;
    std::condition_variable handlerReady;
    ProtocolHandler* protocolHandler = nullptr;

    // The server's texts and byte fields: written by the receive thread
    // during the hello and by the main thread on a configuration change;
    // others read copies through the getters.
    mutable std::mutex infoLock;
    wxString serverName;
    wxString serverSerial; // the lookup text until the hello gives the serial
    wxString hostname;
    wxString interfaceName;
    uint8_t uuid[16] = {};
    uint8_t farlumeId[16] = {};
    uint8_t farlumePin[4] = {};

    void start();
    void connectThreadRoutine();
    void closeOnConnectError(const wxString& text);
    void delayedCloseThreadRoutine();
    void writerThreadRoutine();
    void readerThreadRoutine();
    void receiveThreadRoutine();
    void serverPingThreadRoutine();
    void closeThreadRoutine();
    void closeSequence(bool postFinalEvent);
    void beginClose();
    void bindToProtocolHandler(const uint8_t* hello);
    bool receiveStep(uint8_t* message, bool onReader);
    void queueServerPingAck();
    void touchLastReceived();

    std::mutex timeLock;
    timespec lastReceived{};

    std::mutex stateLock;
    std::mutex loginLock;

    // One message on the send lane: out.message alone until framed; a
    // direct write leaves in it what the stream did not take, for the writer
    // to finish. Unsendable: a direct write could not frame it, and the
    // writer ends as after a failed write. A null message ends the writer.
    struct SendItem {
        Transport::Outgoing out;
        bool unsendable = false;
    };
    bool sendDirectly(SendItem& item);
    OrderedHandoff<SendItem> sendLane;
    // An answer to a server ping waits on sendLane: it answers every ping
    // that arrives before it is written, so a server that sends pings but
    // does not read cannot grow the queue.
    std::atomic<bool> pingAckWaiting{false};

    // The server's messages, read and counted in the receive backlog; a
    // null ends the receive thread.
    OrderedHandoff<uint8_t*> receiveLane;
    // The handler the receive step hands over to; set by the receive thread
    // once the hello's hand-over is over, and from then on the reader may
    // run the step itself.
    std::atomic<ProtocolHandler*> answerHandler{nullptr};

    // The ping thread's sleep, cut short by pingStop.
    std::mutex pingLock;
    std::condition_variable pingWake;

    // The delayed close after a failed connect, cut short by a close.
    std::mutex delayedCloseLock;
    std::condition_variable delayedCloseWake;
    bool delayedCloseStop = false;

    // The hello hand-over, guarded by handlerLock: the receive thread waits
    // while handOverWaiting, until handOverDone (the main thread answered)
    // or handOverEnded (the close thread gave up on it).
    bool handOverWaiting = false;
    bool handOverDone = false;
    bool handOverEnded = false;

    ProtocolHandlerFactory& handlerFactory;

    // Set on the main thread as the close begins, which it does once; a
    // connect that finishes after it neither starts the connection nor
    // schedules a delayed close, and the protocol handler dispatches nothing
    // more.
    std::atomic<bool> closeBegun{false};

    WorkerThread connectThread;
    WorkerThread writerThread;
    WorkerThread readerThread;
    WorkerThread receiveThread;
    WorkerThread pingThread;
    WorkerThread delayedCloseThread;
    WorkerThread closeThread;
};
