#pragma once

// A LocalApplication on the test's own bus with a real configuration file,
// its connection-record and device-workflow handlers bound, a fake driver and
// a clock the test sets. Inputs are delivered through the bus as the program
// delivers them; what the application posts is recorded by id.

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/log.h>

#include "app/ApplicationDriverHost.h"
#include "app/ConnectionRecords.h"
#include "app/DelayedUseScheduler.h"
#include "app/DeviceWorkflow.h"
#include "app/LocalApplication.h"
#include "app/ServerNaming.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/QualifiedAddressPayload.h"
#include "core/EventIds.h"
#include "core/ThreadEvents.h"
#include "support/ClientProcess.h"
#include "support/FakeDrivers.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "usb/ClientDriver.h"

// The five auto-use keys of the fixture's device (server serial SER1,
// product 0x6001, vendor 0x0403, address 7): product first, decimal.
inline const char* const devicePortKey = "/AutoShare/SER1.24577.1027.7";
inline const char* const deviceKey = "/AutoShare/SER1.24577.1027";
inline const char* const portKey = "/AutoShare/SER1.7";
inline const char* const serverKey = "/AutoShare/SER1";
inline const char* const allKey = "/AutoShare/All";

inline QualifiedAddressPayload at(uint32_t address, uint16_t connectionId = 1)
{
    QualifiedAddressPayload p;
    p.address = address;
    p.connectionId = connectionId;
    return p;
}

// A driver without a kernel side.
class FakeDriver : public KernelFreeDriver {
public:
    static wxEvtHandler* testBus;
    static int made;
    static bool failStart;
    static ClientDriver* make(LocalApplication* application)
    {
        ++made;
        return new FakeDriver(application);
    }
    explicit FakeDriver(LocalApplication* application)
        : KernelFreeDriver(testBus, std::make_unique<ApplicationDriverHost>(application))
    {
    }
    bool start() override { return !failStart; }
};

class DeviceWorkflowFixture : public ::testing::Test {
protected:
    TempDir dir;
    wxEvtHandler bus;
    LocalApplication app{nullptr};
    int64_t nowMs = 1700000000000;
    // What the application posted, by id, in order.
    std::map<int, std::vector<std::shared_ptr<wxThreadEvent>>> posted;

    static constexpr uint16_t conn = 1;
    static constexpr uint32_t addr = 7;

    void SetUp() override
    {
        FakeDriver::testBus = &bus;
        FakeDriver::made = 0;
        FakeDriver::failStart = false;
        app.setTestBus(&bus);
        app.setConfigPath(dir.file("qbui.ini"));
        app.initializeAndLoadConfig();
        app.setDriverFactory(&FakeDriver::make);
        app.setClock([this] { return nowMs; });
        app.bindDeviceHandlers();
        // Bound after the application, so seen first; passed on to it.
        for (int id : {ID_PERFORM_USE_DEVICE, ID_PERFORM_STOP_USING_DEVICE, ID_SHOW_COALESCABLE_MESSAGE,
                       ID_USE_DEVICE, ID_REQUEST_DEVICE_PASSWORD, ID_USE_DEVICE_WITH_PASSWORD,
                       ID_SAVE_DEVICE_PASSWORD})
            bus.Bind(
                wxEVT_THREAD,
                [this, id](wxThreadEvent& event) {
                    event.Skip();
                    if (!delivering)
                        posted[id].push_back(std::shared_ptr<wxThreadEvent>(
                            static_cast<wxThreadEvent*>(event.Clone())));
                },
                id);
    }
    void TearDown() override
    {
        app.unbindDeviceHandlers();
        if (app.deviceWorkflow().delayedUseScheduler())
            app.deviceWorkflow().delayedUseScheduler()->stop();
        delete app.clientDriverSlot();
        app.clientDriverSlot() = nullptr;
        FakeDriver::testBus = nullptr;
    }

    template <class T>
    void deliver(int id, const T& payload, int number = 0)
    {
        wxThreadEvent event(wxEVT_THREAD, id);
        event.SetPayload(payload);
        event.SetInt(number);
        delivering = true;
        bus.ProcessEvent(event);
        delivering = false;
        settle();
    }
    void deliver(int id)
    {
        wxThreadEvent event(wxEVT_THREAD, id);
        delivering = true;
        bus.ProcessEvent(event);
        delivering = false;
        settle();
    }
    // Runs what the handlers queued until nothing is left.
    void settle()
    {
        for (int i = 0; i < 100 && wxTheApp->HasPendingEvents(); ++i)
            wxTheApp->ProcessPendingEvents();
    }
    template <class T>
    std::vector<T> payloads(int id)
    {
        std::vector<T> out;
        for (const auto& event : posted[id]) {
            T value;
            if (readPayload(*event, value))
                out.push_back(value);
        }
        return out;
    }
    size_t count(int id) { return posted[id].size(); }
    void forget() { posted.clear(); }

    static ConnectionEvent connection(uint16_t id = conn, int32_t state = 3)
    {
        ConnectionEvent c;
        c.connectionId = id;
        c.state = state;
        c.serverName = "lab";
        c.serverSerial = "SER1";
        c.interfaceName = "eth0";
        c.host = "127.0.0.1";
        c.hostname = "srv1";
        c.port = 7575;
        c.uuid[0] = 0xAA;
        return c;
    }
    // A free FT232R (vendor 0x0403, product 0x6001) at the address.
    static DeviceEvent device(uint32_t address = addr, uint16_t id = conn, uint8_t state = 1)
    {
        DeviceEvent d;
        d.address = address;
        d.connectionId = id;
        d.state = state;
        d.idVendor = 0x0403;
        d.idProduct = 0x6001;
        d.vendor = "FTDI";
        d.product = "FT232R USB UART";
        d.serverSerial = "SER1";
        d.serverName = "lab";
        d.serverInterfaceName = "eth0";
        d.deviceSerial = "A1";
        d.connectionUUID[0] = 0xAA;
        return d;
    }
    // The same device used by this client (bound to the reporting connection).
    static DeviceEvent usedHere(uint32_t address = addr, uint16_t id = conn)
    {
        DeviceEvent d = device(address, id, 3);
        std::memcpy(d.boundConnectionUUID, d.connectionUUID, sizeof d.boundConnectionUUID);
        d.clientId = "me";
        return d;
    }
    // The same device used by another client.
    static DeviceEvent usedElsewhere(uint32_t address = addr, uint16_t id = conn)
    {
        DeviceEvent d = device(address, id, 3);
        d.boundConnectionUUID[0] = 0xBB;
        d.clientId = "alice";
        return d;
    }
    void connect(uint16_t id = conn) { deliver(ID_CONNECTION_EVENT, connection(id)); }
    wxString config(const wxString& key)
    {
        wxString value;
        return app.readConfigString(key, &value) ? value : wxString("<absent>");
    }

private:
    bool delivering = false;
};
