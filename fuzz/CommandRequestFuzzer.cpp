// libFuzzer target: request texts of the command channel through the whole
// interpreter (every command word, device addresses, host:port splitting,
// the settings commands, custom commands, EVT and its payload classes), then
// the events they posted through the channel's own handlers. The input is up
// to eight requests as they reach the socket, each ended by the socket's end
// byte (0x04; the input's end ends the last one), cut and decoded by the
// channel's own framing. A request that ends in a line feed comes through the
// FIFO instead: the channel takes its first line, as long as a line may be,
// and decodes it the FIFO's way. Aborts when a command registers a waiter
// that its request does not own, or one for an address it refused.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>

#include <wx/event.h>
#include <wx/init.h>
#include <wx/log.h>

#include "FuzzSettings.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/GivenUpUseRequests.h"
#include "ipc/IPCHost.h"
#include "ipc/IPCRequestFraming.h"
#include "ipc/IPCServer.h"
#include "ipc/ListenFor.h"
#include "ipc/SyncClass.h"

namespace {

// Settings in memory, reset before every input so that each run starts alike.
class Settings : public SettingsInMemory {
public:
    void reset()
    {
        clear();
        writeConfigString("/Settings/ManualHubs", "server.local:7575,10.0.0.2,[::1]:7580,f123456789");
        writeConfigString("/AutoShare/All", "1");
        writeConfigString("/General/ReverseLookup", "0");
    }
    wxString getConnectionIpAsString(uint16_t connectionId) override
    {
        return connectionId == 1 ? wxString("192.0.2.1") : wxString();
    }
    wxString getLogPath() override { return "/var/log/qbclient.log"; }
    bool hasCmdlineArg(const wxString& arg) override { return arg == "-d"; }
};

// One server ("server.local", connection 1) with devices 1 (free), 2 (ours)
// and 3 (someone else's).
class Records : public IPCHost {
public:
    wxString getDeviceListText() override { return "server.local\n    (1) Disk\n"; }
    wxString getServerInfoText(const wxString& serverName) override { return serverName + "\n"; }
    wxString getClientStateXml() override { return "<ClientState/>"; }
    bool findDevice(uint16_t connectionId, uint32_t address, DeviceEvent& device, ConnectionEvent& connection) override
    {
        if (connectionId != 1 || address < 1 || address > 3)
            return false;
        device = DeviceEvent();
        device.address = address;
        device.connectionId = connectionId;
        device.vendor = "Vendor";
        device.product = wxString::FromUTF8("Pr\xc3\xb6" "duct");
        device.idVendor = 0x1234;
        device.idProduct = uint16_t(address);
        device.deviceSerial = address == 1 ? "" : "S1";
        device.nickname = address == 2 ? "mine" : "";
        device.state = address == 1 ? DeviceEvent::statePresent : DeviceEvent::statePresent | DeviceEvent::stateInUse;
        device.connectionUUID[0] = 1;
        device.boundConnectionUUID[0] = address == 2 ? 1 : 2;
        device.clientId = address == 1 ? "" : "someone";
        device.boundConnectionIp[0] = address == 3 ? 10 : 0;
        device.boundConnectionIp6[15] = 1;
        device.boundClientHostname = "their-host";
        connection = ConnectionEvent();
        connection.hostname = "server.local";
        return true;
    }
    bool resolveHostName(const wxString& hostname, uint16_t& connectionId) override
    {
        if (!hostname.IsSameAs("server.local", false))
            return false;
        connectionId = 1;
        return true;
    }
    bool autoFindOnStart() override { return true; }
    void setDeleteConfigOnExit() override {}
    wxString invocationName() override { return "qbclient"; }
    void prepareUseWithPassword(uint32_t, uint16_t) override {}
};

class Channel : public IPCServer {
public:
    Channel(Application* settings, GivenUpUseRequests& givenUp, wxEvtHandler* bus)
        : IPCServer(settings, false, givenUp, bus)
    {
    }
    bool start() override { return true; }
    // Ends and frees a waiter as the transport thread would once it gave up.
    void dropWaiter(ListenFor* waiter)
    {
        {
            std::lock_guard<std::mutex> lock(waitersMutex);
            for (auto it = waiters.begin(); it != waiters.end(); ++it) {
                if (*it == waiter) {
                    waiters.erase(it);
                    break;
                }
            }
        }
        delete waiter;
    }
    size_t waiterCount()
    {
        std::lock_guard<std::mutex> lock(waitersMutex);
        return waiters.size();
    }
};

struct World {
    wxInitializer framework;
    wxEvtHandler bus;
    Settings settings;
    Records records;
    GivenUpUseRequests givenUp;
    Channel* channel = nullptr;
    World()
    {
        wxLog::EnableLogging(false);
        channel = new Channel(&settings, givenUp, &bus);
        channel->setHost(&records);
    }
};

World* world = nullptr;

void runRequest(const wxString& text)
{
    SyncClass sync;
    const size_t before = world->channel->waiterCount();
    const wxString reply = world->channel->interpretRequest(text, &sync);
    const size_t added = world->channel->waiterCount() - before;
    if (added != (sync.waiter != nullptr ? 1u : 0u))
        std::abort();
    if (sync.waiter != nullptr && reply.Lower().StartsWith("error: invalid address"))
        std::abort();
    if (sync.waiter != nullptr)
        world->channel->dropWaiter(sync.waiter);
}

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
    world->settings.reset();
    const char* bytes = reinterpret_cast<const char*>(data);
    size_t at = 0;
    for (int n = 0; n < 8 && at < size; ++n) {
        const size_t begin = at;
        ipcframing::SocketRequest request;
        bool taking = true;
        while (taking && at < size)
            taking = request.take(bytes[at++]);
        if (taking)
            request.take(ipcframing::socketRequestEnd);
        // The request's own bytes, without the end byte that came after them.
        const size_t length = at - begin - (!taking && request.complete() ? 1 : 0);
        if (length > 0 && bytes[begin + length - 1] == '\n') {
            std::string line;
            ipcframing::appendFifoLine(line, bytes + begin, length);
            runRequest(ipcframing::decodeFifoRequest(line));
        } else if (request.complete()) {
            runRequest(request.text());
        }
    }
    // The channel's own handlers see what the requests posted (EVT can post
    // any event id with any payload class). The framework asserts when
    // asked to process an empty queue: one event of no meaning goes last.
    wxQueueEvent(&world->bus, new wxThreadEvent(wxEVT_THREAD, wxID_NONE));
    world->bus.ProcessPendingEvents();
    world->bus.DeletePendingEvents();
    if (world->channel->waiterCount() != 0)
        std::abort();
    return 0;
}
