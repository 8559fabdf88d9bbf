#include "server/ProtocolHandler.h"

#include <wx/log.h>

#include "core/AvailableGadgetsPayload.h"
#include "core/BindAckEvent.h"
#include "core/ByteOrder.h"
#include "core/ControlTransferLayout.h"
#include "core/DeviceEvent.h"
#include "core/EventIds.h"
#include "core/ListReverseClientsAckPayload.h"
#include "core/MessageBoxEvent.h"
#include "core/MessageTypes.h"
#include "core/PortPowerControlAckPayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/QualifiedAddressTimePayload.h"
#include "core/RemoteExecResponse.h"
#include "core/ServerConfigChangedEvent.h"
#include "core/ServerMessage.h"
#include "core/ServerNoticeLayout.h"
#include "core/StartServerAdminPayload.h"
#include "core/Translation.h"
#include "core/UnbindAckEvent.h"
#include "core/UsbAnswerSink.h"
#include "server/ClientRequests.h"
#include "server/Connection.h"
#include "server/ServerMessageParser.h"

// Server-message handlers. Each runs on the dispatch thread with a message it
// owns, turns it into one event for the main thread, hands it to the client
// driver's queue, or both, and releases it unless it handed it on. Events go
// out through postToApplication, so that the message's bytes count against
// the connection's receive backlog until the main thread has handled them.
// Nothing is sent to the server from here. Every handler checks the payload it reads
// against the payload length first; the framing has already made sure that
// length is what arrived.

namespace {

// Message-box styles: an information box, and an error box.
constexpr uint64_t infoBoxStyle = MessageBoxEvent::okInformation;
constexpr uint64_t errorBoxStyle = MessageBoxEvent::okError;

template <class T>
void fillAddress(T& payload, const uint8_t* message, uint16_t connectionId)
{
    payload.address = ServerMessage::address(message);
    payload.connectionId = connectionId;
}

} // namespace

void ProtocolHandler::forwardToDriver(uint8_t* message)
{
    // Nobody takes it while there is no driver.
    if (driverRef == nullptr || !driverRef->putAnswer(message, connection->connectionId))
        ServerMessage::release(message);
}

void ProtocolHandler::handleUnbindAck(uint8_t* message)
{
    if (!payloadHolds(message, 4)) {
        ServerMessage::release(message);
        return;
    }
    const int32_t result = getI32(ServerMessage::payload(message));
    if (result < 0) {
        // The server kept the device; the driver keeps it attached.
        postToApplication(ID_SHOW_COALESCABLE_MESSAGE,
                          MessageBoxEvent("There was an error unsharing this device", errorBoxStyle));
        ServerMessage::release(message);
        return;
    }
    UnbindAckEvent ack;
    fillAddress(ack, message, connection->connectionId);
    ack.status = result;
    postToApplication(ID_UNBIND_ACK, ack);
    forwardToDriver(message);
}

void ProtocolHandler::handleCtrlTransferAck(uint8_t* message)
{
    if (!payloadHolds(message, ctrlTransferAckLayout::fixedPayload)) {
        ServerMessage::release(message);
        return;
    }
    // A server that cannot carry UAS must not have the kernel bind its UAS
    // driver: such interfaces are shown as bulk-only mass storage instead.
    const int32_t status = getI32(message + ctrlTransferAckLayout::status);
    if (status >= 0 && isConfigDescriptorAnswer(message) && !connection->uaspSupported.load()) {
        const uint32_t address = ServerMessage::address(message);
        bool candidate;
        {
            std::lock_guard<std::mutex> lock(uaspLock);
            candidate = uaspCandidates.count(address) != 0;
        }
        if (candidate) {
            const size_t hidden = hideUasInterfaces(message);
            for (size_t i = 0; i < hidden; ++i)
                wxLogMessage("Skipping UASP for device %u because server doesnt support it", unsigned(address));
        }
    }
    forwardToDriver(message);
}

void ProtocolHandler::handleDeviceEvent(uint8_t* message)
{
    DeviceEvent device;
    if (parseDeviceEvent(message, device)) {
        device.connectionId = connection->connectionId;
        device.serverSerial = connection->getServerSerial();
        device.serverName = connection->getServerName();
        device.serverInterfaceName = connection->getInterfaceName();
        connection->getUuid(device.connectionUUID);
        postToApplication(ID_DEVICE_EVENT, device);
    }
    ServerMessage::release(message);
}

