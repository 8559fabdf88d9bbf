// The TCP transport's TLS side against OpenSSL as the real server (Python's
// ssl module in tests/peer/tlspeer.py), with certificates made on the fly.

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/MadeLocale.h"
#include "support/PeerProcess.h"
#include "app/LocalApplication.h"
#include "core/BindAckEvent.h"
#include "core/ByteOrder.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/EventIds.h"
#include "core/GetPasswordPayload.h"
#include "core/MessageTypes.h"
#include "core/QualifiedAddressPayload.h"
#include "core/ServerMessage.h"
#include "server/Connection.h"
#include "server/ProtocolHandler.h"
#include "server/QueueDriver.h"
#include "server/TCPTransport.h"
#include "server/TlsSession.h"
#include "support/ClientProcess.h"
#include "support/ConnectionEvents.h"
#include "support/TestSupport.h"
#include "support/FlightHoldingRelay.h"
#include "support/TlsPrompts.h"
#include "support/TlsTestFiles.h"
#include "usb/DriverSlotAnswers.h"

namespace {

using namespace std::chrono_literals;

// Every event of one id posted on a bus, its payload kept (each is passed on).
template <class T>
class Recorded {
public:
    Recorded(wxEvtHandler& bus, int id)
    {
        bus.Bind(
            wxEVT_THREAD,
            [this](wxThreadEvent& event) {
                T payload;
                if (readPayload(event, payload))
                    items.push_back(payload);
                event.Skip();
            },
            id);
    }
    // Runs the bus until an event that matches has come; copies it to out.
    bool waitFor(const std::function<bool(const T&)>& match, T* out = nullptr, std::chrono::milliseconds limit = 20s)
    {
        return pumpEventsUntil(
            [&] {
                for (const T& item : items)
                    if (match(item)) {
                        if (out != nullptr)
                            *out = item;
                        return true;
                    }
                return false;
            },
            limit);
    }

private:
    // Only the thread that pumps the bus touches it.
    std::vector<T> items;
};

// The thread's state letter from /proc ('S' while it sleeps in the kernel).
char taskState(pid_t task)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(task) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

// Our end of a link that can take nothing more: the peer advertises no room,
// bytes of ours wait unsent and the socket accepts no write. While the peer
// does not read, nothing can change that, however the threads are scheduled.
bool sendingIsShut(int fd, std::string& why)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return false;
    pollfd entry{fd, POLLOUT, 0};
    const int writable = ::poll(&entry, 1, 0);
    why = "peer window " + std::to_string(info.tcpi_snd_wnd) + ", unsent " + std::to_string(info.tcpi_notsent_bytes) +
          ", writable " + std::to_string(writable);
    return info.tcpi_snd_wnd == 0 && info.tcpi_notsent_bytes > 0 && writable == 0;
}

const char* deviceList = R"({"devices": [
  {"address": 1, "vid": "0x1234", "pid": "0x0001", "product": "Bulk Gadget", "descriptors": "bulk",
   "name": "bulk-gadget"},
  {"address": 2, "vid": "0x1234", "pid": "0x0002", "product": "Iso Gadget", "descriptors": "iso"}
]})";

class TlsTransportTest : public ::testing::Test {
protected:
    TlsTestFiles files;
    TempDir dir;
    LocalApplication app{nullptr};
    wxEvtHandler bus;
    wxEvtHandler* previousBus = nullptr;
    ClientDriver* driver = nullptr;
    DriverSlotAnswers driverAnswers{driver};
    ConnectionEvents connectionEvents{bus};
    TlsPrompts prompts{bus};
    Recorded<DeviceEvent> deviceEvents{bus, ID_DEVICE_EVENT};
    Recorded<BindAckEvent> bindAcks{bus, ID_BIND_ACK};

    void SetUp() override
    {
        ASSERT_TRUE(files.ok()) << readWholeFile(files.file("openssl.log"));
        app.setConfigPath(dir.file("qbui.ini"));
        app.initializeAndLoadConfig();
        app.writeConfigString("/General/ClientId", "qb tls test");
        app.writeConfigString("/General/SSLCAFile", files.file("ca.pem"));
        TCPTransport::passwordCache.clear();
        previousBus = eventBus();
        setEventBus(&bus);
    }
    void TearDown() override
    {
        setEventBus(previousBus);
        TCPTransport::passwordCache.clear();
    }

