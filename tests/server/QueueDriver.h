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
#include "support/TestSupport.h"
#include "usb/ClientDriver.h"

// The test's connections, as the driver sees them.
class LinkHost : public ClientDriverHost {
public:
    std::map<uint16_t, Connection*> links;
    bool sendToConnection(uint16_t connectionId, uint8_t* message, Retype retype) override
    {
        auto it = links.find(connectionId);
        if (it == links.end())
            return false;
        if (retype != nullptr)
            retype(message, ServerVersion{it->second->serverMajor.load(), it->second->serverMinor.load(),
                                          it->second->serverRevision.load()});
        it->second->queueMsg(message);
        return true;
    }
    bool traceMessages() override { return false; }
    wxString connectionLookupText(uint16_t) override { return wxString(); }
    bool lookupDeviceFacts(uint16_t, uint32_t, DeviceFacts&) override { return false; }
};

// A driver without a kernel side: the test takes what reaches its queue.
class QueueDriver : public ClientDriver {
public:
    QueueDriver(wxEvtHandler* bus, LinkHost* host) : ClientDriver(bus, std::unique_ptr<ClientDriverHost>(host))
    {
    }
    bool start() override { return true; }
    void stop() override {}
    void handleSetDebugLevel(wxThreadEvent&) override {}

    size_t queued()
    {
        std::lock_guard<std::mutex> lock(driverQueueMutex);
        return driverQueue.size();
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
