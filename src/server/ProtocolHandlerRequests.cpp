/*
 * Turns client requests that arrive as thread events on the main thread into messages on one
 * connection's send queue. A handler first checks that the event names its connection, then has a
 * builder make the message, queues it, and settles with Skip whether the bus goes on looking for
 * other handlers. Nothing here waits for an answer. Use requests go through queueUseRequest, which
 * shares useRequests and givenUpUses with handleBindAck on the dispatch side: a grant reaches the
 * driver only if its request was noted here first.
 */
#include "server/ProtocolHandler.h"

#include <wx/log.h>

#include "core/AddressConnIdStringPayload.h"
#include "core/EncryptedRequest.h"
#include "core/EventIds.h"
#include "core/IgnoreDevicePayload.h"
#include "core/MessageBoxEvent.h"
#include "core/MessageTypes.h"
#include "core/PortPowerControlPayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RenameServerByHostnamePortEvent.h"
#include "core/RenameServerPayload.h"
#include "core/ReversePayload.h"
#include "core/SendToGadgetPayload.h"
#include "core/ServerMessage.h"
#include "core/SetDeviceNicknamePayload.h"
#include "core/StringPayload.h"
#include "core/ToggleFarlumePayload.h"
#include "server/ClientRequests.h"
#include "server/Connection.h"
#include "server/OutstandingUseRequests.h"

// Request handlers (main thread). Every connection's handler is bound for the
// same ids; a handler serves an event only when it names this handler's
// connection (by connection id, server serial, the event's integer, or host
// and port) and passes every other event on, so the next connection's
// handler sees it. Some requests are passed on after serving as well, so
// that every connection they name is served; the others end with the first
// connection that serves them.

namespace {

// wxWidgets goes on to further handlers of an event only if the current one called Skip, so stop
// means leaving the event alone and passOn means skipping it.
enum class After { passOn, stop };

// Drops a null message, which is what a builder returns when it cannot allocate. The callers
// cannot tell and treat the event as served all the same, so such a request is lost without a
// report.
void queueRequest(Connection* connection, uint8_t* message)
{
    if (message != nullptr)
        connection->queueMsg(message);
}

// Called last, once the event is known to be this connection's. The paths where it is not have
// already skipped the event and returned.
void served(wxThreadEvent& event, After after)
{
    if (after == After::passOn)
        event.Skip();
}

// Reads the payload and tells whether it names this connection by id; an
// event that does not is passed on.
template <class Payload>
bool addressedById(wxThreadEvent& event, const Connection* connection, Payload& payload)
{
    // The order matters: the payload's id means something only once readPayload has succeeded, so
    // the comparison must stay behind the &&.
    if (readPayload(event, payload) && payload.connectionId == connection->connectionId)
        return true;
    // Skipping here is what lets callers simply return on false; a caller that returned without it
    // would hide the event from the other connections' handlers.
    event.Skip();
    return false;
}

// Same contract as addressedById, but matched on the server's serial. A serial names a server
// rather than a connection, so every connection reporting that serial matches, and After decides
// whether more than the first one acts.
template <class Payload>
bool addressedBySerial(wxThreadEvent& event, Connection* connection, Payload& payload)
{
    if (readPayload(event, payload) && payload.serverSerial == connection->getServerSerial())
        return true;
    event.Skip();
    return false;
}

// A header-only request about one device of this connection.
void deviceRequest(wxThreadEvent& event, Connection* connection, uint8_t type, bool withAddress, After after)
{
    QualifiedAddressPayload device;
    if (!addressedById(event, connection, device))
        return;
    // Without withAddress the header carries address 0 and the event's device address is ignored:
    // the request then concerns the server as a whole, and the payload only picks the connection.
    queueRequest(connection, buildHeaderOnlyRequest(type, withAddress ? device.address : 0));
    served(event, after);
}

} // namespace

