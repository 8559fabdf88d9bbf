#pragma once

// The fakes around the driver core, header-only so that the tests, the
// benchmarks and the fuzz targets share them: a host with no connections to
// build other hosts on, a host that forwards to real connections, and a
// driver without a kernel side.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <wx/event.h>

#include "core/ServerMessage.h"
#include "usb/ClientDriver.h"

// A driver's host with no connections: what the driver would forward to a
// server is refused, and no device has facts to look up. Other hosts replace
// what they need.
class NoDriverHost : public ClientDriverHost {
public:
    bool sendToConnection(uint16_t, uint8_t*, Retype) override { return false; }
    bool traceMessages() override { return false; }
    wxString connectionLookupText(uint16_t) override { return wxString(); }
    bool lookupDeviceFacts(uint16_t, uint32_t, DeviceFacts&) override { return false; }
};

// Queues a message on a connection (anything with queueMsg and the server
// version's three atomics), retyped for that server's version first.
template <typename Link>
bool sendOnLink(Link* link, uint8_t* message, ClientDriverHost::Retype retype)
{
    if (link == nullptr)
        return false;
    if (retype != nullptr)
        retype(message, ServerVersion{link->serverMajor.load(), link->serverMinor.load(), link->serverRevision.load()});
    link->queueMsg(message);
    return true;
}

// The driver core with no kernel side: starts and stops at once. What it
// queues stays on its queue for the test to take.
class KernelFreeDriver : public ClientDriver {
public:
    explicit KernelFreeDriver(wxEvtHandler* bus,
                              std::unique_ptr<ClientDriverHost> host = std::make_unique<NoDriverHost>())
        : ClientDriver(bus, std::move(host))
    {
    }
    bool start() override { return true; }
    void stop() override {}
    void handleSetDebugLevel(wxThreadEvent&) override {}

    // The device at the address of the connection is on vhci_hcd port
    // portPlusOne - 1.
    void bind(uint16_t connectionId, uint32_t address, uint16_t portPlusOne)
    {
        std::lock_guard<std::mutex> lock(boundDevicesMutex);
        boundDevices[deviceKey(connectionId, address)] = portPlusOne;
    }
    size_t queued()
    {
        return driverQueue.size();
    }
    // Every entry now on the queue, in order (the caller owns the messages).
    std::vector<QueueEntry> drain()
    {
        std::vector<QueueEntry> out;
        while (queued() > 0)
            out.push_back(driverTxBlockingTake());
        return out;
    }
    void releaseAll()
    {
        for (QueueEntry& e : drain())
            ServerMessage::release(e.message);
    }
};
