/*
 * Takes devices through use and release. Events from the bus are checked against the connection
 * records, client hooks run around the bind and the unbind, and the request goes on as a further
 * event. A refused bind ends in a timed retry, a password exchange or a message, and may switch
 * off the auto-use rules that would repeat it. A newly entered password waits in the records'
 * pending list and is saved once a bind succeeds. Pointers from the records are used only while a
 * Locked object lives, so steps that lock again come after its scope.
 */
#include "app/DeviceWorkflow.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>

#include <wx/log.h>
#include <wx/time.h>

#include "app/DelayedUseScheduler.h"
#include "app/SavedPasswords.h"
#include "app/ServerNaming.h"
#include "core/AddressText.h"
#include "core/Application.h"
#include "core/BindAckEvent.h"
#include "core/DeviceAttachEvent.h"
#include "core/EventIds.h"
#include "core/MessageBoxEvent.h"
#include "core/RequestDevicePasswordPayload.h"
#include "core/StringPayload.h"
#include "core/ThreadEvents.h"
#include "core/Translation.h"
#include "core/UnbindAckEvent.h"
#include "discovery/FarlumeAddress.h"

namespace {

// Bind answers (BindAckEvent::status) acted on here.
constexpr int32_t bindSucceeded = 0;
// The one answer that leads to a timed retry, and then only while an auto-use rule covers the
// device; without a rule it is shown as an error.
constexpr int32_t bindFailed = 1;
constexpr int32_t bindNotAuthorized = 4;
// This answer and the next take the same path through askForDevicePassword; they differ in the
// passwordWasWrong flag of the request.
constexpr int32_t bindNeedsPassword = 6;
constexpr int32_t bindWrongPassword = 7;
// An unbind answer with this status: the server took the device away.
constexpr int32_t unbindKickedOff = 2;
// Device states that a stop of all devices of a server covers: present, or
// the server's bit 4.
constexpr uint8_t stopAllStates = DeviceEvent::statePresent | 4;

// A saved password refused again this soon after it was sent is wrong.
constexpr int64_t savedPasswordRefusedWithinMs = 1999;
// Stands in when the configured delay is zero or not a number.
constexpr int defaultRetryDelaySeconds = 2;

// Puts the texts into the "%s" places of a translated text in turn. The
// inserted texts come from servers and are never read as formats.
wxString fillIn(const wxString& format, std::initializer_list<wxString> texts)
{
    // For example, "a %s b %s" with the single text "x" gives "a x b ": places without a text
    // become empty, and surplus texts are dropped.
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
        if (next != texts.end())
            out << *next++;
        // The search goes on in the format and not in the output, so a "%s" inside an inserted
        // text is left as it is.
        at = place + 2;
    }
    return out;
}

// Address and connection id together identify a device, since two servers may use the same
// address. The result is the list's end when nothing matches, and it must not be used after the
// list has changed.
template <class Entry>
typename std::vector<Entry>::iterator findEntry(std::vector<Entry>& list, uint32_t address, uint16_t connectionId)
{
    return std::find_if(list.begin(), list.end(), [&](const Entry& entry) {
        return entry.address == address && entry.connectionId == connectionId;
    });
}

// A stop-all text names a connection: empty names all of them; a rendezvous
// address, "host:port", or a host alone name one.
bool selectsConnection(const wxString& text, const ConnectionEvent& connection)
{
    if (text.empty())
        return true;
    if (isFarlumeAddress(text)) {
        uint8_t id[FarlumeAddress::idSize];
        uint8_t pin[FarlumeAddress::pinSize];
        // A text that looks like a rendezvous address but does not parse selects nothing; it is
        // not tried as a host name.
        if (!FarlumeAddress::parse(std::string(text.utf8_str()), id, pin))
            return false;
        // Both parts have to match: the same id with another pin is not this connection.
        return std::memcmp(id, connection.farlumeId, sizeof id) == 0 &&
               std::memcmp(pin, connection.farlumePin, sizeof pin) == 0;
    }
    // The search runs from the right, so "lab:80" means host "lab" and port 80, and in "a:b:80"
    // the host keeps its own colon as "a:b".
    int colon = text.Find(':', true);
    if (colon != wxNOT_FOUND) {
        const wxString portText = text.Mid(size_t(colon) + 1);
        unsigned long port = 0;
        // An empty, non-numeric or too large port selects nothing. The upper bound also keeps the
        // conversion to long below exact where long has 32 bits.
        if (portText.empty() || !portText.IsNumber() || !portText.ToULong(&port, 10) || port > INT32_MAX)
            return false;
        return long(port) == long(connection.port) && text.Left(size_t(colon)) == connection.host;
    }
    return text == connection.host;
}

} // namespace

