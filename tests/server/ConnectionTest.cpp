// One connection against the independent test server on loopback: states,
// login, hello, keep-alive, broken input and every way of closing.

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ConnectionEvents.h"
#include "support/LogCapture.h"
#include "LoopbackListener.h"
#include "LoopbackServerEnd.h"
#include "support/PeerProcess.h"
#include "ScriptedTransport.h"
#include "app/LocalApplication.h"
#include "core/ByteOrder.h"
#include "core/EventIds.h"
#include "core/ServerConfigChangedEvent.h"
#include "core/ServerMessage.h"
#include "core/SetDebugLevelPayload.h"
#include "server/Connection.h"
#include "server/ProtocolHandler.h"
#include "server/TCPTransport.h"
#include "support/TestSupport.h"
#include "usb/DriverSlotAnswers.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Stands in for the protocol handler's side of the hand-over: records what
// the connection hands it. The handlers it makes do nothing (no thread, no
// bindings).
class FakeHandlers : public ProtocolHandlerFactory {
public:
    ProtocolHandler* create(Connection& connection) override
    {
        std::lock_guard<std::mutex> hold(lock);
        ++created;
        return new ProtocolHandler(&connection, nullptr, givenUp, connection.bus);
    }
    void handOver(ProtocolHandler*, uint8_t* message) override
    {
        std::lock_guard<std::mutex> hold(lock);
        handed.emplace_back(message, message + ServerMessage::totalSize(message));
        ServerMessage::release(message);
    }
    void unbind(ProtocolHandler*) override
    {
        std::lock_guard<std::mutex> hold(lock);
        ++unbound;
    }
    void finish(ProtocolHandler* handler) override
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            ++finished;
        }
        delete handler;
    }

    std::mutex lock;
    GivenUpUseRequests givenUp;
    int created = 0;
    int unbound = 0;
    int finished = 0;
    std::vector<Bytes> handed;
};

std::string shortHostName()
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    std::string host = name;
    return host.substr(0, host.find('.'));
}

Bytes pattern(size_t size, bool compressible, uint32_t seed = 1)
{
    Bytes out(size);
    std::mt19937 random(seed);
    for (size_t i = 0; i < size; ++i)
        out[i] = compressible ? uint8_t("link test "[i % 10]) : uint8_t(random());
    return out;
}

uint8_t* message(uint8_t type, const Bytes& payload, bool noisyHeader = false)
{
    uint8_t* m = ServerMessage::create(type, uint32_t(payload.size()));
    if (!payload.empty())
        std::memcpy(ServerMessage::payload(m), payload.data(), payload.size());
    if (noisyHeader) {
        // Noise in the header's opaque fields too: no zeros to match.
        Bytes noise = pattern(28, false, type);
        std::memcpy(m + 1, noise.data(), noise.size());
    }
    return m;
}

Bytes framed(uint8_t type, const Bytes& payload)
{
    Bytes m(33 + payload.size());
    m[0] = type;
    putU32(&m[29], uint32_t(payload.size()));
    std::copy(payload.begin(), payload.end(), m.begin() + 33);
    return m;
}

class ConnectionTest : public ::testing::Test {
protected:
    TempDir dir;
    LocalApplication app{nullptr};
    wxEvtHandler bus;
    ClientDriver* driver = nullptr;
    DriverSlotAnswers driverAnswers{driver};
    FakeHandlers handlers;
    ConnectionEvents events{bus};

    void SetUp() override
    {
        app.setConfigPath(dir.file("qbui.ini"));
        app.initializeAndLoadConfig();
        app.writeConfigString("/General/ClientId", "qb test client");
    }

    void setting(const char* key, int value) { app.writeConfigInt(key, value, false); }

    std::unique_ptr<Connection> connectTo(int port, uint16_t id = 1)
    {
        return std::make_unique<Connection>(id, "lookup text", new TCPTransport(-1, &app, "127.0.0.1", port, false),
                                            &app, &driverAnswers, handlers, &bus);
    }

