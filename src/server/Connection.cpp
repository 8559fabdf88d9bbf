#include "server/Connection.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <wx/log.h>

#include "core/Application.h"
#include "core/ProgramGlobals.h"
#include "core/EventIds.h"
#include "core/HelloLayout.h"
#include "core/MessageTypes.h"
#include "core/Product.h"
#include "core/ServerConfigChangedEvent.h"
#include "core/ServerMessage.h"
#include "core/ThreadStart.h"
#include "core/Utf8Text.h"
#include "core/SetDebugLevelPayload.h"

const char* const Connection::downloadPage = "https://quillbridge.example/download";

namespace {
// The program's version, as the login tells it to the server.
constexpr const uint8_t (&clientVersion)[3] = productVersion;

constexpr uint32_t loginPayloadLength = 132;
constexpr size_t loginNameOffset = 33;
constexpr size_t loginHostOffset = 97;
constexpr size_t loginTextWidth = 64;
constexpr size_t loginVersionOffset = 161;


// Seconds since 1970-01-01 00:00 local time (the UTC time plus the zone's
// offset); -1 when the clock cannot be read. The zone is read once: the C
// library's localtime() reads it again on every call, which is not safe
// while other threads do the same.
int64_t localTimeNow()
{
    static std::once_flag zoneRead;
    std::call_once(zoneRead, [] { tzset(); });
    time_t now = std::time(nullptr);
    tm local{};
    if (now == time_t(-1) || localtime_r(&now, &local) == nullptr)
        return -1;
    return int64_t(now) + local.tm_gmtoff;
}

timespec monotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// UTF-8 text into a fixed field of width bytes, zero-filled, always with a
// terminating zero, and never cut inside a multi-byte sequence.
void putFixedText(uint8_t* field, size_t width, const wxString& text)
{
    wxScopedCharBuffer utf8 = text.utf8_str();
    const size_t n = utf8PrefixLength(utf8.data(), utf8.length(), width - 1);
    std::memcpy(field, utf8.data(), n);
    std::memset(field + n, 0, width - n);
}

// A text field read up to its first zero byte, never past its width.
wxString readFixedText(const uint8_t* field, size_t width)
{
    size_t n = 0;
    while (n < width && field[n] != 0)
        ++n;
    return utf8OrLatin1(reinterpret_cast<const char*>(field), n);
}

// "Full Name (login)", or with SUDO_USER set "user (user)".
wxString userDisplayName()
{
    const char* sudoUser = std::getenv("SUDO_USER");
    if (sudoUser != nullptr && *sudoUser != '\0') {
        wxString user(sudoUser, wxConvLocal);
        return user + " (" + user + ")";
    }
    wxString fullName;
    wxString login;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        if (entry.pw_gecos != nullptr)
            fullName = wxString(entry.pw_gecos, wxConvLocal).BeforeFirst(',');
        if (entry.pw_name != nullptr)
            login = wxString(entry.pw_name, wxConvLocal);
    }
    return fullName + " (" + login + ")";
}

wxString shortHostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return wxString();
    return wxString(name, wxConvLocal).BeforeFirst('.');
}
}

Connection::Connection(uint16_t id, const wxString& lookupText, Transport* ownedTransport, Application* app,
                       UsbAnswerSink* driver, ProtocolHandlerFactory& handlers, wxEvtHandler* eventBus)
    : connectionId(id), driverRef(driver), application(app), transport(ownedTransport), bus(eventBus),
      serverSerial(lookupText.Clone()), lastReceived(monotonicNow()), handlerFactory(handlers)
{
    if (application != nullptr) {
        pingInterval = application->readConfigInt("/Transport/PingInterval", 3);
        pingTimeout = application->readConfigInt("/Transport/PingTimeout", 10);
    }
    // The ping sleep counts seconds in 8 bits; an interval that would come
    // out as 0 would queue pings without pause.
    pingInterval = uint8_t(pingInterval);
    if (pingInterval == 0)
        pingInterval = 1;
    transport->connection = this;

    bindThreadEvent(ID_CLOSE_CONNECTION, &Connection::handleCloseConnection, this, bus);
    bindThreadEvent(ID_SERVER_CONFIG_CHANGED, &Connection::handleServerConfigChanged, this, bus);
    bindThreadEvent(ID_SET_SERVER_DEBUG_LEVEL, &Connection::handleSetServerDebugLevel, this, bus);
    bindThreadEvent(ID_CREATE_PROTOCOL_HANDLER, &Connection::handleCreateProtocolHandler, this, bus);

    if (transport->needsConnect()) {
        if (!startThread(connectThread, "connect", &Connection::connectThreadRoutine, this)) {
            std::lock_guard<std::mutex> lock(stateLock);
            state = ConnectionEvent::stateConnecting;
            postConnectionEvent();
            closeOnConnectError(wxString::Format("Connection %u could not be started", unsigned(connectionId)));
        }
    } else {
        std::lock_guard<std::mutex> lock(stateLock);
        start();
    }
}