// A use request, noted before it goes out so that its answer always finds it.
void ProtocolHandler::queueUseRequest(const wxThreadEvent& event, uint32_t address, uint8_t* message)
{
    // Leaves before anything is noted. An entry in useRequests for a message that never goes out
    // would make a later unrequested grant of that device look asked for.
    if (message == nullptr)
        return;
    // The ticket travels as the event's signed int and is cast back here, so 4294967295 arrives as
    // -1 and becomes 4294967295 again. handleBindAck posts the same ticket with its deferred and
    // answered events, which is how a repeated request stays tied to its command.
    const auto ticket = uint32_t(event.GetInt());
    // A command that outwaited a before-bind hook gave up before its request
    // existed: the caller was told FAILED and must get nothing.
    if (givenUpUses.take(ticket)) {
        wxLogMessage("Use request for device %u on server %s (%s:%d) not sent: the command that asked for it "
                     "has failed",
                     unsigned(address), connection->getServerName(), connection->transport->host,
                     connection->transport->port);
        // The message was never queued, so it is still owned here and has to be released. The
        // request is not noted in useRequests either, since no answer will come for it.
        ServerMessage::release(message);
        return;
    }
    // Said once a connection: a script that keeps asking must not fill the log.
    if (!useRequests.sent(address, ticket) && useRequests.forgotten() == 1)
        wxLogWarning("More than %u use requests wait for an answer from server %s (%s:%d): the oldest are "
                     "forgotten, their grants will attach nothing",
                     unsigned(OutstandingUseRequests::limit), connection->getServerName(), connection->transport->host,
                     connection->transport->port);
    // Reached even when sent() returned false: the limit costs the oldest entries their place,
    // while the new request still goes out.
    connection->queueMsg(message);
}

uint8_t* ProtocolHandler::buildRenameServerMessage(const wxString& name)
{
    // The buffer must stay a named local, because the builder reads from its bytes. The length
    // passed on counts UTF-8 bytes without the terminator, not characters: "Büro" is 4 characters
    // but 5 bytes.
    const wxScopedCharBuffer bytes = name.utf8_str();
    return buildOpaqueRequest(MSG_RENAME_SERVER, reinterpret_cast<const uint8_t*>(bytes.data()),
                              uint32_t(bytes.length()));
}

uint8_t* ProtocolHandler::buildReverseClientMessage(bool add, const wxString& host, int port)
{
    // Host and port go as one text, so host "pi" with port 7000 becomes "pi:7000". Adding and
    // removing share this format and differ only in the message type.
    return buildTextRequest(add ? MSG_ADD_REVERSE_CLIENT : MSG_REMOVE_REVERSE_CLIENT,
                            wxString::Format("%s:%d", host, port));
}

void ProtocolHandler::handlePerformUseDevice(wxThreadEvent& event)
{
    QualifiedAddressPayload device;
    if (!addressedById(event, connection, device))
        return;
    // The ticket is not in the payload, so the whole event is handed along with the message.
    queueUseRequest(event, device.address, buildHeaderOnlyRequest(MSG_USE_DEVICE, device.address));
    served(event, After::passOn);
}

void ProtocolHandler::handlePerformStopUsingDevice(wxThreadEvent& event)
{
    deviceRequest(event, connection, MSG_STOP_USING_DEVICE, true, After::passOn);
}

void ProtocolHandler::handleRenameServer(wxThreadEvent& event)
{
    RenameServerPayload rename;
    if (!addressedBySerial(event, connection, rename))
        return;
    queueRequest(connection, buildRenameServerMessage(rename.serverName));
    served(event, After::passOn);
}

void ProtocolHandler::handleRenameServerByHostPort(wxThreadEvent& event)
{
    // Every connection that matches is renamed.
    event.Skip();
    // The event is already skipped at this point, so the returns below need no Skip of their own,
    // unlike those in the other handlers.
    RenameServerByHostnamePortEvent rename;
    if (!readPayload(event, rename))
        return;
    RenameTarget target;
    target.serverHostname = connection->getHostname();
    // The peer address is looked up only for a server that reported a hostname; otherwise the
    // target keeps its default peer address and the match rests on the remaining fields.
    if (!target.serverHostname.empty())
        target.peerAddress = connection->transport->getPeerAddressString();
    target.transportHost = connection->transport->host;
    target.transportPort = connection->transport->port;
    if (renameByHostPortMatches(target, rename.host, rename.port))
        queueRequest(connection, buildRenameServerMessage(rename.serverName));
}

void ProtocolHandler::handleSetDeviceNickname(wxThreadEvent& event)
{
    SetDeviceNicknamePayload nickname;
    if (!addressedById(event, connection, nickname))
        return;
    queueRequest(connection, buildNicknameRequest(nickname.idVendor, nickname.idProduct, nickname.address,
                                                  nickname.nickname, nickname.deviceSerial));
    served(event, After::passOn);
}

