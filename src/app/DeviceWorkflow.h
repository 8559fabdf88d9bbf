#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <wx/event.h>
#include <wx/string.h>

#include "app/ConnectionRecords.h"
#include "app/EventHooks.h"

class Application;
class BindAckEvent;
class DelayedUseScheduler;
class SavedPasswords;
class ServerNaming;

// Using a remote device and giving it back: the use and stop requests, the
// server's bind and unbind answers, the retries of auto-used devices and the
// delayed uses, device passwords and the saved ones, and the user's hooks
// around each bind and release.
//
// The handlers run on the main thread. They read the connection records
// under their lock; settings go through the Application interface (the
// configuration lock comes after the records' lock).
class DeviceWorkflow {
public:
    struct Context {
        Application* configuration = nullptr;
        ConnectionRecords* records = nullptr;
        SavedPasswords* passwords = nullptr;
        EventHooks* hooks = nullptr;
        const ServerNaming* naming = nullptr;
        // Where the events go (asked at each post: a test may put its own).
        std::function<wxEvtHandler*()> bus;
        // Creates the driver unless there is one; false when there is none.
        std::function<bool()> ensureDriver;
        // Whether a device used by another client may be given back too
        // (administrator or background mode).
        std::function<bool()> releasesAnyDevice;
    };

    explicit DeviceWorkflow(Context context);
    ~DeviceWorkflow();

    DeviceWorkflow(const DeviceWorkflow&) = delete;
    DeviceWorkflow& operator=(const DeviceWorkflow&) = delete;

    void bind(wxEvtHandler* bus);
    void unbind();

    // UTC milliseconds since the epoch; tests give their own clock.
    void setClock(std::function<int64_t()> clock) { utcMillis = std::move(clock); }

    // The saved password of the device, read with the records locked; empty
    // when none is saved.
    wxString getPresavedPassword(ConnectionRecords::Locked& records, uint32_t address, uint16_t connectionId);
    // Posts a use request for the device after the delay (at once when it is
    // not positive), from a thread of its own.
    void startDelayedUse(uint32_t address, uint16_t connectionId, int seconds);
    // Retries of devices to use later; null until the first is scheduled.
    DelayedUseScheduler* delayedUseScheduler() { return delayedUses.get(); }
    void dropDelayedUses();

private:
    // When a saved password was last sent for a device.
    struct PresavedPasswordAttempt {
        uint16_t connectionId = 0;
        uint32_t address = 0;
        int64_t sentAtMs = 0; // UTC milliseconds since the epoch
    };
    using HookKind = EventHooks::Kind;

    void handleUseDevice(wxThreadEvent& event);
    void handleBindAck(wxThreadEvent& event);
    void handleBindAckSucceeded(const BindAckEvent& ack);
    // ticket: of the command whose request the server refused (0: none).
    void handleBindAckFailed(const BindAckEvent& ack, uint32_t ticket);
    void handleBindDeferred(wxThreadEvent& event);
    // The driver's outcome of a granted device: an attach that failed
    // switches off the rules that would only take the device again.
    void handleDeviceAttach(wxThreadEvent& event);
    void handleSaveDevicePassword(wxThreadEvent& event);
    void handleStopUsingDevice(wxThreadEvent& event);
    void handleStopUsingAll(wxThreadEvent& event);
    void handleStopUsingAllLocal(wxThreadEvent& event);
    void handleUnbindAck(wxThreadEvent& event);

    void runClientHooks(HookKind kind, const ConnectionEvent& connection, const DeviceEvent& device);
    bool readsOn(const wxString& key);
    // Writes "0" to the device-level rule keys, and with serverWideToo to
    // "all" and the server key as well.
    void switchOffRules(const AutoUseKeys& keys, bool serverWideToo, const wxString& server);
    void askForDevicePassword(const BindAckEvent& ack, uint32_t ticket);
    void postMessage(const wxString& text);
    wxEvtHandler* events() { return context.bus(); }

    Context context;
    Application& configuration;
    ConnectionRecords& records;
    wxEvtHandler* boundTo = nullptr;
    std::function<int64_t()> utcMillis;
    std::vector<PresavedPasswordAttempt> presavedPasswordAttempts;
    std::unique_ptr<DelayedUseScheduler> delayedUses;
};