    std::unique_ptr<TCPTransport> transportTo(int port)
    {
        return std::make_unique<TCPTransport>(-1, &app, "127.0.0.1", port, true);
    }

    bool waitState(uint16_t id, int state, std::chrono::milliseconds limit = 20s)
    {
        return connectionEvents.waitState(id, state, limit);
    }
};

// The whole conversation with a server, through TLS: login, hello, pings,
// the device list and a use granted, whose grant (a message of some 64 KiB,
// several TLS records) reaches the driver whole.
TEST_F(TlsTransportTest, ManualServerOnATlsPortListsDevicesAndGrantsAUse)
{
    std::ofstream(dir.file("devices.json")) << deviceList;
    PeerProcess server({"--auto-hello", "--answer-pings", "--devices", dir.file("devices.json")});
    auto relay = startTlsPeer(files, "relay", "server", {"--target", std::to_string(server.port())});
    QueueDriver queueDriver(&bus, new LinkHost);
    driver = &queueDriver;
    app.writeConfigInt("/Transport/PingInterval", 1, false);
    Connection c(1, "127.0.0.1:" + std::to_string(relay->port()), transportTo(relay->port()).release(), &app,
                 &driverAnswers, ProtocolHandler::factory(), &bus);
    ASSERT_TRUE(waitState(1, ConnectionEvent::stateStarted | ConnectionEvent::stateHelloBit));
    EXPECT_TRUE(server.waitFor("login")["ok"].boolean);
    size_t from = 0;
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(server.waitFor("msg", [](const Json& e) { return e["type"].asInt() == MSG_PING; }, from, 10s)
                         .fields.empty())
            << "ping " << i;
    EXPECT_TRUE(connectionEvents.of(1).back().secure);
    wxString details = c.transport->getPeerCertificateDetails();
    EXPECT_NE(details.Find("test server"), wxNOT_FOUND) << details;
    EXPECT_EQ(details.Find('\n'), wxNOT_FOUND);

    // The device list follows the ready message.
    for (uint32_t address : {1u, 2u}) {
        DeviceEvent listed;
        ASSERT_TRUE(deviceEvents.waitFor(
            [&](const DeviceEvent& d) { return d.address == address && d.connectionId == 1; }, &listed))
            << "device " << address;
        EXPECT_EQ(listed.idProduct, address);
        EXPECT_FALSE(listed.isInUse());
    }

    QualifiedAddressPayload device;
    device.address = 1;
    device.connectionId = 1;
    postPayloadEvent(ID_PERFORM_USE_DEVICE, device, &bus);
    BindAckEvent ack;
    ASSERT_TRUE(bindAcks.waitFor([](const BindAckEvent& a) { return a.address == 1; }, &ack));
    EXPECT_EQ(ack.status, 0);
    EXPECT_EQ(ack.connectionId, 1);
    Owned grant(queueDriver.waitFor(MSG_BIND_ACK, 20s));
    ASSERT_NE(grant.m, nullptr);
    const std::string name = "bulk-gadget";
    ASSERT_EQ(ServerMessage::payloadLength(grant.m), 4u + 1 + 65553 + name.size() + 1);
    EXPECT_EQ(getI32(grant.m + 33), 1);
    EXPECT_EQ(grant.m[38], 18); // the device descriptor
    EXPECT_EQ(getU16(grant.m + 38 + 8), 0x1234);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(grant.m + 65591)), name);
    EXPECT_TRUE(deviceEvents.waitFor(
        [](const DeviceEvent& d) { return d.address == 1 && d.connectionId == 1 && d.isInUseByThisClient(); }))
        << "the device in use by this client";

    postIntEvent(ID_CLOSE_CONNECTION, 1, &bus);
    ASSERT_TRUE(waitState(1, ConnectionEvent::stateClosed));
    queueDriver.releaseAll();
    driver = nullptr;
}

