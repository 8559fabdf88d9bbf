/*
 * Routes USB messages between the server connections and a driver back end that subclasses fill
 * in. Requests going up enter handleDriverRxMsg, which looks up a handler by message type; that
 * handler sends the message through the host, answers it here or releases it. Messages going down
 * are put with driverTxPut and taken by one consumer through driverTxBlockingTake. Bus events
 * start shutdown, clean up after closed connections and report which local device belongs to which
 * server device. Each message has one owner at a time, so a path that does not pass it on must
 * release it.
 */
#include "usb/ClientDriver.h"

#include <cstring>

#include <wx/log.h>

#include "core/ConnectionEvent.h"
#include "core/ControlTransferLayout.h"
#include "core/EventIds.h"
#include "core/MessageTypes.h"
#include "core/OSDeviceAddedPayload.h"
#include "core/OsDeviceBoundEventPayload.h"
#include "core/Product.h"
#include "core/ServerMessage.h"

namespace {

// SET_FEATURE(FUNCTION_SUSPEND) addressed to interface 0 with suspend options 1:
// bmRequestType, bRequest, wValue, wIndex, wLength, little-endian.
constexpr uint8_t functionSuspendSetup[setupPacketLayout::size] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};

// The ids bound besides the fixed four, each answered by handleOsDeviceAdded.
struct OsDeviceId {
    // The event id received from the bus; bindOrUnbind subscribes to it.
    int added;
    // The event id that handleOsDeviceAdded posts in reply once the device has been matched to a
    // server device.
    int bound;
};
// Both the subscriptions and the choice of reply read this table, so a new kind of device needs
// only a row here. No id may be 0, which handleOsDeviceAdded uses for "no row found".
constexpr OsDeviceId osDeviceIds[] = {
    {ID_OS_SERIAL_DEVICE_ADDED, ID_OS_SERIAL_DEVICE_BOUND},
    {ID_OS_VIDEO_DEVICE_ADDED, ID_OS_VIDEO_DEVICE_BOUND},
    {ID_OS_DEVICE_ADDED_OTHER1, ID_OS_DEVICE_BOUND_OTHER1},
    {ID_OS_DEVICE_ADDED_OTHER2, ID_OS_DEVICE_BOUND_OTHER2},
    {ID_OS_DEVICE_ADDED_OTHER3, ID_OS_DEVICE_BOUND_OTHER3},
    {ID_OS_AUDIO_DEVICE_ADDED, ID_OS_AUDIO_DEVICE_BOUND},
};

} // namespace

ClientDriver::ClientDriver(wxEvtHandler* bus_, std::unique_ptr<ClientDriverHost> host_)
    : bus(bus_), host(std::move(host_))
{
    // Types given no entry keep the null pointer the array starts with, and handleDriverRxMsg
    // drops such messages with a warning.
    messageHandlers[MSG_HUB_LOGIN_ACK] = &ClientDriver::handleHubLoginAck;
    messageHandlers[MSG_DRIVER_EVENT_6] = &ClientDriver::releaseMessage;
    messageHandlers[MSG_CTRL_TRANSFER] = &ClientDriver::handleCtrlTransfer;
    for (uint8_t type : {MSG_BULK_INT_TRANSFER, MSG_DRIVER_REQUEST_20, MSG_DRIVER_REQUEST_22, MSG_CLEAR_HALT,
                         MSG_DRIVER_REQUEST_28, MSG_UNLINK, MSG_DRIVER_REQUEST_33, MSG_STOP_USING_DEVICE,
                         MSG_DRIVER_REQUEST_59, MSG_DRIVER_REQUEST_70, MSG_DRIVER_REQUEST_72, MSG_DRIVER_REQUEST_74})
        messageHandlers[type] = &ClientDriver::forwardToConnection;
    // These three types go through retypeForServer, because the number they travel under depends
    // on the server's version; the types in the loop above are sent unchanged.
    messageHandlers[MSG_ISO_TRANSFER] = &ClientDriver::forwardIsoTransfer;
    messageHandlers[MSG_DRIVER_REQUEST_50] = &ClientDriver::forwardDriverRequest50;
    messageHandlers[MSG_DRIVER_REQUEST_51] = &ClientDriver::forwardDriverRequest51;
    messageHandlers[MSG_DRIVER_EVENT_53] = &ClientDriver::freeMessageEntry;

    bindHandlers();
}