void ProtocolHandler::handleSendCustomDeviceEvent(wxThreadEvent& event)
{
    AddressConnIdStringPayload command;
    if (!addressedById(event, connection, command))
        return;
    queueRequest(connection, buildTextRequest(MSG_DEVICE_COMMAND, command.string));
    served(event, After::passOn);
}

void ProtocolHandler::handlePortPowerControl(wxThreadEvent& event)
{
    PortPowerControlPayload power;
    if (!addressedById(event, connection, power))
        return;
    queueRequest(connection, buildPortPowerRequest(power.address, power.on));
    served(event, After::passOn);
}

void ProtocolHandler::handleRequestServerAdmin(wxThreadEvent& event)
{
    // This event has no payload to read: its integer is the connection id itself. In use requests
    // the same integer is the ticket, so the two kinds of event must not be mixed up.
    if (event.GetInt() != int(connection->connectionId)) {
        event.Skip();
        return;
    }
    queueRequest(connection, buildHeaderOnlyRequest(MSG_START_SERVER_ADMIN, 0));
    served(event, After::passOn);
}

void ProtocolHandler::handleRemoteExecRequest(wxThreadEvent& event)
{
    EncryptedRequest request;
    if (!readPayload(event, request) || request.connectionId != connection->connectionId) {
        event.Skip();
        return;
    }
    // The bytes are wrapped as they come, with their own length; nothing here looks inside them or
    // changes them.
    queueRequest(connection, buildOpaqueRequest(MSG_REMOTE_EXEC, request.data, request.length));
    served(event, After::passOn);
}

void ProtocolHandler::handleEncryptedRequest(wxThreadEvent& event)
{
    EncryptedRequest request;
    if (!readPayload(event, request) || request.connectionId != connection->connectionId) {
        event.Skip();
        return;
    }
    queueRequest(connection, buildOpaqueRequest(MSG_ENCRYPTED_REQUEST, request.data, request.length));
    served(event, After::passOn);
}

void ProtocolHandler::handleSendIgnoreDevice(wxThreadEvent& event)
{
    IgnoreDevicePayload ignore;
    if (!addressedById(event, connection, ignore))
        return;
    // The version is copied once so that the check and the text of the message box speak of the
    // same numbers.
    const uint8_t major = connection->serverMajor.load();
    const uint8_t minor = connection->serverMinor.load();
    const uint8_t revision = connection->serverRevision.load();
    if (serverTakesIgnoreDevice(major, minor, revision)) {
        queueRequest(connection, buildIgnoreDeviceRequest(ignore.idVendor, ignore.idProduct, ignore.qualifyBySerial,
                                                          ignore.deviceSerial));
    } else {
        const wxString text = wxString::Format(
            "Only supported with server version 2.4.3 or later.\n\nThis server is version %u.%u.%u", unsigned(major),
            unsigned(minor), unsigned(revision));
        // Posted straight to the bus and not through postToApplication, whose hold belongs to a
        // server message being dispatched. This runs on the main thread for a client request, so
        // there are no received bytes to count.
        postPayloadEvent(ID_SHOW_COALESCABLE_MESSAGE, MessageBoxEvent(text, MessageBoxEvent::okError), bus);
    }
    served(event, After::passOn);
}

void ProtocolHandler::handleAddReverseClient(wxThreadEvent& event)
{
    ReversePayload reverse;
    if (!addressedBySerial(event, connection, reverse))
        return;
    queueRequest(connection, buildReverseClientMessage(true, reverse.clientHost, reverse.clientPort));
    served(event, After::passOn);
}

void ProtocolHandler::handleRemoveReverseClient(wxThreadEvent& event)
{
    ReversePayload reverse;
    if (!addressedBySerial(event, connection, reverse))
        return;
    queueRequest(connection, buildReverseClientMessage(false, reverse.clientHost, reverse.clientPort));
    served(event, After::passOn);
}

void ProtocolHandler::handleServerTextRequest(wxThreadEvent& event)
{
    AddressConnIdStringPayload text;
    if (!addressedById(event, connection, text))
        return;
    queueRequest(connection, buildTextRequest(MSG_CLIENT_TEXT, text.string));
    served(event, After::stop);
}