    std::vector<int> states(uint16_t id)
    {
        std::vector<int> out;
        for (const ConnectionEvent& e : events.of(id))
            out.push_back(e.state);
        return out;
    }
    ConnectionEvent lastEvent(uint16_t id)
    {
        std::vector<ConnectionEvent> seen = events.of(id);
        return seen.empty() ? ConnectionEvent() : seen.back();
    }
    bool waitState(uint16_t id, int state, std::chrono::milliseconds limit = 10s)
    {
        return events.waitState(id, state, limit);
    }
    void close(int id) { postIntEvent(ID_CLOSE_CONNECTION, id, &bus); }
    void closeAndWait(Connection& c)
    {
        close(c.connectionId);
        ASSERT_TRUE(waitState(c.connectionId, 8)) << "the connection did not close";
    }
    size_t handedCount()
    {
        std::lock_guard<std::mutex> hold(handlers.lock);
        return handlers.handed.size();
    }
    Bytes handed(size_t index)
    {
        std::lock_guard<std::mutex> hold(handlers.lock);
        return index < handlers.handed.size() ? handlers.handed[index] : Bytes();
    }
    // The peer's login event for the newest link, and its link id.
    Json waitLogin(PeerProcess& peer, size_t& from)
    {
        return peer.waitFor("login", nullptr, from);
    }
    static std::string conn(const Json& event) { return std::to_string(event["conn"].asInt()); }
};

TEST_F(ConnectionTest, ConnectLoginHelloAndCloseInOrder)
{
    PeerProcess peer({"--auto-hello", "--answer-pings"});
    ASSERT_TRUE(peer.running());
    auto c = connectTo(peer.port());
    ASSERT_TRUE(waitState(1, 3));
    EXPECT_EQ(states(1), (std::vector<int>{4, 1, 3}));
    EXPECT_FALSE(lastEvent(1).error);
    EXPECT_NE(lastEvent(1).connectedTime, 0);
    EXPECT_EQ(lastEvent(1).host, "127.0.0.1");

    // The test server checks the login byte by byte.
    Json login = peer.waitFor("login");
    EXPECT_TRUE(login["ok"].boolean) << login["problems"][0].str();
    EXPECT_TRUE(login["first"].boolean);
    const Json& fields = login["fields"];
    EXPECT_EQ(fields["size"].asInt(), 165);
    EXPECT_EQ(fields["payload_len"].asInt(), 132);
    EXPECT_EQ(fields["client_name"].str(), "qb test client");
    EXPECT_EQ(fields["host_name"].str(), shortHostName());
    EXPECT_EQ(fields["version"][0].asInt(), 6);
    EXPECT_EQ(fields["version"][1].asInt(), 0);
    EXPECT_EQ(fields["version"][2].asInt(), 2);
    EXPECT_EQ(fields["byte164"].asInt(), 0);
    // The first ping follows the login at once.
    size_t from = 0;
    Json second = peer.waitFor("msg", [](const Json& e) { return e["seq"].asInt() == 2; }, from);
    EXPECT_EQ(second["type"].asInt(), 10);

    EXPECT_EQ(handlers.created, 1);
    EXPECT_EQ(c->getServerSerial(), "QB-PEER-0001");
    EXPECT_EQ(c->getServerName(), "Test Server");
    EXPECT_EQ(c->protocolVersion, 8);
    EXPECT_EQ(c->transport->getPeerAddressString(), "127.0.0.1");

    closeAndWait(*c);
    EXPECT_EQ(states(1).back(), 8);
    EXPECT_EQ(handlers.unbound, 1);
    EXPECT_EQ(handlers.finished, 1);
    EXPECT_TRUE(peer.waitFor("closed")["event"].str() == "closed");

    // A second close request does nothing.
    size_t seen = states(1).size();
    close(1);
    ASSERT_TRUE(settleQueue(bus));
    EXPECT_EQ(states(1).size(), seen);
}

TEST_F(ConnectionTest, LoginClientNameTable)
{
    passwd* me = getpwuid(getuid());
    std::string gecos = me != nullptr && me->pw_gecos != nullptr ? me->pw_gecos : "";
    std::string own = gecos.substr(0, gecos.find(',')) + " (" + (me != nullptr ? me->pw_name : "") + ")";
    struct Case {
        std::string clientId;
        const char* sudoUser;
        std::string expected;
    };
    const Case cases[] = {
        {"  desk seven  ", nullptr, "desk seven"},
        {"   ", "u1", "u1 (u1)"},
        {"", nullptr, own},
        {std::string(100, 'x'), nullptr, std::string(63, 'x')},
        // 62 bytes and a two-byte letter: the letter does not fit whole.
        {std::string(62, 'a') + "\xc3\xa9", nullptr, std::string(62, 'a')},
    };
    const char* oldSudo = std::getenv("SUDO_USER");
    std::string savedSudo = oldSudo != nullptr ? oldSudo : "";
    PeerProcess peer;
    size_t from = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        app.writeConfigString("/General/ClientId", wxString::FromUTF8(c.clientId));
        if (c.sudoUser != nullptr)
            setenv("SUDO_USER", c.sudoUser, 1);
        else
            unsetenv("SUDO_USER");
        auto connection = connectTo(peer.port());
        Json login = waitLogin(peer, from);
        EXPECT_TRUE(login["ok"].boolean) << login["problems"][0].str();
        EXPECT_EQ(login["fields"]["client_name"].str(), c.expected);
        connection.reset();
    }
    if (oldSudo != nullptr)
        setenv("SUDO_USER", savedSudo.c_str(), 1);
    else
        unsetenv("SUDO_USER");
}

