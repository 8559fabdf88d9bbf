// Using a remote device and giving it back: use and stop requests, the
// server's bind and unbind answers, retries of auto-used devices, device
// passwords and the saved ones.

#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>

#include <wx/log.h>
#include <wx/time.h>

#include "app/ApplicationDriverHost.h"
#include "app/DelayedUseScheduler.h"
#include "app/LocalApplication.h"
#include "app/SavedPasswords.h"
#include "core/AddressText.h"
#include "core/BindAckEvent.h"
#include "core/EventIds.h"
#include "core/MessageBoxEvent.h"
#include "core/RequestDevicePasswordPayload.h"
#include "core/StringPayload.h"
#include "core/ThreadEvents.h"
#include "core/Translation.h"
#include "core/UnbindAckEvent.h"
#include "discovery/FarlumeAddress.h"
#include "usb/ClientDriver.h"
#include "usb/LinuxClientDriver.h"

namespace {

// Bind answers (BindAckEvent::status) acted on here.
constexpr int32_t bindSucceeded = 0;
// With an auto-use rule on, this is the one failure that leads to a timed retry and leaves the
// rules as they are.
constexpr int32_t bindFailed = 1;
// The server and all rules survive this answer; the narrower rules of the device are switched off.
constexpr int32_t bindNotAuthorized = 4;
constexpr int32_t bindNeedsPassword = 6;
constexpr int32_t bindWrongPassword = 7;
// An unbind answer with this status: the server took the device away.
constexpr int32_t unbindKickedOff = 2;
// Device states that a stop of all devices of a server covers: present, or
// the server's bit 4.
constexpr uint8_t stopAllStates = DeviceEvent::statePresent | 4;

// OK button and error icon, for a front end with dialogs.
constexpr uint64_t errorBoxStyle = MessageBoxEvent::okError;
// A saved password refused again this soon after it was sent is wrong.
constexpr int64_t savedPasswordRefusedWithinMs = 1999;
// Stands in when the configured delay is not a number or is zero.
constexpr int defaultRetryDelaySeconds = 2;

// Puts the texts into the "%s" places of a translated text in turn. The
// inserted texts come from servers and are never read as formats.
wxString fillIn(const wxString& format, std::initializer_list<wxString> texts)
{
    // Only the format is searched for places, never the text already put out, so a "%s" inside an
    // inserted text stays as it is: "%s on %s" with "a%s" and "b" gives "a%s on b".
    wxString out;
    auto next = texts.begin();
    size_t at = 0;
    while (at < format.length()) {
        size_t place = format.find("%s", at);
        if (place == wxString::npos) {
            out << format.Mid(at);
            break;
        }
        out << format.Mid(at, place - at);
        // A place with no text left is dropped from the result, and texts without a place are
        // ignored.
        if (next != texts.end())
            out << *next++;
        at = place + 2;
    }
    return out;
}

// Works for any list whose entries carry an address and a connection id. Both must match, as the
// same address can occur on several servers. Gives end() when there is no such entry, so compare
// before use.
template <class Entry>
typename std::vector<Entry>::iterator findEntry(std::vector<Entry>& list, uint32_t address, uint16_t connectionId)
{
    return std::find_if(list.begin(), list.end(), [&](const Entry& entry) {
        return entry.address == address && entry.connectionId == connectionId;
    });
}

QualifiedAddressPayload qualifiedAddress(uint32_t address, uint16_t connectionId)
{
    QualifiedAddressPayload payload;
    payload.address = address;
    payload.connectionId = connectionId;
    return payload;
}

// A stop-all text names a connection: empty names all of them; a rendezvous
// address, "host:port", or a host alone name one.
bool selectsConnection(const wxString& text, const ConnectionEvent& connection)
{
    if (text.empty())
        return true;
    // Must come before the split at the colon, so that a rendezvous address is compared by id and
    // pin and not taken for a host with a port.
    if (isFarlumeAddress(text)) {
        uint8_t id[FarlumeAddress::idSize];
        uint8_t pin[FarlumeAddress::pinSize];
        if (!FarlumeAddress::parse(std::string(text.utf8_str()), id, pin))
            return false;
        return std::memcmp(id, connection.farlumeId, sizeof id) == 0 &&
               std::memcmp(pin, connection.farlumePin, sizeof pin) == 0;
    }
    // Searches from the end, so the last colon parts host and port: "hub:7575" becomes host "hub"
    // and port 7575.
    int colon = text.Find(':', true);
    if (colon != wxNOT_FOUND) {
        const wxString portText = text.Mid(size_t(colon) + 1);
        unsigned long port = 0;
        // The upper bound keeps the cast to long below from turning negative where long has 32
        // bits. A text that is no usable port selects nothing.
        if (portText.empty() || !portText.IsNumber() || !portText.ToULong(&port, 10) || port > INT32_MAX)
            return false;
        return long(port) == long(connection.port) && text.Left(size_t(colon)) == connection.host;
    }
    // Without a port the host alone decides, so one text can select several connections to the
    // same host.
    return text == connection.host;
}

} // namespace