// ---- helpers --------------------------------------------------------------------

DeviceWorkflow::DeviceWorkflow(Context context)
    : context(std::move(context)), configuration(*this->context.configuration), records(*this->context.records)
{
}

DeviceWorkflow::~DeviceWorkflow()
{
    unbind();
}

void DeviceWorkflow::bind(wxEvtHandler* target)
{
    // A second registration would make the handlers that skip their events run twice for one
    // answer.
    if (boundTo != nullptr || target == nullptr)
        return;
    boundTo = target;
    bindThreadEvent(ID_USE_DEVICE, &DeviceWorkflow::handleUseDevice, this, target);
    bindThreadEvent(ID_SAVE_DEVICE_PASSWORD, &DeviceWorkflow::handleSaveDevicePassword, this, target);
    bindThreadEvent(ID_BIND_ACK, &DeviceWorkflow::handleBindAck, this, target);
    bindThreadEvent(ID_DEVICE_ATTACH, &DeviceWorkflow::handleDeviceAttach, this, target);
    bindThreadEvent(ID_UNBIND_ACK, &DeviceWorkflow::handleUnbindAck, this, target);
    bindThreadEvent(ID_STOP_USING_DEVICE, &DeviceWorkflow::handleStopUsingDevice, this, target);
    bindThreadEvent(ID_BIND_DEFERRED, &DeviceWorkflow::handleBindDeferred, this, target);
    bindThreadEvent(ID_STOP_USING_ALL, &DeviceWorkflow::handleStopUsingAll, this, target);
    bindThreadEvent(ID_STOP_USING_ALL_LOCAL, &DeviceWorkflow::handleStopUsingAllLocal, this, target);
}

void DeviceWorkflow::unbind()
{
    if (boundTo == nullptr)
        return;
    // This list mirrors the one in bind. A handler added there needs its counterpart here, or the
    // bus would keep calling into a destroyed object.
    wxEvtHandler* target = boundTo;
    unbindThreadEvent(ID_USE_DEVICE, &DeviceWorkflow::handleUseDevice, this, target);
    unbindThreadEvent(ID_SAVE_DEVICE_PASSWORD, &DeviceWorkflow::handleSaveDevicePassword, this, target);
    unbindThreadEvent(ID_BIND_ACK, &DeviceWorkflow::handleBindAck, this, target);
    unbindThreadEvent(ID_DEVICE_ATTACH, &DeviceWorkflow::handleDeviceAttach, this, target);
    unbindThreadEvent(ID_UNBIND_ACK, &DeviceWorkflow::handleUnbindAck, this, target);
    unbindThreadEvent(ID_STOP_USING_DEVICE, &DeviceWorkflow::handleStopUsingDevice, this, target);
    unbindThreadEvent(ID_BIND_DEFERRED, &DeviceWorkflow::handleBindDeferred, this, target);
    unbindThreadEvent(ID_STOP_USING_ALL, &DeviceWorkflow::handleStopUsingAll, this, target);
    unbindThreadEvent(ID_STOP_USING_ALL_LOCAL, &DeviceWorkflow::handleStopUsingAllLocal, this, target);
    boundTo = nullptr;
}

// The callers hold the records' lock, which keeps both references valid during the call.
void DeviceWorkflow::runClientHooks(HookKind kind, const ConnectionEvent& connection, const DeviceEvent& device)
{
    context.hooks->run(kind, device, context.naming->qualified(connection));
}