Connection::~Connection()
{
    unbindThreadEvent(ID_CLOSE_CONNECTION, &Connection::handleCloseConnection, this, bus);
    unbindThreadEvent(ID_SERVER_CONFIG_CHANGED, &Connection::handleServerConfigChanged, this, bus);
    unbindThreadEvent(ID_SET_SERVER_DEBUG_LEVEL, &Connection::handleSetServerDebugLevel, this, bus);
    unbindThreadEvent(ID_CREATE_PROTOCOL_HANDLER, &Connection::handleCreateProtocolHandler, this, bus);

    // Deleted without a close (the program is going down in a hurry): close
    // here, posting nothing, so that no thread outlives the object.
    if (!closeBegun) {
        beginClose();
        closeSequence(false);
    }
    if (closeThread.joinable())
        closeThread.join();

    for (SendItem& item : sendLane.close())
        ServerMessage::release(item.out.message);
    for (uint8_t* message : receiveLane.close())
        ServerMessage::release(message);
    delete transport;
}

void Connection::queueMsg(uint8_t* message)
{
    SendItem item;
    item.out.message = message;
    // Written here only while the writer waits with nothing queued (the lane
    // is idle); a null, or a stream that may make a write wait, queues.
    OrderedHandoff<SendItem>::Outcome outcome;
    if (message != nullptr && !transport->useSSL && transport->writesWithoutWaiting())
        outcome = sendLane.submit(item, [this](SendItem& direct) { return sendDirectly(direct); });
    else
        outcome = sendLane.push(item);
    // Only once the connection is being destroyed.
    if (outcome == OrderedHandoff<SendItem>::Outcome::refused)
        ServerMessage::release(message);
}

bool Connection::sendDirectly(SendItem& item)
{
    uint8_t* const message = item.out.message;
    if (ServerMessage::type(message) == MSG_SERVER_PING_ACK)
        pingAckWaiting = false;
    if (!transport->frameMsg(message, item.out)) {
        item.out = Transport::Outgoing();
        item.out.message = message;
        item.unsendable = true;
        return false;
    }
    // False: the rest goes to the writer, ahead of anything queued since.
    return transport->sendWithoutWaiting(item.out);
}

void Connection::postConnectionEvent()
{
    ConnectionEvent event;
    {
        std::lock_guard<std::mutex> lock(infoLock);
        event.serverName = serverName.Clone();
        event.interfaceName = interfaceName.Clone();
        event.hostname = hostname.Clone();
        event.serverSerial = serverSerial.Clone();
        std::memcpy(event.uuid, uuid, sizeof uuid);
        std::memcpy(event.farlumeId, farlumeId, sizeof farlumeId);
        std::memcpy(event.farlumePin, farlumePin, sizeof farlumePin);
    }
    event.serverMajor = serverMajor;
    event.serverMinor = serverMinor;
    event.serverRevision = serverRevision;
    event.remoteAdmin = remoteAdmin;
    event.error = error;
    event.connectionId = connectionId;
    event.state = state;
    event.connectedTime = connectedTime;
    event.farlumeAvailable = farlumeAvailable;
    event.farlumeEnabled = farlumeEnabled;
    event.farlumeAuthorized = farlumeAuthorized;
    event.host = transport->host.Clone();
    event.port = transport->port;
    event.secure = transport->useSSL;
    std::memcpy(event.transportId, transport->transportId, sizeof event.transportId);
    postPayloadEvent(ID_CONNECTION_EVENT, event, bus);
}