// ---- helpers --------------------------------------------------------------------

void LocalApplication::runClientHooks(HookKind kind, const ConnectionEvent& connection, const DeviceEvent& device)
{
    // Both references point into connectionStates, so the callers here hold connectionStatesMutex
    // across this call.
    eventHooks->run(kind, device,
                    getQualifiedServerName(connection.serverName, connection.serverSerial, connection.interfaceName));
}

bool LocalApplication::readsOn(const wxString& key)
{
    return autoUseRuleOn(*this, key);
}

void LocalApplication::postMessage(const wxString& text)
{
    postPayloadEvent(ID_SHOW_COALESCABLE_MESSAGE, MessageBoxEvent(text, errorBoxStyle), bus());
}

// The leading "::" picks the free function; without it the member of the same name would be meant.
// Success shows in clientDriver, which callers have to test afterwards.
void LocalApplication::createClientDriver()
{
    ::createClientDriver(
        clientDriver,
        [this] {
            // A factory that is set takes the place of the Linux driver.
            if (makeClientDriver != nullptr)
                return makeClientDriver(this);
            return LinuxClientDriver::create(std::make_unique<ApplicationDriverHost>(this));
        },
        [this](const wxString& text) { responseOutputter(text); });
}

void LocalApplication::dropDelayedUses()
{
    delayedUses.reset();
}

void LocalApplication::startDelayedUse(uint32_t address, uint16_t connectionId, int seconds)
{
    // The scheduler is made at the first retry and again after dropDelayedUses. When a delay runs
    // out it posts an ordinary use request, so a retry looks up the connection and device afresh
    // and finds nothing if they have gone meanwhile.
    if (!delayedUses) {
        delayedUses = std::make_unique<DelayedUseScheduler>([this](uint32_t a, uint16_t c) {
            postPayloadEvent(ID_USE_DEVICE, qualifiedAddress(a, c), bus());
        });
    }
    delayedUses->schedule(address, connectionId, seconds);
}

// ---- use --------------------------------------------------------------------------

void LocalApplication::handleUseDevice(wxThreadEvent& event)
{
    QualifiedAddressPayload use;
    if (!readPayload(event, use))
        return;
    // The driver is made at the first use. Creation can fail, hence the second test, and the
    // request then ends here without a bind.
    if (clientDriver == nullptr)
        createClientDriver();
    if (clientDriver == nullptr)
        return;
    // Held to the end of the method, because device points into the connection's record and the
    // hook still reads it.
    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    auto state = connectionStates.find(use.connectionId);
    if (state == connectionStates.end())
        return;
    const DeviceEvent* device = state->second->findDevice(use.address, use.connectionId);
    if (device == nullptr)
        return;
    // The hook comes before the event that performs the bind, so it is started while the device is
    // still unused by this request.
    runClientHooks(HookKind::beforeBind, *state->second->connection, *device);
    postPayloadEvent(ID_PERFORM_USE_DEVICE, use, bus());
}