void ProtocolHandler::updateUaspCandidates(wxThreadEvent& event)
{
    // The application and the IPC server see every device event too.
    event.Skip();
    DeviceEvent device;
    if (!readPayload(event, device))
        return;
    if (device.connectionId != connection->connectionId || device.numConfigurations != 1 ||
        device.firstInterfaceClass != 8)
        return;
    std::lock_guard<std::mutex> lock(uaspLock);
    if (device.state != 0)
        uaspCandidates.insert(device.address);
    else
        uaspCandidates.erase(device.address);
}

void ProtocolHandler::handleServerMessage(uint8_t* message)
{
    // The server names a text of the client's language table. Whether it is
    // shown is decided first: a text left out costs no lookup, so a server
    // repeating keys cannot keep this thread translating.
    if (admitServerText()) {
        const wxString key = payloadTextLocal(message, 0);
        const wxString text =
            wxString::Format("%s (%s:%d)", translate(key), connection->transport->host, connection->transport->port);
        postToApplication(ID_SHOW_COALESCABLE_MESSAGE, MessageBoxEvent(text, infoBoxStyle));
    }
    ServerMessage::release(message);
}

void ProtocolHandler::handleServerPlainMessage(uint8_t* message)
{
    if (payloadHolds(message, plainMessageLayout::textPayloadOffset) && admitServerText()) {
        const wxString text = payloadTextLocal(message, plainMessageLayout::textPayloadOffset);
        postToApplication(ID_SHOW_MESSAGE, MessageBoxEvent(text, infoBoxStyle));
    }
    ServerMessage::release(message);
}

void ProtocolHandler::handleBindAck(uint8_t* message)
{
    if (!payloadHolds(message, 4)) {
        ServerMessage::release(message);
        return;
    }
    const BindOutcome outcome = bindOutcome(getI32(ServerMessage::payload(message)));
    const uint32_t address = ServerMessage::address(message);
    // Any answer ends the request it answers. A grant that answers none was
    // never asked for: the kernel does not get the device, and nothing is
    // sent back for it.
    uint32_t ticket = 0;
    const bool asked = useRequests.answered(address, &ticket);
    if (outcome.forward && !asked) {
        wxLogWarning("Server %s (%s:%d) granted device %u, which this client did not ask for: not attached",
                     connection->getServerName(), connection->transport->host, connection->transport->port,
                     unsigned(address));
    }
    // The command that asked was answered FAILED: a grant goes back to the
    // server as a STOP USING gives a device back, a put-off bind is not
    // tried again, and the application hears of neither. A refusal leaves
    // the mark in place: a saved password sent again under the same ticket
    // must still find it and stay unsent.
    if (asked && (outcome.forward || outcome.deferred) && givenUpUses.take(ticket)) {
        if (outcome.forward) {
            wxLogWarning("Server %s (%s:%d) granted device %u after the command that asked for it had failed: "
                         "given back",
                         connection->getServerName(), connection->transport->host, connection->transport->port,
                         unsigned(address));
            uint8_t* stop = buildHeaderOnlyRequest(MSG_STOP_USING_DEVICE, address);
            if (stop != nullptr)
                connection->queueMsg(stop);
        }
        ServerMessage::release(message);
        return;
    }
    if (outcome.deferred) {
        QualifiedAddressPayload later;
        fillAddress(later, message, connection->connectionId);
        // With its ticket: the retry once the device is free is still the
        // command's, not sent if the command has failed by then.
        postToApplication(ID_BIND_DEFERRED, later, int(ticket));
    } else {
        BindAckEvent ack;
        fillAddress(ack, message, connection->connectionId);
        ack.status = outcome.status;
        // With the ticket of the request it answers: a request the
        // application makes again for it (a saved password) is still the
        // command's, given up if the command fails.
        postToApplication(ID_BIND_ACK, ack, int(ticket));
    }
    if (outcome.forward && asked)
        forwardToDriver(message);
    else
        ServerMessage::release(message);
}

void ProtocolHandler::handleServerConfigChanged(uint8_t* message)
{
    ServerConfigChangedEvent changed;
    if (parseServerConfigChanged(message, changed)) {
        changed.connectionId = connection->connectionId;
        postToApplication(ID_SERVER_CONFIG_CHANGED, changed);
    }
    ServerMessage::release(message);
}

void ProtocolHandler::handlePortPowerControlAck(uint8_t* message)
{
    if (payloadHolds(message, 4)) {
        PortPowerControlAckPayload ack;
        fillAddress(ack, message, connection->connectionId);
        ack.status = getI32(ServerMessage::payload(message));
        postToApplication(ID_PORT_POWER_CONTROL_ACK, ack);
    }
    ServerMessage::release(message);
}

