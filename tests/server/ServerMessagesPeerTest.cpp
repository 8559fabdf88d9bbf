// Server messages and client requests through the real connection, protocol
// handler and driver core, against the independent test server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/AddressConnIdStringPayload.h"
#include "core/AvailableGadgetsPayload.h"
#include "core/BindAckEvent.h"
#include "core/ByteOrder.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/EncryptedRequest.h"
#include "core/EventIds.h"
#include "core/IgnoreDevicePayload.h"
#include "core/ListReverseClientsAckPayload.h"
#include "core/MessageBoxEvent.h"
#include "core/MessageTypes.h"
#include "core/PortPowerControlAckPayload.h"
#include "core/PortPowerControlPayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/QualifiedAddressTimePayload.h"
#include "core/RemoteExecResponse.h"
#include "core/RenameServerByHostnamePortEvent.h"
#include "core/RenameServerPayload.h"
#include "core/ReversePayload.h"
#include "core/SendToGadgetPayload.h"
#include "core/ServerConfigChangedEvent.h"
#include "core/ServerMessage.h"
#include "core/SetDeviceNicknamePayload.h"
#include "core/StartServerAdminPayload.h"
#include "core/StringPayload.h"
#include "core/ToggleFarlumePayload.h"
#include "core/Translation.h"
#include "core/UnbindAckEvent.h"
#include "server/Connection.h"
#include "core/GivenUpUseRequests.h"
#include "server/OutstandingUseRequests.h"
#include "support/LogCapture.h"
#include "support/PeerProcess.h"
#include "server/ProtocolHandler.h"
#include "server/QueueDriver.h"
#include "server/TCPTransport.h"
#include "support/TestSupport.h"
#include "usb/ClientDriver.h"
#include "usb/DriverSlotAnswers.h"

namespace {

using namespace std::chrono_literals;

// The devices the peer loads. Device 1 has a value for the gated fields of a device event, device
// 2 sets how much each of its three isochronous packets brings, device 3 has a UAS interface, and
// device 4 opens only with its prefix and password.
const char* deviceFixture = R"({"devices": [
  {"address": 1, "vid": "0x1234", "pid": "0x0001", "vendor": "Peer Works", "product": "Bulk Gadget",
   "serial": "BULK0001", "descriptors": "bulk", "nickname": "nick", "name": "bulk-gadget",
   "client_id": "other-client", "bound_ip6": "fd00::5", "client_hostname": "elsewhere",
   "hide_client_info": 1, "parent_hub_port": 3, "parent_hub_address": 77, "num_ports": 4,
   "bound_time": "2024-05-06 07:08:09"},
  {"address": 2, "vid": "0x1234", "pid": "0x0002", "product": "Iso Gadget", "descriptors": "iso",
   "iso_actual": [100, 0, 50]},
  {"address": 3, "vid": "0x1234", "pid": "0x0003", "product": "UAS Disk", "descriptors": "uasp"},
  {"address": 4, "vid": "0x1234", "pid": "0x0004", "product": "Locked", "password": "secret", "prefix": "P"}
]})";

// The peer reads one command a line.
std::string oneLine(std::string json)
{
    // Commands written as raw strings may span several source lines, and a line break left in one
    // would split it in two for the peer.
    std::replace(json.begin(), json.end(), '\n', ' ');
    return json;
}

// Runs real connections against a peer process, with one event bus in the middle. A test posts
// request events on the bus and looks at what the peer received, or makes the peer send a message
// and looks at the events in seen and the messages queued in driver. Several links can be open at
// once, each known by its own connection id here and by another number in the peer. Events move
// only while a test pumps the bus, so a wait has to pump and not just sleep.
class PeerLinkTest : public ::testing::Test {
protected:
    wxEvtHandler bus;
    // Events that reached the end of the bus (no handler stopped them).
    std::vector<std::unique_ptr<wxThreadEvent>> seen;
    // driverAnswers works on this variable itself, so a change here takes effect on links that are
    // already open. It is null until SetUp has made the driver and again before the driver goes.
    ClientDriver* driverSlot = nullptr;
    DriverSlotAnswers driverAnswers{driverSlot};
    // The record the command channel marks, as the program's connections share it.
    GivenUpUseRequests givenUp;
    // Every handler made through this launcher consults the same givenUp record, so a test can
    // mark a ticket there directly.
    ProtocolHandlerLauncher handlers{givenUp};
    LinkHost* host = new LinkHost;
    std::unique_ptr<QueueDriver> driver;
    TempDir dir;
    std::unique_ptr<PeerProcess> peer;
    // Pairs a connection with the number the peer gave it. Peer commands and reports use peerConn;
    // events use the connection's own id.
    struct Link {
        Connection* connection;
        int peerConn;
    };
    std::vector<Link> links;

    void SetUp() override
    {
        // Bound before any link exists. wxWidgets tries the most recently bound handler first, so
        // record comes after the handlers added later and sees just what they passed on.
        bus.Bind(wxEVT_THREAD, &PeerLinkTest::record, this);
        driver = std::make_unique<QueueDriver>(&bus, host);
        driverSlot = driver.get();
        std::ofstream(dir.file("devices.json")) << deviceFixture;
        // With --auto-answer the peer replies to requests by itself. Tests that must choose the
        // reply or its moment switch this off with a set command.
        peer = std::make_unique<PeerProcess>(
            std::vector<std::string>{"--answer-pings", "--auto-answer", "--devices", dir.file("devices.json"),
                                     "--settings", R"({"devices_on": "never"})"});
        ASSERT_TRUE(peer->running());
    }

    void TearDown() override
    {
        // A connection is closed by an event and may be deleted only once its closed event has
        // come, since until then it is still at work. The id is read first because the object is
        // gone by the end of the loop body.
        for (Link& link : links) {
            const uint16_t id = link.connection->connectionId;
            postIntEvent(ID_CLOSE_CONNECTION, id, &bus);
            EXPECT_TRUE(pumpEventsUntil([&] {
                return lastEvent<ConnectionEvent>(ID_CONNECTION_EVENT, [&](const ConnectionEvent& e) {
                    return e.connectionId == id && e.state == ConnectionEvent::stateClosed;
                });
            }));
            // Taken out of the map before the delete, so that the host does not lead to a dead
            // connection.
            host->links.erase(id);
            delete link.connection;
        }
        links.clear();
        // The queued messages are released first, then the slot is cleared, and only then is the
        // driver destroyed, so the slot does not point to a dead driver. The peer goes last, after
        // every link to it has been closed.
        driver->releaseAll();
        driverSlot = nullptr;
        driver.reset();
        peer.reset();
    }

    // The event lives only as long as its dispatch, so a clone is kept. It is not skipped, which
    // makes this the last stop for an event.
    void record(wxThreadEvent& event) { seen.emplace_back(static_cast<wxThreadEvent*>(event.Clone())); }

