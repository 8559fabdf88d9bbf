#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <wx/event.h>
#include <wx/string.h>

#include "app/ConnectionState.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/QualifiedAddressPayload.h"

// A bind the server put off until the device is free, with the ticket of
// the use request it answered (0: none): the retry is still that command's.
struct DeferredBind {
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint32_t ticket = 0;
};

// The client's records of its live server connections and their devices,
// kept from the connection, device and local-device events (main thread),
// with the lists of devices waiting for something: a password typed for a
// bind not yet answered, a bind the server put off, a device the server took
// away. Nothing of a connection outlives it, since a later connection may get
// the same id.
//
// Every reader, on any thread, goes through a Locked view, which holds the
// records' lock while it lives.
class ConnectionRecords {
public:
    using States = std::unordered_map<uint16_t, std::unique_ptr<ConnectionState>>;

    class Locked {
    public:
        explicit Locked(ConnectionRecords& records) : guard(records.mutex), records(records) {}
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

        States& states() { return records.states; }
        // The connection's record, or null.
        ConnectionState* stateOf(uint16_t connectionId)
        {
            auto found = records.states.find(connectionId);
            return found != records.states.end() ? found->second.get() : nullptr;
        }
        // The device as the connection last listed it, or null.
        const DeviceEvent* deviceOf(uint16_t connectionId, uint32_t address)
        {
            ConnectionState* state = stateOf(connectionId);
            return state != nullptr ? state->findDevice(address, connectionId) : nullptr;
        }
        std::vector<AddressConnIdStringPayload>& pendingDevicePasswords() { return records.pendingDevicePasswords; }
        std::vector<DeferredBind>& deferredBinds() { return records.deferredBinds; }
        std::vector<QualifiedAddressPayload>& kickedOffDevices() { return records.kickedOffDevices; }

    private:
        std::lock_guard<std::mutex> guard;
        ConnectionRecords& records;
    };

    // Told of each device event once the device list has taken it, with the
    // records still locked.
    using DeviceSeen = std::function<void(Locked& records, ConnectionState& state, const DeviceEvent& device)>;

    explicit ConnectionRecords(DeviceSeen deviceSeen);
    ~ConnectionRecords();

    ConnectionRecords(const ConnectionRecords&) = delete;
    ConnectionRecords& operator=(const ConnectionRecords&) = delete;

    Locked lock() { return Locked(*this); }

    void bind(wxEvtHandler* bus);
    void unbind();

    // Copies of the listed device and of its connection's latest record.
    bool findDevice(uint16_t connectionId, uint32_t address, DeviceEvent& device, ConnectionEvent* connection);
    wxString lookupDeviceSerialAndIds(uint16_t connectionId, uint32_t address, uint16_t& idVendor,
                                      uint16_t& idProduct, bool& found);
    void lookupDeviceParentHub(uint16_t connectionId, uint32_t address, uint32_t& parentHubAddress,
                               uint8_t (&parentHubContainerID)[16], uint8_t& parentHubContainerIDPrefix,
                               uint8_t& parentHubPort, bool& found);
    // The first connection (in map order) whose server host name equals the
    // text, letter case aside: how the command channel reads "host.address".
    bool findConnectionByHostname(const wxString& hostname, uint16_t& connectionId);

private:
    void handleConnectionEvent(wxThreadEvent& event);
    void handleDeviceEvent(wxThreadEvent& event);
    void handleOSDeviceBound(wxThreadEvent& event);

    DeviceSeen deviceSeen;
    wxEvtHandler* bus = nullptr;
    std::mutex mutex;
    States states;
    std::vector<AddressConnIdStringPayload> pendingDevicePasswords;
    std::vector<DeferredBind> deferredBinds;
    std::vector<QualifiedAddressPayload> kickedOffDevices;
};