void LocalApplication::handleBindAck(wxThreadEvent& event)
{
    // The command channel's waiters wait for this answer too.
    event.Skip();
    BindAckEvent ack;
    if (!readPayload(event, ack))
        return;
    // Any status but success goes to the failure path, including values that have no name here.
    if (ack.status == bindSucceeded)
        handleBindAckSucceeded(ack);
    else
        handleBindAckFailed(ack);
}

void LocalApplication::handleBindAckSucceeded(const BindAckEvent& ack)
{
    if (ack.address == 0)
        return;
    // The saved password worked: the next refusal, however soon, is no
    // sign that it is wrong.
    auto attempt = findEntry(presavedPasswordAttempts, ack.address, ack.connectionId);
    if (attempt != presavedPasswordAttempts.end())
        presavedPasswordAttempts.erase(attempt);
    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    auto state = connectionStates.find(ack.connectionId);
    // A null record means the connection has gone. The method still goes on, since a password
    // waiting for this answer has to be removed in any case.
    const ConnectionState* record = state != connectionStates.end() ? state->second.get() : nullptr;
    if (record != nullptr) {
        const DeviceEvent* device = record->findDevice(ack.address, ack.connectionId);
        if (device != nullptr)
            runClientHooks(HookKind::afterBind, *record->connection, *device);
    }
    // A typed password waits in this list until a bind proves it right, and only then reaches the
    // saved ones. No entry means that there is nothing new to save.
    auto pending = findEntry(pendingDevicePasswords, ack.address, ack.connectionId);
    if (pending == pendingDevicePasswords.end())
        return;
    // Copied first, because erasing the entry destroys its string.
    const wxString password = pending->string;
    pendingDevicePasswords.erase(pending);
    if (record == nullptr)
        return;
    const ConnectionEvent& connection = *record->connection;
    const wxString server =
        getQualifiedServerName(connection.serverName, connection.serverSerial, connection.interfaceName);
    // Saved passwords are filed under the server's qualified name. Without a name the password is
    // dropped, although the bind itself succeeded.
    if (server.empty())
        return;
    passwords->save(server, ack.address, password);
}