    // The newest event of the id whose payload matches, copied into out.
    template <class T>
    bool lastEvent(int id, const std::function<bool(const T&)>& match, T* out = nullptr)
    {
        // Searches from the newest event back. An event with the right id whose payload cannot be
        // read as T counts as no match, and out is written only on a match.
        for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
            T payload;
            if ((*it)->GetId() == id && readPayload(**it, payload) && match(payload)) {
                if (out != nullptr)
                    *out = payload;
                return true;
            }
        }
        return false;
    }
    // Waits up to 10 seconds and returns the newest match. An event already in seen satisfies it
    // at once, so tests clear seen before the step whose event they want. On a timeout the test is
    // marked as failed and a default T comes back, so the caller goes on.
    template <class T>
    T waitEvent(int id, const std::function<bool(const T&)>& match = [](const T&) { return true; })
    {
        T out;
        EXPECT_TRUE(pumpEventsUntil([&] { return lastEvent<T>(id, match, &out); }, 10s)) << "event " << id;
        return out;
    }
    size_t countOf(int id)
    {
        return size_t(std::count_if(seen.begin(), seen.end(), [id](const auto& e) { return e->GetId() == id; }));
    }

    // Connects one more link; the peer answers the login with the given hello.
    Connection* connect(uint16_t id, const std::string& helloFields = "")
    {
        // Builds the link step by step: TCP connect, the peer's accepted report, the login, the
        // hello, the protocol handler, and the ready message. It returns null only when the TCP
        // connect fails; later steps that time out do not stop it.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(peer->port()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ADD_FAILURE() << "cannot reach the test server";
            return nullptr;
        }
        // The search starts with the peer's first report, so links accepted earlier come up again.
        // The first number not yet in links is the new one, which works because links are made one
        // at a time.
        size_t from = 0;
        Json accepted = peer->waitFor(
            "accepted", [this](const Json& e) { return peerConnKnown(int(e["conn"].asInt())) == false; }, from);
        const int peerConn = int(accepted["conn"].asInt());
        from = 0;
        auto* transport = new TCPTransport(fd, nullptr, "127.0.0.1", peer->port(), false);
        auto* connection = new Connection(id, "127.0.0.1:" + std::to_string(peer->port()), transport, nullptr,
                                          &driverAnswers, handlers, &bus);
        // Registered before the login is awaited, so that TearDown closes this link even if a
        // later step fails. The entry in host->links is what lets the driver find the connection
        // by its id.
        links.push_back({connection, peerConn});
        host->links[id] = connection;
        peer->waitFor("login", [&](const Json& e) { return e["conn"].asInt() == peerConn; }, from);
        // The hello may go out only after the login has been reported. helloFields are further
        // JSON members, such as a serial or a server version, and are put in before the closing
        // brace.
        std::string hello = R"({"cmd": "hello", "conn": )" + std::to_string(peerConn);
        if (!helloFields.empty())
            hello += ", " + helloFields;
        peer->command(oneLine(hello + "}"));
        // The handler comes into being through events on the bus, so the wait has to pump them.
        EXPECT_TRUE(pumpEventsUntil([&] {
            return connection->currentProtocolHandler() != nullptr;
        }));
        // The ready message is the handler's first request.
        from = 0;
        peer->waitFor("msg", [&](const Json& e) { return e["conn"].asInt() == peerConn && e["type"].asInt() == 9; },
                      from);
        return connection;
    }
    bool peerConnKnown(int conn)
    {
        for (const Link& l : links)
            if (l.peerConn == conn)
                return true;
        return false;
    }
    // Gives -1 for an id without a link, a number that matches no link of the peer.
    int peerConnOf(uint16_t id)
    {
        for (const Link& l : links)
            if (l.connection->connectionId == id)
                return l.peerConn;
        return -1;
    }
    // Sends one command for a link and expects the peer to accept it. The JSON has to end in its
    // closing brace and have at least one member, because the conn member is put in before the
    // last character: {"cmd": "ping"} becomes {"cmd": "ping", "conn": 1} for peer link 1. The
    // ASSERT leaves only this function, not the test.
    void toPeer(uint16_t id, const std::string& json)
    {
        std::string line = oneLine(json);
        line.insert(line.size() - 1, ", \"conn\": " + std::to_string(peerConnOf(id)));
        ASSERT_EQ(peer->command(line)["event"].str(), "ok") << line;
    }
    // The messages of a type the peer has received on a link so far.
    std::vector<Json> received(uint16_t id, int type)
    {
        // Built anew from all the peer's reports at each call, so the list only grows. Tests take
        // its size before a step and wait for it to rise.
        std::vector<Json> out;
        for (const Json& e : peer->events("msg"))
            if (e["conn"].asInt() == peerConnOf(id) && e["type"].asInt() == type)
                out.push_back(e);
        return out;
    }
    // Everything asked of the link so far has been done: what the main thread
    // queued for the server has gone out, and every server message before
    // now has been handled and what it posted has run. The link answers a
    // server ping in order with both.
    void barrier(uint16_t id)
    {
        EXPECT_TRUE(settleQueue(bus));
        // Acks of earlier barriers are still in the list, so only a count above this one shows
        // that the new ping has been answered.
        const size_t before = received(id, MSG_SERVER_PING_ACK).size();
        toPeer(id, R"({"cmd": "ping"})");
        EXPECT_TRUE(pumpEventsUntil([&] { return received(id, MSG_SERVER_PING_ACK).size() > before; }, 10s));
        // The ping is answered as it is read; what came before it may still
        // be on its way through the protocol handler's thread.
        const auto link = host->links.find(id);
        if (link != host->links.end()) {
            if (ProtocolHandler* handler = link->second->currentProtocolHandler()) {
                // idle() is polled while the bus is pumped, so a handler thread that posts events
                // meanwhile does not hold up the wait.
                EXPECT_TRUE(pumpEventsUntil([handler] { return handler->lane.idle(); }, 10s));
            }
        }
        // A second pass, for the events the handler thread posted while its lane ran empty.
        EXPECT_TRUE(settleQueue(bus));
    }
    // Returns the first message of the type the link ever sent, not the newest. It suits a type
    // that is expected once on a link; for repeats use received and compare counts.
    Json waitReceived(uint16_t id, int type)
    {
        size_t from = 0;
        const int conn = peerConnOf(id);
        return peer->waitFor("msg", [&](const Json& e) { return e["conn"].asInt() == conn && e["type"].asInt() == type; },
                             from);
    }
};

// ---- server messages -----------------------------------------------------------

TEST_F(PeerLinkTest, DeviceEventsThroughEveryLengthGate)
{
    // Name, serial, interface and uuid are not in a device record. The expectations below show
    // that the link adds them to each event from what the hello told it.
    Connection* c = connect(2, R"("name": "Peer Hub", "serial": "SER-7", "interface": "lo",
                                  "uuid": "00112233445566778899aabbccddeeff")");
    ASSERT_NE(c, nullptr);
    struct Case {
        int payloadLength;
        bool clientId, ip6, serial, hostname, hide, hub, boundTime;
    };
    // payload_len makes the peer cut its record to that size. The gates lie where the parser's own
    // tests have them, but the record here is written by the peer and not by the test.
    const Case cases[] = {
        {226, false, false, false, false, false, false, false}, {289, false, false, false, false, false, false, false},
        {290, true, false, false, false, false, false, false},  {305, true, false, false, false, false, false, false},
        {306, true, true, false, false, false, false, false},   {433, true, true, false, false, false, false, false},
        {434, true, true, true, false, false, false, false},    {497, true, true, true, false, false, false, false},
        {498, true, true, true, true, false, false, false},     {499, true, true, true, true, true, false, false},
        {538, true, true, true, true, true, false, false},      {539, true, true, true, true, true, true, false},
        {570, true, true, true, true, true, true, false},       {571, true, true, true, true, true, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.payloadLength);
        // The event of the previous case would otherwise satisfy the wait at once.
        seen.clear();
        toPeer(2, R"({"cmd": "device_event", "address": 1, "state": 3, "payload_len": )" +
                      std::to_string(k.payloadLength) + "}");
        DeviceEvent d = waitEvent<DeviceEvent>(ID_DEVICE_EVENT);
        EXPECT_EQ(d.idVendor, 0x1234);
        EXPECT_EQ(d.idProduct, 0x0001);
        EXPECT_EQ(d.vendor, "Peer Works");
        EXPECT_EQ(d.product, "Bulk Gadget");
        EXPECT_EQ(d.nickname, "nick");
        EXPECT_EQ(d.address, 1u);
        EXPECT_EQ(d.state, 3);
        EXPECT_EQ(d.numConfigurations, 1);
        EXPECT_EQ(d.firstInterfaceClass, 0xFF);
        EXPECT_EQ(d.connectionId, 2);
        EXPECT_EQ(d.serverSerial, "SER-7");
        EXPECT_EQ(d.serverName, "Peer Hub");
        EXPECT_EQ(d.serverInterfaceName, "lo");
        EXPECT_EQ(d.connectionUUID[0], 0x00);
        EXPECT_EQ(d.connectionUUID[15], 0xFF);
        EXPECT_FALSE(d.badSerial);
        EXPECT_EQ(d.clientId, k.clientId ? "other-client" : "");
        EXPECT_EQ(d.boundConnectionIp6[0], k.ip6 ? 0xFD : 0);
        EXPECT_EQ(d.boundConnectionIp6[15], k.ip6 ? 5 : 0);
        EXPECT_EQ(d.deviceSerial, k.serial ? "BULK0001" : "");
        EXPECT_EQ(d.boundClientHostname, k.hostname ? "elsewhere" : "");
        EXPECT_EQ(d.hideClientInfo, k.hide);
        EXPECT_EQ(d.parentHubPort, k.hub ? 3 : 0);
        EXPECT_EQ(d.parentHubAddress, k.hub ? 77u : 0u);
        EXPECT_EQ(d.numPorts, k.hub ? 4 : 0);
        EXPECT_EQ(d.boundTime, k.boundTime ? "2024-05-06 07:08:09" : "");
    }
}