bool DeviceWorkflow::readsOn(const wxString& key)
{
    return autoUseRuleOn(configuration, key);
}

void DeviceWorkflow::postMessage(const wxString& text)
{
    // Sent as the coalescable kind, so that a front end with dialogs can merge repeats when
    // several devices fail in a row.
    postPayloadEvent(ID_SHOW_COALESCABLE_MESSAGE, MessageBoxEvent(text, MessageBoxEvent::okError), events());
}

void DeviceWorkflow::dropDelayedUses()
{
    // Destroying the scheduler drops the waiting retries and joins its thread. The next
    // startDelayedUse creates a new one.
    delayedUses.reset();
}

void DeviceWorkflow::startDelayedUse(uint32_t address, uint16_t connectionId, int seconds)
{
    if (!delayedUses) {
        // The callback runs on the scheduler's thread and only queues an event, so a retry goes
        // through handleUseDevice like a first attempt, with its checks and its hook.
        delayedUses = std::make_unique<DelayedUseScheduler>([this](uint32_t a, uint16_t c) {
            postPayloadEvent(ID_USE_DEVICE, QualifiedAddressPayload(a, c), events());
        });
    }
    delayedUses->schedule(address, connectionId, seconds);
}

// ---- use --------------------------------------------------------------------------

void DeviceWorkflow::handleUseDevice(wxThreadEvent& event)
{
    QualifiedAddressPayload use;
    if (!readPayload(event, use))
        return;
    // The driver is made ready before the lock is taken. If that fails, the request ends without a
    // hook or a bind.
    if (!context.ensureDriver())
        return;
    ConnectionRecords::Locked locked(records);
    const DeviceEvent* device = locked.deviceOf(use.connectionId, use.address);
    if (device == nullptr)
        return;
    // A device that was found implies that its connection exists, so the state is used without a
    // check of its own. The hook is run before the request is posted, and so ahead of the bind.
    runClientHooks(HookKind::beforeBind, *locked.stateOf(use.connectionId)->connection, *device);
    // The ticket of the command that asked goes with the request: should the
    // command have failed meanwhile, the request is not sent.
    postPayloadEvent(ID_PERFORM_USE_DEVICE, use, event.GetInt(), events());
}

void DeviceWorkflow::handleBindAck(wxThreadEvent& event)
{
    // The command channel's waiters wait for this answer too.
    event.Skip();
    BindAckEvent ack;
    if (!readPayload(event, ack))
        return;
    if (ack.status == bindSucceeded)
        handleBindAckSucceeded(ack);
    else
        handleBindAckFailed(ack, uint32_t(event.GetInt()));
}

void DeviceWorkflow::handleBindAckSucceeded(const BindAckEvent& ack)
{
    // Address 0 names no device, so there is no hook to run and no password to save.
    if (ack.address == 0)
        return;
    // The saved password worked: the next refusal, however soon, is no
    // sign that it is wrong.
    auto attempt = findEntry(presavedPasswordAttempts, ack.address, ack.connectionId);
    if (attempt != presavedPasswordAttempts.end())
        presavedPasswordAttempts.erase(attempt);
    ConnectionRecords::Locked locked(records);
    const ConnectionState* record = locked.stateOf(ack.connectionId);
    if (record != nullptr) {
        const DeviceEvent* device = record->findDevice(ack.address, ack.connectionId);
        if (device != nullptr)
            runClientHooks(HookKind::afterBind, *record->connection, *device);
    }
    auto pending = findEntry(locked.pendingDevicePasswords(), ack.address, ack.connectionId);
    // No entry means that no new password was entered for this device, so there is nothing to
    // save.
    if (pending == locked.pendingDevicePasswords().end())
        return;
    // Copied first, because erasing the entry ends the iterator. The entry goes even if the
    // connection has vanished, so an old password cannot be saved by a later bind.
    const wxString password = pending->string;
    locked.pendingDevicePasswords().erase(pending);
    if (record == nullptr)
        return;
    const ConnectionEvent& connection = *record->connection;
    const wxString server = context.naming->qualified(connection);
    // Passwords are filed under the qualified server name; without a name this one is dropped.
    if (server.empty())
        return;
    context.passwords->save(server, ack.address, password);
}

