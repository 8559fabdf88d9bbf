// libFuzzer target: one server message, as the framing would hand it over,
// through the protocol handler's dispatch table and every handler behind it.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <wx/init.h>
#include <wx/log.h>

#include "FuzzMessage.h"
#include "NoDriverHost.h"
#include "core/ServerMessage.h"
#include "server/Connection.h"
#include "server/ProtocolHandler.h"
#include "server/TCPTransport.h"
#include "usb/ClientDriver.h"

namespace {

class SinkDriver : public ClientDriver {
public:
    explicit SinkDriver(wxEvtHandler* bus) : ClientDriver(bus, std::unique_ptr<ClientDriverHost>(new NoDriverHost))
    {
    }
    bool start() override { return true; }
    void stop() override {}
    void handleSetDebugLevel(wxThreadEvent&) override {}
    void drain()
    {
        while (!driverQueue.empty())
            ServerMessage::release(driverTxBlockingTake().message);
    }
};

struct World {
    wxInitializer framework;
    wxEvtHandler connectionBus;   // the connection's own events; never processed
    wxEvtHandler bus;             // what the handlers post; emptied now and then
    SinkDriver* driver = nullptr;
    ClientDriver* driverSlot = nullptr;
    int serverEnd = -1;
    Connection* connection = nullptr;
    ProtocolHandler* handler = nullptr;
    unsigned runs = 0;

    World()
    {
        wxLog::EnableLogging(false);
        driver = new SinkDriver(&bus);
        driverSlot = driver;
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            std::abort();
        serverEnd = fds[1];
        connection = new Connection(1, "fuzz", new TCPTransport(fds[0], nullptr, "fuzz-host", 7575, false), nullptr,
                                    &driverSlot, &connectionBus);
        handler = new ProtocolHandler(connection, &driverSlot, &bus);
        // Some devices count as mass storage that may need UAS hidden.
        for (uint32_t address = 0; address < 16; ++address)
            handler->uaspCandidates.insert(address);
    }
};

World* world = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    world = new World;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    uint8_t* m = messageFromInput(data, size);
    if (m == nullptr)
        return 0;
    world->handler->dispatch(m);
    world->driver->drain();
    if (++world->runs % 64 == 0)
        world->bus.DeletePendingEvents();
    return 0;
}