TEST_F(PeerLinkTest, BindResultsBecomeEventsAndAGrantReachesTheDriver)
{
    ASSERT_NE(connect(3), nullptr);
    struct Case {
        int result;
        int status;   // -1: deferred
    };
    // The grant stands last, so anything queued for the driver by the refusals before it would be
    // found in front of it or left over behind it.
    const Case cases[] = {{-1, 1}, {-6, -1}, {-7, 6}, {-8, 7}, {-9, 8}, {0, 4}, {-4, 4}, {1, 0}};
    // With automatic answers the peer would reply to the use request itself and the grant would
    // come twice.
    toPeer(3, R"({"cmd": "set", "auto_answer": false})");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.result);
        seen.clear();
        if (k.result == 1) {
            // Only a grant the client asked for goes on to the driver.
            QualifiedAddressPayload use;
            use.address = 1;
            use.connectionId = 3;
            postPayloadEvent(ID_PERFORM_USE_DEVICE, use, &bus);
            // The request has to be on its way before the grant is sent, otherwise the grant would
            // count as unasked.
            waitReceived(3, MSG_USE_DEVICE);
        }
        toPeer(3, R"({"cmd": "bind_ack", "address": 1, "result": )" + std::to_string(k.result) + "}");
        // -6 is no final answer: it comes as an event of its own and must not show up as a bind
        // ack as well.
        if (k.status < 0) {
            QualifiedAddressPayload later = waitEvent<QualifiedAddressPayload>(ID_BIND_DEFERRED);
            EXPECT_EQ(later.address, 1u);
            EXPECT_EQ(later.connectionId, 3);
            EXPECT_EQ(countOf(ID_BIND_ACK), 0u);
            continue;
        }
        BindAckEvent ack = waitEvent<BindAckEvent>(ID_BIND_ACK);
        EXPECT_EQ(ack.status, k.status);
        EXPECT_EQ(ack.address, 1u);
        EXPECT_EQ(ack.connectionId, 3);
    }
    // Only the grant was queued for the driver, with its descriptor block.
    Owned grant(driver->waitFor(MSG_BIND_ACK));
    ASSERT_NE(grant.m, nullptr);
    // The one grant has been taken out, so an empty queue means that no refusal went to the
    // driver.
    EXPECT_EQ(driver->queued(), 0u);
    const std::string name = "bulk-gadget";
    // The payload is the result (4 bytes), the speed (1), a descriptor block of fixed size (65553)
    // and the name with its terminator. The name therefore starts at 33 + 4 + 1 + 65553 = 65591 in
    // the message.
    ASSERT_EQ(ServerMessage::payloadLength(grant.m), 4u + 1 + 65553 + name.size() + 1);
    EXPECT_EQ(getI32(grant.m + 33), 1);
    EXPECT_EQ(grant.m[37], 2);                           // high speed
    EXPECT_EQ(grant.m[38], 18);                          // device descriptor
    EXPECT_EQ(grant.m[39], 1);
    EXPECT_EQ(getU16(grant.m + 38 + 8), 0x1234);         // idVendor
    // The device descriptor takes 18 bytes from 38, so the next descriptor starts at 56 and its
    // type is the byte after its length.
    EXPECT_EQ(grant.m[38 + 18 + 1], 2);                  // then a configuration descriptor
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(grant.m + 65591)), name);
}

// A grant reaches the driver, and so the kernel, only when it answers a use
// request of this client that has had no answer yet and whose command has not
// failed: the application hears of every other grant, an unasked one is
// logged, and the grant of a request given up goes back to the server.
TEST_F(PeerLinkTest, OnlyAGrantThatAnswersAWantedUseRequestReachesTheDriver)
{
    // Each case is a list of steps run in order on one link. Afterwards four things are compared:
    // grants in the driver queue, requests still open, stop requests sent to the server, and what
    // the application and the log were told.
    const uint16_t id = 30;
    ASSERT_NE(connect(id), nullptr);
    // Grants and refusals have to come exactly where a case puts them, so the peer must not answer
    // by itself.
    toPeer(id, R"({"cmd": "set", "auto_answer": false})");
    // The first three kinds after askWithPassword differ in who acts: askUnsent and resendUnsent
    // post a request that is not expected to go out, and giveUp marks a ticket without telling the
    // server. The rest are the peer's answers.
    enum Kind { ask, askWithPassword, askUnsent, resendUnsent, giveUp, grant, refuse, askPassword, putOff };
    struct Step {
        Kind kind;
        uint32_t device;   // 1: the one the case is about, 2: another
        int ticket;        // of the command that asks or gives up (0: none)
    };
    // attached counts grants that reach the driver and givenBack those returned to the server. A
    // grant in neither group is an unasked one, which the log has to mention. With one request
    // given up out of two and two grants, one is attached, one is given back and none is logged.
    struct Case {
        const char* what;
        std::vector<Step> steps;
        size_t attached;
        size_t open;       // requests still waiting for an answer afterwards
        size_t givenBack;  // stop requests the server gets
    } cases[] = {
        {"asked, granted", {{ask, 1, 0}, {grant, 1, 0}}, 1, 0, 0},
        {"asked with a password, granted", {{askWithPassword, 1, 0}, {grant, 1, 0}}, 1, 0, 0},
        {"asked, granted twice", {{ask, 1, 0}, {grant, 1, 0}, {grant, 1, 0}}, 1, 0, 0},
        {"asked twice, granted twice", {{ask, 1, 0}, {ask, 1, 0}, {grant, 1, 0}, {grant, 1, 0}}, 2, 0, 0},
        {"asked, given up, granted", {{ask, 1, 7}, {giveUp, 1, 7}, {grant, 1, 0}}, 0, 0, 1},
        {"asked with a password, given up, granted", {{askWithPassword, 1, 7}, {giveUp, 1, 7}, {grant, 1, 0}}, 0, 0, 1},
        {"asked twice, the first given up, granted twice",
         {{ask, 1, 7}, {ask, 1, 8}, {giveUp, 1, 7}, {grant, 1, 0}, {grant, 1, 0}}, 1, 0, 1},
        {"asked twice, the second given up, granted twice",
         {{ask, 1, 7}, {ask, 1, 8}, {giveUp, 1, 8}, {grant, 1, 0}, {grant, 1, 0}}, 1, 0, 1},
        {"given up before it was asked, granted", {{giveUp, 1, 7}, {askUnsent, 1, 7}, {grant, 1, 0}}, 0, 0, 0},
        {"another request given up, granted", {{ask, 1, 7}, {giveUp, 1, 9}, {grant, 1, 0}}, 1, 0, 0},
        {"asked, given up, put off, granted", {{ask, 1, 7}, {giveUp, 1, 7}, {putOff, 1, 0}, {grant, 1, 0}}, 0, 0, 0},
        {"never asked, granted", {{grant, 1, 0}}, 0, 0, 0},
        {"another device asked, this one granted", {{ask, 2, 0}, {grant, 1, 0}}, 0, 1, 0},
        {"asked, refused, granted", {{ask, 1, 0}, {refuse, 1, 0}, {grant, 1, 0}}, 0, 0, 0},
        {"asked by a command, refused", {{ask, 1, 7}, {refuse, 1, 0}}, 0, 0, 0},
        // The saved password sent again under the ticket of a failed command.
        {"asked, given up, a password asked for, sent again, granted",
         {{ask, 1, 7}, {giveUp, 1, 7}, {askPassword, 1, 0}, {resendUnsent, 1, 7}, {grant, 1, 0}}, 0, 0, 0},
        {"asked, put off, granted", {{ask, 1, 0}, {putOff, 1, 0}, {grant, 1, 0}}, 0, 0, 0},
    };
    const auto askWithPasswordFor = [&](uint32_t address, int ticket) {
        AddressConnIdStringPayload withPassword;
        withPassword.address = address;
        withPassword.connectionId = id;
        withPassword.string = "secret";
        postPayloadEvent(ID_USE_DEVICE_WITH_PASSWORD, withPassword, ticket, &bus);
    };
    // Every case gets addresses of its own, 111 and 112 in the first, 121 and 122 in the second.
    // Requests and grants left from one case therefore cannot match those of the next.
    uint32_t base = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        base += 10;
        LogCapture log;
        seen.clear();
        // The handler's own list of requests without an answer. It may hold entries from an
        // earlier case, such as the other device that was asked for and never answered, so only
        // the growth from here on is compared.
        OutstandingUseRequests& open = links.back().connection->currentProtocolHandler()->useRequests;
        const size_t openBefore = open.size();
        const size_t stopsBefore = received(id, MSG_STOP_USING_DEVICE).size();
        size_t grants = 0;
        for (const Step& step : c.steps) {
            const uint32_t address = base + step.device;
            const std::string at = std::to_string(address);
            QualifiedAddressPayload device;
            device.address = address;
            device.connectionId = id;
            switch (step.kind) {
            case ask:
            case askWithPassword: {
                // The request has reached the server before it answers.
                const int type = step.kind == ask ? MSG_USE_DEVICE : MSG_USE_DEVICE_WITH_PASSWORD;
                // Counted before the post, so that the wait sees this request and not an earlier
                // one of the same type.
                const size_t before = received(id, type).size();
                if (step.kind == ask)
                    postPayloadEvent(ID_PERFORM_USE_DEVICE, device, step.ticket, &bus);
                else
                    askWithPasswordFor(address, step.ticket);
                ASSERT_TRUE(pumpEventsUntil([&] { return received(id, type).size() > before; }, 10s));
                break;
            }
            case askUnsent:
                // No message is expected at the peer, so there is none to wait for; an empty bus
                // shows that the request has been dealt with.
                postPayloadEvent(ID_PERFORM_USE_DEVICE, device, step.ticket, &bus);
                ASSERT_TRUE(settleQueue(bus));
                break;
            case resendUnsent:
                askWithPasswordFor(address, step.ticket);
                ASSERT_TRUE(settleQueue(bus));
                break;
            case giveUp:
                // As the command channel does on its own thread, the main
                // thread taking no part: the grant that follows is checked
                // against the record at once.
                givenUp.givenUp(uint32_t(step.ticket));
                break;
            case grant:
                ++grants;
                // Without a result member the peer's bind ack is a grant.
                toPeer(id, R"({"cmd": "bind_ack", "address": )" + at + "}");
                break;
            case refuse:
                toPeer(id, R"({"cmd": "bind_ack", "result": -1, "address": )" + at + "}");
                break;
            case askPassword:
                toPeer(id, R"({"cmd": "bind_ack", "result": -7, "address": )" + at + "}");
                break;
            case putOff:
                toPeer(id, R"({"cmd": "bind_ack", "result": -6, "address": )" + at + "}");
                break;
            }
        }
        // Needed before anything is counted: the answers may still be on the receive or handler
        // thread, and the grant and its events arrive separately.
        barrier(id);
        EXPECT_EQ(driver->takeAll(MSG_BIND_ACK, base + 1), c.attached);
        EXPECT_EQ(open.size() - openBefore, c.open);
        // Status 0 marks a grant. The application is told of attached and of unasked grants alike,
        // but not of those given back.
        const size_t granted = size_t(std::count_if(seen.begin(), seen.end(), [](const auto& e) {
            BindAckEvent ack;
            return e->GetId() == ID_BIND_ACK && readPayload(*e, ack) && ack.status == 0;
        }));
        EXPECT_EQ(granted, grants - c.givenBack) << "the application hears of every grant it may keep";
        // A refusal names the command whose request it answers.
        for (const auto& e : seen) {
            BindAckEvent ack;
            if (e->GetId() == ID_BIND_ACK && readPayload(*e, ack) && ack.status != 0) {
                // The event's integer is the ticket of the command, taken from the first step. A
                // password asked for is such an answer too, with status 6, and carries ticket 7 in
                // its case.
                EXPECT_EQ(e->GetInt(), c.steps.front().ticket);
            }
        }
        const std::string unasked = "(127.0.0.1:" + std::to_string(peer->port()) + ") granted device " +
                                    std::to_string(base + 1) + ", which this client did not ask for: not attached";
        EXPECT_EQ(log.count(unasked), grants - c.attached - c.givenBack) << log.all();
        // The server is told only of the grants given back.
        ASSERT_TRUE(pumpEventsUntil(
            [&] { return received(id, MSG_STOP_USING_DEVICE).size() - stopsBefore >= c.givenBack; }, 10s));
        // The wait above ends as soon as enough stop requests have come. After one more round trip
        // a surplus one would be in the list as well, so the exact count can be checked.
        barrier(id);
        const std::vector<Json> stops = received(id, MSG_STOP_USING_DEVICE);
        ASSERT_EQ(stops.size() - stopsBefore, c.givenBack);
        for (size_t i = stopsBefore; i < stops.size(); ++i)
            EXPECT_EQ(stops[i]["address"].asInt(), base + 1);
    }
}