// First looks at the rules covering the device, under the lock, then tells the user or asks for a
// password. With a rule on, status 1 schedules a retry and returns, status 4 switches off the
// three rules for this device and port, and a password answer touches the rules only when no
// password is saved.
void DeviceWorkflow::handleBindAckFailed(const BindAckEvent& ack, uint32_t ticket)
{
    if (ack.address == 0) {
        postMessage(fillIn(translate("ERROR_USING_DEVICE"), {wxString()}));
        return;
    }
    // These values outlive the locked block below. The switch runs without the lock, since
    // askForDevicePassword takes it itself.
    bool keysRead = false;
    bool allOn = false;
    bool serverOn = false;
    wxString host;
    wxString product;
    {
        ConnectionRecords::Locked locked(records);
        ConnectionState* state = locked.stateOf(ack.connectionId);
        const DeviceEvent* device = locked.deviceOf(ack.connectionId, ack.address);
        if (device != nullptr) {
            const ConnectionEvent& connection = *state->connection;
            host = connection.host;
            product = device->product;
            const wxString server = context.naming->qualified(connection);
            const AutoUseKeys keys = AutoUseKeys::forDevice(server, device->idProduct, device->idVendor,
                                                            device->address);
            keysRead = true;
            allOn = readsOn(keys.all);
            serverOn = readsOn(keys.server);
            const bool devicePortOn = readsOn(keys.devicePort);
            const bool deviceOn = readsOn(keys.device);
            const bool portOn = readsOn(keys.port);
            if (allOn || serverOn || devicePortOn || deviceOn || portOn) {
                // With a saved password at hand the rules stay on, because sending it may still
                // make the bind succeed.
                const bool passwordAsked = ack.status == bindNeedsPassword || ack.status == bindWrongPassword;
                if (ack.status == bindFailed) {
                    // A setting of "10" waits ten seconds; "abc" and "0" both fall back to two.
                    // Values beyond the range of int are cut to INT_MAX.
                    wxString text = configuration.readConfigString("/General/RetryAutoUseDelaySec", "2");
                    long seconds = 0;
                    if (!text.ToLong(&seconds, 10) || seconds == 0)
                        seconds = defaultRetryDelaySeconds;
                    startDelayedUse(ack.address, ack.connectionId, int(std::min<long>(seconds, INT_MAX)));
                    wxLogMessage("Retrying to use device at address %u on server %s (%s:%u), the previous bind "
                                 "failed with an error (see server log)",
                                 unsigned(ack.address), connection.serverName, connection.host,
                                 unsigned(connection.port));
                    // The rule stays on and no message box appears. If the retry fails the same
                    // way, it comes back here and schedules the next one; nothing here limits the
                    // number of rounds.
                    return;
                }
                // The rule would only fail again: switch it off.
                if (!(passwordAsked && !getPresavedPassword(locked, ack.address, ack.connectionId).empty()))
                    switchOffRules(keys, ack.status != bindNotAuthorized, server);
            }
        }
    }
    // Reached with no rule on, or after the rules were dealt with above.
    switch (ack.status) {
    case bindFailed:
        postMessage(fillIn(translate("ERROR_USING_DEVICE"), {wxString()}));
        break;
    case bindNotAuthorized:
        // With a server-wide or general rule on, the user did not pick this device, so the refusal
        // is only logged. Otherwise it is shown, also when the device is no longer listed.
        if (!keysRead || (!serverOn && !allOn))
            postMessage(translate("NOT_AUTHORIZED"));
        else
            wxLogMessage("%s", fillIn(translate("UNAUTHORIZED_AUTO_USE_HUB_DEVICE"), {host, product}));
        break;
    case bindNeedsPassword:
    case bindWrongPassword:
        askForDevicePassword(ack, ticket);
        break;
    // Other answers bring no message, though a rule that was on has been switched off by now.
    default:
        break;
    }
}

