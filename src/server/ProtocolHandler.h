#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>

#include "core/GivenUpUseRequests.h"
#include "core/OrderedHandoff.h"
#include "core/ThreadEvents.h"
#include "core/WorkerThread.h"
#include "server/Connection.h"
#include "server/OutstandingUseRequests.h"
#include "server/ServerTextThrottle.h"

class ReceiveBacklog;

class Connection;
class ProtocolHandlerFactory;
class UsbAnswerSink;

// The application layer of one logged-in server connection. Server messages
// that are not login or keep-alive traffic arrive on its lane (an ordered
// hand-off, core/OrderedHandoff.h) and are dispatched by their type byte,
// one at a time and in the order the server sent them: USB answers on the
// thread that hands them over (the connection's reader) while the handler's
// thread waits with nothing queued, everything else, and the answers that
// come while it is busy, on the handler's own thread. The client's requests for this
// server arrive as thread events on the main thread; every connection's
// handler binds the same ids, and a handler passes on (Skip) an event that
// names another connection so the next connection's handler sees it.
//
// Life: created on the main thread once the server's hello has been accepted
// (launch), unbound on the main thread when the connection's close begins
// (unbindHandlers), ended and deleted by the connection's close thread
// (finish, then delete).
class ProtocolHandler : public wxObject {
public:
    // A server-message handler; it owns the message it is given and either
    // releases it or hands it to the client driver's queue.
    using MessageHandler = void (ProtocolHandler::*)(uint8_t* message);

    // An empty table but for the entries of the types this client handles,
    // an empty lane, no thread and no bindings.
    // givenUp: the program's record of the use requests whose command failed,
    // which must outlive the handler.
    ProtocolHandler(Connection* connection, UsbAnswerSink* driverRef, GivenUpUseRequests& givenUp,
                    wxEvtHandler* bus = eventBus());
    // The thread must have been joined (finish) and the handlers unbound.
    ~ProtocolHandler() override;

    ProtocolHandler(const ProtocolHandler&) = delete;
    ProtocolHandler& operator=(const ProtocolHandler&) = delete;

    // Main thread: creates the handler for a connection whose hello was
    // accepted, starts the dispatch thread, binds its request handlers and
    // queues the ready message on the connection. The caller publishes it.
    // Null when the thread could not be started.
    static ProtocolHandler* launch(Connection* connection, UsbAnswerSink* driverRef, GivenUpUseRequests& givenUp,
                                   wxEvtHandler* bus = eventBus());

    // A ProtocolHandlerLauncher with a record of given-up requests of its
    // own, for connections made without the program around them (tests,
    // benchmarks); it lives as long as the program. The program gives its
    // connections a launcher on the record its command channel marks.
    static ProtocolHandlerFactory& factory();

    // Main thread: the steps of launch one by one.
    void bindHandlers();
    void queueClientReady();
    // False when the thread could not be started (logged).
    bool startThread();

    // Main thread, when the close begins: unbinds every request handler in
    // the order they were bound; nothing of this handler runs on the main
    // thread afterwards. Doing it twice does nothing.
    void unbindHandlers();
    bool handlersBound() const { return bound; }

    // The connection's receive step (reader or receive thread): hands in a
    // server message (ownership passes). A USB answer (control, bulk,
    // clear-halt, unlink and isochronous answers) is dispatched at once on
    // the caller's thread when the lane is idle; anything else, or an answer
    // while the lane is busy, is queued for the dispatch thread. A null
    // message asks the thread to end.
    void queueMessage(uint8_t* message);

    // Close thread: asks the dispatch thread to end and joins it. What is
    // still queued then is released, not dispatched.
    void finish();
    // Any thread: the connection's close has begun (or finish was called).
    // From then on the dispatch thread releases what it takes from the lane
    // instead of dispatching it: a server that filled the queue cannot hold
    // up the close, and with it the exit, for as long as working through it
    // would take. A USB answer let go so reaches the kernel as failed when
    // the closed connection's devices are detached, as every request still
    // waiting then does.
    bool closing() const;

    // Dispatch thread body: takes from the lane and dispatches.
    void protocolThreadRoutine();

    // Runs one message through the table: its handler, or release when the
    // type has none.
    void dispatch(uint8_t* message);

    // ---- server messages (dispatch thread) -------------------------------
    void handleUnbindAck(uint8_t* message);
    void handleCtrlTransferAck(uint8_t* message);
    void handleDeviceEvent(uint8_t* message);
    void forwardToDriver(uint8_t* message);
    void handleServerMessage(uint8_t* message);
    void handleBindAck(uint8_t* message);
    void handleServerConfigChanged(uint8_t* message);
    void handleServerPlainMessage(uint8_t* message);
    void handlePortPowerControlAck(uint8_t* message);
    void handleStartServerAdminAck(uint8_t* message);
    void handleRemoteExecResponse(uint8_t* message);
    void handleServerCallback(uint8_t* message);
    void handleListReverseClientsAck(uint8_t* message);
    void handleServerUseDevice(uint8_t* message);
    void handleIsoTransferV2Ack(uint8_t* message);
    void handleQueryTextAck(uint8_t* message);
    void handleDeviceTimeQueryAck(uint8_t* message);
    void handleDeviceValueQueryAck(uint8_t* message);
    void handleAvailableGadgetsAck(uint8_t* message);
    void handleSendToGadget(uint8_t* message);