TEST_F(ConnectionTest, AcceptedSocketStartsWithoutConnecting)
{
    Listener listener;
    PeerProcess peer({"--auto-hello", "--answer-pings"});
    peer.command("{\"cmd\":\"connect\",\"port\":" + std::to_string(listener.port) + "}");
    int accepted = listener.accept();
    ASSERT_GE(accepted, 0);
    auto c = std::make_unique<Connection>(7, "reverse", new TCPTransport(accepted, &app, "127.0.0.1", 7573, false),
                                          &app, &driverAnswers, handlers, &bus);
    ASSERT_TRUE(waitState(7, 3));
    EXPECT_EQ(states(7), (std::vector<int>{1, 3}));
    EXPECT_TRUE(peer.waitFor("login")["ok"].boolean);
    closeAndWait(*c);
}

TEST_F(ConnectionTest, MessagesFromManySendersLeaveWholeAndInEachSendersOrder)
{
    // A sender that finds the writer idle writes on its own thread; when the
    // socket takes only part of its message the writer finishes it, and the
    // others queue behind. Large messages make parts likely; the device
    // commands among them are compressed, so their block must also survive
    // being finished by another thread.
    LoopbackServerEnd server;
    setting("/Transport/PingTimeout", 600); // this server answers no pings
    auto c = std::make_unique<Connection>(9, "accepted", new TCPTransport(server.takeClientSocket(), &app, "server-end",
                                                                          7575, false),
                                          &app, &driverAnswers, handlers, &bus);
    ASSERT_TRUE(waitState(9, 1));
    constexpr int senders = 4, perSender = 40;
    auto payloadOf = [](int sender, int index) {
        const size_t size = size_t(index % 5 == 0 ? 300000 : index % 3 == 0 ? 20 : 70000 + sender * 1000 + index);
        Bytes payload = pattern(size, index % 2 == 0, uint8_t(sender * 64 + index));
        payload[0] = uint8_t(sender);
        payload[1] = uint8_t(index);
        return payload;
    };
    auto typeOf = [](int index) { return uint8_t(index % 2 == 0 ? MSG_DEVICE_COMMAND : MSG_BULK_INT_TRANSFER); };
    std::vector<std::thread> threads;
    for (int sender = 0; sender < senders; ++sender)
        threads.emplace_back([&, sender] {
            for (int index = 0; index < perSender; ++index)
                c->queueMsg(message(typeOf(index), payloadOf(sender, index)));
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_TRUE(pumpEventsUntil([&] { return server.receivedCount() >= 1 + senders * perSender; }, 60s));
    auto received = server.received();
    EXPECT_EQ(received.size(), size_t(1 + senders * perSender));
    EXPECT_EQ(received[0].type, MSG_CLIENT_LOGIN);
    int next[senders] = {};
    for (size_t i = 1; i < received.size(); ++i) {
        const Bytes& bytes = received[i].bytes;
        ASSERT_GE(bytes.size(), 35u);
        const int sender = bytes[33], index = bytes[34];
        ASSERT_LT(sender, senders);
        ASSERT_EQ(index, next[sender]) << "sender " << sender << " out of order at message " << i << " of " << received.size();
        EXPECT_TRUE(bytes == framed(typeOf(index), payloadOf(sender, index))) << "sender " << sender << " message " << index;
        ++next[sender];
    }
    closeAndWait(*c);
}

TEST_F(ConnectionTest, SilentAddressFailsWithinItsWaitAndClosesLater)
{
    Listener silent(true);
    int port = silent.port;

    LogCapture log;
    auto c = connectTo(port);
    ASSERT_TRUE(waitState(1, 4));
    EXPECT_FALSE(lastEvent(1).error);
    sockaddr_storage peerAddress{};
    socklen_t peerLength = sizeof peerAddress;
    EXPECT_EQ(c->transport->getPeerAddress(reinterpret_cast<sockaddr*>(&peerAddress), &peerLength), ENOTCONN);

    std::string text = "Could not connect to 127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(log.waitFor(text, 15s)) << log.all();
    auto failed = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitState(1, 8));
    EXPECT_GE(std::chrono::steady_clock::now() - failed, 2s) << "closed before its delay";
    EXPECT_TRUE(lastEvent(1).error);
    EXPECT_EQ(states(1), (std::vector<int>{4, 8}));
}

TEST_F(ConnectionTest, CloseOneOrAllAndIgnoreOthers)
{
    LogCapture log;
    PeerProcess peer({"--auto-hello", "--answer-pings"});
    auto one = connectTo(peer.port(), 1);
    auto two = connectTo(peer.port(), 2);
    ASSERT_TRUE(waitState(1, 3));
    ASSERT_TRUE(waitState(2, 3));

    // After a close for nobody both links still carry a server ping.
    close(999);
    ASSERT_TRUE(settleQueue(bus));
    peer.command("{\"cmd\":\"ping\",\"conn\":1}");
    peer.command("{\"cmd\":\"ping\",\"conn\":2}");
    size_t from = 0;
    auto pingAck = [](const Json& e) { return e["type"].asInt() == 15; };
    EXPECT_FALSE(peer.waitFor("msg", pingAck, from)["event"].str().empty());
    EXPECT_FALSE(peer.waitFor("msg", pingAck, from)["event"].str().empty());
    EXPECT_EQ(states(1).back(), 3);
    EXPECT_EQ(states(2).back(), 3);

    close(2);
    ASSERT_TRUE(waitState(2, 8));
    EXPECT_EQ(states(1).back(), 3);

    close(-1);
    ASSERT_TRUE(waitState(1, 8));
    size_t seen = states(1).size() + states(2).size();
    close(-1);
    ASSERT_TRUE(settleQueue(bus));
    EXPECT_EQ(states(1).size() + states(2).size(), seen);
    EXPECT_EQ(handlers.finished, 2);
    // Our own close ends the stream under the reader and the writer: that
    // is no failure of the link (and a shutdown of hundreds of connections
    // would otherwise write a line for each to a log synced line by line).
    for (const std::string& function : log.functions())
        EXPECT_TRUE(function != "readMsg" && function != "sendMsg") << log.all();
}

TEST_F(ConnectionTest, CloseDuringConnectFinishesAtOnce)
{
    Listener silent(true);
    LogCapture log;
    auto c = connectTo(silent.port);
    ASSERT_TRUE(waitState(1, 4));
    close(1);
    ASSERT_TRUE(waitState(1, 8, 5s)) << "the close waited for the connect";
    EXPECT_FALSE(lastEvent(1).error);
    // No thread outlives the object: whatever the abandoned connect would
    // log has been logged once it is gone.
    c.reset();
    EXPECT_FALSE(log.contains("Could not connect")) << log.all();
    EXPECT_EQ(states(1), (std::vector<int>{4, 8}));
}

TEST_F(ConnectionTest, CloseDuringTheHelloFinishes)
{
    // The close arrives while the receive thread waits for the protocol
    // handler: either just before the main thread would make it, or while
    // the main thread never gets to it at all.
    for (bool mainThreadAnswers : {true, false}) {
        SCOPED_TRACE(mainThreadAnswers ? "close wins the race" : "no answer at all");
        PeerProcess peer({"--auto-hello", "--answer-pings"});
        auto c = connectTo(peer.port(), 3);
        Connection* raw = c.get();
        bool asked = false;
        auto intercept = [&](wxThreadEvent& event) {
            asked = true;
            if (mainThreadAnswers) {
                wxThreadEvent closeEvent(wxEVT_THREAD, ID_CLOSE_CONNECTION);
                closeEvent.SetInt(3);
                raw->handleCloseConnection(closeEvent);
                event.Skip();
            }
        };
        // Bound after the connection's own handler, so called before it.
        bus.Bind(wxEVT_THREAD, intercept, ID_CREATE_PROTOCOL_HANDLER);
        ASSERT_TRUE(pumpEventsUntil([&] { return asked; }));
        if (!mainThreadAnswers)
            close(3);
        EXPECT_TRUE(waitState(3, 8, 5s));
        EXPECT_EQ(handlers.created, 0);
        EXPECT_EQ(handlers.finished, 0);
        bus.Unbind(wxEVT_THREAD, intercept, ID_CREATE_PROTOCOL_HANDLER);
        c.reset();
        events.clear();
    }
}

TEST_F(ConnectionTest, HelloFieldsAreTakenByPayloadLength)
{
    struct Case {
        int payloadLength;
        bool accepted;
        bool remoteAdmin;
        const char* hostname;
        const char* interfaceName;
        bool farlumeFlags;
        bool pin;
        bool uasp;
    };
    const Case cases[] = {
        {186, false, false, "", "", false, false, false},
        {187, true, false, "", "", false, false, false},
        {188, true, true, "", "", false, false, false},
        {443, true, true, "", "", false, false, false},
        {444, true, true, "peerhost", "", false, false, false},
        {700, true, true, "peerhost", "lo0", false, false, false},
        {718, true, true, "peerhost", "lo0", true, false, false},
        {723, true, true, "peerhost", "lo0", true, true, false},
        {724, true, true, "peerhost", "lo0", true, true, true},
    };
    const Bytes farlumeId = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                             0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
    PeerProcess peer;
    size_t from = 0;
    uint16_t id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE("payload length " + std::to_string(c.payloadLength));
        LogCapture log;
        int createdBefore = handlers.created;
        auto connection = connectTo(peer.port(), ++id);
        Json login = waitLogin(peer, from);
        peer.command("{\"cmd\":\"hello\",\"conn\":" + conn(login) +
                     ",\"name\":\"Gate Server\",\"serial\":\"SER-42\",\"uuid\":\"000102030405060708090a0b0c0d0e0f\","
                     "\"server_version\":\"6.1.2\",\"remote_admin\":1,\"hostname\":\"peerhost\",\"interface\":\"lo0\","
                     "\"farlume_available\":1,\"farlume_enabled\":1,\"farlume_id\":\"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\","
                     "\"farlume_pin\":\"01020304\",\"farlume_authorized\":2,\"uasp\":1,\"payload_len\":" +
                     std::to_string(c.payloadLength) + "}");
        ASSERT_TRUE(waitState(id, 3));
        EXPECT_EQ(handlers.created - createdBefore, c.accepted ? 1 : 0);
        if (!c.accepted) {
            EXPECT_TRUE(log.contains("fewer than the 187")) << log.all();
            EXPECT_EQ(connection->getServerSerial(), "lookup text");
            continue;
        }
        EXPECT_EQ(connection->getServerName(), "Gate Server");
        EXPECT_EQ(connection->getServerSerial(), "SER-42");
        uint8_t uuid[16];
        connection->getUuid(uuid);
        EXPECT_EQ(uuid[0], 0x00);
        EXPECT_EQ(uuid[15], 0x0f);
        EXPECT_EQ(connection->serverMajor, 6);
        EXPECT_EQ(connection->serverMinor, 1);
        EXPECT_EQ(connection->serverRevision, 2);
        EXPECT_EQ(connection->remoteAdmin, c.remoteAdmin);
        EXPECT_EQ(connection->getHostname(), c.hostname);
        EXPECT_EQ(connection->getInterfaceName(), c.interfaceName);
        EXPECT_EQ(connection->farlumeAvailable, c.farlumeFlags);
        EXPECT_EQ(connection->farlumeEnabled, c.farlumeFlags);
        uint8_t fid[16];
        connection->getFarlumeId(fid);
        EXPECT_EQ(Bytes(fid, fid + 16), c.farlumeFlags ? farlumeId : Bytes(16, 0));
        uint8_t pin[4];
        connection->getFarlumePin(pin);
        EXPECT_EQ(Bytes(pin, pin + 4), c.pin ? (Bytes{1, 2, 3, 4}) : Bytes(4, 0));
        EXPECT_EQ(connection->farlumeAuthorized, c.pin ? 2 : 0);
        EXPECT_EQ(connection->uaspSupported, c.uasp);
        // The record posted with state 3 carries what the hello gave.
        ConnectionEvent e = lastEvent(id);
        EXPECT_EQ(e.serverSerial, "SER-42");
        EXPECT_EQ(e.serverMinor, 1);
    }
}