// However many requests go unanswered, only the newest few are kept.
TEST(OutstandingUseRequestsTest, TheOldestRequestGoesWhenTheLimitIsReached)
{
    // sent returns false when the new request pushed out the oldest. The list is filled exactly to
    // the limit first, so each of the 100001 requests after that forgets one. The flood with
    // address 2000 also pushes out 1000, and only 2000 is left to be answered.
    OutstandingUseRequests requests;
    for (uint32_t address = 1; address <= OutstandingUseRequests::limit; ++address)
        EXPECT_TRUE(requests.sent(address));
    EXPECT_FALSE(requests.sent(1000));
    for (int i = 0; i < 100000; ++i)
        requests.sent(2000);
    EXPECT_EQ(requests.size(), OutstandingUseRequests::limit);
    EXPECT_EQ(requests.forgotten(), 100001u);
    EXPECT_FALSE(requests.answered(1)) << "the oldest was forgotten";
    EXPECT_FALSE(requests.answered(1000));
    EXPECT_TRUE(requests.answered(2000));
}

// A script that gives up requests without end keeps only the newest few.
TEST(GivenUpUseRequestsTest, TheOldestGoesWhenTheLimitIsReached)
{
    // Ticket 0 means that no command is behind a request, so it is neither stored nor found. take
    // removes what it finds, which is why the newest ticket is found once and not a second time.
    GivenUpUseRequests givenUp;
    givenUp.givenUp(0);
    EXPECT_EQ(givenUp.size(), 0u) << "a request without a ticket is never given up";
    for (uint32_t ticket = 1; ticket <= 1000000; ++ticket)
        givenUp.givenUp(ticket);
    EXPECT_EQ(givenUp.size(), GivenUpUseRequests::limit);
    EXPECT_FALSE(givenUp.take(1)) << "the oldest was forgotten";
    EXPECT_TRUE(givenUp.take(1000000));
    EXPECT_FALSE(givenUp.take(1000000)) << "taken once";
    EXPECT_FALSE(givenUp.take(0));
}

TEST_F(PeerLinkTest, UnbindAcksAndServerNotices)
{
    ASSERT_NE(connect(4), nullptr);
    toPeer(4, R"({"cmd": "unbind_ack", "address": 1, "result": 0})");
    UnbindAckEvent ack = waitEvent<UnbindAckEvent>(ID_UNBIND_ACK);
    EXPECT_EQ(ack.status, 0);
    EXPECT_EQ(ack.connectionId, 4);
    // A successful unbind ack goes two ways, as an event to the application and as a message to
    // the driver.
    Owned detach(driver->waitFor(MSG_UNBIND_ACK));
    ASSERT_NE(detach.m, nullptr);
    EXPECT_EQ(ServerMessage::address(detach.m), 1u);

    seen.clear();
    // A failed one becomes a message box only. The barrier has to come before the two zero checks,
    // as an event or message still on its way would not be counted.
    toPeer(4, R"({"cmd": "unbind_ack", "address": 1, "result": -1})");
    MessageBoxEvent box = waitEvent<MessageBoxEvent>(ID_SHOW_COALESCABLE_MESSAGE);
    EXPECT_EQ(box.text, "There was an error unsharing this device");
    EXPECT_EQ(box.style, 0x204u);
    barrier(4);
    EXPECT_EQ(countOf(ID_UNBIND_ACK), 0u);
    EXPECT_EQ(driver->queued(), 0u);

    // A language key comes back translated, with where it came from; a text
    // that looks like a format stays a text.
    seen.clear();
    toPeer(4, R"({"cmd": "text", "key": "EXIT_MENU_ITEM"})");
    box = waitEvent<MessageBoxEvent>(ID_SHOW_COALESCABLE_MESSAGE);
    EXPECT_EQ(box.text, translate("EXIT_MENU_ITEM") + " (127.0.0.1:" + std::to_string(peer->port()) + ")");
    // Guards the check above: if the key had no translation, both sides would hold the bare key
    // and still agree.
    EXPECT_NE(translate("EXIT_MENU_ITEM"), "EXIT_MENU_ITEM");
    EXPECT_EQ(box.style, 0x804u);
    seen.clear();
    toPeer(4, R"({"cmd": "plain_text", "text": "50%s done %n %d"})");
    // A plain text comes under another event id than a key, and without the server's address
    // behind it.
    box = waitEvent<MessageBoxEvent>(ID_SHOW_MESSAGE);
    EXPECT_EQ(box.text, "50%s done %n %d");
    EXPECT_EQ(box.style, 0x804u);

    // The configuration change, with and without the rendezvous fields.
    const std::pair<int, bool> lengths[] = {{186, false}, {187, true}, {192, true}};
    // 16909060 is 0x01020304, sent low byte first, so pin[0] is 4. At 187 bytes the rendezvous
    // flags are there but the pin is not, and it stays 0.
    for (const auto& l : lengths) {
        seen.clear();
        toPeer(4, R"({"cmd": "config_changed", "name": "Renamed", "serial": "S-2", "farlume_available": 1,
                    "farlume_enabled": 1, "farlume_pin": 16909060, "farlume_authorized": 1, "payload_len": )" +
                      std::to_string(l.first) + "}");
        ServerConfigChangedEvent e = waitEvent<ServerConfigChangedEvent>(ID_SERVER_CONFIG_CHANGED);
        EXPECT_EQ(e.connectionId, 4);
        EXPECT_EQ(e.serverName, "Renamed");
        EXPECT_EQ(e.serverSerial, "S-2");
        EXPECT_EQ(e.farlumeAvailable, l.second) << l.first;
        EXPECT_EQ(e.farlumePin[0], l.first >= 192 ? 4 : 0) << l.first;
        EXPECT_EQ(e.farlumeAuthorized, l.first >= 192 ? 1 : 0) << l.first;
    }

    // The server asks us to use a device (two ways), and a callback that is
    // only discarded.
    seen.clear();
    toPeer(4, R"({"cmd": "use_device", "address": 9})");
    toPeer(4, R"({"cmd": "send_to_gadget", "address": 10})");
    toPeer(4, R"({"cmd": "callback", "ctx1": 5})");
    // Both commands arrive as the same event, so they are told apart by their addresses, 9 and 10.
    ASSERT_TRUE(pumpEventsUntil([&] { return countOf(ID_USE_DEVICE) == 2; }));
    EXPECT_TRUE(lastEvent<QualifiedAddressPayload>(
        ID_USE_DEVICE, [](const QualifiedAddressPayload& p) { return p.address == 9 && p.connectionId == 4; }));
    EXPECT_TRUE(lastEvent<QualifiedAddressPayload>(
        ID_USE_DEVICE, [](const QualifiedAddressPayload& p) { return p.address == 10 && p.connectionId == 4; }));
}

