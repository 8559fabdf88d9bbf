// libFuzzer target: the EVT command of the command channel with any text as
// its XML payload, through the document reader and every payload class's
// reading of its attributes, and the payload reader on its own.

#include <cstddef>
#include <cstdint>

#include <wx/event.h>
#include <wx/init.h>
#include <wx/log.h>

#include "core/PayloadXml.h"
#include "ipc/IPCServer.h"

namespace {

class Channel : public IPCServer {
public:
    explicit Channel(wxEvtHandler* bus) : IPCServer(nullptr, false, bus) {}
    bool start() override { return true; }
};

struct World {
    wxInitializer framework;
    wxEvtHandler bus;
    Channel* channel = nullptr;
    unsigned runs = 0;
    World()
    {
        wxLog::EnableLogging(false);
        channel = new Channel(&bus);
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
    const wxString xml = wxString::FromUTF8(reinterpret_cast<const char*>(data), size);
    world->channel->interpretRequest("EVT," + xml, nullptr);

    PayloadXmlReader reader;
    if (reader.parse(xml)) {
        reader.text("string");
        reader.address("address");
        reader.number("eventId");
        reader.boolean("on");
    }
    if (++world->runs % 64 == 0)
        world->bus.DeletePendingEvents();
    return 0;
}