TEST_F(ConnectionTest, OtherProtocolVersionGetsNoHandler)
{
    LogCapture log;
    PeerProcess peer({"--answer-pings", "--hello", "{\"version\":7}", "--auto-hello"});
    auto c = connectTo(peer.port());
    ASSERT_TRUE(waitState(1, 3));
    EXPECT_TRUE(log.contains("Protocol version 7 is not handled. You need to upgrade your client AND server. Please "
                             "visit https://quillbridge.example/download to download"))
        << log.all();
    EXPECT_EQ(handlers.created, 0);
    // The link stays up: a device event is dropped, a server ping answered.
    peer.command("{\"cmd\":\"send\",\"type\":16,\"payload_hex\":\"00\"}");
    peer.command("{\"cmd\":\"ping\"}");
    size_t from = 0;
    EXPECT_FALSE(peer.waitFor("msg", [](const Json& e) { return e["type"].asInt() == 15; }, from)["event"].str().empty());
    EXPECT_EQ(handedCount(), 0u);
    closeAndWait(*c);
}

TEST_F(ConnectionTest, SilentServerIsDroppedAnsweringOneStays)
{
    setting("/Transport/PingInterval", 1);
    setting("/Transport/PingTimeout", 2);
    {
        SCOPED_TRACE("silent");
        LogCapture log;
        PeerProcess peer;
        auto begin = std::chrono::steady_clock::now();
        auto c = connectTo(peer.port());
        ASSERT_TRUE(waitState(1, 8, 10s));
        // The time-out compares whole seconds of the clock, so a 2 s time-out
        // can fire after a little more than 1 s, never sooner.
        EXPECT_GT(std::chrono::steady_clock::now() - begin, 1s);
        EXPECT_TRUE(log.contains("Server ping timeout, shutting down connection 1...")) << log.all();
    }
    {
        SCOPED_TRACE("answering");
        // Room for a stall of a few seconds on a busy machine.
        setting("/Transport/PingTimeout", 6);
        LogCapture log;
        PeerProcess peer({"--answer-pings"});
        auto c = connectTo(peer.port(), 2);
        ASSERT_TRUE(waitState(2, 1));
        // The login and eight pings a second apart: past the time-out.
        EXPECT_TRUE(pumpEventsUntil([&] { return peer.events("msg").size() >= 9; }, 30s));
        EXPECT_EQ(states(2).back(), 1);
        EXPECT_FALSE(log.contains("Server ping timeout")) << log.all();
        closeAndWait(*c);
    }
}