void ProtocolHandler::handleListReverseClients(wxThreadEvent& event)
{
    StringPayload serial;
    // Since the event stops at the first match, two connections to a server with the same serial
    // lead to one list request, not two. The renaming and reverse-client handlers, also matched by
    // serial, reach both.
    if (!readPayload(event, serial) || serial.string != connection->getServerSerial()) {
        event.Skip();
        return;
    }
    queueRequest(connection, buildHeaderOnlyRequest(MSG_LIST_REVERSE_CLIENTS, 0));
    served(event, After::stop);
}

void ProtocolHandler::handleDeviceStringRequest(wxThreadEvent& event)
{
    AddressConnIdStringPayload query;
    if (!addressedById(event, connection, query))
        return;
    // The payload serves only to find the connection: its address and string are not sent, and the
    // header goes out with address 0.
    queueRequest(connection, buildHeaderOnlyRequest(MSG_QUERY_TEXT, 0));
    served(event, After::stop);
}

void ProtocolHandler::handleTimedDeviceRequest(wxThreadEvent& event)
{
    AddressConnIdStringPayload query;
    if (!addressedById(event, connection, query))
        return;
    queueRequest(connection, buildHeaderOnlyRequest(MSG_DEVICE_TIME_QUERY, query.address));
    served(event, After::stop);
}

void ProtocolHandler::handleUseDeviceWithPassword(wxThreadEvent& event)
{
    AddressConnIdStringPayload use;
    if (!addressedById(event, connection, use))
        return;
    // The password request takes the same path as a plain one, so it is noted under its ticket and
    // held back if its command has already failed. The event ends here even when nothing was sent.
    queueUseRequest(event, use.address, buildUseWithPasswordRequest(use.address, use.string));
    served(event, After::stop);
}

void ProtocolHandler::handleToggleServerFarlume(wxThreadEvent& event)
{
    ToggleFarlumePayload toggle;
    if (!addressedBySerial(event, connection, toggle))
        return;
    queueRequest(connection, buildToggleFarlumeRequest(toggle.on));
    served(event, After::passOn);
}

void ProtocolHandler::handleClaimPort(wxThreadEvent& event)
{
    deviceRequest(event, connection, MSG_CLAIM_PORT, true, After::passOn);
}

void ProtocolHandler::handleReleasePort(wxThreadEvent& event)
{
    deviceRequest(event, connection, MSG_RELEASE_PORT, true, After::passOn);
}

void ProtocolHandler::handleTimedDeviceQuery(wxThreadEvent& event)
{
    deviceRequest(event, connection, MSG_DEVICE_VALUE_QUERY, true, After::stop);
}

void ProtocolHandler::handleAutoprobeOff(wxThreadEvent& event)
{
    // The false sends address 0: the event carries a device address only because it shares the
    // payload type of the device requests.
    deviceRequest(event, connection, MSG_AUTOPROBE_OFF, false, After::stop);
}

void ProtocolHandler::handleAutoprobeOn(wxThreadEvent& event)
{
    deviceRequest(event, connection, MSG_AUTOPROBE_ON, false, After::stop);
}

void ProtocolHandler::handleGetAvailableGadgets(wxThreadEvent& event)
{
    QualifiedAddressPayload device;
    if (!addressedById(event, connection, device))
        return;
    // Older servers do not know the query; it is dropped without a word.
    if (serverTakesGadgetQuery(connection->serverMajor.load(), connection->serverMinor.load(),
                               connection->serverRevision.load()))
        queueRequest(connection, buildHeaderOnlyRequest(MSG_AVAILABLE_GADGETS_QUERY, device.address));
    // Ends the event even when the query was dropped for an old server; the id names this
    // connection, so no other handler could serve it.
    served(event, After::stop);
}

void ProtocolHandler::handleSendToGadgetRequest(wxThreadEvent& event)
{
    SendToGadgetPayload gadget;
    // The payload holds two connection ids. myConnectionId picks the connection that sends the
    // request, while targetConnectionId is only data inside the message; comparing the wrong one
    // would send it to the wrong server.
    if (!readPayload(event, gadget) || gadget.myConnectionId != connection->connectionId) {
        event.Skip();
        return;
    }
    queueRequest(connection, buildSendToGadgetRequest(gadget.address, gadget.targetConnectionId));
    served(event, After::stop);
}
