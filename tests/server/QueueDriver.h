#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include <wx/event.h>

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

    size_t queued() { return driverQueue.size(); }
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
};

// A message the test took, released when it goes out of scope.
struct Owned {
    uint8_t* m;
    explicit Owned(uint8_t* message) : m(message) {}
    ~Owned() { ServerMessage::release(m); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};