TEST_F(TlsTransportTest, SetUpFailuresGiveTheirTexts)
{
    auto good = startTlsPeer(files, "sink");
    auto stranger = startTlsPeer(files, "sink", "stranger");
    std::string portText = std::to_string(good->port());
    struct Case {
        const char* name;
        std::string caFile;
        int port;
        std::string expected;
    } cases[] = {
        {"no CA file", "", good->port(),
         "You must specify the SSLCAFile in the settings when connecting to 127.0.0.1:" + portText +
             ". In the client right click USB Servers->Advanced Settings->Certificate Authority File"},
        {"CA file that does not load", files.file("missing-ca.pem"), good->port(),
         "loading CA certificate when connecting to 127.0.0.1:" + portText + ", "},
        {"server from another CA", files.file("ca.pem"), stranger->port(),
         "during SSL handshake when connecting to 127.0.0.1:" + std::to_string(stranger->port()) + ", "},
        {"nobody listening", files.file("ca.pem"), 1, "Error -0x0044 calling ssl net connect to 127.0.0.1:1, "},
    };
    for (const Case& c : cases) {
        app.writeConfigString("/General/SSLCAFile", c.caFile);
        auto transport = transportTo(c.port);
        wxString text = transport->connect();
        EXPECT_NE(text.Find(wxString(c.expected)), wxNOT_FOUND) << c.name << ": " << text;
        transport->close();
        transport->freeSSL();
    }
    ASSERT_FALSE(stranger->waitFor("handshake_failed").fields.empty());
}

// A server whose second handshake flight comes late (a slow server, a lost
// segment on a long link): each wait of the handshake for the server may
// last 5 s, so a flight 3 s late still logs in and one 6 s late ends in the
// time-out. Both run at once, so the pair costs the suite about 5 s.
TEST_F(TlsTransportTest, LateSecondServerFlight)
{
    PeerProcess server({"--auto-hello", "--answer-pings"});
    auto tls = startTlsPeer(files, "relay", "server", {"--target", std::to_string(server.port())});
    FlightHoldingRelay slow(tls->port(), FlightHoldingRelay::Server::target, 3s);
    FlightHoldingRelay late(tls->port(), FlightHoldingRelay::Server::target, 6s);
    ASSERT_TRUE(slow.ok() && late.ok());
    LogCapture log;
    const auto began = std::chrono::steady_clock::now();
    Connection slowLink(1, "slow", transportTo(slow.port()).release(), &app, &driverAnswers, ProtocolHandler::factory(),
                        &bus);
    Connection lateLink(2, "late", transportTo(late.port()).release(), &app, &driverAnswers, ProtocolHandler::factory(),
                        &bus);
    expectLateFlightOutcome("outgoing TLS", connectionEvents, log, slow, 1, late,
                            "Error -0x6800 during SSL handshake when connecting to 127.0.0.1:" +
                                std::to_string(late.port()) + ", SSL - The operation timed out",
                            began);
    EXPECT_TRUE(server.waitFor("login")["ok"].boolean);
    for (uint16_t id : {1, 2}) {
        postIntEvent(ID_CLOSE_CONNECTION, id, &bus);
        EXPECT_TRUE(waitState(id, ConnectionEvent::stateClosed)) << id;
    }
}

// A peer that never answers, and a signal that cuts the first wait short;
// notes how long the session asks to wait from then on.
class SignalledSilentChannel : public TlsChannel {
public:
    int send(const unsigned char*, size_t length) override { return int(length); }
    int recv(unsigned char*, size_t) override { return MBEDTLS_ERR_SSL_WANT_READ; }
    bool wait(bool, int timeoutMs) override
    {
        if (!signalled) {
            signalled = interrupted = true;
            signalledAt = std::chrono::steady_clock::now();
            return true;
        }
        askedAfterSignalMs += timeoutMs;
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return false;
    }
    bool takeSignalInterruption() override { return std::exchange(interrupted, false); }

    bool signalled = false;
    bool interrupted = false;
    std::chrono::steady_clock::time_point signalledAt;
    long askedAfterSignalMs = 0;
};

