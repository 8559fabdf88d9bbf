// The rendezvous lookup service: its own identity, the list handlers against
// a real configuration file, and the scan of the list against the stand-in
// rendezvous service inside a network namespace of the test's own.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/LocalApplication.h"
#include "core/EventIds.h"
#include "core/FarlumeRendezvousConnectionAvailablePayload.h"
#include "core/LookupStateChangePayload.h"
#include "core/StringPayload.h"
#include "discovery/FarlumeAddress.h"
#include "discovery/FarlumeLookupService.h"
#include "discovery/FarlumeTransport.h"
#include "discovery/RendezvousPeer.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

const uint8_t uuidBytes[16] = {0x2f, 0x1e, 0x0d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                               0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
const char* const uuidText = "2f1e0d3c-4b5a-6978-8796-a5b4c3d2e1f0\n";

// The stand-in service's server and its address in the list.
const uint8_t listedServerId[16] = {0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e,
                              0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e};
const uint8_t listedServerPin[4] = {0x0b, 0xad, 0xf0, 0x0d};
const uint8_t wrongPin[4] = {0x0b, 0xad, 0xf0, 0x0e};

std::string address(const uint8_t (&id)[16], const uint8_t (&pin)[4])
{
    return FarlumeAddress::format(id, pin);
}

bool allZero(const uint8_t* bytes, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

class FarlumeServiceTest : public ::testing::Test {
protected:
    TempDir dir;
    LocalApplication app{nullptr};
    wxEvtHandler bus;
    std::unique_ptr<FarlumeLookupService> service;
    std::vector<LookupStateChangePayload> found;
    std::string uuidFile;

    void SetUp() override
    {
        app.setConfigPath(dir.file("qbui.ini"));
        app.initializeAndLoadConfig();
        std::ofstream(dir.file("uuid")) << uuidText;
        uuidFile = dir.file("uuid");
        FarlumeLookupService::uuidPath = uuidFile.c_str();
        bus.Bind(wxEVT_THREAD, &FarlumeServiceTest::collect, this, ID_SERVER_FOUND);
    }
    void TearDown() override
    {
        if (service)
            service->shutdown();
        service.reset();
        // The payloads discard the transports nobody took.
        found.clear();
        FarlumeLookupService::uuidPath = "/proc/sys/kernel/random/uuid";
    }
    void collect(wxThreadEvent& event)
    {
        LookupStateChangePayload payload;
        if (readPayload(event, payload))
            found.push_back(payload);
    }
    FarlumeLookupService& make(FarlumeLookupService::IsConnected connected = {})
    {
        service = std::make_unique<FarlumeLookupService>(&app, &bus, std::move(connected));
        return *service;
    }
    std::string stored(const char* key) { return app.readConfigString(key, "").ToStdString(); }
    void post(int id, const std::string& text)
    {
        StringPayload payload;
        payload.string = text;
        wxThreadEvent event(wxEVT_THREAD, id);
        event.SetPayload(payload);
        bus.ProcessEvent(event);
    }
};

TEST_F(FarlumeServiceTest, OwnIdentityIsLoadedOrMadeAndStored)
{
    uint8_t keptId[16], keptPin[4] = {9, 8, 7, 6};
    std::memcpy(keptId, uuidBytes, sizeof keptId);
    keptId[0] = 0x01;
    const std::string keptIdText = FarlumeAddress::encode(keptId, 16);
    const std::string keptPinText = FarlumeAddress::encode(keptPin, 4);
    enum IdFrom { fromUuid, fromRandom, kept };
    struct Case {
        const char* name;
        std::string storedId, storedPin;
        const char* uuid; // nullptr: no such file
        IdFrom id;
        bool pinKept;
        std::vector<std::string> logs;
    };
    const Case cases[] = {
        {"both empty", "", "", uuidText, fromUuid, false, {}},
        {"id outside the alphabet", "0OIl111111111111111", "", uuidText, fromUuid, false,
         {"Cannot decode your farlumeId, regenerating..."}},
        {"id too large", std::string(23, 'z'), keptPinText, uuidText, fromUuid, true,
         {"Cannot decode your farlumeId, regenerating..."}},
        {"no uuid generator", "", "", nullptr, fromRandom, false, {"Error opening uuid generator"}},
        {"short uuid", "", "", "2f1e0d3c", fromRandom, false, {"Error obtaining generated uuid"}},
        {"uuid not hex", "", "", "2f1e0d3c-4b5a-6978-8796-a5b4c3d2e1fx\n", fromRandom, false,
         {"Error obtaining generated uuid"}},
        {"all-zero uuid", "", "", "00000000-0000-0000-0000-000000000000\n", fromRandom, false, {}},
        {"both kept", keptIdText, keptPinText, uuidText, kept, true, {}},
        {"pin outside the alphabet", keptIdText, "0", uuidText, kept, false,
         {"Cannot decode your farlumePin, regenerating..."}},
        {"pin too large", keptIdText, "zzzzzzz", uuidText, kept, false,
         {"Cannot decode your farlumePin, regenerating..."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.writeConfigString("/Transport/FarlumeId", wxString::FromUTF8(c.storedId.c_str()));
        app.writeConfigString("/Transport/FarlumePin", wxString::FromUTF8(c.storedPin.c_str()));
        std::remove(dir.file("uuid").c_str());
        if (c.uuid != nullptr)
            std::ofstream(dir.file("uuid")) << c.uuid;
        LogCapture logs;
        FarlumeLookupService& farlume = make();

        uint8_t id[16] = {}, pin[4] = {};
        ASSERT_TRUE(FarlumeAddress::decode(stored("/Transport/FarlumeId"), id, 16)) << stored("/Transport/FarlumeId");
        ASSERT_TRUE(FarlumeAddress::decode(stored("/Transport/FarlumePin"), pin, 4)) << stored("/Transport/FarlumePin");
        EXPECT_EQ(std::memcmp(id, farlume.ownId, 16), 0);
        EXPECT_EQ(std::memcmp(pin, farlume.ownPin, 4), 0);
        EXPECT_FALSE(allZero(id, 16));
        EXPECT_FALSE(allZero(pin, 4));
        if (c.id == fromUuid) {
            EXPECT_EQ(std::memcmp(id, uuidBytes, 16), 0);
        } else if (c.id == kept) {
            EXPECT_EQ(stored("/Transport/FarlumeId"), keptIdText);
        } else {
            EXPECT_NE(std::memcmp(id, uuidBytes, 16), 0);
        }
        if (c.pinKept) {
            EXPECT_EQ(stored("/Transport/FarlumePin"), keptPinText);
        }
        for (const std::string& line : c.logs)
            EXPECT_TRUE(logs.contains(line)) << logs.all();
        size_t regenerated = 0;
        for (const std::string& line : c.logs)
            regenerated += line.find("regenerating") != std::string::npos ? 1 : 0;
        EXPECT_EQ(logs.count("regenerating"), regenerated) << logs.all();
        service->shutdown();
        service.reset();
    }
}

TEST_F(FarlumeServiceTest, AddAndRemoveWorkOnWholeEntriesExactlyAsTyped)
{
    const std::string a = "5HueCGU8rMjxEXxiPuD5B-3ak";
    const std::string b = "5HueCGU8rMjxEXxiPuD5Bx-3ak"; // a is a part of it
    const int add = ID_FARLUME_HUB_ADD, remove = ID_FARLUME_HUB_REMOVE;
    struct Case {
        std::string before;
        int op;
        std::string text;
        std::string after;
    };
    const Case cases[] = {
        {"", add, a, a},
        {"h:7575", add, a, "h:7575," + a},
        {"h:7575," + a, add, a, "h:7575," + a},
        {b, add, a, b + "," + a},
        {"5huecgu8rmjxexxipud5b-3ak", add, a, "5huecgu8rmjxexxipud5b-3ak," + a}, // Base58 is case-sensitive
        {a + ",h:1," + a, remove, a, "h:1"},
        {",," + a + ",,h:1,", remove, a, "h:1"},
        {b + ",h:1", remove, a, b + ",h:1"},
        {"h:1,,", remove, a, "h:1,,"}, // nothing removed: left as it was
        {a, remove, a, ""},
    };
    make();
    for (const Case& c : cases) {
        app.writeConfigString("/Settings/ManualHubs", wxString::FromUTF8(c.before.c_str()));
        post(c.op, c.text);
        EXPECT_EQ(stored("/Settings/ManualHubs"), c.after) << "'" << c.before << "' " << (c.op == add ? "add " : "remove ")
                                                         << c.text;
    }
    // What was written is in the file itself.
    std::ifstream file(dir.file("qbui.ini"));
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("ManualHubs=\n"), std::string::npos) << text;
}

// A punched connection becomes a transport that owns the session's socket
// and speaks TLS exactly when a CA file is set at that moment; once the
// service no longer handles such events, the socket of one is closed.
TEST_F(FarlumeServiceTest, AConnectionAvailableBecomesATransportOrItsSocketIsClosed)
{
    // One end of a stream pair stands for the session's socket: the other
    // end reads the end of the stream once it is closed.
    struct Pair {
        int ours = -1, handed = -1;
        Pair()
        {
            int fds[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
                ours = fds[0];
                handed = fds[1];
            }
        }
        ~Pair() { close(ours); }
        // True once the handed end is closed; false while it stays open.
        bool handedClosed(std::chrono::milliseconds wait)
        {
            pollfd entry{ours, POLLIN, 0};
            char byte;
            return poll(&entry, 1, int(wait.count())) == 1 && recv(ours, &byte, 1, MSG_DONTWAIT) == 0;
        }
    };
    auto post93 = [&](int fd) {
        FarlumeRendezvousConnectionAvailablePayload payload;
        payload.handOverSocket(fd);
        payload.text = "client";
        payload.peerId[0] = 0x5e;
        wxThreadEvent event(wxEVT_THREAD, ID_FARLUME_CONNECTION_AVAILABLE);
        event.SetPayload(payload);
        bus.ProcessEvent(event);
    };
    make();
    for (const char* caFile : {"", "/some/ca.pem"}) {
        app.writeConfigString("/General/SSLCAFile", caFile);
        Pair pair;
        ASSERT_GE(pair.handed, 0);
        post93(pair.handed);
        ASSERT_TRUE(pumpEventsUntil([&] { return !found.empty(); }));
        ASSERT_EQ(found.size(), 1u);
        Transport* transport = found[0].peekTransport();
        EXPECT_EQ(transport->useSSL, *caFile != 0) << "CA file '" << caFile << "'";
        EXPECT_EQ(found[0].lookupText, "client");
        EXPECT_FALSE(pair.handedClosed(0ms)) << "the transport's socket was closed";
        found.clear();
        EXPECT_TRUE(pair.handedClosed(5s));
    }
    service->shutdown();
    Pair pair;
    post93(pair.handed);
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(pair.handedClosed(5s)) << "the socket of an unhandled event stays open";
}

TEST_F(FarlumeServiceTest, StartAndStopControlTheRefreshThread)
{
    FarlumeLookupService& farlume = make();
    EXPECT_EQ(farlume.runState, 0);
    farlume.stop();
    EXPECT_EQ(farlume.runState, 1);
    farlume.stop();
    farlume.start();
    EXPECT_EQ(farlume.runState, 0);
    farlume.start();
    farlume.stop();
    EXPECT_EQ(farlume.runState, 1);
}

// Against the stand-in rendezvous service, in a namespace with 127.0.0.2 on
// its loopback (the sessions never use 127.0.0.1).
class FarlumeScanTest : public FarlumeServiceTest {
protected:
    NetworkNamespace network;
    std::unique_ptr<RendezvousPeer> peer;

    void SetUp() override
    {
        FarlumeServiceTest::SetUp();
        std::string why;
        if (!network.enter(1, why))
            GTEST_SKIP() << why;
    }
    void TearDown() override
    {
        FarlumeServiceTest::TearDown();
        peer.reset();
    }
    void startPeer(std::vector<std::string> arguments = {})
    {
        peer = std::make_unique<RendezvousPeer>(arguments);
        ASSERT_TRUE(peer->ready().valid());
        app.writeConfigString("/Transport/FarlumeHostname", "127.0.0.1");
        app.writeConfigString("/Transport/FarlumePort", wxString(peer->port()));
    }
};

TEST_F(FarlumeScanTest, AListedAddressBecomesAFoundFarlumeTransport)
{
    startPeer();
    app.writeConfigString("/Settings/ManualHubs", wxString("h:7575,") + address(listedServerId, listedServerPin));
    make();
    ASSERT_TRUE(pumpEventsUntil([&] { return !found.empty(); }, 20s));
    ASSERT_EQ(found.size(), 1u);
    Transport* transport = found[0].peekTransport();
    EXPECT_EQ(transport->getTypeName(), "FarlumeTransport");
    EXPECT_TRUE(transport->needsConnect());
    EXPECT_EQ(std::memcmp(transport->transportId, listedServerId, 16), 0);
    EXPECT_EQ((transport->host + ":" + wxString::Format("%d", transport->port)).ToStdString(), peer->ready()["server"]);
    EXPECT_FALSE(transport->useSSL);
    EXPECT_EQ(found[0].source, service.get());
    // The server answered the client's punch, so the client connects to it.
    EXPECT_EQ(static_cast<FarlumeTransport*>(transport)->mode(), 0);
    EXPECT_EQ(found[0].lookupText, "client");
}

TEST_F(FarlumeScanTest, AConnectedServerGetsNoSessionAndARejectedAddressIsRemoved)
{
    startPeer();
    uint8_t otherId[16];
    std::memcpy(otherId, listedServerId, 16);
    otherId[15] = 0x01;
    // The first is connected already; the second is the stand-in's server with
    // a pin it rejects; the third is not a rendezvous address.
    const std::string connected = address(otherId, listedServerPin), rejected = address(listedServerId, wrongPin);
    app.writeConfigString("/Settings/ManualHubs", wxString::FromUTF8((connected + "," + rejected + ",h:1").c_str()));
    make([&](const uint8_t (&id)[16]) { return std::memcmp(id, otherId, 16) == 0; });
    ASSERT_TRUE(pumpEventsUntil([&] { return stored("/Settings/ManualHubs") == connected + ",h:1"; }, 20s))
        << stored("/Settings/ManualHubs");
    // Only the rejected address was asked for. The stand-in may report its
    // request a moment after the answer that made the client remove it.
    ASSERT_TRUE(peer->waitFor("introduction-request").valid());
    const auto requests = peer->events("introduction-request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["pin"], "0badf00e");
}

TEST_F(FarlumeScanTest, StopEndsARunningSessionWithinTheBound)
{
    startPeer({"--hold-introduction"});
    app.writeConfigString("/Settings/ManualHubs", wxString::FromUTF8(address(listedServerId, listedServerPin).c_str()));
    FarlumeLookupService& farlume = make();
    ASSERT_TRUE(peer->waitFor("introduction-request").valid());
    ASSERT_EQ(farlume.runningSessions(), 1);
    auto begun = std::chrono::steady_clock::now();
    farlume.stop();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    EXPECT_EQ(farlume.runningSessions(), 0);
    std::printf("stop with a running session took %lld ms (bound 1500 ms)\n", static_cast<long long>(took.count()));
    EXPECT_LT(took, 1500ms);
}

// An address listed twice gets one session: two for one server would race
// each other to it.
TEST_F(FarlumeScanTest, OneSessionForAnAddressAtATime)
{
    startPeer({"--hold-introduction"});
    const std::string held = address(listedServerId, listedServerPin);
    app.writeConfigString("/Settings/ManualHubs", wxString::FromUTF8((held + "," + held).c_str()));
    FarlumeLookupService& farlume = make();
    ASSERT_TRUE(peer->waitFor("introduction-request").valid());
    EXPECT_EQ(farlume.runningSessions(), 1);
    farlume.stop();
    EXPECT_EQ(peer->events("key-offer").size(), 1u);
    EXPECT_EQ(peer->events("introduction-request").size(), 1u);
}

// Run by FarlumeRendezvousNamespace.RealInterfacesAndAHostWithTwoAddresses
// inside a network namespace of its own, where the resolver asks 127.0.0.1
// and 127.0.0.2 is on the loopback.
class FarlumeInsideNamespace : public FarlumeServiceTest {
protected:
    void SetUp() override
    {
        if (std::getenv("QB_RENDEZVOUS_INSIDE_NAMESPACE") == nullptr)
            GTEST_SKIP() << "runs inside the namespace that RealInterfacesAndAHostWithTwoAddresses makes";
        FarlumeServiceTest::SetUp();
    }
};

// The rendezvous host is a name and the name server takes the question and
// never answers (a socket of the test's own): stop does not wait for it, and
// the session's lookup does not outlive the stop.
TEST_F(FarlumeInsideNamespace, StopDoesNotWaitForASilentNameServer)
{
    const UniqueFd silent = silentNameServer();
    ASSERT_TRUE(silent.valid()) << std::strerror(errno);
    app.writeConfigString("/Transport/FarlumeHostname", "rendezvous.quillbridge.test");
    app.writeConfigString("/Transport/FarlumePort", "4000");
    app.writeConfigString("/Settings/ManualHubs", wxString::FromUTF8(address(listedServerId, listedServerPin).c_str()));
    FarlumeLookupService& farlume = make();

    pollfd asked{silent.get(), POLLIN, 0};
    ASSERT_EQ(poll(&asked, 1, 30000), 1) << "no question reached the name server";
    ASSERT_EQ(farlume.runningSessions(), 1);
    const auto begun = std::chrono::steady_clock::now();
    farlume.stop();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    std::printf("stop with a session in its name lookup took %lld ms (bound 1500 ms)\n",
                static_cast<long long>(took.count()));
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(farlume.runningSessions(), 0);
    // Nothing of the lookup is left: no child of this process remains.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

} // namespace