wxString Connection::getServerName() const
{
    std::lock_guard<std::mutex> lock(infoLock);
    return serverName.Clone();
}

wxString Connection::getServerSerial() const
{
    std::lock_guard<std::mutex> lock(infoLock);
    return serverSerial.Clone();
}

bool Connection::hasServerSerial(const wxString& serial) const
{
    std::lock_guard<std::mutex> lock(infoLock);
    return serverSerial == serial;
}

wxString Connection::getHostname() const
{
    std::lock_guard<std::mutex> lock(infoLock);
    return hostname.Clone();
}

wxString Connection::getInterfaceName() const
{
    std::lock_guard<std::mutex> lock(infoLock);
    return interfaceName.Clone();
}

void Connection::getUuid(uint8_t (&out)[16]) const
{
    std::lock_guard<std::mutex> lock(infoLock);
    std::memcpy(out, uuid, sizeof uuid);
}

void Connection::getFarlumeId(uint8_t (&out)[16]) const
{
    std::lock_guard<std::mutex> lock(infoLock);
    std::memcpy(out, farlumeId, sizeof farlumeId);
}

void Connection::getFarlumePin(uint8_t (&out)[4]) const
{
    std::lock_guard<std::mutex> lock(infoLock);
    std::memcpy(out, farlumePin, sizeof farlumePin);
}

ProtocolHandler* Connection::currentProtocolHandler() const
{
    std::lock_guard<std::mutex> lock(handlerLock);
    return protocolHandler;
}

// ---------------------------------------------------------------------------
// Connect and start

void Connection::connectThreadRoutine()
{
    std::lock_guard<std::mutex> lock(stateLock);
    state = ConnectionEvent::stateConnecting;
    postConnectionEvent();
    wxString result = transport->connect();
    if (closeBegun)
        return;
    if (result.empty())
        start();
    else
        closeOnConnectError(result);
}

void Connection::closeOnConnectError(const wxString& text)
{
    error = true;
    wxLogMessage("%s", text);
    // Without a thread to wait the three seconds, the close comes at once.
    if (!startThread(delayedCloseThread, "delayed close", &Connection::delayedCloseThreadRoutine, this))
        postIntEvent(ID_CLOSE_CONNECTION, connectionId, bus);
}

void Connection::delayedCloseThreadRoutine()
{
    std::unique_lock<std::mutex> lock(delayedCloseLock);
    if (delayedCloseWake.wait_for(lock, std::chrono::seconds(3), [this] { return delayedCloseStop; }))
        return;
    lock.unlock();
    postIntEvent(ID_CLOSE_CONNECTION, connectionId, bus);
}

void Connection::start()
{
    connectedTime = localTimeNow();
    state = ConnectionEvent::stateStarted;
    postConnectionEvent();

    // A connection that cannot have all its threads fails as a connect
    // does; the close joins whichever did start.
    const wxString failed = wxString::Format("Connection %u could not start its threads", unsigned(connectionId));
    if (!startThread(writerThread, "writer", &Connection::writerThreadRoutine, this) ||
        !startThread(readerThread, "reader", &Connection::readerThreadRoutine, this) ||
        !startThread(receiveThread, "receive", &Connection::receiveThreadRoutine, this)) {
        closeOnConnectError(failed);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(loginLock);
        if (uint8_t* login = buildLoginMessage())
            queueMsg(login);
    }
    if (!startThread(pingThread, "ping", &Connection::serverPingThreadRoutine, this))
        closeOnConnectError(failed);
}

uint8_t* Connection::buildLoginMessage()
{
    wxString name;
    if (application != nullptr)
        name = application->readConfigString("/General/ClientId", "");
    name.Trim(true).Trim(false);
    if (name.empty())
        name = programGlobals.isAndroid ? wxString("android") : userDisplayName();

    uint8_t* login = ServerMessage::create(MSG_CLIENT_LOGIN, loginPayloadLength);
    if (login == nullptr)
        return nullptr;
    putFixedText(login + loginNameOffset, loginTextWidth, name);
    putFixedText(login + loginHostOffset, loginTextWidth, shortHostName());
    std::memcpy(login + loginVersionOffset, clientVersion, sizeof clientVersion);
    return login;
}