// Once a signal has cut a step short, the rest of the handshake waits at
// most 1.5 s for the peer: it gives up no sooner than 1.5 s after the
// signal, having asked for no more waiting than that.
TEST(TlsHandshakeWaits, ASignalShortensTheRestOfTheHandshake)
{
    SignalledSilentChannel channel;
    TlsSession session;
    TlsClientSettings times;
    times.readTimeoutMs = TCPTransport::tlsReadTimeoutMs;
    times.retryTimeoutMs = TCPTransport::tlsRetryTimeoutMs;
    TlsFailure failure = session.handshake(channel, times);
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(failure.step, TlsStep::handshake);
    EXPECT_EQ(failure.code, MBEDTLS_ERR_SSL_TIMEOUT);
    ASSERT_TRUE(channel.signalled);
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(ended - channel.signalledAt).count();
    EXPECT_GE(tookMs, TCPTransport::tlsRetryTimeoutMs);
    EXPECT_LE(channel.askedAfterSignalMs, TCPTransport::tlsRetryTimeoutMs);
    session.release();
}

TEST_F(TlsTransportTest, ClientCertificateChoice)
{
    struct Case {
        const char* setting;
        const char* host;
        int port;
        bool chosen;
        const char* path;
    } cases[] = {
        {"Server1:7574|/a.pem,/b.pem", "server1", 7574, true, "/a.pem"},
        {"Server1:7574|/a.pem,/b.pem", "SERVER1", 7574, true, "/a.pem"},
        {"Server1:7574|/a.pem,/b.pem", "server1", 7575, true, "/b.pem"},
        {"Server1:7574|/a.pem,/b.pem", "other", 7574, true, "/b.pem"},
        {"/b.pem,Server1:7574|/A.pem", "server1", 7574, true, "/A.pem"},
        {"/only.pem", "anything", 1, true, "/only.pem"},
        {"xserver1:7574|/x.pem,/b.pem", "server1", 7574, true, "/b.pem"},
        {"a:1|/a.pem,b:2|/b.pem", "c", 3, false, ""},
        {",/b.pem", "c", 3, false, ""},
        {"a:1|/a.pem,/b.pem,", "c", 3, true, "/b.pem"},
    };
    for (const Case& c : cases) {
        wxString path;
        EXPECT_EQ(TlsSession::selectAppropriateSSLClientCert(c.setting, c.host, c.port, path), c.chosen)
            << c.setting << " for " << c.host << ":" << c.port;
        EXPECT_EQ(path, wxString(c.path)) << c.setting << " for " << c.host << ":" << c.port;
    }

    // No entry fits: the whole setting is named.
    auto server = startTlsPeer(files, "sink");
    app.writeConfigString("/General/SSLClientCert", "a:1|/a.pem,b:2|/b.pem");
    EXPECT_EQ(transportTo(server->port())->connect(), "Invalid SSLClientCert path a:1|/a.pem,b:2|/b.pem");
}

TEST(TlsClientCertificateChoiceTest, TheServerKeyMatchesUnderATurkishLocale)
{
    std::string why;
    const auto inTurkish = MadeLocale::switchTo("tr_TR", why);
    if (!inTurkish)
        GTEST_SKIP() << "no Turkish locale can be made here: " << why;
    // There the framework lower-cases "MINT" to "mınt" and "Mint" to "mint".
    for (const char* host : {"MINT", "mint", "Mint"}) {
        wxString path;
        EXPECT_TRUE(TlsSession::selectAppropriateSSLClientCert("Mint:7574|/a.pem,/b.pem", host, 7574, path)) << host;
        EXPECT_EQ(path, "/a.pem") << host;
    }
}

TEST_F(TlsTransportTest, ServerThatRequiresAClientCertificateAcceptsOurs)
{
    auto server = startTlsPeer(files, "sink", "server", {"--ca", files.file("ca.pem"), "--require-client-cert"});
    app.writeConfigString("/General/SSLClientCert", "127.0.0.1:" + std::to_string(server->port()) + "|" +
                                                        files.file("client.pem"));
    LogCapture log;
    auto transport = transportTo(server->port());
    EXPECT_EQ(transport->connect(), "");
    Json handshake = server->waitFor("handshake");
    EXPECT_EQ(handshake["peer_cert"].str(), "commonName=test client");
    EXPECT_TRUE(log.waitFor("Using ClientSSLCert at " + files.file("client.pem")));
    transport->close();
    transport->freeSSL();
}