void LocalApplication::handleBindAckFailed(const BindAckEvent& ack)
{
    // Without a device address there is no rule or password to look up, so a general message is
    // all that can be given. The empty text removes the "%s" place from it.
    if (ack.address == 0) {
        postMessage(fillIn(translate("ERROR_USING_DEVICE"), {wxString()}));
        return;
    }
    // These values are carried out of the locked block, because the switch at the end must run
    // unlocked: askForDevicePassword takes the same mutex, and a std::mutex locked twice by one
    // thread deadlocks.
    bool keysRead = false;
    bool allOn = false;
    bool serverOn = false;
    wxString host;
    wxString product;
    {
        std::lock_guard<std::mutex> lock(connectionStatesMutex);
        auto state = connectionStates.find(ack.connectionId);
        const DeviceEvent* device =
            state != connectionStates.end() ? state->second->findDevice(ack.address, ack.connectionId) : nullptr;
        if (device != nullptr) {
            const ConnectionEvent& connection = *state->second->connection;
            host = connection.host;
            product = device->product;
            const wxString server =
                getQualifiedServerName(connection.serverName, connection.serverSerial, connection.interfaceName);
            const AutoUseKeys keys = AutoUseKeys::forDevice(server, device->idProduct, device->idVendor,
                                                            device->address);
            // The rules are read before any of them is switched off below, so the choice between
            // message and log entry at the end goes by their state when the answer came.
            keysRead = true;
            allOn = readsOn(keys.all);
            serverOn = readsOn(keys.server);
            const bool devicePortOn = readsOn(keys.devicePort);
            const bool deviceOn = readsOn(keys.device);
            const bool portOn = readsOn(keys.port);
            // One rule that is on is enough to treat the failed bind as an automatic one. With
            // none on, nothing is written or retried and the user just gets the answer's message.
            if (allOn || serverOn || devicePortOn || deviceOn || portOn) {
                const bool passwordAsked = ack.status == bindNeedsPassword || ack.status == bindWrongPassword;
                if (ack.status == bindFailed) {
                    wxString text = readConfigString("/General/RetryAutoUseDelaySec", "2");
                    long seconds = 0;
                    // "abc" and "0" both give the default of 2 seconds, while "10" gives 10.
                    if (!text.ToLong(&seconds, 10) || seconds == 0)
                        seconds = defaultRetryDelaySeconds;
                    // The cap keeps the conversion to int in range where long has 64 bits.
                    startDelayedUse(ack.address, ack.connectionId, int(std::min<long>(seconds, INT_MAX)));
                    wxLogMessage("Retrying to use device at address %u on server %s (%s:%u), the previous bind "
                                 "failed with an error (see server log)",
                                 unsigned(ack.address), connection.serverName, connection.host,
                                 unsigned(connection.port));
                    // Leaves with the rules still on and no message box, so a server that keeps
                    // failing leads to one log entry per retry and not to a row of dialogs.
                    return;
                }
                // The rules stay on when a password is asked for and one is saved, since
                // askForDevicePassword may send it and the bind may then succeed. With no saved
                // password they go off and the user is asked.
                if (!(passwordAsked && !getPresavedPassword(ack.address, ack.connectionId).empty())) {
                    // The rule would only fail again: switch it off.
                    if (ack.status != bindNotAuthorized) {
                        // The key for all devices holds no server name, so it can be written even
                        // when the server's own keys cannot.
                        writeConfigString(keys.all, "0");
                        if (keys.serverKeysUsable)
                            writeConfigString(keys.server, "0");
                    }
                    // For status 4 only these three go off: with the server rule on, other devices
                    // of that server are still taken automatically. Other statuses that get here
                    // have lost the wider rules above as well.
                    if (keys.serverKeysUsable) {
                        writeConfigString(keys.devicePort, "0");
                        writeConfigString(keys.device, "0");
                        writeConfigString(keys.port, "0");
                    } else {
                        wxLogWarning("The auto-use rules of server '%s' are left as they are: its name cannot "
                                     "stand in a configuration key",
                                     server);
                    }
                }
            }
        }
    }
    // connectionStatesMutex is free again from here on. A failed bind arrives here only if no rule
    // was on or the device is unknown.
    switch (ack.status) {
    case bindFailed:
        postMessage(fillIn(translate("ERROR_USING_DEVICE"), {wxString()}));
        break;
    case bindNotAuthorized:
        // With a rule for the server or for all devices on, a refusal is expected for some
        // devices, so it is logged and opens no message box.
        if (!keysRead || (!serverOn && !allOn))
            postMessage(translate("NOT_AUTHORIZED"));
        else
            wxLogMessage("%s", fillIn(translate("UNAUTHORIZED_AUTO_USE_HUB_DEVICE"), {host, product}));
        break;
    case bindNeedsPassword:
    case bindWrongPassword:
        askForDevicePassword(ack);
        break;
    // Other statuses give no message, but rules that were on have been switched off above.
    default:
        break;
    }
}