// A device that is merely not authorized passes false for serverWideToo, which keeps the general
// and server rules working for other devices. The remaining callers pass true.
void DeviceWorkflow::switchOffRules(const AutoUseKeys& keys, bool serverWideToo, const wxString& server)
{
    if (serverWideToo) {
        // The general key does not contain the server's name, so it can be written even when the
        // keys built from that name are unusable.
        configuration.writeConfigString(keys.all, "0");
        if (keys.serverKeysUsable)
            configuration.writeConfigString(keys.server, "0");
    }
    if (keys.serverKeysUsable) {
        configuration.writeConfigString(keys.devicePort, "0");
        configuration.writeConfigString(keys.device, "0");
        configuration.writeConfigString(keys.port, "0");
    } else {
        wxLogWarning("The auto-use rules of server '%s' are left as they are: its name cannot "
                     "stand in a configuration key",
                     server);
    }
}

void DeviceWorkflow::handleDeviceAttach(wxThreadEvent& event)
{
    // The command channel's waiters wait for this outcome too.
    event.Skip();
    DeviceAttachEvent outcome;
    // Only failures matter here; a device that was attached needs no further step.
    if (!readPayload(event, outcome) || outcome.attached)
        return;
    // The server granted the device but the kernel never got it (no free
    // port, a SuperSpeed device without the hub for it, the attach write
    // refused). The driver gives it back, the server reports it free again,
    // and a rule left on would take it at once: the same failure, round
    // after round. It goes the way a failed bind does.
    ConnectionRecords::Locked locked(records);
    const DeviceEvent* device = locked.deviceOf(outcome.connectionId, outcome.address);
    if (device == nullptr)
        return;
    const ConnectionEvent& connection = *locked.stateOf(outcome.connectionId)->connection;
    const wxString server = context.naming->qualified(connection);
    const AutoUseKeys keys = AutoUseKeys::forDevice(server, device->idProduct, device->idVendor, device->address);
    bool anyOn = false;
    for (const wxString* key : {&keys.devicePort, &keys.device, &keys.port, &keys.server, &keys.all})
        anyOn = readsOn(*key) || anyOn;
    // With no rule on, nothing would take the device again by itself, so there is nothing to stop.
    if (!anyOn)
        return;
    // The server-wide rules go as well, because one of them left on would be enough to repeat the
    // failure.
    switchOffRules(keys, true, server);
    wxLogMessage("Auto-use of device at address %u on server %s (%s:%u) is switched off: the device could not be "
                 "attached to the virtual host controller",
                 unsigned(outcome.address), connection.serverName, connection.host, unsigned(connection.port));
}

