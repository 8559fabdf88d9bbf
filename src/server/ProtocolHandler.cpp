/*
 * Connects one server connection with the application: requests from the bus reach member handlers
 * through the bindings table, and server messages reach others through handlerTable, indexed by
 * message type. Incoming messages enter through queueMessage and a lane that keeps them in order;
 * the handler's own thread takes them out and dispatches them. A backlog, when the connection has
 * one, counts their bytes until they are dealt with. To end a handler, unbind it on the main
 * thread, then call finish, which joins the thread, and only then delete it.
 */
#include "server/ProtocolHandler.h"

#include <wx/log.h>

#include "core/EventIds.h"
#include "core/MessageBoxEvent.h"
#include "core/MessageTypes.h"
#include "core/ServerMessage.h"
#include "core/ThreadStart.h"
#include "server/Connection.h"
#include "server/MessageSizeLimits.h"
#include "server/ReceiveBacklog.h"

namespace {
using RequestHandler = void (ProtocolHandler::*)(wxThreadEvent&);

// One bus event id and the member function that serves it. The table below must have exactly
// boundIdCount entries: a shorter list would still compile and leave entries with id 0 and a null
// handler.
struct Binding {
    int id;
    RequestHandler handler;
};

// Bound in this order and unbound in the same order. The framework offers an
// event to the handler bound last first, so the order decides which
// connection's handler sees a request first.
const Binding bindings[ProtocolHandler::boundIdCount] = {
    {ID_PERFORM_USE_DEVICE, &ProtocolHandler::handlePerformUseDevice},
    {ID_PERFORM_STOP_USING_DEVICE, &ProtocolHandler::handlePerformStopUsingDevice},
    {ID_RENAME_SERVER, &ProtocolHandler::handleRenameServer},
    {ID_RENAME_SERVER_BY_HOST_PORT, &ProtocolHandler::handleRenameServerByHostPort},
    {ID_SET_DEVICE_NICKNAME, &ProtocolHandler::handleSetDeviceNickname},
    {ID_SEND_CUSTOM_DEVICE_EVENT, &ProtocolHandler::handleSendCustomDeviceEvent},
    {ID_PORT_POWER_CONTROL, &ProtocolHandler::handlePortPowerControl},
    {ID_REQUEST_SERVER_ADMIN, &ProtocolHandler::handleRequestServerAdmin},
    {ID_REMOTE_EXEC_REQUEST, &ProtocolHandler::handleRemoteExecRequest},
    {ID_ENCRYPTED_REQUEST, &ProtocolHandler::handleEncryptedRequest},
    {ID_SEND_IGNORE_DEVICE, &ProtocolHandler::handleSendIgnoreDevice},
    {ID_ADD_REVERSE_CLIENT, &ProtocolHandler::handleAddReverseClient},
    {ID_REMOVE_REVERSE_CLIENT, &ProtocolHandler::handleRemoveReverseClient},
    {ID_SERVER_TEXT_REQUEST, &ProtocolHandler::handleServerTextRequest},
    {ID_LIST_REVERSE_CLIENTS, &ProtocolHandler::handleListReverseClients},
    {ID_DEVICE_STRING_REQUEST, &ProtocolHandler::handleDeviceStringRequest},
    {ID_TIMED_DEVICE_REQUEST, &ProtocolHandler::handleTimedDeviceRequest},
    {ID_USE_DEVICE_WITH_PASSWORD, &ProtocolHandler::handleUseDeviceWithPassword},
    {ID_TOGGLE_SERVER_FARLUME, &ProtocolHandler::handleToggleServerFarlume},
    {ID_DEVICE_EVENT, &ProtocolHandler::updateUaspCandidates},
    {ID_CLAIM_PORT, &ProtocolHandler::handleClaimPort},
    {ID_RELEASE_PORT, &ProtocolHandler::handleReleasePort},
    {ID_TIMED_DEVICE_QUERY, &ProtocolHandler::handleTimedDeviceQuery},
    {ID_AUTOPROBE_OFF, &ProtocolHandler::handleAutoprobeOff},
    {ID_AUTOPROBE_ON, &ProtocolHandler::handleAutoprobeOn},
    {ID_GET_AVAILABLE_GADGETS, &ProtocolHandler::handleGetAvailableGadgets},
    {ID_SEND_TO_GADGET, &ProtocolHandler::handleSendToGadgetRequest},
};

std::array<int, ProtocolHandler::boundIdCount> idsOfBindings()
{
    std::array<int, ProtocolHandler::boundIdCount> ids{};
    for (size_t i = 0; i < ids.size(); ++i)
        ids[i] = bindings[i].id;
    return ids;
}
}