TEST_F(PeerLinkTest, RequestsAndTheServersAnswersAsEvents)
{
    // The version is above the limits that VersionGates checks, so that no request here is refused
    // for the server's age.
    ASSERT_NE(connect(5, R"("serial": "SER-5", "server_version": "6.0.0")"), nullptr);

    PortPowerControlPayload power;
    power.address = 1;
    power.connectionId = 5;
    power.on = true;
    postPayloadEvent(ID_PORT_POWER_CONTROL, power, &bus);
    PortPowerControlAckPayload powerAck = waitEvent<PortPowerControlAckPayload>(ID_PORT_POWER_CONTROL_ACK);
    EXPECT_EQ(powerAck.address, 1u);
    EXPECT_EQ(powerAck.connectionId, 5);
    EXPECT_EQ(powerAck.status, 0);

    postIntEvent(ID_REQUEST_SERVER_ADMIN, 5, &bus);
    StartServerAdminPayload admin = waitEvent<StartServerAdminPayload>(ID_START_SERVER_ADMIN);
    EXPECT_EQ(admin.connectionId, 5u);
    ASSERT_EQ(admin.length, 1u);   // the peer's default admin bytes: one zero
    EXPECT_EQ(admin.data[0], 0);

    EncryptedRequest exec;
    const uint8_t bytes[] = {1, 2, 3};
    exec.setData(bytes, 3);
    exec.connectionId = 5;
    postPayloadEvent(ID_REMOTE_EXEC_REQUEST, exec, &bus);
    RemoteExecResponse response = waitEvent<RemoteExecResponse>(ID_REMOTE_EXEC_RESPONSE);
    ASSERT_EQ(response.length, 3u);   // the peer sends the bytes back
    EXPECT_EQ(std::vector<uint8_t>(response.data, response.data + 3), std::vector<uint8_t>(bytes, bytes + 3));

    ReversePayload reverse;
    reverse.serverSerial = "SER-5";
    reverse.clientHost = "10.0.0.5";
    reverse.clientPort = 7573;
    // Adding a client brings no event that is waited for. The list asked for next shows that it
    // worked, since the server handles the two requests in order.
    postPayloadEvent(ID_ADD_REVERSE_CLIENT, reverse, &bus);
    StringPayload serial;
    serial.string = "SER-5";
    postPayloadEvent(ID_LIST_REVERSE_CLIENTS, serial, &bus);
    ListReverseClientsAckPayload list = waitEvent<ListReverseClientsAckPayload>(ID_LIST_REVERSE_CLIENTS_ACK);
    EXPECT_EQ(list.serverSerial, "SER-5");
    EXPECT_NE(list.clients.Find("10.0.0.5:7573"), wxNOT_FOUND) << list.clients;

    // The string of this payload is left empty; the reply text comes from the server.
    AddressConnIdStringPayload query;
    query.address = 1;
    query.connectionId = 5;
    postPayloadEvent(ID_DEVICE_STRING_REQUEST, query, &bus);
    ASSERT_TRUE(pumpEventsUntil([&] { return countOf(ID_DEVICE_STRING_REPLY) == 1; }));
    for (const auto& e : seen) {
        if (e->GetId() == ID_DEVICE_STRING_REPLY) {
            EXPECT_EQ(e->GetString(), "peer text");
        }
    }

    postPayloadEvent(ID_TIMED_DEVICE_REQUEST, query, &bus);
    QualifiedAddressTimePayload time = waitEvent<QualifiedAddressTimePayload>(ID_TIMED_DEVICE_REPLY);
    EXPECT_EQ(time.address, 1u);
    EXPECT_GT(time.time, 1000000000);

    QualifiedAddressPayload device;
    device.address = 1;
    device.connectionId = 5;
    postPayloadEvent(ID_TIMED_DEVICE_QUERY, device, &bus);
    // Reuses time for another event id: the timed request above was answered with a large time,
    // while the query for this device gives 0.
    time = waitEvent<QualifiedAddressTimePayload>(ID_TIMED_DEVICE_QUERY_REPLY);
    EXPECT_EQ(time.time, 0);

    postPayloadEvent(ID_GET_AVAILABLE_GADGETS, device, &bus);
    AvailableGadgetsPayload gadgets = waitEvent<AvailableGadgetsPayload>(ID_AVAILABLE_GADGETS);
    EXPECT_EQ(gadgets.connectionId, 5);
    EXPECT_EQ(gadgets.count, 0u);

    // Use: the grant, its bind ack to the driver, then the in-use device
    // event that names this link.
    seen.clear();
    postPayloadEvent(ID_PERFORM_USE_DEVICE, device, &bus);
    EXPECT_EQ(waitEvent<BindAckEvent>(ID_BIND_ACK).status, 0);
    Owned grant(driver->waitFor(MSG_BIND_ACK));
    EXPECT_NE(grant.m, nullptr);
    // Waits for state 3 in particular, because device events with another state may come first.
    DeviceEvent inUse = waitEvent<DeviceEvent>(ID_DEVICE_EVENT, [](const DeviceEvent& d) { return d.state == 3; });
    EXPECT_TRUE(inUse.isInUseByThisClient());

    // With the password: a wrong one, then the right one with its prefix.
    AddressConnIdStringPayload password;
    // A password is given as prefix, backslash and password; the doubled backslash is C++
    // escaping. The wrong one ends in status 7.
    password.address = 4;
    password.connectionId = 5;
    password.string = "P\\wrong";
    seen.clear();
    postPayloadEvent(ID_USE_DEVICE_WITH_PASSWORD, password, &bus);
    EXPECT_EQ(waitEvent<BindAckEvent>(ID_BIND_ACK).status, 7);
    password.string = "P\\secret";
    // Without this the wait below would find the refusal of the first attempt.
    seen.clear();
    postPayloadEvent(ID_USE_DEVICE_WITH_PASSWORD, password, &bus);
    EXPECT_EQ(waitEvent<BindAckEvent>(ID_BIND_ACK).status, 0);
}

namespace {

// One request: the event to post, with its id, and what the peer must report of the message that
// results. passedOn tells whether the event goes on along the bus after it has been served and so
// ends up in seen.
struct RequestCase {
    const char* what;
    std::pair<int, std::function<void(wxEvtHandler*)>> post;
    int type;
    uint32_t address;
    std::string payloadHex;
    bool passedOn;
};

// The event id and how to post it with the payload.
template <class T>
std::pair<int, std::function<void(wxEvtHandler*)>> posting(int id, T payload)
{
    // The payload is captured by value, so it outlives this call and can be posted when the table
    // is worked through.
    return {id, [id, payload](wxEvtHandler* bus) { postPayloadEvent(id, payload, bus); }};
}

QualifiedAddressPayload deviceOf(uint16_t connection, uint32_t address)
{
    QualifiedAddressPayload p;
    p.connectionId = connection;
    p.address = address;
    return p;
}

AddressConnIdStringPayload textOf(uint16_t connection, uint32_t address, const char* text)
{
    AddressConnIdStringPayload p;
    p.connectionId = connection;
    p.address = address;
    p.string = wxString::FromUTF8(text);
    return p;
}

} // namespace

