/*
 * Decides when a device is taken into use without the user asking each time, from on/off rules
 * stored in the configuration. Toggle events flip a rule and, when it goes on, request the free
 * devices it covers; requests that name only an address or a server are first completed from the
 * connection records and posted again as toggle events on the same bus. Device events are checked
 * against the stored rules. A use is either posted as ID_USE_DEVICE or handed to the useLater
 * callback with a delay. The handlers run only between bind and unbind.
 */
#include "app/AutoUseRules.h"

#include <algorithm>
#include <climits>

#include <wx/log.h>

#include "app/ConnectionState.h"
#include "app/ServerNaming.h"
#include "core/Application.h"
#include "core/ClearAutoUsePayload.h"
#include "core/EventIds.h"
#include "core/QualifiedAddressPayload.h"
#include "core/ThreadEvents.h"
#include "core/ToggleAutoUsePayload.h"

namespace {

// A device the server took away from this client waits this long before a
// rule takes it again, when no delay is configured.
constexpr int kickedOffDelaySeconds = 3;

const char* const autoUseDelayKey = "/General/AutoUseDelaySec";
const char* const autoShareGroup = "/AutoShare";

template <class Entry>
bool takeEntry(std::vector<Entry>& list, uint32_t address, uint16_t connectionId, Entry* taken = nullptr)
{
    // An entry is identified by address and connection together, as the same address can occur on
    // two connections. Only the first match is removed.
    auto found = std::find_if(list.begin(), list.end(), [&](const Entry& entry) {
        return entry.address == address && entry.connectionId == connectionId;
    });
    if (found == list.end())
        return false;
    // Copied before the erase, which invalidates the iterator. When nothing matches, taken keeps
    // what the caller put there.
    if (taken != nullptr)
        *taken = *found;
    list.erase(found);
    return true;
}

} // namespace

AutoUseRules::AutoUseRules(Application& settings, ConnectionRecords& records, const ServerNaming& naming,
                           UseLater useLater)
    : settings(settings), records(records), naming(naming), useLater(std::move(useLater))
{
}

AutoUseRules::~AutoUseRules()
{
    // The bus may outlive this object, and its handlers hold a plain pointer to it.
    unbind();
}

void AutoUseRules::bind(wxEvtHandler* target)
{
    // A second bind is ignored, even with another target: binding twice would run each toggle
    // twice and so cancel it, and unbind knows only the one bus.
    if (bus != nullptr || target == nullptr)
        return;
    bus = target;
    bindThreadEvent(ID_TOGGLE_AUTO_USE_DEVICE_PORT, &AutoUseRules::handleToggleAutoUseDevicePort, this, bus);
    bindThreadEvent(ID_TOGGLE_AUTO_USE_DEVICE, &AutoUseRules::handleToggleAutoUseDevice, this, bus);
    bindThreadEvent(ID_TOGGLE_AUTO_USE_PORT, &AutoUseRules::handleToggleAutoUsePort, this, bus);
    bindThreadEvent(ID_TOGGLE_AUTO_USE_HUB, &AutoUseRules::handleToggleAutoUseHub, this, bus);
    bindThreadEvent(ID_TOGGLE_AUTO_USE_ALL, &AutoUseRules::handleToggleAutoUseAll, this, bus);
    bindThreadEvent(ID_AUTO_USE_DEVICE_PORT, &AutoUseRules::handleAutoUseDevicePort, this, bus);
    bindThreadEvent(ID_AUTO_USE_PORT, &AutoUseRules::handleAutoUsePort, this, bus);
    bindThreadEvent(ID_AUTO_USE_HUB, &AutoUseRules::handleAutoUseHub, this, bus);
    bindThreadEvent(ID_AUTO_USE_DEVICE, &AutoUseRules::handleAutoUseDevice, this, bus);
    bindThreadEvent(ID_CLEAR_AUTO_USE, &AutoUseRules::handleClearAutoUse, this, bus);
}