// Tries the saved password first and turns to the user when there is none or when it has just been
// refused. For a password sent at 10000 ms, a refusal at 11500 comes 1500 ms later, within the
// limit of 1999, so it is forgotten and the user is asked. A refusal at 13000 counts as a new
// attempt, and the saved password is sent again.
void DeviceWorkflow::askForDevicePassword(const BindAckEvent& ack, uint32_t ticket)
{
    RequestDevicePasswordPayload request;
    request.address = ack.address;
    request.connectionId = ack.connectionId;
    request.passwordWasWrong = ack.status == bindWrongPassword;
    wxString saved;
    {
        // Held for the lookup alone; the password is copied out and the events are posted without
        // the lock.
        ConnectionRecords::Locked locked(records);
        saved = getPresavedPassword(locked, ack.address, ack.connectionId);
    }
    if (saved.empty()) {
        postPayloadEvent(ID_REQUEST_DEVICE_PASSWORD, request, events());
        return;
    }
    // A clock supplied in utcMillis takes precedence over the system's time.
    const int64_t now = utcMillis ? utcMillis() : int64_t(wxGetUTCTimeMillis().GetValue());
    auto attempt = findEntry(presavedPasswordAttempts, ack.address, ack.connectionId);
    if (attempt != presavedPasswordAttempts.end()) {
        const int64_t sentAt = attempt->sentAtMs;
        // Removed whether or not the limit was met, so the entry added further down is the only
        // one for this device.
        presavedPasswordAttempts.erase(attempt);
        if (now - sentAt <= savedPasswordRefusedWithinMs) {
            // Refused right after it was sent: the saved password is wrong.
            AddressConnIdStringPayload forget;
            // The string stays empty, which handleSaveDevicePassword reads as a wish to forget.
            // This is queued before the question to the user, so the old password is removed
            // before a new answer can arrive.
            forget.address = ack.address;
            forget.connectionId = ack.connectionId;
            postPayloadEvent(ID_SAVE_DEVICE_PASSWORD, forget, events());
            postPayloadEvent(ID_REQUEST_DEVICE_PASSWORD, request, events());
            return;
        }
    }
    presavedPasswordAttempts.push_back(PresavedPasswordAttempt{ack.connectionId, ack.address, now});
    AddressConnIdStringPayload use;
    use.address = ack.address;
    use.connectionId = ack.connectionId;
    use.string = saved;
    // Sent for the request that was refused, under its command's ticket.
    postPayloadEvent(ID_USE_DEVICE_WITH_PASSWORD, use, int(ticket), events());
    wxLogMessage("Sending presaved password for device %u on connection %u", unsigned(ack.address),
                 unsigned(ack.connectionId));
}

// Takes the caller's lock instead of locking, since handleBindAckFailed calls it in the middle of
// its own locked block. An empty result means no usable password, be it that the connection is
// gone, its server has no qualified name, or none was saved.
wxString DeviceWorkflow::getPresavedPassword(ConnectionRecords::Locked& locked, uint32_t address,
                                             uint16_t connectionId)
{
    const ConnectionState* state = locked.stateOf(connectionId);
    if (state == nullptr)
        return wxString();
    const ConnectionEvent& connection = *state->connection;
    const wxString server = context.naming->qualified(connection);
    if (server.empty())
        return wxString();
    return context.passwords->find(server, address);
}

// One event has three meanings. A text is kept as pending until the bind succeeds; an empty text
// with address and connection both 0 forgets all passwords; an empty text for one device forgets
// just that one.
void DeviceWorkflow::handleSaveDevicePassword(wxThreadEvent& event)
{
    AddressConnIdStringPayload save;
    if (!readPayload(event, save))
        return;
    ConnectionRecords::Locked locked(records);
    auto pending = findEntry(locked.pendingDevicePasswords(), save.address, save.connectionId);
    if (!save.string.empty()) {
        // A device has one pending entry at most, and the newest password replaces the earlier
        // one.
        if (pending != locked.pendingDevicePasswords().end())
            pending->string = save.string;
        else
            locked.pendingDevicePasswords().push_back(save);
        return;
    }
    if (save.address == 0 && save.connectionId == 0) {
        context.passwords->forgetAll();
        // The pending passwords go too, or the next successful bind would save one again after
        // everything was forgotten.
        locked.pendingDevicePasswords().clear();
        return;
    }
    // Done before the connection is looked up, so the pending password is dropped even when the
    // connection no longer exists.
    if (pending != locked.pendingDevicePasswords().end())
        locked.pendingDevicePasswords().erase(pending);
    const ConnectionState* state = locked.stateOf(save.connectionId);
    if (state == nullptr)
        return;
    const ConnectionEvent& connection = *state->connection;
    const wxString server = context.naming->qualified(connection);
    if (server.empty())
        return;
    context.passwords->forget(server, save.address);
}

void DeviceWorkflow::handleBindDeferred(wxThreadEvent& event)
{
    QualifiedAddressPayload later;
    if (!readPayload(event, later))
        return;
    ConnectionRecords::Locked locked(records);
    // The command's ticket is stored with the device, so a bind taken up later can still be
    // matched to the command that asked for it.
    locked.deferredBinds().push_back({later.address, later.connectionId, uint32_t(event.GetInt())});
}

// ---- release ----------------------------------------------------------------------