void LocalApplication::askForDevicePassword(const BindAckEvent& ack)
{
    RequestDevicePasswordPayload request;
    request.address = ack.address;
    request.connectionId = ack.connectionId;
    request.passwordWasWrong = ack.status == bindWrongPassword;
    wxString saved;
    {
        // The lock covers just the lookup and is released before the events are posted.
        std::lock_guard<std::mutex> lock(connectionStatesMutex);
        saved = getPresavedPassword(ack.address, ack.connectionId);
    }
    if (saved.empty()) {
        postPayloadEvent(ID_REQUEST_DEVICE_PASSWORD, request, bus());
        return;
    }
    // utcMillis, when set, replaces the system clock.
    const int64_t now = utcMillis ? utcMillis() : int64_t(wxGetUTCTimeMillis().GetValue());
    auto attempt = findEntry(presavedPasswordAttempts, ack.address, ack.connectionId);
    if (attempt != presavedPasswordAttempts.end()) {
        const int64_t sentAt = attempt->sentAtMs;
        // The old attempt goes in both cases, so a device has at most one entry, and its time is
        // that of the latest sending.
        presavedPasswordAttempts.erase(attempt);
        // Sent at 10000 and refused at 11500 makes 1500 ms, so the password is forgotten and the
        // user is asked. Refused at 12500 makes 2500 ms, and the same password is sent once more
        // with a new time.
        if (now - sentAt <= savedPasswordRefusedWithinMs) {
            // Refused right after it was sent: the saved password is wrong.
            AddressConnIdStringPayload forget;
            forget.address = ack.address;
            forget.connectionId = ack.connectionId;
            // The empty string tells handleSaveDevicePassword to forget. It has to be posted
            // before the question: that handler also drops a waiting password, and if it ran later
            // it could discard the one just typed.
            postPayloadEvent(ID_SAVE_DEVICE_PASSWORD, forget, bus());
            postPayloadEvent(ID_REQUEST_DEVICE_PASSWORD, request, bus());
            return;
        }
    }
    presavedPasswordAttempts.push_back(PresavedPasswordAttempt{ack.connectionId, ack.address, now});
    AddressConnIdStringPayload use;
    use.address = ack.address;
    use.connectionId = ack.connectionId;
    use.string = saved;
    postPayloadEvent(ID_USE_DEVICE_WITH_PASSWORD, use, bus());
    wxLogMessage("Sending presaved password for device %u on connection %u", unsigned(ack.address),
                 unsigned(ack.connectionId));
}

wxString LocalApplication::getPresavedPassword(uint32_t address, uint16_t connectionId)
{
    // Takes no lock itself; callers must hold connectionStatesMutex. An unknown connection or a
    // server without a qualified name gives an empty text, which callers read as no saved
    // password.
    auto state = connectionStates.find(connectionId);
    if (state == connectionStates.end())
        return wxString();
    const ConnectionEvent& connection = *state->second->connection;
    const wxString server =
        getQualifiedServerName(connection.serverName, connection.serverSerial, connection.interfaceName);
    if (server.empty())
        return wxString();
    return passwords->find(server, address);
}

void LocalApplication::handleSaveDevicePassword(wxThreadEvent& event)
{
    AddressConnIdStringPayload save;
    if (!readPayload(event, save))
        return;
    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    auto pending = findEntry(pendingDevicePasswords, save.address, save.connectionId);
    // The payload has three meanings: a text is a password to hold until a bind succeeds, an empty
    // text with address and connection 0 forgets all passwords, and an empty text with a device
    // forgets that device's.
    if (!save.string.empty()) {
        // A second password for the same device replaces the first, so the list holds one entry
        // per device and a bind saves the latest.
        if (pending != pendingDevicePasswords.end())
            pending->string = save.string;
        else
            pendingDevicePasswords.push_back(save);
        return;
    }
    if (save.address == 0 && save.connectionId == 0) {
        passwords->forgetAll();
        pendingDevicePasswords.clear();
        return;
    }
    // Done before the connection is looked up, so the waiting password goes even if the connection
    // has closed. The saved one can only be found through the server's name.
    if (pending != pendingDevicePasswords.end())
        pendingDevicePasswords.erase(pending);
    auto state = connectionStates.find(save.connectionId);
    if (state == connectionStates.end())
        return;
    const ConnectionEvent& connection = *state->second->connection;
    const wxString server =
        getQualifiedServerName(connection.serverName, connection.serverSerial, connection.interfaceName);
    if (server.empty())
        return;
    passwords->forget(server, save.address);
}

void LocalApplication::handleBindDeferred(wxThreadEvent& event)
{
    QualifiedAddressPayload later;
    if (!readPayload(event, later))
        return;
    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    // The request is just recorded here, without a check for duplicates or for a known device.
    deferredBinds.push_back(later);
}

