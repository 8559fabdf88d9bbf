// libFuzzer target: the EVT command of the command channel with any bytes as
// its XML payload, as they reach the channel's socket (cut and decoded by the
// channel's own framing: a 0x04 ends the request early), through the
// document reader and every payload class's reading of its attributes, and
// the payload reader on its own.

#include <cstddef>
#include <cstdint>

#include <wx/event.h>
#include <wx/init.h>
#include <wx/log.h>

#include "core/GivenUpUseRequests.h"
#include "core/PayloadXml.h"
#include "ipc/IPCRequestFraming.h"
#include "ipc/IPCServer.h"

namespace {

class Channel : public IPCServer {
public:
    Channel(GivenUpUseRequests& givenUp, wxEvtHandler* bus) : IPCServer(nullptr, false, givenUp, bus) {}
    bool start() override { return true; }
};

struct World {
    wxInitializer framework;
    wxEvtHandler bus;
    GivenUpUseRequests givenUp;
    Channel* channel = nullptr;
    World()
    {
        wxLog::EnableLogging(false);
        channel = new Channel(givenUp, &bus);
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
    if (size > 1 << 16)
        return 0;
    ipcframing::SocketRequest request;
    for (const char byte : {'E', 'V', 'T', ','})
        request.take(byte);
    bool taking = true;
    for (size_t i = 0; taking && i < size; ++i)
        taking = request.take(char(data[i]));
    request.take(ipcframing::socketRequestEnd);
    if (!request.complete())
        return 0; // as long as no request may be: never answered
    const wxString text = request.text();
    world->channel->interpretRequest(text, nullptr);

    PayloadXmlReader reader;
    if (reader.parse(text.Mid(4))) {
        reader.text("string");
        reader.address("address");
        reader.number("eventId");
        reader.boolean("on");
    }
    // Every input leaves the world as it found it, so that the fuzzer's
    // leak check after each input stays on.
    world->bus.DeletePendingEvents();
    return 0;
}