// ---------------------------------------------------------------------------
// Writer, reader, receive

void Connection::writerThreadRoutine()
{
    uint8_t* failed = nullptr;
    SendItem item;
    size_t left = 0;
    // While this waits in take, senders write directly; once it has ended,
    // what is queued waits for the close.
    while (sendLane.take(item, &left)) {
        Transport::Outgoing& out = item.out;
        if (out.message == nullptr)
            break;
        if (item.unsendable) {
            failed = out.message;
            break;
        }
        const bool more = left != 0;
        bool ok = false;
        if (out.body != nullptr) {
            // What a direct write left unwritten.
            ok = transport->sendMsg(out, more);
        } else {
            if (ServerMessage::type(out.message) == MSG_SERVER_PING_ACK)
                pingAckWaiting = false;
            ok = transport->frameMsg(out.message, out) && transport->sendMsg(out, more);
        }
        if (!ok) {
            failed = out.message;
            break;
        }
    }
    writerFinished = true;
    ServerMessage::release(failed);
}

void Connection::readerThreadRoutine()
{
    // Back-pressure: while the backlog is over its limit nothing more is
    // read, and the server's sends wait in TCP.
    while (!readerStop && receiveBacklog->waitForRoom()) {
        uint8_t* message = transport->readMsg();
        if (message == nullptr) {
            // A message refused for its size leaves the stream out of step:
            // nothing after it can be read.
            if (transport->sizeRefused)
                postIntEvent(ID_CLOSE_CONNECTION, connectionId, bus);
            break;
        }
        // Counted until the receive step is done with it (or, handed over,
        // until the protocol handler is).
        receiveBacklog->add(ServerMessage::totalSize(message), 1);
        if (receiveLane.submit(message, [this](uint8_t* read) { return receiveStep(read, true); }) ==
            OrderedHandoff<uint8_t*>::Outcome::refused)
            ServerMessage::release(message);
    }
    readerFinished = true;
}

void Connection::touchLastReceived()
{
    timespec now = monotonicNow();
    std::lock_guard<std::mutex> lock(timeLock);
    lastReceived = now;
}

void Connection::queueServerPingAck()
{
    if (pingAckWaiting.exchange(true))
        return;
    uint8_t* ack = ServerMessage::create(MSG_SERVER_PING_ACK, 4);
    if (ack == nullptr) {
        pingAckWaiting = false;
        return;
    }
    putU32(ServerMessage::payload(ack), uint32_t(std::time(nullptr)));
    queueMsg(ack);
}

void Connection::receiveThreadRoutine()
{
    uint8_t* message = nullptr;
    while (receiveLane.take(message)) {
        if (message == nullptr)
            return;
        receiveStep(message, false);
    }
}

bool Connection::receiveStep(uint8_t* message, bool onReader)
{
    // Until the hello's hand-over is over, and for a hello (it waits for the
    // main thread), the step is the receive thread's.
    ProtocolHandler* const handler = answerHandler.load();
    const uint8_t type = ServerMessage::type(message);
    if (onReader && (handler == nullptr || type == MSG_SERVER_HELLO))
        return false;
    touchLastReceived();

    // Handed over, the message is counted until the protocol handler is
    // done with it; anything handled here is done with now.
    const size_t size = ServerMessage::totalSize(message);
    if (type == MSG_SERVER_PING) {
        queueServerPingAck();
        ServerMessage::release(message);
    } else if (type == MSG_PING_ACK) {
        touchLastReceived();
        ServerMessage::release(message);
    } else if (handler != nullptr) {
        handlerFactory.handOver(handler, message);
        return true;
    } else if (type == MSG_SERVER_HELLO && (state & ConnectionEvent::stateHelloBit) == 0) {
        std::lock_guard<std::mutex> lock(stateLock);
        bindToProtocolHandler(message);
        state |= ConnectionEvent::stateHelloBit;
        postConnectionEvent();
        ServerMessage::release(message);
    } else {
        ServerMessage::release(message);
    }
    receiveBacklog->remove(size, 1);
    return true;
}

// ---------------------------------------------------------------------------
// Hello and protocol handler