void DeviceWorkflow::handleStopUsingDevice(wxThreadEvent& event)
{
    QualifiedAddressPayload stop;
    if (!readPayload(event, stop))
        return;
    ConnectionRecords::Locked locked(records);
    ConnectionState* state = locked.stateOf(stop.connectionId);
    const DeviceEvent* device = locked.deviceOf(stop.connectionId, stop.address);
    // A device held by this client takes the first path: rules off, hook, request. Anything else
    // has to pass releasesAnyDevice below.
    if (device != nullptr && device->boundToReportingConnection()) {
        const ConnectionEvent& connection = *state->connection;
        // Given back on purpose: no rule may take it again at once.
        const AutoUseKeys keys = AutoUseKeys::forDevice(context.naming->qualified(connection), device->idProduct,
                                                        device->idVendor, device->address);
        // The server-wide and general rules are included, as either alone would take the device
        // back. Keys that are already off are not written.
        for (const wxString* key : {&keys.devicePort, &keys.device, &keys.port, &keys.server, &keys.all})
            if (readsOn(*key))
                configuration.writeConfigString(*key, "0");
        runClientHooks(HookKind::beforeUnbind, connection, *device);
        postPayloadEvent(ID_PERFORM_STOP_USING_DEVICE, stop, events());
        return;
    }
    if (!context.releasesAnyDevice())
        return;
    // The hook needs a device record. The request is posted even without one, so a device that is
    // not listed can still be released.
    if (device != nullptr)
        runClientHooks(HookKind::beforeUnbind, *state->connection, *device);
    postPayloadEvent(ID_PERFORM_STOP_USING_DEVICE, stop, events());
}

// Asks for the release of matching devices whoever holds them, and leaves the auto-use rules as
// they are. The requests go straight to the performing event, past handleStopUsingDevice and its
// hook.
void DeviceWorkflow::handleStopUsingAll(wxThreadEvent& event)
{
    StringPayload server;
    if (!readPayload(event, server))
        return;
    ConnectionRecords::Locked locked(records);
    for (const auto& entry : locked.states()) {
        if (!selectsConnection(server.string, *entry.second->connection))
            continue;
        // One request is posted per device whose state has at least one of the two bits; the map's
        // key supplies the connection id.
        for (const DeviceEvent& device : entry.second->devices)
            if ((device.state & stopAllStates) != 0)
                postPayloadEvent(ID_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(device.address, entry.first), events());
    }
}

// Narrower than handleStopUsingAll: it covers all connections, but a device must be present and
// bound to the connection that reports it, so devices used by other clients are left alone.
void DeviceWorkflow::handleStopUsingAllLocal(wxThreadEvent&)
{
    ConnectionRecords::Locked locked(records);
    for (const auto& entry : locked.states())
        for (const DeviceEvent& device : entry.second->devices)
            if ((device.state & DeviceEvent::statePresent) != 0 && device.boundToReportingConnection())
                postPayloadEvent(ID_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(device.address, entry.first), events());
}

void DeviceWorkflow::handleUnbindAck(wxThreadEvent& event)
{
    UnbindAckEvent ack;
    if (!readPayload(event, ack))
        return;
    ConnectionRecords::Locked locked(records);
    ConnectionState* state = locked.stateOf(ack.connectionId);
    const DeviceEvent* device = locked.deviceOf(ack.connectionId, ack.address);
    // Without a record there is no product name to log and nothing to hand to a hook.
    if (device == nullptr)
        return;
    // Counts as kicked off only while the record still shows the device as bound to this
    // connection; for a device that was not ours, the same status is not reported to the user.
    if (ack.status == unbindKickedOff && device->boundToReportingConnection()) {
        wxLogMessage("You were just kicked off '%s'", device->product);
        locked.kickedOffDevices().push_back(QualifiedAddressPayload(ack.address, ack.connectionId));
    }
    // Runs for a device that was taken away as well as for one given back, so a script sees both
    // kinds of ending.
    runClientHooks(HookKind::afterUnbind, *state->connection, *device);
}
