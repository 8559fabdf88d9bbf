#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include <wx/event.h>

#include "core/MessageTypes.h"
#include "core/ServerMessage.h"
#include "server/Connection.h"
#include "support/FakeDrivers.h"
#include "support/TestSupport.h"
#include "usb/ClientDriver.h"

// The test's connections, as the driver sees them.
class LinkHost : public NoDriverHost {
public:
    std::map<uint16_t, Connection*> links;
    bool sendToConnection(uint16_t connectionId, uint8_t* message, Retype retype) override
    {
        auto it = links.find(connectionId);
        return it != links.end() && sendOnLink(it->second, message, retype);
    }
};

// A driver without a kernel side: the test takes what reaches its queue.
class QueueDriver : public KernelFreeDriver {
public:
    QueueDriver(wxEvtHandler* bus, LinkHost* host) : KernelFreeDriver(bus, std::unique_ptr<ClientDriverHost>(host))
    {
    }
    // Waits for a queued message of the type and takes it (the test owns it);
    // other entries are released.
    uint8_t* waitFor(uint8_t type, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        uint8_t* found = nullptr;
        pumpEventsUntil(
            [&] {
                while (found == nullptr && queued() > 0) {
                    QueueEntry e = driverTxBlockingTake();
                    if (e.message != nullptr && ServerMessage::type(e.message) == type)
                        found = e.message;
                    else
                        ServerMessage::release(e.message);
                }
                return found != nullptr;
            },
            limit);
        return found;
    }
    // Takes everything queued; how many were of the type for the address.
    size_t takeAll(uint8_t type, uint32_t address)
    {
        size_t n = 0;
        while (queued() > 0) {
            QueueEntry e = driverTxBlockingTake();
            if (e.message != nullptr && ServerMessage::type(e.message) == type &&
                ServerMessage::address(e.message) == address)
                ++n;
            ServerMessage::release(e.message);
        }
        return n;
    }
    void releaseAll()
    {
        while (queued() > 0)
            ServerMessage::release(driverTxBlockingTake().message);
    }

    // An isochronous request the kernel side would have waiting: what the
    // protocol handler may turn a compact answer to it into.
    void isoWaiting(uint16_t connectionId, uint32_t address, uint32_t tag, bool in, uint32_t bufferLength,
                    uint32_t packets)
    {
        PendingShape shape;
        shape.requestType = MSG_ISO_TRANSFER;
        shape.in = in;
        shape.bufferLength = bufferLength;
        shape.packets = packets;
        std::lock_guard<std::mutex> lock(shapesMutex);
        shapes[std::make_tuple(connectionId, address, tag)] = shape;
    }
    bool pendingRequestShape(uint16_t connectionId, uint32_t address, uint32_t tag, PendingShape& out) override
    {
        std::lock_guard<std::mutex> lock(shapesMutex);
        auto it = shapes.find(std::make_tuple(connectionId, address, tag));
        if (it == shapes.end())
            return false;
        out = it->second;
        return true;
    }

private:
    std::mutex shapesMutex;
    std::map<std::tuple<uint16_t, uint32_t, uint32_t>, PendingShape> shapes;
};

// A message the test took, released when it goes out of scope.
struct Owned {
    uint8_t* m;
    explicit Owned(uint8_t* message) : m(message) {}
    ~Owned() { ServerMessage::release(m); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};