TEST_F(ConnectionTest, PingIntervalsThatWouldSpinGetOneSecond)
{
    for (int interval : {0, 256}) {
        SCOPED_TRACE(interval);
        setting("/Transport/PingInterval", interval);
        PeerProcess peer({"--answer-pings"});
        auto c = connectTo(peer.port(), uint16_t(20 + interval % 7));
        auto pingCount = [&] {
            size_t pings = 0;
            for (const Json& e : peer.events("msg"))
                pings += e["type"].asInt() == 10 ? 1 : 0;
            return pings;
        };
        // A rate shows only over a stretch of time, counted from the first.
        ASSERT_TRUE(pumpEventsUntil([&] { return pingCount() >= 1; }, 20s));
        pumpEventsFor(2500ms);
        EXPECT_GE(pingCount(), 2u);
        EXPECT_LE(pingCount(), 4u);
        c.reset();
    }
}

TEST_F(ConnectionTest, ServerPingIsAnsweredEvenBeforeTheHello)
{
    PeerProcess peer;
    auto c = connectTo(peer.port());
    peer.waitFor("login");
    peer.command("{\"cmd\":\"ping\"}");
    size_t from = 0;
    Json ack = peer.waitFor("msg", [](const Json& e) { return e["type"].asInt() == 15; }, from);
    ASSERT_EQ(ack["payload_len"].asInt(), 4);
    Bytes payload = fromHex(ack["payload_hex"].str());
    ASSERT_EQ(payload.size(), 4u);
    int64_t sent = getU32(payload.data());
    EXPECT_LE(std::llabs(sent - int64_t(std::time(nullptr))), 5);
    EXPECT_EQ(states(1).back(), 1);
}