void AutoUseRules::unbind()
{
    if (bus == nullptr)
        return;
    // This list mirrors the one in bind. A handler added there but not here would still be called
    // after this object is gone.
    unbindThreadEvent(ID_TOGGLE_AUTO_USE_DEVICE_PORT, &AutoUseRules::handleToggleAutoUseDevicePort, this, bus);
    unbindThreadEvent(ID_TOGGLE_AUTO_USE_DEVICE, &AutoUseRules::handleToggleAutoUseDevice, this, bus);
    unbindThreadEvent(ID_TOGGLE_AUTO_USE_PORT, &AutoUseRules::handleToggleAutoUsePort, this, bus);
    unbindThreadEvent(ID_TOGGLE_AUTO_USE_HUB, &AutoUseRules::handleToggleAutoUseHub, this, bus);
    unbindThreadEvent(ID_TOGGLE_AUTO_USE_ALL, &AutoUseRules::handleToggleAutoUseAll, this, bus);
    unbindThreadEvent(ID_AUTO_USE_DEVICE_PORT, &AutoUseRules::handleAutoUseDevicePort, this, bus);
    unbindThreadEvent(ID_AUTO_USE_PORT, &AutoUseRules::handleAutoUsePort, this, bus);
    unbindThreadEvent(ID_AUTO_USE_HUB, &AutoUseRules::handleAutoUseHub, this, bus);
    unbindThreadEvent(ID_AUTO_USE_DEVICE, &AutoUseRules::handleAutoUseDevice, this, bus);
    unbindThreadEvent(ID_CLEAR_AUTO_USE, &AutoUseRules::handleClearAutoUse, this, bus);
    // Makes a repeated unbind, such as the destructor's, do nothing, and lets bind accept a new
    // target.
    bus = nullptr;
}

// ---- helpers ----------------------------------------------------------------------

bool AutoUseRules::readsOn(const wxString& key)
{
    return autoUseRuleOn(settings, key);
}

long AutoUseRules::autoUseDelaySeconds()
{
    long seconds = 0;
    // Text that is not a number counts as no delay.
    if (!settings.readConfigString(autoUseDelayKey, "0").ToLong(&seconds, 10))
        return 0;
    // Callers narrow the result to int, so it is clamped first. Where long has 64 bits, a
    // configured 5000000000 becomes 2147483647 instead of wrapping. Negative values pass through
    // and count as a delay, since callers test only for non-zero.
    return std::max<long>(std::min<long>(seconds, INT_MAX), INT_MIN);
}

void AutoUseRules::postUse(uint32_t address, uint16_t connectionId, uint32_t ticket)
{
    QualifiedAddressPayload use;
    use.address = address;
    use.connectionId = connectionId;
    // The ticket travels as the event's integer, beside the payload, and identifies the command
    // this use belongs to.
    postPayloadEvent(ID_USE_DEVICE, use, int(ticket), bus);
}

void AutoUseRules::useAfterConfiguredDelay(uint32_t address, uint16_t connectionId)
{
    const long seconds = autoUseDelaySeconds();
    if (seconds != 0)
        useLater(address, connectionId, int(seconds));
    else
        postUse(address, connectionId);
}

wxString AutoUseRules::toggleConfigValue(const wxString& key)
{
    wxString value;
    // A missing key, or any value other than "1", counts as off, so the first toggle of a rule
    // turns it on. Off is stored as "0"; the key is not removed.
    const bool wasOn = settings.readConfigString(key, &value) && value == "1";
    const wxString written = wasOn ? "0" : "1";
    settings.writeConfigString(key, written);
    return written;
}

// ---- the device event -------------------------------------------------------------