// A wrong password that the key's cipher takes for a right one (the padding
// of the last block happens to check out), so the parser reports a malformed
// key instead of a wrong password. Found by trying: about one in 256 does.
std::string wrongPasswordTheCipherTakes(const std::string& keyFile)
{
    for (int i = 0; i < 20000; ++i) {
        const std::string password = "wrong" + std::to_string(i);
        mbedtls_pk_context key;
        mbedtls_pk_init(&key);
        const int rc = mbedtls_pk_parse_keyfile(&key, keyFile.c_str(), password.c_str());
        mbedtls_pk_free(&key);
        if (rc != 0 && rc != MBEDTLS_ERR_PK_PASSWORD_MISMATCH)
            return password;
    }
    return "";
}

TEST_F(TlsTransportTest, EncryptedKeyPasswordsTriesAndCache)
{
    auto server = startTlsPeer(files, "sink", "server", {"--ca", files.file("ca.pem"), "--require-client-cert"});
    const std::string right = TlsTestFiles::keyPassword;
    const std::string lucky = wrongPasswordTheCipherTakes(files.file("client-pkcs8.pem"));
    ASSERT_FALSE(lucky.empty());
    ASSERT_TRUE(files.makeDefaultFormKeys()) << readWholeFile(files.file("openssl.log"));
    const std::string unsupportedForm = "Error -0x2e80 loading client certificate privatekey (@) connecting to "
                                        "127.0.0.1:" +
                                        std::to_string(server->port()) +
                                        ", PKCS5 - Requested encryption or digest alg not available";
    const std::string unusableKind = "Error -0x3c80 loading client certificate privatekey (@) connecting to "
                                     "127.0.0.1:" +
                                     std::to_string(server->port()) +
                                     ", PK - Key algorithm is unsupported (only RSA and EC are supported)";
    struct Case {
        const char* name;
        const char* file;
        std::vector<std::string> answers;
        size_t prompts;
        std::string expected; // empty: connected; "@" stands for the path
    } cases[] = {
        {"traditional form, right at once", "client-traditional.pem", {right}, 1, ""},
        {"PKCS#8 form, right after a wrong one", "client-pkcs8.pem", {"wrong", right}, 2, ""},
        {"PKCS#8 form, right after a wrong one the cipher takes", "client-pkcs8.pem", {lucky, right}, 2, ""},
        {"wrong three times, the cipher taking one", "client-pkcs8.pem", {"wrong1", lucky, "wrong3"}, 3,
         "Error: Password incorrect for client certificate @"},
        {"wrong three times", "client-traditional.pem", {"wrong1", "wrong2", "wrong3"}, 3,
         "Error: Password incorrect for client certificate @"},
        {"no answer", "client-traditional.pem", {}, 3, "Error, password required for certificate @, but none provided"},
        {"an answer too long to use", "client-traditional.pem", {std::string(64, 'x'), right}, 2, ""},
        // A form the library cannot decrypt is no password matter: the right
        // password is not called wrong, and nobody is asked again.
        {"default form by pkcs8 -topk8, right every time", "client-pkcs8-aes.pem", {right, right, right}, 1,
         unsupportedForm},
        {"default form by genpkey, right at once", "client-genpkey.pem", {right}, 1, unsupportedForm},
        // So is a key the right password opens but whose kind the library
        // cannot use: it says so, as it does for the same key unencrypted.
        {"Ed25519 key, right at once", "client-ed25519.pem", {right, right, right}, 1, unusableKind},
        {"RSA-PSS key, right at once", "client-rsa-pss.pem", {right, right, right}, 1, unusableKind},
        {"Ed25519 key unencrypted", "client-ed25519-plain.pem", {right}, 0, unusableKind},
        {"Ed25519 key, right after a wrong one", "client-ed25519.pem", {"wrong", right}, 2, unusableKind},
    };
    for (const Case& c : cases) {
        TCPTransport::passwordCache.clear();
        prompts.answerWith(c.answers);
        LogCapture log;
        app.writeConfigString("/General/SSLClientCert", files.file(c.file));
        auto transport = transportTo(server->port());
        wxString text = connectWhilePumping(*transport);
        if (c.expected.empty())
            EXPECT_EQ(text, "") << c.name << ": " << text;
        else {
            wxString expected(c.expected);
            expected.Replace("@", files.file(c.file));
            EXPECT_EQ(text, expected) << c.name << ": " << text;
        }
        EXPECT_EQ(prompts.count(), c.prompts) << c.name;
        EXPECT_EQ(log.all().find("wrong"), std::string::npos) << c.name << ": a password reached the log";
        EXPECT_EQ(log.all().find(right), std::string::npos) << c.name << ": a password reached the log";
        transport->close();
        transport->freeSSL();
    }
    EXPECT_EQ(prompts.prompts().front(), "Enter the SSL certificate password:");

    // Once a password has opened the key, the next connection asks nobody.
    TCPTransport::passwordCache.clear();
    app.writeConfigString("/General/SSLClientCert", files.file("client-pkcs8.pem"));
    prompts.answerWith({right});
    for (int i = 0; i < 2; ++i) {
        auto transport = transportTo(server->port());
        EXPECT_EQ(connectWhilePumping(*transport), "");
        transport->close();
        transport->freeSSL();
    }
    EXPECT_EQ(prompts.count(), 1u);
}