ClientDriver::~ClientDriver()
{
    // Handlers go first so that no bus event can reach a half-destroyed object. After
    // handleShutdownDriver this call does nothing, since handlersBound is already false.
    unbindHandlers();
    // Closing the queue hands back the entries nobody took. Their messages still belong to the
    // queue, so they are released here.
    for (QueueEntry& entry : driverQueue.close())
        ServerMessage::release(entry.message);
}

void ClientDriver::bindHandlers()
{
    // The flag keeps each handler from being bound twice, which would run it twice for one event.
    if (handlersBound || bus == nullptr)
        return;
    bindOrUnbind(true);
    handlersBound = true;
}

void ClientDriver::unbindHandlers()
{
    if (!handlersBound)
        return;
    bindOrUnbind(false);
    handlersBound = false;
}

// One list serves both directions, so every handler bound is also unbound with the same id and
// method. Add new handlers here, not in bindHandlers.
void ClientDriver::bindOrUnbind(bool bind)
{
    auto one = [this, bind](int id, void (ClientDriver::*method)(wxThreadEvent&)) {
        if (bind)
            bindThreadEvent(id, method, this, bus);
        else
            unbindThreadEvent(id, method, this, bus);
    };
    one(ID_SHUTDOWN_DRIVER, &ClientDriver::handleShutdownDriver);
    one(ID_CONNECTION_EVENT, &ClientDriver::handleConnectionEvent);
    // A pointer to a virtual method still dispatches by the object's real class, so the subclass's
    // override runs even though the binding names ClientDriver.
    one(ID_SET_DRIVER_DEBUG_LEVEL, &ClientDriver::handleSetDebugLevel);
    one(ID_DRIVER_COMMAND, &ClientDriver::handleDriverCommand);
    for (const OsDeviceId& ids : osDeviceIds)
        one(ids.added, &ClientDriver::handleOsDeviceAdded);
}

// Does nothing by default, but is bound all the same, so a subclass only has to override it to
// receive the command.
void ClientDriver::handleDriverCommand(wxThreadEvent& event)
{
    (void)event;
}

void ClientDriver::freeMessage(uint8_t* message)
{
    ServerMessage::release(message);
}

// ---- up direction ---------------------------------------------------------

void ClientDriver::handleDriverRxMsg(uint8_t* message, uint16_t connectionId)
{
    if (message == nullptr)
        return;
    const uint8_t type = ServerMessage::type(message);
    // The type is a byte and the table has 255 entries, so 255 is the one value that would index
    // past its end.
    MessageHandler handler = type < handlerCount ? messageHandlers[type] : nullptr;
    if (handler == nullptr) {
        wxLogWarning("ClientDriver no handler function for msg %d", int(type));
        ServerMessage::release(message);
        return;
    }
    if (host->traceMessages())
        wxLogMessage("d->u:%02d %02d", int(type), int(ServerMessage::address(message)));
    (this->*handler)(message, connectionId);
}

void ClientDriver::handleHubLoginAck(uint8_t* message, uint16_t connectionId)
{
    (void)connectionId;
    // The version byte sits one byte into the payload.
    if (ServerMessage::payloadLength(message) >= 2) {
        // Stored before hubLoginSeen is set, so a thread released by waitForHubLogin reads the new
        // version. With a payload shorter than 2 bytes the earlier value stays, 255 at first.
        driverVersion = message[ServerMessage::headerSize + 1];
        wxLogInfo("Connected to the %s Driver (Version %d)", productName, int(driverVersion.load()));
    }
    {
        // The flag changes under the mutex so that a waiter cannot test it, find it false and then
        // miss the notification before it sleeps.
        std::lock_guard<std::mutex> lock(hubLoginMutex);
        hubLoginSeen = true;
    }
    hubLoginCondition.notify_all();
    ServerMessage::release(message);
}

bool ClientDriver::waitForHubLogin(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(hubLoginMutex);
    // The predicate covers spurious wakeups and an ack that arrived before the wait began. The
    // flag is not reset, so after the first ack later calls return at once.
    return hubLoginCondition.wait_for(lock, limit, [this] { return hubLoginSeen; });
}

bool ClientDriver::isLocallyAnsweredControl(const uint8_t* message)
{
    // The setup offset counts from the start of the message but the payload length leaves out the
    // header, hence the subtraction. The check must precede memcmp, which would otherwise read
    // past a short message.
    if (ServerMessage::payloadLength(message) <
        ctrlTransferLayout::setup + setupPacketLayout::size - ServerMessage::headerSize)
        return false;
    return std::memcmp(message + ctrlTransferLayout::setup, functionSuspendSetup, sizeof functionSuspendSetup) == 0;
}