// Built from the bindings table, so the two lists cannot drift apart. It must stay below that
// table, because objects in one source file are initialised in the order they are defined.
const std::array<int, ProtocolHandler::boundIdCount> ProtocolHandler::boundIds = idsOfBindings();

ProtocolHandler::ProtocolHandler(Connection* owner, UsbAnswerSink* driver, GivenUpUseRequests& givenUp,
                                 wxEvtHandler* eventBus)
    : driverRef(driver), connection(owner), givenUpUses(givenUp), bus(eventBus)
{
    // Without an owner there is no backlog, and the byte counting further down is skipped.
    if (owner != nullptr)
        backlog = owner->receiveBacklog;
    fillHandlerTable();
}

// The order matters: first no new request can come in, then the thread is joined, and only then is
// the lane emptied. The lane can still hold messages that were queued behind the null that ended
// the thread.
ProtocolHandler::~ProtocolHandler()
{
    if (bound) {
        // Unbinding belongs on the main thread before deletion; a binding left
        // behind would call a deleted object on the next event of its id.
        wxLogError("Protocol handler deleted while its request handlers were still bound");
        unbindHandlers();
    }
    if (thread.joinable()) {
        wxLogError("Protocol handler deleted while its thread was running");
        finish();
    }
    for (uint8_t* message : lane.close())
        ServerMessage::release(message);
}

void ProtocolHandler::fillHandlerTable()
{
    // A type that gets no entry below stays null, and dispatch then just releases its messages.
    handlerTable.fill(nullptr);
    handlerTable[MSG_UNBIND_ACK] = &ProtocolHandler::handleUnbindAck;
    handlerTable[MSG_CTRL_TRANSFER_ACK] = &ProtocolHandler::handleCtrlTransferAck;
    handlerTable[MSG_DEVICE_EVENT] = &ProtocolHandler::handleDeviceEvent;
    for (uint8_t type : {MSG_BULK_INT_TRANSFER_ACK, MSG_DRIVER_REPLY_21, MSG_DRIVER_REPLY_23, MSG_CLEAR_HALT_ACK,
                         MSG_DRIVER_REPLY_29, MSG_UNLINK_ACK, MSG_DRIVER_REPLY_32, MSG_DRIVER_REPLY_34,
                         MSG_ISO_TRANSFER_ACK, MSG_DRIVER_REPLY_71, MSG_DRIVER_REPLY_73})
        handlerTable[type] = &ProtocolHandler::forwardToDriver;
    handlerTable[MSG_SERVER_MESSAGE] = &ProtocolHandler::handleServerMessage;
    handlerTable[MSG_BIND_ACK] = &ProtocolHandler::handleBindAck;
    handlerTable[MSG_SERVER_CONFIG_CHANGED] = &ProtocolHandler::handleServerConfigChanged;
    handlerTable[MSG_SERVER_PLAIN_MESSAGE] = &ProtocolHandler::handleServerPlainMessage;
    handlerTable[MSG_PORT_POWER_CONTROL_ACK] = &ProtocolHandler::handlePortPowerControlAck;
    handlerTable[MSG_START_SERVER_ADMIN_ACK] = &ProtocolHandler::handleStartServerAdminAck;
    handlerTable[MSG_REMOTE_EXEC_RESPONSE] = &ProtocolHandler::handleRemoteExecResponse;
    handlerTable[MSG_SERVER_CALLBACK] = &ProtocolHandler::handleServerCallback;
    handlerTable[MSG_LIST_REVERSE_CLIENTS_ACK] = &ProtocolHandler::handleListReverseClientsAck;
    handlerTable[MSG_SERVER_USE_DEVICE] = &ProtocolHandler::handleServerUseDevice;
    handlerTable[MSG_ISO_TRANSFER_V2_ACK] = &ProtocolHandler::handleIsoTransferV2Ack;
    handlerTable[MSG_QUERY_TEXT_ACK] = &ProtocolHandler::handleQueryTextAck;
    handlerTable[MSG_DEVICE_TIME_QUERY_ACK] = &ProtocolHandler::handleDeviceTimeQueryAck;
    handlerTable[MSG_DEVICE_VALUE_QUERY_ACK] = &ProtocolHandler::handleDeviceValueQueryAck;
    handlerTable[MSG_AVAILABLE_GADGETS_ACK] = &ProtocolHandler::handleAvailableGadgetsAck;
    handlerTable[MSG_SEND_TO_GADGET] = &ProtocolHandler::handleSendToGadget;
}