// ---- release ----------------------------------------------------------------------

void LocalApplication::handleStopUsingDevice(wxThreadEvent& event)
{
    QualifiedAddressPayload stop;
    if (!readPayload(event, stop))
        return;
    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    auto state = connectionStates.find(stop.connectionId);
    const DeviceEvent* device =
        state != connectionStates.end() ? state->second->findDevice(stop.address, stop.connectionId) : nullptr;
    // First case: this client itself holds the device. Anything else, an unknown device included,
    // falls through to the check of the modes below.
    if (device != nullptr && device->boundToReportingConnection()) {
        const ConnectionEvent& connection = *state->second->connection;
        // Given back on purpose: no rule may take it again at once.
        const AutoUseKeys keys = AutoUseKeys::forDevice(
            getQualifiedServerName(connection.serverName, connection.serverSerial, connection.interfaceName),
            device->idProduct, device->idVendor, device->address);
        // The server and all rules go off too, although they cover other devices, because either
        // would take this one back. Rules that are off are not written.
        for (const wxString* key : {&keys.devicePort, &keys.device, &keys.port, &keys.server, &keys.all})
            if (readsOn(*key))
                writeConfigString(*key, "0");
        runClientHooks(HookKind::beforeUnbind, connection, *device);
        postPayloadEvent(ID_PERFORM_STOP_USING_DEVICE, stop, bus());
        return;
    }
    // A device that this client does not hold can be released only in admin or daemon mode. The
    // auto-use rules stay untouched on this path.
    if (!adminMode && !daemonMode)
        return;
    if (device != nullptr)
        runClientHooks(HookKind::beforeUnbind, *state->second->connection, *device);
    // Posted even when the device is not in the records; then just the hook is left out.
    postPayloadEvent(ID_PERFORM_STOP_USING_DEVICE, stop, bus());
}

void LocalApplication::handleStopUsingAll(wxThreadEvent& event)
{
    StringPayload server;
    if (!readPayload(event, server))
        return;
    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    // Unlike a stop of one device, this neither switches off rules nor runs the hook before the
    // unbind.
    for (const auto& entry : connectionStates) {
        if (!selectsConnection(server.string, *entry.second->connection))
            continue;
        // Who uses the device is not tested here, so devices held by other clients are covered
        // too.
        for (const DeviceEvent& device : entry.second->devices)
            if ((device.state & stopAllStates) != 0)
                postPayloadEvent(ID_PERFORM_STOP_USING_DEVICE, qualifiedAddress(device.address, entry.first), bus());
    }
}

void LocalApplication::handleStopUsingAllLocal(wxThreadEvent&)
{
    // The counterpart limited to this client: on every connection, just the devices it holds
    // itself.
    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    for (const auto& entry : connectionStates)
        for (const DeviceEvent& device : entry.second->devices)
            if ((device.state & DeviceEvent::statePresent) != 0 && device.boundToReportingConnection())
                postPayloadEvent(ID_PERFORM_STOP_USING_DEVICE, qualifiedAddress(device.address, entry.first), bus());
}

void LocalApplication::handleUnbindAck(wxThreadEvent& event)
{
    UnbindAckEvent ack;
    if (!readPayload(event, ack))
        return;
    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    auto state = connectionStates.find(ack.connectionId);
    const DeviceEvent* device =
        state != connectionStates.end() ? state->second->findDevice(ack.address, ack.connectionId) : nullptr;
    if (device == nullptr)
        return;
    // The record must still show the device as held by this client; a kick that hit another user
    // leaves no entry and no log line.
    if (ack.status == unbindKickedOff && device->boundToReportingConnection()) {
        wxLogMessage("You were just kicked off '%s'", device->product);
        kickedOffDevices.push_back(qualifiedAddress(ack.address, ack.connectionId));
    }
    // Runs for any unbind status, whether the device was given back or taken away.
    runClientHooks(HookKind::afterUnbind, *state->second->connection, *device);
}