uint8_t* ClientDriver::buildLocalControlAnswer(const uint8_t* request)
{
    // The request is only read here: the caller still owns it and must release it, and it owns the
    // returned answer too.
    uint8_t* answer = ServerMessage::create(MSG_CTRL_TRANSFER_ACK, ctrlTransferAckLayout::fixedPayload);
    if (answer == nullptr)
        return nullptr;
    // Tag, both context fields and the device address come from the request.
    std::memcpy(answer + ServerMessage::tagOffset, request + ServerMessage::tagOffset,
                ServerMessage::payloadLengthOffset - ServerMessage::tagOffset);
    // Echoes the eight setup bytes of the request.
    std::memcpy(answer + ctrlTransferAckLayout::setupEcho, request + ctrlTransferLayout::setup, setupPacketLayout::size);
    // status 0 and actual length 0 are already zero
    return answer;
}

void ClientDriver::handleCtrlTransfer(uint8_t* message, uint16_t connectionId)
{
    // Servers do not know function suspend on an interface; the kernel only
    // needs to hear that it worked.
    if (!isLocallyAnsweredControl(message)) {
        forwardToConnection(message, connectionId);
        return;
    }
    uint8_t* answer = buildLocalControlAnswer(message);
    // A null message on the driver queue asks the consumer to end, so a failed allocation must not
    // be queued.
    if (answer != nullptr)
        driverTxPut(answer, connectionId);
    // The answer holds copies of what it needs, so the request can go whether or not an answer was
    // built.
    ServerMessage::release(message);
}

void ClientDriver::forwardToConnection(uint8_t* message, uint16_t connectionId)
{
    // On success the connection's send queue owns the message, and it must not be touched again
    // here.
    if (!host->sendToConnection(connectionId, message, nullptr))
        ServerMessage::release(message);
}

// Types without a case come back unchanged, so retypeForServer can be applied to any message.
uint8_t ClientDriver::serverTypeFor(uint8_t type, const ServerVersion& v)
{
    switch (type) {
    case MSG_ISO_TRANSFER:
        // For example, 3.7 keeps MSG_ISO_TRANSFER, while 3.8 and 4.0 get MSG_ISO_TRANSFER_V2.
        if (v.major > 3 || (v.major == 3 && v.minor > 7))
            return MSG_ISO_TRANSFER_V2;
        return type;
    case MSG_DRIVER_REQUEST_50:
        if (v.major <= 1 && v.revision <= 1 && v.minor <= 8)
            return MSG_CLEAR_HALT;
        return type;
    case MSG_DRIVER_REQUEST_51:
        if (v.major <= 1 && v.minor <= 8 && v.revision <= 7)
            return MSG_DRIVER_REQUEST_22;
        return type;
    default:
        return type;
    }
}

void ClientDriver::retypeForServer(uint8_t* message, const ServerVersion& version)
{
    ServerMessage::setType(message, serverTypeFor(ServerMessage::type(message), version));
}

void ClientDriver::forwardIsoTransfer(uint8_t* message, uint16_t connectionId)
{
    // The version is known only once the connection has been found, so the retyping is passed
    // along as a callback instead of being done beforehand.
    if (!host->sendToConnection(connectionId, message, &ClientDriver::retypeForServer))
        ServerMessage::release(message);
}

void ClientDriver::forwardDriverRequest50(uint8_t* message, uint16_t connectionId)
{
    // Sharing this path works because serverTypeFor decides by the type in the message, not by the
    // handler that was called.
    forwardIsoTransfer(message, connectionId);
}

void ClientDriver::forwardDriverRequest51(uint8_t* message, uint16_t connectionId)
{
    forwardIsoTransfer(message, connectionId);
}

void ClientDriver::releaseMessage(uint8_t* message, uint16_t connectionId)
{
    (void)connectionId;
    ServerMessage::release(message);
}

void ClientDriver::freeMessageEntry(uint8_t* message, uint16_t connectionId)
{
    (void)connectionId;
    // Goes through the virtual freeMessage, so a subclass's override takes effect here, unlike in
    // releaseMessage.
    freeMessage(message);
}

// ---- down direction -------------------------------------------------------