TEST_F(ConnectionTest, MalformedInputEndsInACleanClose)
{
    struct Case {
        const char* misbehave;
        const char* text;
    };
    const Case cases[] = {
        {"\"what\":\"short_header\",\"size\":20", "shorter than a message header"},
        {"\"what\":\"length_mismatch\",\"delta\":3", "payload length 7 does not match the 4 payload bytes received"},
        {"\"what\":\"prefix_over_limit\"", "Data stream corruption, compressedSize=0, uncompressedSize=52428801"},
        {"\"what\":\"prefix_over_limit\",\"field\":\"compressed\"", "Data stream corruption, compressedSize=52428801"},
        {"\"what\":\"bad_lz4\"", "Message decompression error (64:4:"},
        {"\"what\":\"lz4_mismatch\"", "does not match the 8 payload bytes received"},
        {"\"what\":\"truncated\"", "remotely disconnected gracefully (rx)"},
        {"\"what\":\"truncated_prefix\"", "remotely disconnected gracefully (rx)"},
        {"\"what\":\"zero_prefix\"", "remotely disconnected gracefully (rx)"},
        {"\"what\":\"reset\"", "remotely disconnected abruptly (rx)"},
    };
    // Which end of the client reports a reset depends on who touches the
    // socket first: a ping written after the reset arrived takes the error,
    // and the reader then sees only the end of the stream. So each case
    // starts once the connection's first ping is in, and no later ping
    // comes while it runs.
    setting("/Transport/PingInterval", 60);
    setting("/Transport/PingTimeout", 600);
    PeerProcess peer;
    size_t from = 0;
    uint16_t id = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.misbehave);
        LogCapture log;
        auto connection = connectTo(peer.port(), ++id);
        Json login = waitLogin(peer, from);
        size_t pingFrom = from;
        const int number = login["conn"].asInt();
        auto itsPing = [number](const Json& e) { return e["type"].asInt() == 10 && e["conn"].asInt() == number; };
        ASSERT_EQ(peer.waitFor("msg", itsPing, pingFrom, 30s)["type"].asInt(), 10);
        peer.command("{\"cmd\":\"misbehave\",\"conn\":" + conn(login) + "," + c.misbehave + "}");
        EXPECT_TRUE(log.waitFor(c.text)) << log.all();
        EXPECT_TRUE(pumpEventsUntil([&] { return connection->readerFinished.load(); }));
        EXPECT_EQ(handedCount(), 0u);
        closeAndWait(*connection);
    }
}