void AutoUseRules::deviceEventSeen(ConnectionRecords::Locked& locked, ConnectionState& state, const DeviceEvent& device)
{
    // The caller already holds the records' lock, as the locked argument shows, so the lists of
    // deferred and kicked-off devices are reached through it and no second lock is taken.
    if ((device.state & DeviceEvent::statePresent) == 0)
        return;
    if (device.isInUse()) {
        // The bind that was put off has happened (here or elsewhere).
        takeEntry(locked.deferredBinds(), device.address, device.connectionId);
        return;
    }
    const ConnectionEvent& connection = *state.connection;
    const AutoUseKeys keys =
        AutoUseKeys::forDevice(naming.qualified(connection), device.idProduct, device.idVendor, device.address);
    // Any rule that reads "1" is enough; one that reads "0" does not stop it.
    bool on = false;
    // The call stands to the left of ||, so all five keys are read even after one was found on.
    for (const wxString* key : {&keys.devicePort, &keys.device, &keys.port, &keys.server, &keys.all})
        on = readsOn(*key) || on;
    if (!on) {
        // The server asked to be asked again once the device is free: under
        // the ticket of the command that asked, so that a command answered
        // FAILED meanwhile gets nothing.
        DeferredBind later;
        // The entry is removed as it is used, so one deferred bind leads to one use and not to
        // another at each later device event.
        if (takeEntry(locked.deferredBinds(), device.address, device.connectionId, &later))
            postUse(device.address, device.connectionId, later.ticket);
        return;
    }
    const long seconds = autoUseDelaySeconds();
    // A configured delay goes before the kicked-off wait. Without one, a device in the kicked-off
    // list waits 3 seconds, and since its entry is taken out here, its next event posts the use at
    // once.
    if (seconds != 0)
        useLater(device.address, device.connectionId, int(seconds));
    else if (takeEntry(locked.kickedOffDevices(), device.address, device.connectionId))
        useLater(device.address, device.connectionId, kickedOffDelaySeconds);
    else
        postUse(device.address, device.connectionId);
}

// ---- toggles ----------------------------------------------------------------------

void AutoUseRules::toggleDeviceRule(wxThreadEvent& event, DeviceRule rule)
{
    ToggleAutoUsePayload toggle;
    if (!readPayload(event, toggle))
        return;
    const wxString server = naming.qualified(toggle.serverName, toggle.serverSerial, toggle.serverInterfaceName);
    const AutoUseKeys keys = AutoUseKeys::forDevice(server, toggle.idProduct, toggle.idVendor, toggle.address);
    // Checked before anything is written, so a refused toggle leaves the device's other rules as
    // they were too.
    if (!keys.serverKeysUsable) {
        wxLogWarning("The auto-use rule of device %u is not changed: the name of server '%s' cannot stand in a "
                     "configuration key",
                     unsigned(toggle.address), server);
        return;
    }
    // Points into keys; the loop below recognises the toggled key by this address, not by its
    // text.
    const wxString* toggled = rule == DeviceRule::devicePort ? &keys.devicePort
                              : rule == DeviceRule::device   ? &keys.device
                                                             : &keys.port;
    // The toggle comes first in the condition because it must happen for a device in use as well;
    // the state only decides whether a use is requested. Example: with the port rule at "1",
    // toggling the device rule sets device to "1" and port to "0"; toggling it again leaves all
    // three at "0".
    if (toggleConfigValue(*toggled) == "1" && (toggle.state & DeviceEvent::stateInUse) == 0)
        useAfterConfiguredDelay(toggle.address, toggle.connectionId);
    // One device has one device-level rule at most, whichever way this went.
    for (const wxString* other : {&keys.devicePort, &keys.device, &keys.port})
        if (other != toggled)
            settings.writeConfigString(*other, "0");
}

void AutoUseRules::handleToggleAutoUseDevicePort(wxThreadEvent& event)
{
    toggleDeviceRule(event, DeviceRule::devicePort);
}

void AutoUseRules::handleToggleAutoUseDevice(wxThreadEvent& event)
{
    toggleDeviceRule(event, DeviceRule::device);
}

void AutoUseRules::handleToggleAutoUsePort(wxThreadEvent& event)
{
    toggleDeviceRule(event, DeviceRule::port);
}

void AutoUseRules::handleToggleAutoUseAll(wxThreadEvent&)
{
    // Switching the rule off only changes the configuration; devices already in use are left
    // alone.
    if (toggleConfigValue("/AutoShare/All") != "1")
        return;
    // Held for the whole walk, so that connections and their device lists cannot change under the
    // loops.
    ConnectionRecords::Locked locked(records);
    for (const auto& entry : locked.states())
        for (const DeviceEvent& device : entry.second->devices)
            if (!device.isInUse())
                useAfterConfiguredDelay(device.address, device.connectionId);
}

