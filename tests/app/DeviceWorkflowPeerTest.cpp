// The device workflow against the independent test server over loopback:
// the real connection manager, connection and protocol handler feed the
// application's records; a device is used and given back, a password device
// is used with a password that is then saved and sent by itself next time,
// and the reports describe what the server said.

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/ClientReports.h"
#include "app/DeviceWorkflowFixture.h"
#include "app/ProgramLookupServices.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RequestDevicePasswordPayload.h"
#include "server/ConnectionManager.h"
#include "support/ClientProcess.h"

namespace {

using namespace std::chrono_literals;

// Address 1 can be used straight away, while address 4 carries a password that the server asks for
// first. Both addresses reappear in the expected list text as peerhost.1 and peerhost.4.
const char* const fixture = R"({"devices": [
  {"address": 1, "vid": "0x0403", "pid": "0x6001", "vendor": "FTDI", "product": "FT232R USB UART",
   "serial": "A1", "descriptors": "bulk"},
  {"address": 4, "vid": "0x1234", "pid": "0x0004", "product": "Locked Gadget", "descriptors": "bulk",
   "password": "secret"}
]})";

// SetUp needs a fixed order: start the peer, read the port it listens on, write that port to the
// configuration, and only then create the manager. TearDown closes the connections while the peer
// is still running. The member id stays 0 until the test finds the connection by its host name,
// and the helpers below work on that connection.
class DeviceWorkflowPeerTest : public DeviceWorkflowFixture {
protected:
    ClientProcess peer;
    int peerPort = 0;
    std::unique_ptr<ConnectionManager> manager;
    int cleanups = 0;
    uint16_t id = 0;

    void SetUp() override
    {
        DeviceWorkflowFixture::SetUp();
        std::ofstream(dir.file("devices.json")) << fixture;
        ASSERT_TRUE(peer.start("/usr/bin/python3",
                               {std::string(QB_SOURCE_DIR) + "/tests/peer/qbpeer.py", "--port", "0", "--auto",
                                "--keep-running", "--devices", dir.file("devices.json"), "--hello",
                                R"({"name": "peerlab", "serial": "PEER1", "hostname": "peerhost"})"},
                               dir.path()));
        // The peer is started with port 0, so the number it really listens on has to be read from
        // its output. Up to 1000 tries with 20 ms between them give it about 20 seconds.
        for (int i = 0; i < 1000 && peerPort == 0; ++i) {
            const std::string out = peer.output();
            size_t at = out.find("\"event\": \"listening\"");
            if (at == std::string::npos)
                at = out.find("\"event\":\"listening\"");
            size_t port = at == std::string::npos ? std::string::npos : out.find("\"port\":", at);
            // The text "port": is 7 characters long, and one following space is stepped over: for
            // "port": 4100 the number starts at port + 8. If no digits have arrived yet, atoi
            // gives 0 and the loop reads the output again.
            if (port != std::string::npos)
                peerPort = std::atoi(out.c_str() + port + 7 + (out[port + 7] == ' ' ? 1 : 0));
            else
                std::this_thread::sleep_for(20ms);
        }
        ASSERT_NE(peerPort, 0) << peer.output() << peer.errors();
        app.setAutoFindOnStart(false);
        app.writeConfigBool("/General/AutoFind", false);
        app.writeConfigString("/Settings/ManualHubs", wxString::Format("127.0.0.1:%d", peerPort));
        // TearDown waits for this count to rise, as the sign that the shutdown it posted has
        // finished.
        bus.Bind(wxEVT_THREAD, [this](wxThreadEvent&) { ++cleanups; }, ID_APP_CLEANUP);
        manager = std::make_unique<ConnectionManager>(&app, app.driverAnswers(), app.protocolHandlers(),
                                                      makeProgramLookupServices, &bus);
        app.setConnectionManager(manager.get());
    }
    void TearDown() override
    {
        // The manager is null when an assertion in SetUp failed, because googletest still calls
        // TearDown then.
        if (manager) {
            postEvent(ID_SHUTDOWN_CONNECTIONS, &bus);
            EXPECT_TRUE(pumpEventsUntil([&] { return cleanups > 0; }, 20s));
            // The application lets go of its pointer before the manager is destroyed, so it is not
            // left with a dangling one.
            app.setConnectionManager(nullptr);
            manager.reset();
        }
        peer.stop(SIGTERM, 10s);
        DeviceWorkflowFixture::TearDown();
    }