TEST_F(ConnectionTest, Lz4BlocksBothWaysWithTheTestServer)
{
    PeerProcess peer({"--auto-hello", "--answer-pings"});
    auto c = connectTo(peer.port());
    ASSERT_TRUE(waitState(1, 3));

    // Blocks made by the LZ4 library through its Python binding, in default
    // and high-compression mode, and one that decodes short of its prefix.
    Bytes text = pattern(4000, true);
    std::string hex = toHex(text.data(), text.size());
    peer.command("{\"cmd\":\"send\",\"type\":100,\"payload_hex\":\"" + hex + "\",\"compress\":\"default\"}");
    peer.command("{\"cmd\":\"send\",\"type\":101,\"payload_hex\":\"" + hex + "\",\"compress\":\"hc\"}");
    peer.command("{\"cmd\":\"misbehave\",\"what\":\"lz4_under\",\"type\":102,\"payload_hex\":\"0102030405060708\"}");
    ASSERT_TRUE(pumpEventsUntil([&] { return handedCount() >= 3; }));
    for (auto& s : peer.events("sent")) {
        if (s["type"].asInt() == 100 || s["type"].asInt() == 101) {
            EXPECT_GT(s["compressed_size"].asInt(), 0);
        }
    }
    EXPECT_EQ(handed(0), framed(100, text));
    EXPECT_EQ(handed(1), framed(101, text));
    EXPECT_EQ(handed(2), framed(102, Bytes{1, 2, 3, 4, 5, 6, 7, 8}));

    // The client's frames as the test server decodes them.
    struct Case {
        uint8_t type;
        Bytes payload;
        bool compressed;
    };
    const Case cases[] = {
        {110, pattern(384 - 33, true), false},
        {111, pattern(385 - 33, true), true},
        {112, pattern(65536, true), true},
        {113, pattern(4096, false), false}, // would not shrink
    };
    for (const Case& k : cases)
        c->queueMsg(message(k.type, k.payload, !k.compressed));
    for (const Case& k : cases) {
        SCOPED_TRACE(int(k.type));
        size_t from = 0;
        Json m = peer.waitFor("msg", [&](const Json& e) { return e["type"].asInt() == k.type; }, from);
        EXPECT_EQ(m["compressed"].boolean, k.compressed);
        EXPECT_EQ(m["uncompressed_size"].asInt(), int64_t(33 + k.payload.size()));
        EXPECT_EQ(m["payload_hex"].str(), toHex(k.payload.data(), k.payload.size()));
    }
    EXPECT_TRUE(peer.events("frame_error").empty());
    closeAndWait(*c);
}

