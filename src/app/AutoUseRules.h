#pragma once

#include <cstdint>
#include <functional>

#include <wx/event.h>
#include <wx/string.h>

#include "app/ConnectionRecords.h"

class Application;
class ConnectionState;
class DeviceEvent;
class ServerNaming;
class ToggleAutoUsePayload;

// Rules that make the client use a device as soon as its server reports it
// present and free: the decision taken on every device event (with the
// retry of binds the server put off), the toggles that switch one rule, the
// requests that name a device by address or a server by name, and clearing
// every rule. The rules are "/AutoShare/..." keys that count as on only when
// they read "1".
//
// Everything runs on the main thread. The records and the waiting lists are
// read under the records' lock; settings go through the Application
// interface (the configuration lock comes after the records' lock).
class AutoUseRules {
public:
    // Asks for a use of the device after the delay, from a thread of its own.
    using UseLater = std::function<void(uint32_t address, uint16_t connectionId, int seconds)>;

    AutoUseRules(Application& settings, ConnectionRecords& records, const ServerNaming& naming, UseLater useLater);
    ~AutoUseRules();

    AutoUseRules(const AutoUseRules&) = delete;
    AutoUseRules& operator=(const AutoUseRules&) = delete;

    void bind(wxEvtHandler* bus);
    void unbind();

    // The device event once the device list has taken it, with the records
    // still locked. Acts only on a device reported present.
    void deviceEventSeen(ConnectionRecords::Locked& locked, ConnectionState& state, const DeviceEvent& device);

    // Writes "0" when the key read "1", otherwise "1"; returns what it wrote.
    wxString toggleConfigValue(const wxString& key);

    void handleToggleAutoUseAll(wxThreadEvent& event);
    void handleToggleAutoUseHub(wxThreadEvent& event);
    void handleToggleAutoUseDevicePort(wxThreadEvent& event);
    void handleToggleAutoUseDevice(wxThreadEvent& event);
    void handleToggleAutoUsePort(wxThreadEvent& event);
    void handleAutoUseDevicePort(wxThreadEvent& event);
    void handleAutoUseDevice(wxThreadEvent& event);
    void handleAutoUsePort(wxThreadEvent& event);
    void handleAutoUseHub(wxThreadEvent& event);
    void handleClearAutoUse(wxThreadEvent& event);

private:
    enum class DeviceRule { devicePort, device, port };
    void toggleDeviceRule(wxThreadEvent& event, DeviceRule rule);
    // Posts the toggle event for the listed device, filled from its records.
    void postToggleAutoUseForDevice(uint32_t address, uint16_t connectionId, int eventId);
    // A rule newly on: the device is used after the configured delay, or at once.
    void useAfterConfiguredDelay(uint32_t address, uint16_t connectionId);
    long autoUseDelaySeconds();
    bool readsOn(const wxString& key);
    void postUse(uint32_t address, uint16_t connectionId, uint32_t ticket = 0);

    Application& settings;
    ConnectionRecords& records;
    const ServerNaming& naming;
    UseLater useLater;
    wxEvtHandler* bus = nullptr;
};