bool ClientDriver::pendingRequestShape(uint16_t, uint32_t, uint32_t, PendingShape&)
{
    // The output is left untouched when the result is false.
    return false;
}

bool ClientDriver::takesAnswerInline(const uint8_t* message) const
{
    (void)message;
    return false;
}

void ClientDriver::handleAnswerInline(uint8_t* message, uint16_t connectionId)
{
    (void)connectionId;
    // Handling inline takes ownership, so even this default has to release the message.
    ServerMessage::release(message);
}

void ClientDriver::traceDown(const uint8_t* message)
{
    if (host->traceMessages())
        wxLogMessage("u->d:%02d %02d", int(ServerMessage::type(message)), int(ServerMessage::address(message)));
}

void ClientDriver::driverTxPut(uint8_t* message, uint16_t connectionId)
{
    const QueueEntry entry{message, connectionId};
    OrderedHandoff<QueueEntry>::Outcome outcome;
    // Null is tested first because takesAnswerInline inspects the message. A null entry is queued
    // like any other, so the consumer ends only after the messages put before it.
    if (message != nullptr && takesAnswerInline(message)) {
        outcome = driverQueue.submit(entry, [this](QueueEntry& e) {
            // A message handled here never passes through driverTxBlockingTake, where queued ones
            // are traced, so it is traced now.
            traceDown(e.message);
            handleAnswerInline(e.message, e.connectionId);
            return true;
        });
    } else {
        outcome = driverQueue.push(entry);
    }
    // Only a driver being destroyed refuses.
    if (outcome == OrderedHandoff<QueueEntry>::Outcome::refused)
        ServerMessage::release(message);
}

ClientDriver::QueueEntry ClientDriver::driverTxBlockingTake()
{
    // The entry starts with a null message, so if the take fails without filling it, the consumer
    // gets the request to end.
    QueueEntry entry;
    if (driverQueue.take(entry) && entry.message != nullptr)
        traceDown(entry.message);
    return entry;
}

uint8_t* ClientDriver::buildUnbindMessage(uint32_t address)
{
    return ServerMessage::create(MSG_UNBIND_ACK, 0, address);
}

uint8_t* ClientDriver::buildConnectionClosedMessage(uint16_t connectionId)
{
    // The connection id travels in the header's address field, so the message needs no payload.
    return ServerMessage::create(MSG_CONNECTION_CLOSED, 0, connectionId);
}

// ---- compact device addresses ---------------------------------------------

uint8_t ClientDriver::compressAddress(uint32_t address, uint16_t connectionId)
{
    // The connection id sits above the 32 address bits: connection 2 with address 5 gives
    // 0x200000005. Two servers may therefore use the same address without clashing.
    const uint64_t key = deviceKey(connectionId, address);
    std::lock_guard<std::mutex> lock(addressTableMutex);
    for (size_t i = firstAddressSlot; i < addressSlots; ++i) {
        if (addressTable[i] == key)
            return uint8_t(i);
        // Holes appear when releaseAddressesOfConnection clears slots. With slots 4 and 6 taken
        // and 5 free, a pair stored in 6 must return 6; filling 5 at once would give one device
        // two indexes.
        if (addressTable[i] == 0) {
            // The pair may already sit beyond this hole: it keeps that index.
            for (size_t j = i + 1; j < addressSlots; ++j)
                if (addressTable[j] == key)
                    return uint8_t(j);
            addressTable[i] = key;
            return uint8_t(i);
        }
    }
    // The 0 returned below is under firstAddressSlot, so expandAddress rejects it and it cannot be
    // taken for a real device.
    wxLogError("Internal error, out of addresses!");
    return 0;
}

bool ClientDriver::expandAddress(uint8_t index, uint32_t& address, uint16_t& connectionId)
{
    if (index < firstAddressSlot || index >= addressSlots)
        return false;
    std::lock_guard<std::mutex> lock(addressTableMutex);
    const uint64_t key = addressTable[index];
    if (key == 0)
        return false;
    // The narrowing cast keeps the low 32 bits, undoing deviceKey; the shift below recovers the
    // connection id.
    address = uint32_t(key);
    connectionId = uint16_t(key >> 32);
    return true;
}

void ClientDriver::releaseAddressesOfConnection(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(addressTableMutex);
    for (uint64_t& slot : addressTable)
        if (slot != 0 && uint16_t(slot >> 32) == connectionId)
            slot = 0;
}

// ---- thread events (main thread) -------------------------------------------