void Connection::bindToProtocolHandler(const uint8_t* hello)
{
    namespace at = helloLayout;
    uint32_t length = ServerMessage::payloadLength(hello);
    if (length < at::fixedPayload) {
        wxLogError("Connection %u: the server's hello has %u payload bytes, fewer than the %u every hello carries",
                   unsigned(connectionId), length, at::fixedPayload);
        return;
    }
    uint8_t version = hello[at::protocolVersion];
    if (version != at::supportedProtocol) {
        wxLogError("Protocol version %d is not handled. You need to upgrade your client AND server. Please visit %s "
                   "to download",
                   int(version), downloadPage);
        return;
    }
    protocolVersion = version;

    // Each optional field is read only when the payload reaches its last byte.
    {
        std::lock_guard<std::mutex> lock(infoLock);
        if (hello[at::serverName] != 0)
            serverName = readFixedText(hello + at::serverName, at::serverNameWidth);
        serverSerial = readFixedText(hello + at::serverSerial, at::serverSerialWidth);
        std::memcpy(uuid, hello + at::uuid, sizeof uuid);
        if (length > at::hostnameAfter)
            hostname = readFixedText(hello + at::hostname, at::hostnameWidth);
        if (length > at::interfaceNameAfter)
            interfaceName = readFixedText(hello + at::interfaceName, at::interfaceNameWidth);
        if (length > at::farlumeIdAfter)
            std::memcpy(farlumeId, hello + at::farlumeId, sizeof farlumeId);
        if (length > at::farlumeAuthorizedAfter)
            std::memcpy(farlumePin, hello + at::farlumePin, sizeof farlumePin);
    }
    serverMajor = hello[at::versionMajor];
    serverMinor = hello[at::versionMinor];
    serverRevision = hello[at::versionRevision];
    if (length > at::remoteAdminAfter)
        remoteAdmin = hello[at::remoteAdmin] == 1;
    if (length > at::farlumeIdAfter) {
        farlumeAvailable = hello[at::farlumeAvailable] != 0;
        farlumeEnabled = hello[at::farlumeEnabled] != 0;
    }
    if (length > at::farlumeAuthorizedAfter)
        farlumeAuthorized = hello[at::farlumeAuthorized];
    if (length > at::uaspAfter)
        uaspSupported = hello[at::uaspSupported] != 0;

    // The main thread makes the protocol handler; wait until it has, or
    // until it or the close has said no.
    std::unique_lock<std::mutex> lock(handlerLock);
    if (handOverEnded)
        return;
    handOverWaiting = true;
    postIntEvent(ID_CREATE_PROTOCOL_HANDLER, connectionId, bus);
    handlerReady.wait(lock, [this] { return handOverDone || handOverEnded; });
    handOverWaiting = false;
    answerHandler = protocolHandler;
}

void Connection::handleCreateProtocolHandler(wxThreadEvent& event)
{
    if (event.GetInt() != connectionId) {
        event.Skip();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(handlerLock);
        // Only the one hello that waits gets a handler, and none once the
        // close has begun: its bindings would outlive the unbinding.
        if (!handOverWaiting || handOverDone || protocolHandler != nullptr)
            return;
        if (!closeBegun) {
            protocolHandler = handlerFactory.create(*this);
            // One that could not be made (no thread for it) leaves nothing
            // to handle the server's messages.
            if (protocolHandler == nullptr) {
                wxLogError("Connection %u: no protocol handler could be made", unsigned(connectionId));
                error = true;
                postIntEvent(ID_CLOSE_CONNECTION, connectionId, bus);
            }
        }
        handOverDone = true;
    }
    handlerReady.notify_all();
}

// ---------------------------------------------------------------------------
// Keep-alive