// Posts each kind of request once and compares the message the peer read with the expected type,
// header address and payload. Header fields that a request does not use have to be zero.
TEST_F(PeerLinkTest, EveryRequestArrivesByteForByte)
{
    ASSERT_NE(connect(6, R"("serial": "SER-6", "hostname": "peerhost", "server_version": "6.0.0")"), nullptr);
    const uint16_t id = 6;

    RenameServerPayload rename;
    rename.serverSerial = "SER-6";
    rename.serverName = wxString::FromUTF8("Caf\xC3\xA9");
    RenameServerByHostnamePortEvent renameByHost;
    // The hello gave the host name in small letters, so the match has to ignore case.
    renameByHost.host = "PEERHOST";
    renameByHost.port = peer->port();
    renameByHost.serverName = "ByHost";
    SetDeviceNicknamePayload nickname;
    nickname.connectionId = id;
    nickname.address = 0x0A;
    nickname.idVendor = 0x1234;
    nickname.idProduct = 0x0001;
    nickname.nickname = "Nick";
    nickname.deviceSerial = "SN";
    PortPowerControlPayload power;
    power.connectionId = id;
    power.address = 3;
    power.on = false;
    EncryptedRequest encrypted;
    const uint8_t opaque[] = {0xDE, 0xAD, 0x00, 0xBE};
    encrypted.setData(opaque, 4);
    encrypted.connectionId = id;
    IgnoreDevicePayload ignore;
    ignore.connectionId = id;
    ignore.idVendor = 0x1234;
    ignore.idProduct = 0x0002;
    ignore.qualifyBySerial = true;
    ignore.deviceSerial = "SER";
    ReversePayload reverse;
    reverse.serverSerial = "SER-6";
    reverse.clientHost = "10.0.0.5";
    reverse.clientPort = 7573;
    ToggleFarlumePayload farlume;
    farlume.serverSerial = "SER-6";
    farlume.on = true;
    SendToGadgetPayload gadget;
    gadget.myConnectionId = id;
    // Both bytes differ, so the payload 0201 in the table shows the order: low byte first.
    gadget.targetConnectionId = 0x0102;
    gadget.address = 0x33;

    // Vendor and product id with 2 bytes each and the address with 4, low byte first, then the
    // nickname in 64 bytes and the serial in 128. The four letters of Nick are followed by 60 zero
    // bytes and SN by 126, which makes 200 bytes in all.
    std::string nicknameHex = "3412" "0100" "0a000000" "4e69636b" + std::string(60 * 2, '0') + "534e" +
                              std::string(126 * 2, '0');
    // Two ids, the flag for the serial and the serial in 128 bytes: 133 bytes in all.
    std::string ignoreHex = "3412" "0200" "01" "534552" + std::string(125 * 2, '0');

    // Texts differ in how they end: a server name goes out without a terminator, while device
    // commands, client texts and reverse client addresses carry one. Some requests put the device
    // into the header address and others leave it 0, such as the device command, although its
    // event names device 5.
    const RequestCase cases[] = {
        {"use", posting(ID_PERFORM_USE_DEVICE, deviceOf(id, 7)), 25, 7, "", true},
        {"stop using", posting(ID_PERFORM_STOP_USING_DEVICE, deviceOf(id, 7)), 35, 7, "", true},
        {"rename", posting(ID_RENAME_SERVER, rename), 40, 0, "436166c3a9", true},
        {"rename by host", posting(ID_RENAME_SERVER_BY_HOST_PORT, renameByHost), 40, 0, "4279486f7374", true},
        {"nickname", posting(ID_SET_DEVICE_NICKNAME, nickname), 42, 0, nicknameHex, true},
        {"device command", posting(ID_SEND_CUSTOM_DEVICE_EVENT, textOf(id, 5, "go")), 47, 0, "676f00", true},
        {"port power", posting(ID_PORT_POWER_CONTROL, power), 48, 3, "00000000", true},
        {"server admin", {ID_REQUEST_SERVER_ADMIN, [](wxEvtHandler* b) { postIntEvent(ID_REQUEST_SERVER_ADMIN, 6, b); }}, 54, 0, "", true},
        {"remote exec", posting(ID_REMOTE_EXEC_REQUEST, encrypted), 56, 0, "dead00be", true},
        {"encrypted", posting(ID_ENCRYPTED_REQUEST, encrypted), 69, 0, "dead00be", true},
        {"ignore", posting(ID_SEND_IGNORE_DEVICE, ignore), 61, 0, ignoreHex, true},
        {"add reverse", posting(ID_ADD_REVERSE_CLIENT, reverse), 62, 0, "31302e302e302e353a3735373300", true},
        {"remove reverse", posting(ID_REMOVE_REVERSE_CLIENT, reverse), 63, 0, "31302e302e302e353a3735373300", true},
        {"client text", posting(ID_SERVER_TEXT_REQUEST, textOf(id, 5, "hi")), 80, 0, "686900", false},
        {"list reverse", {ID_LIST_REVERSE_CLIENTS, [](wxEvtHandler* b) {
             StringPayload s;
             s.string = "SER-6";
             postPayloadEvent(ID_LIST_REVERSE_CLIENTS, s, b);
         }}, 64, 0, "", false},
        {"query text", posting(ID_DEVICE_STRING_REQUEST, textOf(id, 5, "ignored")), 78, 0, "", false},
        {"time query", posting(ID_TIMED_DEVICE_REQUEST, textOf(id, 5, "ignored")), 81, 5, "", false},
        {"farlume", posting(ID_TOGGLE_SERVER_FARLUME, farlume), 75, 0, "01", true},
        {"claim port", posting(ID_CLAIM_PORT, deviceOf(id, 8)), 83, 8, "", true},
        {"release port", posting(ID_RELEASE_PORT, deviceOf(id, 8)), 84, 8, "", true},
        {"value query", posting(ID_TIMED_DEVICE_QUERY, deviceOf(id, 8)), 85, 8, "", false},
        {"autoprobe off", posting(ID_AUTOPROBE_OFF, deviceOf(id, 8)), 87, 0, "", false},
        {"autoprobe on", posting(ID_AUTOPROBE_ON, deviceOf(id, 8)), 88, 0, "", false},
        {"gadgets", posting(ID_GET_AVAILABLE_GADGETS, deviceOf(id, 8)), 89, 8, "", false},
        {"send to gadget", posting(ID_SEND_TO_GADGET, gadget), 91, 0x33, "0201", false},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Both kinds of rename go out as type 40, so the second one has to be told from the first
        // by the count.
        const size_t before = received(id, c.type).size();
        const size_t passedBefore = countOf(c.post.first);
        c.post.second(&bus);
        ASSERT_TRUE(pumpEventsUntil([&] { return received(id, c.type).size() > before; }));
        Json m = received(id, c.type).back();
        EXPECT_EQ(m["address"].asInt(), int64_t(c.address));
        EXPECT_EQ(m["tag"].asInt(), 0);
        EXPECT_EQ(m["timeout"].asInt(), 0);
        EXPECT_EQ(m["ctx1"].asInt(), 0);
        EXPECT_EQ(m["ctx2"].asInt(), 0);
        EXPECT_EQ(m["payload_hex"].str(), c.payloadHex);
        EXPECT_EQ(m["payload_len"].asInt(), int64_t(c.payloadHex.size() / 2));
        // Served and then passed on, or served and stopped.
        EXPECT_EQ(countOf(c.post.first), passedBefore + (c.passedOn ? 1 : 0));
    }
}

// All handlers share one bus, and a request is meant for some of them. The test covers the three
// ways of addressing, by connection id, by server serial and by host and port, and in each looks
// at who sent something and whether the event went on.
TEST_F(PeerLinkTest, TwoConnectionsPassEventsOn)
{
    ASSERT_NE(connect(7, R"("serial": "SHARED", "hostname": "one")"), nullptr);
    ASSERT_NE(connect(8, R"("serial": "SHARED", "hostname": "two")"), nullptr);

    // By connection id: only the one named, whichever handler sees it first.
    for (uint16_t target : {uint16_t(7), uint16_t(8)}) {
        // The addresses depend on the target: 7 asks for device 1 and port 37, 8 for device 2 and
        // port 38. A request sent on the wrong link would show by its address.
        postPayloadEvent(ID_PERFORM_USE_DEVICE, deviceOf(target, target - 6u), &bus);
        postPayloadEvent(ID_CLAIM_PORT, deviceOf(target, 30u + target), &bus);
    }
    ASSERT_TRUE(pumpEventsUntil([&] { return received(7, 83).size() == 1 && received(8, 83).size() == 1; }));
    ASSERT_TRUE(pumpEventsUntil([&] { return received(7, 25).size() == 1 && received(8, 25).size() == 1; }));
    EXPECT_EQ(received(7, 25)[0]["address"].asInt(), 1);
    EXPECT_EQ(received(8, 25)[0]["address"].asInt(), 2);
    EXPECT_EQ(received(7, 83)[0]["address"].asInt(), 37);
    EXPECT_EQ(received(8, 83)[0]["address"].asInt(), 38);

    // By a serial two servers share: a rename reaches both, a list request
    // only the first that serves it.
    RenameServerPayload rename;
    rename.serverSerial = "SHARED";
    rename.serverName = "Both";
    postPayloadEvent(ID_RENAME_SERVER, rename, &bus);
    StringPayload serial;
    serial.string = "SHARED";
    // The events above are still queued and not yet in seen, so from here on the count of list
    // requests covers this one alone.
    seen.clear();
    postPayloadEvent(ID_LIST_REVERSE_CLIENTS, serial, &bus);
    ASSERT_TRUE(pumpEventsUntil([&] { return received(7, 40).size() == 1 && received(8, 40).size() == 1; }));
    ASSERT_TRUE(pumpEventsUntil([&] { return received(7, 64).size() + received(8, 64).size() >= 1; }));
    // One list request has arrived by now. The round trip on both links gives a second one the
    // time to show up before exactly one is demanded.
    barrier(7);
    barrier(8);
    EXPECT_EQ(received(7, 64).size() + received(8, 64).size(), 1u);
    EXPECT_EQ(countOf(ID_LIST_REVERSE_CLIENTS), 0u);   // served, not passed on

    // A serial nobody has, and an id nobody has: passed on by every handler,
    // nothing sent.
    serial.string = "shared";   // case counts
    postPayloadEvent(ID_LIST_REVERSE_CLIENTS, serial, &bus);
    postPayloadEvent(ID_AUTOPROBE_ON, deviceOf(99, 1), &bus);
    barrier(7);
    barrier(8);
    // Passed from handler to handler the event reaches the end of the bus once, however many links
    // there are.
    EXPECT_EQ(countOf(ID_LIST_REVERSE_CLIENTS), 1u);
    EXPECT_EQ(countOf(ID_AUTOPROBE_ON), 1u);
    EXPECT_EQ(received(7, 64).size() + received(8, 64).size(), 1u);
    EXPECT_TRUE(received(7, 88).empty() && received(8, 88).empty());

    // By host and port: each connection that matches is renamed.
    RenameServerByHostnamePortEvent byHost;
    byHost.host = "TWO";
    byHost.port = peer->port();
    byHost.serverName = "Second";
    postPayloadEvent(ID_RENAME_SERVER_BY_HOST_PORT, byHost, &bus);
    byHost.host = "127.0.0.1";   // the numeric address of both
    byHost.serverName = "Numeric";
    postPayloadEvent(ID_RENAME_SERVER_BY_HOST_PORT, byHost, &bus);
    // Link 8 has three renames, Both, Second and Numeric; link 7 has two, Both and Numeric. Index
    // 1 is therefore Second on one and Numeric on the other.
    ASSERT_TRUE(pumpEventsUntil([&] { return received(8, 40).size() == 3 && received(7, 40).size() == 2; }));
    EXPECT_EQ(received(8, 40)[1]["payload_hex"].str(), "5365636f6e64");
    EXPECT_EQ(received(7, 40)[1]["payload_hex"].str(), "4e756d65726963");
}

