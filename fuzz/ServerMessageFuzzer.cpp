// libFuzzer target: one server message, as the framing would hand it over,
// through the protocol handler's dispatch table and every handler behind it.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <wx/init.h>
#include <wx/log.h>

#include "FuzzMessage.h"
#include "core/ByteOrder.h"
#include "core/MessageTypes.h"
#include "core/ServerMessage.h"
#include "server/Connection.h"
#include "server/ProtocolHandler.h"
#include "server/TCPTransport.h"
#include "support/FakeDrivers.h"
#include "usb/ClientDriver.h"
#include "usb/DriverSlotAnswers.h"

namespace {

class SinkDriver : public KernelFreeDriver {
public:
    explicit SinkDriver(wxEvtHandler* bus) : KernelFreeDriver(bus) {}
    // Every answer has a request waiting, isochronous with as many packets
    // as the answer's layout gives; the tag picks the rest: bit 0 an OUT
    // request, bit 1 a buffer of 1 MiB, else bits 8-31 its length (at most
    // that).
    bool pendingRequestShape(uint16_t, uint32_t, uint32_t tag, PendingShape& out) override
    {
        out.requestType = MSG_ISO_TRANSFER;
        out.in = (tag & 1) == 0;
        constexpr uint32_t largest = 1u << 20;
        out.bufferLength = (tag & 2) != 0 ? largest : std::min(tag >> 8, largest);
        out.packets = 0;
        if (current != nullptr && ServerMessage::payloadLength(current) >= 12) {
            const uint32_t rest = ServerMessage::payloadLength(current) - 12 - std::min<uint32_t>(
                                      getU32(current + 33), ServerMessage::payloadLength(current) - 12);
            out.packets = rest / 12;
        }
        return true;
    }
    const uint8_t* current = nullptr;   // the message being dispatched
};

struct World {
    wxInitializer framework;
    wxEvtHandler connectionBus;   // the connection's own events; never processed
    wxEvtHandler bus;             // what the handlers post; emptied now and then
    SinkDriver* driver = nullptr;
    ClientDriver* driverSlot = nullptr;
    DriverSlotAnswers driverAnswers{driverSlot};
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
                                    &driverAnswers, ProtocolHandler::factory(), &connectionBus);
        handler = new ProtocolHandler(connection, &driverAnswers, &bus);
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
    world->driver->current = m;
    world->handler->dispatch(m);
    world->driver->current = nullptr;
    world->driver->releaseAll();
    if (++world->runs % 64 == 0)
        world->bus.DeletePendingEvents();
    return 0;
}