ProtocolHandler* ProtocolHandler::launch(Connection* owner, UsbAnswerSink* driver, GivenUpUseRequests& givenUp,
                                         wxEvtHandler* eventBus)
{
    // If the thread cannot start, nothing has been bound yet, so the handler can be deleted at
    // once and the caller gets null.
    auto* handler = new ProtocolHandler(owner, driver, givenUp, eventBus);
    // Without its dispatch thread the handler could take no server message.
    if (!handler->startThread()) {
        delete handler;
        return nullptr;
    }
    handler->bindHandlers();
    // The ready message is queued before any request this handler builds.
    handler->queueClientReady();
    return handler;
}

ProtocolHandler* ProtocolHandlerLauncher::create(Connection& owner)
{
    // Handlers made by the same launcher share its record of given-up uses, while the driver and
    // the bus come from the connection.
    return ProtocolHandler::launch(&owner, owner.driverRef, givenUpUses, owner.bus);
}

void ProtocolHandlerLauncher::handOver(ProtocolHandler* handler, uint8_t* message)
{
    handler->queueMessage(message);
}

void ProtocolHandlerLauncher::unbind(ProtocolHandler* handler)
{
    handler->unbindHandlers();
}

void ProtocolHandlerLauncher::finish(ProtocolHandler* handler)
{
    // Joining first means that no message handler is still running on the dispatch thread when the
    // object goes. The pointer is dead afterwards.
    handler->finish();
    delete handler;
}

ProtocolHandlerFactory& ProtocolHandler::factory()
{
    // Built on the first call and shared by later ones. The record is defined before the launcher
    // that is given it, so it is also destroyed after it.
    static GivenUpUseRequests ownRecord;
    static ProtocolHandlerLauncher launcher(ownRecord);
    return launcher;
}

void ProtocolHandler::bindOrUnbind(bool bind)
{
    for (const Binding& binding : bindings) {
        if (bind)
            bindThreadEvent(binding.id, binding.handler, this, bus);
        else
            unbindThreadEvent(binding.id, binding.handler, this, bus);
    }
}

void ProtocolHandler::bindHandlers()
{
    // The exchange makes a repeated call do nothing; binding twice would run the handler twice for
    // one request.
    if (bound.exchange(true))
        return;
    bindOrUnbind(true);
}

void ProtocolHandler::unbindHandlers()
{
    if (!bound.exchange(false))
        return;
    bindOrUnbind(false);
}

void ProtocolHandler::queueClientReady()
{
    uint8_t* ready = ServerMessage::create(MSG_CLIENT_READY, 0);
    // If no message could be made, nothing is queued and launch still returns the handler.
    if (ready != nullptr)
        connection->queueMsg(ready);
}

bool ProtocolHandler::startThread()
{
    // A second call finds the thread joinable and returns true without starting another. The
    // leading :: is needed because this method hides the free function of the same name.
    return thread.joinable() || ::startThread(thread, "protocol handler", &ProtocolHandler::protocolThreadRoutine, this);
}

namespace {
// Picks the messages that queueMessage submits with a dispatch function of their own. The numbered
// driver replies are not among them, although forwardToDriver handles them too, so they are pushed
// like other messages.
bool isUsbAnswer(uint8_t type)
{
    switch (type) {
    case MSG_CTRL_TRANSFER_ACK:
    case MSG_BULK_INT_TRANSFER_ACK:
    case MSG_CLEAR_HALT_ACK:
    case MSG_UNLINK_ACK:
    case MSG_ISO_TRANSFER_ACK:
    case MSG_ISO_TRANSFER_V2_ACK:
        return true;
    default:
        return false;
    }
}
}

void ProtocolHandler::queueMessage(uint8_t* message)
{
    OrderedHandoff<uint8_t*>::Outcome outcome;
    if (message != nullptr && isUsbAnswer(ServerMessage::type(message)))
        outcome = lane.submit(message, [this](uint8_t* answer) {
            dispatch(answer);
            return true;
        });
    else
        outcome = lane.push(message);
    // Only once the handler is being deleted.
    if (outcome == OrderedHandoff<uint8_t*>::Outcome::refused)
        ServerMessage::release(message);
}