// Two requests depend on the server's version: ignoring a device needs 2.4.3 and asking for
// gadgets needs 4.8.1. The table has the version on each side of both limits.
TEST_F(PeerLinkTest, VersionGates)
{
    struct Case {
        uint16_t id;
        const char* version;
        bool ignore, gadgets;
    };
    const Case cases[] = {{10, "2.4.2", false, false}, {11, "2.4.3", true, false}, {12, "3.0.0", true, false},
                          {13, "4.8.0", true, false},  {14, "4.8.1", true, true},  {15, "4.9.0", true, true}};
    for (const Case& c : cases)
        ASSERT_NE(connect(c.id, std::string(R"("server_version": ")") + c.version + "\""), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        seen.clear();
        IgnoreDevicePayload ignore;
        ignore.connectionId = c.id;
        postPayloadEvent(ID_SEND_IGNORE_DEVICE, ignore, &bus);
        postPayloadEvent(ID_GET_AVAILABLE_GADGETS, deviceOf(c.id, 1), &bus);
        // A request after both, to know the two have been handled.
        postPayloadEvent(ID_CLAIM_PORT, deviceOf(c.id, 1), &bus);
        // Requests leave a link in the order they were posted, so once the claim has arrived a
        // missing message of the other two was never sent.
        ASSERT_TRUE(pumpEventsUntil([&] { return !received(c.id, 83).empty(); }));
        ASSERT_TRUE(settleQueue(bus));
        EXPECT_EQ(received(c.id, 61).size(), c.ignore ? 1u : 0u);
        EXPECT_EQ(received(c.id, 89).size(), c.gadgets ? 1u : 0u);
        MessageBoxEvent box;
        const bool refused = lastEvent<MessageBoxEvent>(ID_SHOW_COALESCABLE_MESSAGE,
                                                        [](const MessageBoxEvent&) { return true; }, &box);
        // Only the refused ignore request tells the user. Versions from 2.4.3 to 4.8.0 refuse the
        // gadget request without a message box.
        EXPECT_EQ(refused, !c.ignore);
        if (refused) {
            EXPECT_EQ(box.text, "Only supported with server version 2.4.3 or later.\n\nThis server is version 2.4.2");
            EXPECT_EQ(box.style, 0x204u);
        }
        EXPECT_EQ(countOf(ID_GET_AVAILABLE_GADGETS), 0u);   // never passed on
    }
}

// ---- USB answers on the way to the driver ---------------------------------------

namespace {

// Builds a request as the driver would send it. The tag comes back in the answer and tells the
// answers of this test apart.
uint8_t* configDescriptorRequest(uint32_t address, uint32_t tag)
{
    uint8_t* m = ServerMessage::create(MSG_CTRL_TRANSFER, 16, address);
    ServerMessage::setTag(m, tag);
    ServerMessage::setTimeout(m, 3000);
    const uint8_t setup[8] = {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0xFF, 0x00};
    // In a request the setup packet starts at payload offset 8, in an answer at offset 0.
    std::memcpy(m + 41, setup, 8);
    return m;
}

// The protocol byte of every interface descriptor in a control answer's data.
std::vector<uint8_t> interfaceProtocols(const uint8_t* answer)
{
    std::vector<uint8_t> out;
    const uint8_t* d = answer + 49;
    const int32_t length = getI32(answer + 45);
    // Follows the length bytes. A length below 2 ends the walk, as 0 would keep it in place for
    // good, and p + 8 < length keeps the protocol byte at p + 7 inside the data.
    for (int32_t p = 0; p + 8 < length && d[p] >= 2; p += d[p])
        if (d[p + 1] == 4)
            out.push_back(d[p + 7]);
    return out;
}

} // namespace

TEST_F(PeerLinkTest, UasInterfacesAreHiddenFromServersWithoutUas)
{
    // The two links differ in the uasp member of the hello. The same device is asked for through
    // both, so a difference in the answers comes from the server's ability alone.
    ASSERT_NE(connect(16), nullptr);
    ASSERT_NE(connect(17, R"("uasp": 1)"), nullptr);

    // Before the device is known as mass storage, its descriptors pass as they are.
    driver->handleDriverRxMsg(configDescriptorRequest(3, 100), 16);
    Owned before(driver->waitFor(MSG_CTRL_TRANSFER_ACK));
    ASSERT_NE(before.m, nullptr);
    EXPECT_EQ(ServerMessage::tag(before.m), 100u);
    EXPECT_EQ(interfaceProtocols(before.m), (std::vector<uint8_t>{0x50, 0x62}));

    // Each link learns from a device event that device 3 is mass storage (class 8). The wait for
    // the event makes sure that this is known before the next request.
    for (uint16_t id : {uint16_t(16), uint16_t(17)}) {
        seen.clear();
        toPeer(id, R"({"cmd": "device_event", "address": 3})");
        DeviceEvent d = waitEvent<DeviceEvent>(ID_DEVICE_EVENT);
        EXPECT_EQ(d.firstInterfaceClass, 8);
        EXPECT_EQ(d.numConfigurations, 1);
    }
    LogCapture log;
    driver->handleDriverRxMsg(configDescriptorRequest(3, 101), 16);
    Owned hidden(driver->waitFor(MSG_CTRL_TRANSFER_ACK));
    ASSERT_NE(hidden.m, nullptr);
    // The bulk-only setting had 0x50 from the start; the UAS one has been turned from 0x62 into
    // 0x50.
    EXPECT_EQ(interfaceProtocols(hidden.m), (std::vector<uint8_t>{0x50, 0x50}));
    EXPECT_TRUE(log.waitFor("Skipping UASP for device 3 because server doesnt support it"));

    driver->handleDriverRxMsg(configDescriptorRequest(3, 102), 17);
    Owned kept(driver->waitFor(MSG_CTRL_TRANSFER_ACK));
    ASSERT_NE(kept.m, nullptr);
    EXPECT_EQ(interfaceProtocols(kept.m), (std::vector<uint8_t>{0x50, 0x62}));

    // Gone: no longer a candidate.
    toPeer(16, R"({"cmd": "device_event", "address": 3, "state": 0})");
    // Waits for state 0 itself, because seen still holds the earlier event of the same device.
    ASSERT_TRUE(pumpEventsUntil([&] {
        return lastEvent<DeviceEvent>(ID_DEVICE_EVENT, [](const DeviceEvent& d) { return d.state == 0; });
    }));
    driver->handleDriverRxMsg(configDescriptorRequest(3, 103), 16);
    Owned after(driver->waitFor(MSG_CTRL_TRANSFER_ACK));
    ASSERT_NE(after.m, nullptr);
    EXPECT_EQ(interfaceProtocols(after.m), (std::vector<uint8_t>{0x50, 0x62}));
}

namespace {

// An isochronous IN request of three packets of 192 bytes on endpoint 0x84.
uint8_t* isoRequest(uint32_t address, uint32_t tag)
{
    // The fixed part takes 17 bytes: endpoint at 33, one byte at 37, buffer length at 38, a zero
    // word at 42 and the packet count at 46. The records follow from 50 with 12 bytes each, of
    // which only the length is set.
    const uint32_t n = 3;
    uint8_t* m = ServerMessage::create(MSG_ISO_TRANSFER, 17 + 12 * n, address);
    ServerMessage::setTag(m, tag);
    putU32(m + 33, 0x84);
    m[37] = 0;
    putU32(m + 38, 3 * 192);
    putU32(m + 42, 0);
    putU32(m + 46, n);
    for (uint32_t i = 0; i < n; ++i)
        putU32(m + 50 + 12 * i, 192);
    return m;
}

} // namespace

