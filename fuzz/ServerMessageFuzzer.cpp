// libFuzzer target: one server message, as the framing would hand it over,
// through the protocol handler's dispatch table and every handler behind it.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "FuzzFramework.h"
#include "FuzzMessage.h"
#include "QuietConnection.h"
#include "core/ByteOrder.h"
#include "core/MessageTypes.h"
#include "core/ServerMessage.h"
#include "server/ProtocolHandler.h"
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

QuietConnection* connection = nullptr;

// Everything else an input touches, made for it and gone when it returns,
// with whatever the handler and the connection posted deleted, so that an
// input leaves nothing behind for the fuzzer's leak check to count and a
// saved input runs as it ran.
struct World {
    wxEvtHandler bus;   // what the handler posts; never processed
    SinkDriver driver{&bus};
    ClientDriver* driverSlot = &driver;
    DriverSlotAnswers driverAnswers{driverSlot};
    GivenUpUseRequests givenUp;
    std::unique_ptr<ProtocolHandler> handler;

    World()
    {
        handler = std::make_unique<ProtocolHandler>(connection->get(), &driverAnswers, givenUp, &bus);
        // Some devices count as mass storage that may need UAS hidden.
        for (uint32_t address = 0; address < 16; ++address)
            handler->uaspCandidates.insert(address);
    }
    ~World()
    {
        handler.reset();
        driver.releaseAll();
        bus.DeletePendingEvents();
        connection->events().DeletePendingEvents();
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    startFramework();
    connection = new QuietConnection(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    uint8_t* m = messageFromInput(data, size);
    if (m == nullptr)
        return 0;
    World world;
    world.driver.current = m;
    world.handler->dispatch(m);
    world.driver.current = nullptr;
    return 0;
}