void ProtocolHandler::handleStartServerAdminAck(uint8_t* message)
{
    StartServerAdminPayload admin;
    admin.setData(ServerMessage::payload(message), ServerMessage::payloadLength(message));
    admin.connectionId = connection->connectionId;
    admin.serverName = connection->getServerName();
    postToApplication(ID_START_SERVER_ADMIN, admin);
    ServerMessage::release(message);
}

void ProtocolHandler::handleRemoteExecResponse(uint8_t* message)
{
    RemoteExecResponse response;
    response.setData(ServerMessage::payload(message), ServerMessage::payloadLength(message));
    postToApplication(ID_REMOTE_EXEC_RESPONSE, response);
    ServerMessage::release(message);
}

void ProtocolHandler::handleServerCallback(uint8_t* message)
{
    ServerMessage::release(message);
}

void ProtocolHandler::handleListReverseClientsAck(uint8_t* message)
{
    ListReverseClientsAckPayload list;
    list.serverSerial = connection->getServerSerial();
    list.clients = payloadTextUtf8(message, 0);
    postToApplication(ID_LIST_REVERSE_CLIENTS_ACK, list);
    ServerMessage::release(message);
}

void ProtocolHandler::handleServerUseDevice(uint8_t* message)
{
    // The server asks the client to use one of its devices, as a user would.
    QualifiedAddressPayload use;
    fillAddress(use, message, connection->connectionId);
    postToApplication(ID_USE_DEVICE, use);
    ServerMessage::release(message);
}

void ProtocolHandler::handleSendToGadget(uint8_t* message)
{
    handleServerUseDevice(message);
}

void ProtocolHandler::handleIsoTransferV2Ack(uint8_t* message)
{
    // Whether data comes back, and how far it may spread, is the request's:
    // the layout alone cannot tell an OUT answer from a broken IN one.
    PendingRequestShape shape;
    if (driverRef == nullptr || !driverRef->pendingRequestShape(connection->connectionId,
                                                                ServerMessage::address(message),
                                                                ServerMessage::tag(message), shape)) {
        // Nobody waits for it any more (unlinked, answered, never asked).
        ServerMessage::release(message);
        return;
    }
    IsoRequest request;
    request.in = shape.in;
    request.bufferLength = shape.bufferLength;
    // The answer to any other request fails it whatever it holds.
    request.packets = shape.requestType == MSG_ISO_TRANSFER ? shape.packets : 0;
    bool consistent = false;
    message = rewriteIsoV2Ack(message, request, consistent);
    if (!consistent)
        wxLogError("Isochronous answer %u of device %u does not add up; passed on as failed",
                   unsigned(ServerMessage::tag(message)), unsigned(ServerMessage::address(message)));
    forwardToDriver(message);
}

void ProtocolHandler::handleQueryTextAck(uint8_t* message)
{
    postTextToApplication(ID_DEVICE_STRING_REPLY, payloadTextUtf8(message, 0));
    ServerMessage::release(message);
}

void ProtocolHandler::handleDeviceTimeQueryAck(uint8_t* message)
{
    if (payloadHolds(message, 8)) {
        QualifiedAddressTimePayload reply;
        fillAddress(reply, message, connection->connectionId);
        reply.time = getI64(ServerMessage::payload(message));
        postToApplication(ID_TIMED_DEVICE_REPLY, reply);
    }
    ServerMessage::release(message);
}

void ProtocolHandler::handleDeviceValueQueryAck(uint8_t* message)
{
    if (payloadHolds(message, 4)) {
        QualifiedAddressTimePayload reply;
        fillAddress(reply, message, connection->connectionId);
        reply.time = int64_t(getI32(ServerMessage::payload(message)));
        postToApplication(ID_TIMED_DEVICE_QUERY_REPLY, reply);
    }
    ServerMessage::release(message);
}

void ProtocolHandler::handleAvailableGadgetsAck(uint8_t* message)
{
    uint32_t count = 0;
    if (gadgetRecordCount(message, count)) {
        AvailableGadgetsPayload gadgets;
        fillAddress(gadgets, message, connection->connectionId);
        gadgets.setEntries(message + availableGadgetsAckLayout::records, count);
        postToApplication(ID_AVAILABLE_GADGETS, gadgets);
    }
    ServerMessage::release(message);
}