    // ---- client requests (main thread), in binding order -----------------
    void handlePerformUseDevice(wxThreadEvent& event);
    void handlePerformStopUsingDevice(wxThreadEvent& event);
    void handleRenameServer(wxThreadEvent& event);
    void handleRenameServerByHostPort(wxThreadEvent& event);
    void handleSetDeviceNickname(wxThreadEvent& event);
    void handleSendCustomDeviceEvent(wxThreadEvent& event);
    void handlePortPowerControl(wxThreadEvent& event);
    void handleRequestServerAdmin(wxThreadEvent& event);
    void handleRemoteExecRequest(wxThreadEvent& event);
    void handleEncryptedRequest(wxThreadEvent& event);
    void handleSendIgnoreDevice(wxThreadEvent& event);
    void handleAddReverseClient(wxThreadEvent& event);
    void handleRemoveReverseClient(wxThreadEvent& event);
    void handleServerTextRequest(wxThreadEvent& event);
    void handleListReverseClients(wxThreadEvent& event);
    void handleDeviceStringRequest(wxThreadEvent& event);
    void handleTimedDeviceRequest(wxThreadEvent& event);
    void handleUseDeviceWithPassword(wxThreadEvent& event);
    void handleToggleServerFarlume(wxThreadEvent& event);
    // Keeps this connection's mass-storage devices that may need their UAS
    // interfaces hidden; sees every device event and always passes it on.
    void updateUaspCandidates(wxThreadEvent& event);
    void handleClaimPort(wxThreadEvent& event);
    void handleReleasePort(wxThreadEvent& event);
    void handleTimedDeviceQuery(wxThreadEvent& event);
    void handleAutoprobeOff(wxThreadEvent& event);
    void handleAutoprobeOn(wxThreadEvent& event);
    void handleGetAvailableGadgets(wxThreadEvent& event);
    void handleSendToGadgetRequest(wxThreadEvent& event);
    // Main thread: queues a use request (the event's int is its ticket)
    // unless its command has given it up.
    void queueUseRequest(const wxThreadEvent& event, uint32_t address, uint8_t* message);

    // Message builders shared by several request handlers; the message is
    // zero-filled, null when it cannot be allocated.
    static uint8_t* buildRenameServerMessage(const wxString& name);
    static uint8_t* buildReverseClientMessage(bool add, const wxString& host, int port);

    // The request ids in the order they are bound (and unbound).
    static constexpr size_t boundIdCount = 27;
    static const std::array<int, boundIdCount> boundIds;

    std::array<MessageHandler, 256> handlerTable{};
    // The messages handed in and not yet dispatched; the dispatch thread is
    // its consumer.
    OrderedHandoff<uint8_t*> lane;
    UsbAnswerSink* driverRef;
    Connection* const connection;
    WorkerThread thread;
    // Written by updateUaspCandidates on the main thread, read by
    // handleCtrlTransferAck on the dispatch thread: both hold uaspLock.
    std::set<uint32_t> uaspCandidates;
    std::mutex uaspLock;
    // The use requests sent on this connection that the server has not
    // answered: only a grant that answers one reaches the driver.
    OutstandingUseRequests useRequests;
    // The use requests whose command was answered FAILED, marked by the
    // command channel as it gives the reply (shared by every connection).
    GivenUpUseRequests& givenUpUses;
    // The event bus the request handlers are bound on and events are posted to.
    wxEvtHandler* const bus;

    // Dispatch thread: posts an event that keeps the message being dispatched
    // counted in the connection's receive backlog until the main thread is
    // done with it. The number goes as the event's int.
    template <class T>
    void postToApplication(int id, const T& payload, int number = 0)
    {
        if (currentHold)
            postHeldPayloadEvent(id, payload, currentHold, bus, number);
        else
            postPayloadEvent(id, payload, number, bus);
    }
    void postTextToApplication(int id, const wxString& text);
    // Dispatch thread, before a text the server pushed for the person at the
    // console is made: true when it is to be shown, false when the server
    // sends them faster than they can be read (then it is counted, and the
    // count said once a second).
    bool admitServerText();
    // Says how many texts were left out, when their second is over (all of
    // them when the connection is ending).
    void sayLeftOutTexts(bool ending);

private:
    void fillHandlerTable();
    // Dispatch thread, once closing: lets a message go, uncounted.
    void releaseUndispatched(uint8_t* message);

    // The connection's receive backlog (none without a connection), and the
    // hold on the bytes of the message being dispatched.
    std::shared_ptr<ReceiveBacklog> backlog;
    std::shared_ptr<const void> currentHold;
    // Dispatch thread only.
    ServerTextThrottle textThrottle;
    void bindOrUnbind(bool bind);

    std::atomic<bool> bound{false};
    // Set by finish before it asks the thread to end.
    std::atomic<bool> ending{false};
};

// The ProtocolHandlerFactory of the program: launch, queueMessage,
// unbindHandlers, and finish then delete; every handler it makes consults the
// one record of given-up use requests it was given, which must outlive it.
class ProtocolHandlerLauncher : public ProtocolHandlerFactory {
public:
    explicit ProtocolHandlerLauncher(GivenUpUseRequests& givenUp) : givenUpUses(givenUp) {}

    ProtocolHandler* create(Connection& connection) override;
    void handOver(ProtocolHandler* handler, uint8_t* message) override;
    void unbind(ProtocolHandler* handler) override;
    void finish(ProtocolHandler* handler) override;

private:
    GivenUpUseRequests& givenUpUses;
};