void Connection::serverPingThreadRoutine()
{
    // pingStop starts false and is not cleared here: a stop requested before
    // this thread first ran must still hold.
    while (!pingStop) {
        if (uint8_t* ping = ServerMessage::create(MSG_PING, 0))
            queueMsg(ping);
        {
            std::unique_lock<std::mutex> lock(pingLock);
            if (pingWake.wait_for(lock, std::chrono::seconds(pingInterval), [this] { return pingStop.load(); }))
                return;
        }
        timespec now = monotonicNow();
        bool silent = false;
        {
            std::lock_guard<std::mutex> lock(timeLock);
            silent = now.tv_sec - lastReceived.tv_sec >= pingTimeout;
        }
        if (silent) {
            wxLogMessage("Server ping timeout, shutting down connection %u...", unsigned(connectionId));
            postIntEvent(ID_CLOSE_CONNECTION, connectionId, bus);
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Events

void Connection::handleCloseConnection(wxThreadEvent& event)
{
    int target = event.GetInt();
    if ((target == -1 || target == connectionId) && !closeBegun) {
        beginClose();
        // Without a thread of its own the close runs here: it blocks the
        // main thread while it joins, but the connection still ends.
        if (!startThread(closeThread, "close", &Connection::closeThreadRoutine, this))
            closeSequence(true);
    }
    // Every connection must see it (-1), and others may share the id's road.
    event.Skip();
}

void Connection::beginClose()
{
    // From here on a connect that finishes starts nothing and the protocol
    // handler releases what it is handed instead of working through it.
    closeBegun = true;
    // From here on none of the protocol handler's request handlers may run.
    if (protocolHandler != nullptr)
        handlerFactory.unbind(protocolHandler);
}

void Connection::handleServerConfigChanged(wxThreadEvent& event)
{
    event.Skip();
    ServerConfigChangedEvent change;
    if (!readPayload(event, change) || change.connectionId != connectionId)
        return;
    {
        std::lock_guard<std::mutex> lock(infoLock);
        serverName = change.serverName.Clone();
        std::memcpy(farlumeId, change.farlumeId, sizeof farlumeId);
    }
    farlumeAvailable = change.farlumeAvailable;
    farlumeEnabled = change.farlumeEnabled;
    farlumeAuthorized = change.farlumeAuthorized;
    postConnectionEvent();
}

void Connection::handleSetServerDebugLevel(wxThreadEvent& event)
{
    SetDebugLevelPayload request;
    if (!readPayload(event, request))
        return;
    uint8_t* message = ServerMessage::create(MSG_SET_DEBUG_LEVEL, 33);
    if (message == nullptr)
        return;
    uint8_t* payload = ServerMessage::payload(message);
    payload[0] = request.on ? 1 : 0;
    wxScopedCharBuffer marker = request.marker.utf8_str();
    std::memcpy(payload + 1, marker.data(), marker.length() < 32 ? marker.length() : 32);
    queueMsg(message);
}

// ---------------------------------------------------------------------------
// Close

void Connection::closeThreadRoutine()
{
    closeSequence(true);
}

void Connection::closeSequence(bool postFinalEvent)
{
    if (state == ConnectionEvent::stateClosed)
        return;

    // Every blocked connect, read and write returns once the stream is closed.
    transport->close();
    if (connectThread.joinable())
        connectThread.join();
    {
        std::lock_guard<std::mutex> lock(delayedCloseLock);
        delayedCloseStop = true;
    }
    delayedCloseWake.notify_all();
    if (delayedCloseThread.joinable())
        delayedCloseThread.join();

    readerStop = true;
    receiveBacklog->stop();
    if (readerThread.joinable())
        readerThread.join();

    // A hello may be waiting for a protocol handler that will not come now.
    {
        std::lock_guard<std::mutex> lock(handlerLock);
        handOverEnded = true;
    }
    handlerReady.notify_all();
    receiveLane.push(nullptr);
    if (receiveThread.joinable())
        receiveThread.join();

    {
        std::lock_guard<std::mutex> lock(pingLock);
        pingStop = true;
    }
    pingWake.notify_all();
    if (pingThread.joinable())
        pingThread.join();

    queueMsg(nullptr);
    if (writerThread.joinable())
        writerThread.join();

    if (protocolHandler != nullptr)
        handlerFactory.finish(protocolHandler);
    protocolHandler = nullptr;

    transport->freeSSL();
    transport->releaseBuffers();

    {
        std::lock_guard<std::mutex> lock(stateLock);
        state = ConnectionEvent::stateClosed;
    }
    // The last use of the connection: the manager may delete it as soon as
    // the main thread has this event.
    if (postFinalEvent)
        postConnectionEvent();
}