void AutoUseRules::handleToggleAutoUseHub(wxThreadEvent& event)
{
    ToggleAutoUsePayload toggle;
    if (!readPayload(event, toggle))
        return;
    const wxString server = naming.qualified(toggle.serverName, toggle.serverSerial, toggle.serverInterfaceName);
    // Only the server's key is used below, so product, vendor and address can be 0.
    const AutoUseKeys keys = AutoUseKeys::forDevice(server, 0, 0, 0);
    if (!keys.serverKeysUsable) {
        wxLogWarning("The auto-use rule of server '%s' is not changed: its name cannot stand in a configuration key",
                     server);
        return;
    }
    if (toggleConfigValue(keys.server) != "1")
        return;
    // The same choice of name and interface as the keys (read at start-up).
    auto sameServer = [&](const ConnectionEvent& connection) {
        // Must agree with how the key was built, or devices outside the rule would be requested.
        // With naming by name and without interfaces, two connections to one server name over
        // different interfaces both match.
        const bool sameName = naming.byName() ? connection.serverName == toggle.serverName
                                              : connection.serverSerial == toggle.serverSerial;
        return sameName && (!naming.byInterface() || connection.interfaceName == toggle.serverInterfaceName);
    };
    ConnectionRecords::Locked locked(records);
    for (const auto& entry : locked.states()) {
        if (!sameServer(*entry.second->connection))
            continue;
        for (const DeviceEvent& device : entry.second->devices)
            if (!device.isInUse())
                useAfterConfiguredDelay(device.address, device.connectionId);
    }
}

// ---- requests by address and by name ----------------------------------------------

void AutoUseRules::postToggleAutoUseForDevice(uint32_t address, uint16_t connectionId, int eventId)
{
    ConnectionRecords::Locked locked(records);
    auto state = locked.states().find(connectionId);
    if (state == locked.states().end())
        return;
    // The pointer leads into the records and is valid only under the lock, so everything the
    // toggle needs is copied into the payload before returning.
    const DeviceEvent* device = state->second->findDevice(address, connectionId);
    if (device == nullptr)
        return;
    const ConnectionEvent& connection = *state->second->connection;
    ToggleAutoUsePayload toggle;
    toggle.serverSerial = device->serverSerial;
    toggle.serverName = connection.serverName;
    toggle.serverInterfaceName = connection.interfaceName;
    toggle.idProduct = device->idProduct;
    toggle.idVendor = device->idVendor;
    toggle.address = device->address;
    toggle.connectionId = connectionId;
    // A snapshot: toggleDeviceRule judges by this state whether the device is free, not by the one
    // at the time it runs.
    toggle.state = device->state;
    postPayloadEvent(eventId, toggle, bus);
}

void AutoUseRules::handleAutoUseDevicePort(wxThreadEvent& event)
{
    // The request carries just an address and a connection. It ends in a toggle, so asking twice
    // turns the rule off again.
    QualifiedAddressPayload request;
    if (readPayload(event, request))
        postToggleAutoUseForDevice(request.address, request.connectionId, ID_TOGGLE_AUTO_USE_DEVICE_PORT);
}

void AutoUseRules::handleAutoUseDevice(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (readPayload(event, request))
        postToggleAutoUseForDevice(request.address, request.connectionId, ID_TOGGLE_AUTO_USE_DEVICE);
}

void AutoUseRules::handleAutoUsePort(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (readPayload(event, request))
        postToggleAutoUseForDevice(request.address, request.connectionId, ID_TOGGLE_AUTO_USE_PORT);
}

void AutoUseRules::handleAutoUseHub(wxThreadEvent& event)
{
    const wxString name = event.GetString();
    ConnectionRecords::Locked locked(records);
    for (const auto& entry : locked.states()) {
        const ConnectionEvent& connection = *entry.second->connection;
        if (connection.serverName != name)
            continue;
        ToggleAutoUsePayload toggle;
        toggle.serverSerial = connection.serverSerial;
        toggle.serverName = connection.serverName;
        toggle.serverInterfaceName = connection.interfaceName;
        postPayloadEvent(ID_TOGGLE_AUTO_USE_HUB, toggle, bus);
        // One toggle is enough for a server reached over several connections. When they share a
        // key, a second would set the rule from "1" back to "0".
        return;
    }
}

// ---- clearing ---------------------------------------------------------------------

void AutoUseRules::handleClearAutoUse(wxThreadEvent& event)
{
    ClearAutoUsePayload clear;
    // Only the key "*" clears; any other is ignored, with nothing deleted.
    if (!readPayload(event, clear) || clear.key != "*")
        return;
    // Takes the whole group, including the rule for all devices. The delay is stored under
    // /General and stays.
    settings.deleteConfigGroup(autoShareGroup);
}