void ClientDriver::handleShutdownDriver(wxThreadEvent& event)
{
    (void)event;
    // Unbinding comes first so that no further bus event reaches the driver while it stops. The
    // connections are told to shut down only after stop has returned.
    unbindHandlers();
    stop();
    postEvent(ID_SHUTDOWN_CONNECTIONS, bus);
}

void ClientDriver::handleConnectionEvent(wxThreadEvent& event)
{
    // Every other listener of connection events must see it too.
    event.Skip();
    ConnectionEvent connection;
    if (!readPayload(event, connection) || connection.state != ConnectionEvent::stateClosed)
        return;

    // The kernel side detaches what the closed server had given us, then
    // frees the server's compact addresses.
    std::lock_guard<std::mutex> bound(boundDevicesMutex);
    // The map is keyed by device, so all of it is searched for the connection. erase returns the
    // next valid iterator, which is why only the skipping branch advances it.
    for (auto it = boundDevices.begin(); it != boundDevices.end();) {
        if (uint16_t(it->first >> 32) != connection.connectionId) {
            ++it;
            continue;
        }
        if (uint8_t* unbind = buildUnbindMessage(uint32_t(it->first)))
            driverTxPut(unbind, connection.connectionId);
        it = boundDevices.erase(it);
    }
    // Must follow the unbind messages: its consumer frees the connection's compact addresses,
    // which would leave the unbinds naming devices without a slot.
    if (uint8_t* closed = buildConnectionClosedMessage(connection.connectionId))
        driverTxPut(closed, connection.connectionId);
}

void ClientDriver::handleOsDeviceAdded(wxThreadEvent& event)
{
    OSDeviceAddedPayload added;
    if (!readPayload(event, added))
        return;
    int replyId = 0;
    for (const OsDeviceId& ids : osDeviceIds)
        if (ids.added == event.GetId())
            replyId = ids.bound;
    if (replyId == 0)
        return;

    std::lock_guard<std::mutex> lock(boundDevicesMutex);
    // Searched by value, since the key is the device and only the port is known. Stored values are
    // the port plus 1, so a reported 0, meaning no port was found, matches nothing.
    for (const auto& entry : boundDevices) {
        if (entry.second != added.vhciPort)
            continue;
        const uint16_t connectionId = uint16_t(entry.first >> 32);
        const uint32_t address = uint32_t(entry.first);
        const wxString serverName = host->connectionLookupText(connectionId);
        // The port has already matched, so a connection or device that is gone ends the search
        // without a reply.
        if (serverName.empty())
            return;
        ClientDriverHost::DeviceFacts facts;
        if (!host->lookupDeviceFacts(connectionId, address, facts))
            return;
        OsDeviceBoundEventPayload bound;
        bound.connectionId = connectionId;
        bound.address = address;
        bound.idVendor = facts.idVendor;
        bound.idProduct = facts.idProduct;
        bound.deviceSerial = facts.deviceSerial;
        bound.osDevice = added.osDevice;
        bound.serverName = serverName;
        bound.parentHubAddress = facts.parentHubAddress;
        std::memcpy(bound.parentHubContainerID, facts.parentHubContainerID, sizeof bound.parentHubContainerID);
        bound.parentHubPort = facts.parentHubPort;
        bound.parentHubContainerIDPrefix = facts.parentHubContainerIDPrefix;
        postPayloadEvent(replyId, bound, bus);
        return;
    }
}

size_t ClientDriver::boundDeviceCount()
{
    std::lock_guard<std::mutex> lock(boundDevicesMutex);
    return boundDevices.size();
}

// ---- creation ---------------------------------------------------------------

void createClientDriver(ClientDriver*& slot, const std::function<ClientDriver*()>& make,
                        const std::function<void(const wxString&)>& tell)
{
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees the fully started driver.
    if (__atomic_load_n(&slot, __ATOMIC_ACQUIRE) != nullptr)
        return;
    ClientDriver* driver = make();
    // Protocol threads hand server answers to whatever driver the slot
    // holds: only a started one may be seen there, since a failed start
    // deletes it.
    if (driver != nullptr && driver->start()) {
        __atomic_store_n(&slot, driver, __ATOMIC_RELEASE);
        return;
    }
    // Also reached when make returned null, where delete does nothing. The slot stays null, so a
    // later call can try again.
    delete driver;
    tell(wxString::Format("The %s drivers could not be loaded.\n\nTry rebooting your machine and running %s again.",
                          productName, productName));
}