TEST_F(PeerLinkTest, IsochronousAnswersArriveInTheSlotLayout)
{
    // Versions 3.8.0 and 3.7.1 lie on the two sides of the gate for the compact form.
    ASSERT_NE(connect(18, R"("server_version": "3.8.0")"), nullptr);
    ASSERT_NE(connect(19, R"("server_version": "3.7.1")"), nullptr);

    // A newer server gets the compact form and its answer is spread out.
    driver->isoWaiting(18, 2, 500, true, 3 * 192, 3);
    // The line before told the driver what is being waited for: link, device, tag, direction,
    // buffer length and packet count. The compact answer is checked against it and spread by it.
    driver->handleDriverRxMsg(isoRequest(2, 500), 18);
    EXPECT_EQ(waitReceived(18, MSG_ISO_TRANSFER_V2)["tag"].asInt(), 500);
    Owned spread(driver->waitFor(MSG_ISO_TRANSFER_ACK));
    ASSERT_NE(spread.m, nullptr);
    EXPECT_EQ(ServerMessage::tag(spread.m), 500u);
    ASSERT_EQ(ServerMessage::payloadLength(spread.m), 12u + 36u + 3u * 192u);
    EXPECT_EQ(getU32(spread.m + 45 + 4), 100u);
    EXPECT_EQ(getU32(spread.m + 45 + 12 + 4), 0u);
    EXPECT_EQ(getU32(spread.m + 45 + 24 + 4), 50u);
    // The packets bring 100, 0 and 50 bytes into slots of 192. The third starts at 2 * 192 = 384,
    // and its bytes go on from 100 because the peer numbers the data through.
    const uint8_t* data = spread.m + 45 + 36;
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(data[i], uint8_t(i)) << i;
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(data[384 + i], uint8_t(100 + i)) << i;

    // An older one gets the plain form, answered in the slot layout already.
    driver->handleDriverRxMsg(isoRequest(2, 501), 19);
    EXPECT_EQ(waitReceived(19, MSG_ISO_TRANSFER)["tag"].asInt(), 501);
    Owned plain(driver->waitFor(MSG_ISO_TRANSFER_ACK));
    ASSERT_NE(plain.m, nullptr);
    EXPECT_EQ(ServerMessage::tag(plain.m), 501u);
    EXPECT_EQ(ServerMessage::payloadLength(plain.m), 12u + 36u + 3u * 192u);
}

TEST_F(PeerLinkTest, UsbAnswersReachTheDriverWithTheirTags)
{
    ASSERT_NE(connect(20), nullptr);
    for (int type : {19, 21, 23, 27, 29, 31, 32, 34, 37, 71, 73}) {
        SCOPED_TRACE(type);
        // The payload is five counting bytes, and the byte at 37 is the last of them. These
        // answers have to arrive as they were sent, so five bytes are enough even for types whose
        // real payload is longer.
        toPeer(20, R"({"cmd": "send", "type": )" + std::to_string(type) +
                       R"(, "tag": 4660, "address": 2, "payload_hex": "0102030405"})");
        Owned m(driver->waitFor(uint8_t(type)));
        ASSERT_NE(m.m, nullptr);
        EXPECT_EQ(ServerMessage::tag(m.m), 4660u);
        EXPECT_EQ(ServerMessage::address(m.m), 2u);
        ASSERT_EQ(ServerMessage::payloadLength(m.m), 5u);
        EXPECT_EQ(m.m[37], 5);
    }
    // Without a driver the answers are released, the events still come.
    __atomic_store_n(&driverSlot, static_cast<ClientDriver*>(nullptr), __ATOMIC_RELEASE);
    // The slot was cleared with an atomic store because the link's threads may read it at the same
    // moment. Taking it out does not need the link to be closed.
    toPeer(20, R"({"cmd": "send", "type": 19, "tag": 1, "payload_hex": "00000000"})");
    toPeer(20, R"({"cmd": "bind_ack", "address": 1, "result": 1})");
    EXPECT_EQ(waitEvent<BindAckEvent>(ID_BIND_ACK).status, 0);
    // The empty queue means something only after this: both messages have then been handled with
    // no driver in the slot.
    barrier(20);
    EXPECT_EQ(driver->queued(), 0u);
    __atomic_store_n(&driverSlot, driver.get(), __ATOMIC_RELEASE);
}

// Sends 480 messages in one write and compares the order of their tags in the driver queue. A
// message that takes the short way must not overtake one that was sent before it and takes the
// handler's queue.
TEST_F(PeerLinkTest, AnswersKeepTheServersOrderBesideWhatTheHandlerQueues)
{
    // Answers may go to the driver without the handler's thread; driver
    // replies (73) and unbind acks (7) take the handler's queue, and server
    // pings stop at the receive thread. One burst, so that answers arrive
    // while those before them are still on their way.
    ASSERT_NE(connect(22), nullptr);
    // Types of both ways alternate, so each round has several places where an overtaking could
    // happen.
    const uint8_t types[] = {21, 19, 7, 19, 19, 12, 14, 73, 31, 19, 27, 37};
    std::string burst;
    std::vector<uint32_t> expected;
    uint32_t tag = 0;
    for (int round = 0; round < 40; ++round) {
        for (uint8_t type : types) {
            uint8_t* m = ServerMessage::create(type, 16);
            ServerMessage::setTag(m, ++tag);
            ServerMessage::setAddress(m, 2);
            // On the wire each message is preceded by 8 bytes, the last four of which hold its
            // full size.
            uint8_t prefix[8] = {};
            putU32(prefix + 4, ServerMessage::totalSize(m));
            burst += toHex(prefix, sizeof prefix) + toHex(m, ServerMessage::totalSize(m));
            // The block has been copied into the hex text, so it is no longer needed.
            ServerMessage::release(m);
            if (type != MSG_SERVER_PING)
                expected.push_back(tag);
        }
    }
    toPeer(22, R"({"cmd": "raw", "hex": ")" + burst + R"("})");
    // Only messages that are meant for the driver are counted. Taking them out starts when all
    // have arrived, so the blocking take does not have to wait.
    ASSERT_TRUE(pumpEventsUntil([&] { return driver->queued() >= expected.size(); }, 20s));
    std::vector<uint32_t> order;
    while (driver->queued() > 0) {
        Owned m(driver->driverTxBlockingTake().message);
        order.push_back(ServerMessage::tag(m.m));
    }
    EXPECT_EQ(order, expected);
}

// Sends messages that are too short or contradict themselves and expects each to be dropped with a
// line in the log, while the link lives on. Two of them are not dropped: a text without a
// terminator is still delivered, and a bad isochronous answer is turned into a failed one.
TEST_F(PeerLinkTest, MalformedServerMessagesAreDroppedWithAnError)
{
    ASSERT_NE(connect(21), nullptr);
    LogCapture log;
    struct Case {
        int type;
        int payloadLength;
    };
    // Each one shorter than what its handler reads.
    const Case cases[] = {{7, 3}, {14, 15}, {16, 225}, {16, 0}, {39, 2}, {41, 164}, {45, 31},
                          {49, 3}, {82, 7},  {86, 0},   {90, 3}};
    // Every payload byte is 0x77, as the digit 7 is written twice for each byte. 225 and 164 bytes
    // are just one short of what a device event and a configuration change need.
    for (const Case& c : cases) {
        toPeer(21, R"({"cmd": "send", "type": )" + std::to_string(c.type) + R"(, "payload_hex": ")" +
                       std::string(size_t(c.payloadLength) * 2, '7') + R"("})");
    }
    // Texts without terminator, a gadget count beyond the payload, an
    // isochronous answer that does not add up.
    toPeer(21, R"({"cmd": "send", "type": 79, "payload_hex": "414243"})");
    // The count reads as 4294967295 with a single byte behind it.
    toPeer(21, R"({"cmd": "send", "type": 90, "payload_hex": "ffffffff00"})");
    driver->isoWaiting(21, 0, 9, true, 64, 1);
    // The answer states 5 data bytes, and its one record has a length of 1 and an actual of 9. The
    // line before registers a matching IN request under tag 9, so the numbers themselves are at
    // fault.
    toPeer(21, R"({"cmd": "send", "type": 76, "tag": 9, "payload_hex": "0500000000000000000000000100000009000000000000004142434445"})");
    ASSERT_TRUE(pumpEventsUntil([&] { return countOf(ID_DEVICE_STRING_REPLY) == 1; }));
    // The driver still gets an answer, negative and under the old tag, because a request whose
    // answer simply vanished would wait on.
    Owned failed(driver->waitFor(MSG_ISO_TRANSFER_ACK));
    ASSERT_NE(failed.m, nullptr);
    EXPECT_LT(getI32(failed.m + 33), 0);
    EXPECT_EQ(ServerMessage::tag(failed.m), 9u);
    EXPECT_TRUE(log.waitFor("Server message of type 16 dropped: payload of 225 bytes, at least 226 needed"));
    EXPECT_TRUE(log.waitFor("Server message of type 90 dropped: 4294967295 records"));
    // One log line for each entry of the table and one for the gadget count.
    EXPECT_GE(log.count("dropped"), std::size(cases) + 1);
    for (int id : {ID_UNBIND_ACK, ID_DEVICE_EVENT, ID_BIND_ACK, ID_SERVER_CONFIG_CHANGED, ID_SHOW_MESSAGE,
                   ID_PORT_POWER_CONTROL_ACK, ID_TIMED_DEVICE_REPLY, ID_TIMED_DEVICE_QUERY_REPLY, ID_AVAILABLE_GADGETS})
        EXPECT_EQ(countOf(id), 0u) << id;
    for (const auto& e : seen) {
        if (e->GetId() == ID_DEVICE_STRING_REPLY) {
            EXPECT_EQ(e->GetString(), "ABC");
        }
    }
    // The link is still alive.
    toPeer(21, R"({"cmd": "bind_ack", "address": 1, "result": -1})");
    // Result -1 comes through as status 1, so the link still reads and handles messages after all
    // of these.
    EXPECT_EQ(waitEvent<BindAckEvent>(ID_BIND_ACK).status, 1);
}

} // namespace