TEST_F(ConnectionTest, SizeLimitOnBothSides)
{
    LogCapture log;
    // The test server is busy with a 50 MiB message for a while and answers
    // no ping meanwhile; on a loaded machine that took longer than the
    // ping's time-out, and the connection gave up before the limits were
    // tried.
    setting("/Transport/PingTimeout", 600);
    PeerProcess peer({"--auto-hello", "--answer-pings"});
    auto c = connectTo(peer.port());
    ASSERT_TRUE(waitState(1, 3));

    peer.command("{\"cmd\":\"misbehave\",\"what\":\"at_limit\",\"type\":100}", 60s);
    ASSERT_TRUE(pumpEventsUntil([&] { return handedCount() >= 1; }, 60s));
    EXPECT_EQ(handed(0).size(), size_t(ServerMessage::maxMessageSize));

    c->queueMsg(message(120, pattern(ServerMessage::maxMessageSize - 33, false)));
    size_t from = 0;
    Json big = peer.waitFor("msg", [](const Json& e) { return e["type"].asInt() == 120; }, from, 60s);
    EXPECT_EQ(big["uncompressed_size"].asInt(), int64_t(ServerMessage::maxMessageSize));

    // One byte more is refused before anything of it is written; the writer
    // ends and the connection notes the error.
    auto* tooBig = static_cast<uint8_t*>(std::calloc(1, 33));
    tooBig[0] = 121;
    putU32(tooBig + 29, ServerMessage::maxMessageSize - 33 + 1);
    c->queueMsg(tooBig);
    EXPECT_TRUE(log.waitFor("Msg too big (52428801 bytes) to send!")) << log.all();
    EXPECT_TRUE(pumpEventsUntil([&] { return c->writerFinished.load(); }));
    EXPECT_TRUE(c->error);

    peer.command("{\"cmd\":\"misbehave\",\"what\":\"over_limit\",\"type\":100}", 60s);
    EXPECT_TRUE(log.waitFor("Data stream corruption, compressedSize=0, uncompressedSize=52428801", 60s)) << log.all();
    EXPECT_EQ(handedCount(), 1u);
    closeAndWait(*c);
}

TEST_F(ConnectionTest, ConfigurationChangeAndDebugLevel)
{
    PeerProcess peer({"--auto-hello", "--answer-pings"});
    auto c = connectTo(peer.port(), 5);
    ASSERT_TRUE(waitState(5, 3));
    size_t seen = states(5).size();

    // Another connection's change leaves this one alone; its own is taken
    // (all but the serial and the pin) and reported with the state unchanged.
    ServerConfigChangedEvent change;
    change.connectionId = 6;
    change.serverName = "Not Mine";
    postPayloadEvent(ID_SERVER_CONFIG_CHANGED, change, &bus);
    change.connectionId = 5;
    change.serverName = "Renamed";
    change.serverSerial = "OTHER-SERIAL";
    change.farlumeEnabled = true;
    change.farlumeId[0] = 0x77;
    change.farlumePin[0] = 9;
    change.farlumeAuthorized = 3;
    postPayloadEvent(ID_SERVER_CONFIG_CHANGED, change, &bus);
    ASSERT_TRUE(pumpEventsUntil([&] { return states(5).size() == seen + 1; }));
    ConnectionEvent e = lastEvent(5);
    EXPECT_EQ(e.state, 3);
    EXPECT_EQ(e.serverName, "Renamed");
    EXPECT_EQ(e.serverSerial, "QB-PEER-0001");
    EXPECT_TRUE(e.farlumeEnabled);
    EXPECT_EQ(e.farlumeId[0], 0x77);
    EXPECT_EQ(e.farlumePin[0], 0);
    EXPECT_EQ(e.farlumeAuthorized, 3);

    // The debug switch: a flag byte and at most 32 bytes of marker.
    SetDebugLevelPayload debug;
    debug.on = true;
    debug.marker = wxString(std::string(40, 'm'));
    postPayloadEvent(ID_SET_SERVER_DEBUG_LEVEL, debug, &bus);
    size_t from = 0;
    Json m = peer.waitFor("msg", [](const Json& j) { return j["type"].asInt() == 46; }, from);
    EXPECT_EQ(m["payload_len"].asInt(), 33);
    Bytes marker(32, 'm');
    EXPECT_EQ(m["payload_hex"].str(), "01" + toHex(marker.data(), marker.size()));
    closeAndWait(*c);
}

TEST_F(ConnectionTest, StopDuringARead)
{
    // A connection kept in its connecting state, so that only this test
    // reads from its transport.
    auto* scripted = new ScriptedTransport(false, true);
    Connection c(40, "scripted", scripted, &app, &driverAnswers, handlers, &bus);
    ASSERT_TRUE(waitState(40, 4));

    // The stop arrives after part of the bytes: that is no whole read.
    scripted->reads.push_back({10, 0, Bytes(10, 0xab), [&] { c.readerStop = true; }});
    uint8_t buffer[33];
    EXPECT_EQ(scripted->readBytes(buffer, 33), 0);
    // Already stopped: nothing is read at all.
    int before = scripted->calls;
    scripted->reads.push_back({33, 0, Bytes(33, 0xcd)});
    EXPECT_EQ(scripted->readBytes(buffer, 33), 0);
    EXPECT_EQ(scripted->calls, before);
}

} // namespace