void ProtocolHandler::finish()
{
    if (!thread.joinable())
        return;
    // Set before the null is queued, so that the thread releases messages still ahead of the null
    // instead of dispatching them, and the join need not wait for their handlers. The thread must
    // not call this itself, as it would wait for its own end.
    ending = true;
    queueMessage(nullptr);
    thread.join();
}

bool ProtocolHandler::closing() const
{
    return ending.load() || (connection != nullptr && connection->closeHasBegun());
}

void ProtocolHandler::protocolThreadRoutine()
{
    for (;;) {
        uint8_t* message = nullptr;
        // A count of left-out texts is said when its second is over, even
        // when the server has gone quiet.
        const auto due = textThrottle.leftOutDue();
        bool took = false;
        // The maximum time point means that no count is waiting to be said, so the thread can
        // sleep until a message comes.
        if (due == ServerTextThrottle::Clock::time_point::max()) {
            took = lane.take(message);
        } else {
            bool timedOut = false;
            took = lane.takeUntil(message, due, timedOut);
            if (timedOut) {
                sayLeftOutTexts(false);
                // A timeout brings no message; without going round again, the test below would
                // take it for the end and leave the loop.
                continue;
            }
        }
        // Either the lane gave nothing more or finish queued its null. A count not yet due is said
        // now, as there is no later chance.
        if (!took || message == nullptr) {
            sayLeftOutTexts(true);
            return;
        }
        // Asked anew for each message, so a close that begins in the middle of a long queue takes
        // effect at the next one.
        if (closing())
            releaseUndispatched(message);
        else
            dispatch(message);
    }
}

void ProtocolHandler::releaseUndispatched(uint8_t* message)
{
    // Only the message's own size is taken off, because the extra cost is added in dispatch, which
    // this message never reached. The size has to be read before the release.
    if (backlog)
        backlog->remove(ServerMessage::totalSize(message), 1);
    ServerMessage::release(message);
}

void ProtocolHandler::dispatch(uint8_t* message)
{
    // The message's bytes stay in the backlog until its handler is done and
    // the main thread has handled whatever events it posted.
    if (backlog) {
        const size_t size = ServerMessage::totalSize(message);
        const size_t extra = extraHandlingCost(ServerMessage::type(message), size);
        // The message's own size is already counted, so only the extra is added before the hold
        // takes charge of both. A text answer of 1000 bytes with a 4-byte wchar_t adds 4000 and is
        // held as 5000 bytes and one message.
        backlog->add(extra);
        currentHold = backlog->hold(size + extra, 1);
    }
    // A handler found here takes over the message and has to see to its release; dispatch releases
    // it only when there is none.
    MessageHandler handler = handlerTable[ServerMessage::type(message)];
    if (handler == nullptr)
        ServerMessage::release(message);
    else
        (this->*handler)(message);
    // Drops only this reference: events posted with the hold keep the bytes counted until they are
    // handled. There is one currentHold per handler, so two dispatch calls must not overlap.
    currentHold.reset();
}

void ProtocolHandler::postTextToApplication(int id, const wxString& text)
{
    // A hold exists only during a dispatch with a backlog; otherwise the text goes out as a plain
    // event that counts nothing.
    if (currentHold)
        postHeldStringEvent(id, text, currentHold, bus);
    else
        postStringEvent(id, text, bus);
}

bool ProtocolHandler::admitServerText()
{
    // A count that is due goes out before the new text is judged, so the note about left-out texts
    // precedes the text that follows them.
    sayLeftOutTexts(false);
    return textThrottle.admit(ServerTextThrottle::Clock::now());
}

void ProtocolHandler::sayLeftOutTexts(bool ending)
{
    // The parameter hides the member of the same name. True takes the count even if it is not due
    // yet, false only what is due by now.
    const size_t count =
        ending ? textThrottle.takeAllLeftOut() : textThrottle.takeLeftOut(ServerTextThrottle::Clock::now());
    if (count == 0 || connection == nullptr || connection->transport == nullptr)
        return;
    const wxString text = wxString::Format("%zu more messages from %s:%d were left out: the server sent them faster "
                                           "than they can be read",
                                           count, connection->transport->host, connection->transport->port);
    postPayloadEvent(ID_SHOW_MESSAGE, MessageBoxEvent(text, MessageBoxEvent::okInformation), bus);
}