TEST_F(TlsTransportTest, CloseEndsAWriterStuckOnAPeerThatStoppedReading)
{
    auto server = startTlsPeer(files, "stop-reading");
    auto transport = transportTo(server->port());
    ASSERT_EQ(transport->connect(), "");
    std::atomic<long> written{0};
    std::atomic<int> last{1};
    std::atomic<pid_t> writerTask{0};
    std::thread writer([&] {
        writerTask = pid_t(gettid());
        std::vector<uint8_t> block(1 << 16, 0x5a);
        for (long total = 0; total < 50L << 20;) {
            int n = transport->sendSSL(block.data(), int(block.size()));
            last = n;
            if (n <= 0)
                return;
            total += n;
            written = total;
        }
    });
    // Stuck means the link is full both ways (see sendingIsShut) and the
    // writer sleeps in the kernel waiting for room.
    std::string why;
    const bool stuck = waitUntil(
        [&] {
            return written.load() > 0 && sendingIsShut(transport->socketFd.load(), why) && writerTask.load() != 0 &&
                   taskState(writerTask.load()) == 'S';
        },
        30s);
    if (!stuck || written.load() >= 50L << 20) {
        transport->close();
        writer.join();
        transport->freeSSL();
        FAIL() << "the writer never got stuck (" << why << ", written " << written.load() << ", last "
               << last.load() << ")";
    }
    auto began = std::chrono::steady_clock::now();
    transport->close();
    writer.join();
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, 5s) << "close and the writer's return";
    EXPECT_EQ(last.load(), 0);
    transport->freeSSL();
}

TEST_F(TlsTransportTest, PeerThatResetsMidRecordEndsInACleanClose)
{
    auto server = startTlsPeer(files, "reset");
    // A dead link is noticed by the keep-alive; keep that short.
    app.writeConfigInt("/Transport/PingInterval", 1, false);
    app.writeConfigInt("/Transport/PingTimeout", 2, false);
    LogCapture log;
    Connection c(2, "reset", transportTo(server->port()).release(), &app, &driverAnswers, ProtocolHandler::factory(),
                 &bus);
    ASSERT_TRUE(waitState(2, ConnectionEvent::stateStarted));
    ASSERT_TRUE(waitState(2, ConnectionEvent::stateClosed)) << log.all();
}

// Reader, writer and close at once on one session (run it under TSan).
TEST_F(TlsTransportTest, ReaderWriterAndCloseRaceOnOneSession)
{
    PeerProcess server({"--answer-pings"});
    auto relay = startTlsPeer(files, "relay", "server", {"--target", std::to_string(server.port())});
    for (int round = 0; round < 3; ++round) {
        auto transport = transportTo(relay->port());
        ASSERT_EQ(transport->connect(), "");
        std::atomic<int> answers{0};
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            while (uint8_t* m = transport->readMsg()) {
                ++answers;
                ServerMessage::release(m);
            }
        });
        std::thread writer([&] {
            while (!stop) {
                uint8_t* ping = ServerMessage::create(MSG_PING, 0);
                if (!transport->sendMsg(ping, false)) {
                    ServerMessage::release(ping);
                    return;
                }
            }
        });
        auto until = std::chrono::steady_clock::now() + 20s;
        while (answers < 50 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        EXPECT_GE(answers.load(), 50);
        std::thread closer([&] { transport->close(); });
        closer.join();
        stop = true;
        writer.join();
        reader.join();
        transport->freeSSL();
    }
}

} // namespace