    // The listed device as the records hold it now (state 0 when not listed).
    DeviceEvent listed(uint32_t address)
    {
        // Returning a copy of the device lets callers read it after locked has been released.
        ConnectionRecords::Locked locked(app.records());
        auto state = locked.states().find(id);
        if (state != locked.states().end())
            if (const DeviceEvent* d = state->second->findDevice(address, id))
                return *d;
        return DeviceEvent();
    }
    // Hides the fixture's static usedHere, which builds an event; this one asks the records. The
    // state test rules out the empty event that listed returns for an unknown device.
    bool usedHere(uint32_t address)
    {
        DeviceEvent d = listed(address);
        return d.state != 0 && d.isInUseByThisClient();
    }
    bool waitFor(const std::function<bool()>& done) { return pumpEventsUntil(done, 15s); }
    // use and stop only post a request, so a waitFor has to follow to pump events until the effect
    // shows.
    void use(uint32_t address) { postPayloadEvent(ID_USE_DEVICE, qualified(address), &bus); }
    void stop(uint32_t address) { postPayloadEvent(ID_STOP_USING_DEVICE, qualified(address), &bus); }
    QualifiedAddressPayload qualified(uint32_t address)
    {
        QualifiedAddressPayload q;
        q.address = address;
        q.connectionId = id;
        return q;
    }
};

TEST_F(DeviceWorkflowPeerTest, DevicesAreUsedGivenBackAndUnlockedWithASavedPassword)
{
    // findConnectionByHostname fills id and has to come first, since listed looks the device up
    // under that id.
    ASSERT_TRUE(waitFor([&] { return app.records().findConnectionByHostname("PEERHOST", id) && listed(4).state != 0; }))
        << peer.output();
    const std::string list(app.reports().getDeviceListText().utf8_str().data());
    EXPECT_EQ(list, "peerlab (peerhost:" + std::to_string(peerPort) +
                        ") \n"
                        "   --> FT232R USB UART (peerhost.1) \n"
                        "   --> Locked Gadget (peerhost.4) \n");
    const wxString info = app.reports().getServerInfoText("peerlab");
    EXPECT_NE(info.find("ADDRESS: 127.0.0.1 (127.0.0.1)\n"), wxString::npos) << info;
    EXPECT_NE(info.find("SERIAL NUMBER: PEER1\n"), wxString::npos) << info;
    EXPECT_NE(app.reports().getClientStateXml().find("ip=\"127.0.0.1\""), wxString::npos);
    EXPECT_EQ(app.getConnectionIpAsString(id), "127.0.0.1");
    EXPECT_EQ(app.getSSLPeerInfoString(uint16_t(id + 100)), "");

    // Use and give back.
    use(1);
    ASSERT_TRUE(waitFor([&] { return usedHere(1); })) << peer.output();
    EXPECT_EQ(FakeDriver::made, 1);
    EXPECT_NE(app.reports().getDeviceListText().find("FT232R USB UART (peerhost.1) (In-use by you)"), wxString::npos)
        << app.reports().getDeviceListText();
    stop(1);
    // Waiting for "not in use" alone would also be satisfied by a device that dropped off the
    // list.
    ASSERT_TRUE(waitFor([&] { DeviceEvent d = listed(1); return d.state != 0 && !d.isInUse(); })) << peer.output();

    // A device with a password: the server asks for it.
    use(4);
    ASSERT_TRUE(waitFor([&] { return count(ID_REQUEST_DEVICE_PASSWORD) == 1; })) << peer.output();
    EXPECT_FALSE(payloads<RequestDevicePasswordPayload>(ID_REQUEST_DEVICE_PASSWORD)[0].passwordWasWrong);
    // Given, to be saved once it works.
    AddressConnIdStringPayload given;
    given.address = 4;
    given.connectionId = id;
    given.string = "secret";
    postPayloadEvent(ID_SAVE_DEVICE_PASSWORD, given, &bus);
    postPayloadEvent(ID_USE_DEVICE_WITH_PASSWORD, given, &bus);
    ASSERT_TRUE(waitFor([&] { return usedHere(4); })) << peer.output();
    // The entry starts with the server serial and the device address joined by a dot, here
    // PEER1.4.
    const wxString saved = config("/General/PresavedPasswords");
    EXPECT_TRUE(saved.StartsWith("PEER1.4,qbpw1:")) << saved;

    stop(4);
    ASSERT_TRUE(waitFor([&] { DeviceEvent d = listed(4); return d.state != 0 && !d.isInUse(); }));
    // Next time the saved password answers the server's question by itself.
    LogCapture log;
    use(4);
    ASSERT_TRUE(waitFor([&] { return usedHere(4); })) << peer.output();
    // The count is still the 1 from the first use, so no second password request was posted.
    EXPECT_EQ(count(ID_REQUEST_DEVICE_PASSWORD), 1u);
    EXPECT_TRUE(log.contains("Sending presaved password for device 4 on connection")) << log.all();
    EXPECT_FALSE(log.contains("secret")) << log.all();
}

} // namespace
