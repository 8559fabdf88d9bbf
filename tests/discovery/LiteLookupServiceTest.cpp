/*
 * Runs mDNS searches for USB servers inside a network namespace of the test's own, with a Python
 * responder as the other side. The fixture writes a scenario file, starts the responder and makes
 * services whose searches run on worker threads and post their results to the fixture's bus.
 * Handlers on that bus turn found servers into reports and collect progress texts, but only while
 * a test pumps events. The tests compare both with the JSON lines the responder prints about the
 * questions it heard. The address lister and the progress request are static and shared between
 * services, so teardown stops the services first and then puts both back.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/log.h>

#include "app/LocalApplication.h"
#include "app/ProgramLookupServices.h"
#include "core/EventIds.h"
#include "core/LookupStateChangePayload.h"
#include "core/LookupStateControlEvent.h"
#include "core/Translation.h"
#include "discovery/LiteLookupService.h"
#include "discovery/MdnsTestWire.h"
#include "server/ConnectionManager.h"
#include "server/TCPTransport.h"
#include "support/ClientProcess.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

// The inode behind a /proc namespace link identifies the namespace: two threads are in the same
// one when the numbers are equal. A failed stat gives 0, which callers must treat as unknown.
ino_t namespaceOf(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0 ? st.st_ino : 0;
}

// The network namespace the test program started in. Searches never run in
// it: the lister below refuses and counts the attempt.
std::atomic<ino_t> hostNamespace{0};
// Counted on search threads and read by the test thread, hence atomic. TearDown takes the value
// and sets it back to 0, so one test's refusals don't fail the next.
std::atomic<int> refusedSearches{0};

// Stands in for the system lister during a test. A refusal still returns true, with no address
// added, so the search sees an empty list and not a failed listing; the counter is what reports
// it.
bool namespacedInterfaceAddresses(std::vector<in_addr>& addresses)
{
    // Linux keeps the network namespace per thread, and the lister runs on the thread that
    // searches, so it asks about thread-self and not about the process.
    ino_t current = namespaceOf("/proc/thread-self/ns/net");
    // An unreadable namespace (0) is refused too: without knowing where it is, the search could be
    // on the host's network.
    if (current == 0 || current == hostNamespace.load()) {
        ++refusedSearches;
        return true;
    }
    return LiteLookupService::systemInterfaceAddresses(addresses);
}

// A found server reduced to plain values, so that it outlives the transport it was read from and
// can be compared as a whole.
struct Report {
    std::string host;
    int port;
    bool tls;
    std::string lookupText;
    // True only for a TCP transport whose socket is still -1: a search hands over a transport that
    // nobody has connected yet.
    bool unconnected;
    bool operator==(const Report& o) const
    {
        return host == o.host && port == o.port && tls == o.tls && lookupText == o.lookupText &&
               unconnected == o.unconnected;
    }
};

// Lets googletest print the differing reports when a comparison fails, in place of raw bytes.
std::ostream& operator<<(std::ostream& out, const Report& r)
{
    return out << "{" << r.host << ":" << r.port << (r.tls ? " tls" : " plain") << " '" << r.lookupText << "'"
               << (r.unconnected ? "" : " connected") << "}";
}

// One field of one line of the responder's JSON output: a string's text
// or a number's digits.
std::string field(const std::string& line, const std::string& name)
{
    // The space after the colon is part of the key, so the responder must print its JSON that way.
    // In {"event": "query", "port": 5353} the name port finds the digits up to the closing brace
    // and gives 5353.
    std::string key = "\"" + name + "\": ";
    size_t at = line.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    if (line[at] == '"') {
        // A string's text runs to the next quote, so the fields read here must hold no escaped
        // quotes.
        size_t end = line.find('"', at + 1);
        return line.substr(at + 1, end - at - 1);
    }
    size_t end = line.find_first_of(",}", at);
    return line.substr(at, end - at);
}

const std::string responderScript = std::string(QB_SOURCE_DIR) + "/tests/discovery/mdns_responder.py";

// A fragment for the scenario's service list; several are joined with commas. Of its two TXT
// strings, the tests expect only the first, SERIAL=QB-0001, as the lookup text.
const char* const plainServices = R"({"type": "_qbusb._tcp", "instance": "Office", "port": 7575,
     "txt": ["SERIAL=QB-0001", "more"], "address": "127.0.0.2"})";
// Carries an IPv4 and an IPv6 address, so the same reply serves both the default choice and the
// one that prefers IPv6.
const char* const tlsServices = R"({"type": "_ssl_qbusb._tcp", "instance": "SSL Lab", "port": 7574,
     "txt": ["SERIAL=QB-0002"], "address": "127.0.0.2", "address6": "fd00::2"})";

// Members are set up by enterNamespace and not by constructors, because the application and the
// services must come to life after the thread has changed its namespace.
class MdnsSearchTest : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<NetworkNamespace> network;
    std::unique_ptr<LocalApplication> app;
    wxEvtHandler bus;
    ClientProcess responder;
    std::vector<Report> reports;
    std::vector<LookupService*> sources;
    std::vector<std::string> statusTexts;
    std::vector<std::unique_ptr<LiteLookupService>> services;

    void SetUp() override { enterNamespace(1); }
    void enterNamespace(int extraAddresses)
    {
        // Has to be read before enter() moves this thread; afterwards it would name the test's own
        // namespace and the lister would refuse every search.
        hostNamespace = namespaceOf("/proc/thread-self/ns/net");
        network = std::make_unique<NetworkNamespace>();
        std::string why;
        // The skip returns from this function only. After SetUp googletest leaves out the test
        // body, but a test that calls this itself must check IsSkipped(). TearDown still runs,
        // with app and services empty.
        if (!network->enter(extraAddresses, why))
            GTEST_SKIP() << why;
        LiteLookupService::interfaceAddressLister = &namespacedInterfaceAddresses;
        app = std::make_unique<LocalApplication>(nullptr);
        app->setConfigPath(dir.file("qbui.ini"));
        app->initializeAndLoadConfig();
        // With auto-find off, a service made by a test stays stopped until the test starts it.
        // Tests that want a start by construction turn it on themselves.
        app->writeConfigBool("/General/AutoFind", false);
        app->writeConfigInt("/General/BonjourLookupTimeout", 1, true);
        bus.Bind(wxEVT_THREAD, &MdnsSearchTest::collect, this, ID_SERVER_FOUND);
        bus.Bind(wxEVT_THREAD, [this](wxThreadEvent& e) { statusTexts.push_back(e.GetString().utf8_string()); },
                 ID_SEARCH_STATUS_TEXT);
    }
    void TearDown() override
    {
        // The searches end before the responder and the namespace they use go away. The queue is
        // settled after that, while the handlers can still take the events the searches left
        // behind.
        for (auto& service : services) {
            service->stop();
            service->shutdown();
        }
        services.clear();
        if (responder.pid() > 0)
            responder.stop(SIGTERM, 5s);
        EXPECT_TRUE(settleQueue(bus));
        LiteLookupService::interfaceAddressLister = &LiteLookupService::noInterfaceAddresses;
        LiteLookupService::searchProgressRequested = false;
        network.reset();
        // exchange() reads and clears in one step, so a refusal is reported by the test that
        // caused it.
        EXPECT_EQ(refusedSearches.exchange(0), 0) << "a search ran outside the test's own network namespace";
    }
    // Unbind finds a handler only by the same event type, method, object and id that were given to
    // Bind.
    void stopCollecting() { bus.Unbind(wxEVT_THREAD, &MdnsSearchTest::collect, this, ID_SERVER_FOUND); }
    void collect(wxThreadEvent& event)
    {
        LookupStateChangePayload found;
        if (!readPayload(event, found))
            return;
        // The transport now belongs to this handler and is deleted on return, so everything a test
        // needs is copied into the report below.
        std::unique_ptr<Transport> transport(found.takeTransport());
        ASSERT_NE(transport, nullptr);
        auto* tcp = dynamic_cast<TCPTransport*>(transport.get());
        EXPECT_NE(tcp, nullptr);
        // Kept for comparing addresses only. The service may be gone by the time the event is
        // handled, so this pointer must not be followed.
        sources.push_back(found.source);
        reports.push_back({transport->host.utf8_string(), transport->port, transport->useSSL,
                           found.lookupText.utf8_string(), tcp != nullptr && tcp->socketFd == -1});
    }
    // Starts the responder on a scenario of services and, optionally, raw datagrams given as hex.
    // servicesJson may be empty, which leaves an empty list. Returns once the responder has
    // printed its ready line, so a search started afterwards doesn't ask before anyone listens.
    void startResponder(const std::string& servicesJson, const std::vector<mdnstest::Bytes>& raw = {})
    {
        std::ofstream scenario(dir.file("scenario.json"));
        scenario << R"({"interfaces": ["127.0.0.2"], "lifetime": 120, "services": [)" << servicesJson
                 << R"(], "raw": [)";
        for (size_t i = 0; i < raw.size(); ++i)
            scenario << (i ? ", " : "") << "\"" << mdnstest::hex(raw[i]) << "\"";
        scenario << "]}\n";
        // Closing writes out the buffered text before the child process opens the file.
        scenario.close();
        ASSERT_TRUE(responder.start("/usr/bin/python3", {responderScript, dir.file("scenario.json")}, dir.path()));
        ASSERT_TRUE(pumpEventsUntil([&] { return responder.output().find("\"ready\"") != std::string::npos; }, 20s))
            << responder.errors();
    }
    // Goes through the whole output from its start on each call, so the counts add up over all
    // searches of a test. A test with several searches has to remember the count from before.
    std::vector<std::string> responderLines(const std::string& event)
    {
        std::vector<std::string> out;
        std::istringstream lines(responder.output());
        std::string line;
        while (std::getline(lines, line))
            if (field(line, "event") == event)
                out.push_back(line);
        return out;
    }
    // Waits until the responder has printed at least count lines of event.
    std::vector<std::string> waitLines(const std::string& event, size_t count)
    {
        // The result of the wait is dropped on purpose of the return value: after ten seconds the
        // caller gets whatever lines there are and checks their number itself.
        pumpEventsUntil([&] { return responderLines(event).size() >= count; }, 10s);
        return responderLines(event);
    }
    // The service lives in the fixture until TearDown. The vector holds pointers, so the returned
    // reference stays good when later calls make it grow.
    LiteLookupService& make(const char* name, const char* type)
    {
        services.push_back(std::make_unique<LiteLookupService>(app.get(), name, name, type, &bus));
        return *services.back();
    }
    // Runs one search to its end, which the progress text shows.
    void searchOnce(LiteLookupService& service)
    {
        // The end of a search clears this request, so it is set again for each run.
        LiteLookupService::searchProgressRequested = true;
        size_t before = statusTexts.size();
        // refresh() restarts a running service when auto-find is on but leaves a stopped one
        // alone; the start() below covers that case. A runState of 0 means running, 1 stopped.
        service.refresh();
        if (service.runState != 0)
            service.start();
        // One search sends two texts, the searching text and then an empty one at its end.
        // Counting from before lets a test run several searches in turn.
        ASSERT_TRUE(pumpEventsUntil([&] { return statusTexts.size() >= before + 2; }, 20s))
            << "the search did not end; responder said:\n"
            << responder.output() << responder.errors();
    }
};

} // namespace

// Runs the plain and the TLS service type with unicast and multicast replies, checking the exact
// question bytes, the port it came from and the reported server.
TEST_F(MdnsSearchTest, FindsTheServerOfOneReplyInBothReplyModes)
{
    startResponder(std::string(plainServices) + "," + tlsServices);
    struct Case {
        const char* name;
        const char* type;
        bool multicastResponse;
        Report expected;
        std::string question;
        std::string mode;
    };
    std::string plainQuestion = mdnstest::hex(mdnstest::Wire().header(1, 0).name("_qbusb._tcp.local").u16(12).b);
    std::string tlsQuestion = mdnstest::hex(mdnstest::Wire().header(1, 0).name("_ssl_qbusb._tcp.local").u16(12).b);
    // header() writes the flags of a reply: a question has none
    plainQuestion.replace(4, 4, "0000");
    // Hex text has two digits for a byte, so offset 4 and length 4 cover bytes 2 and 3, the flags
    // after the two-byte ID.
    tlsQuestion.replace(4, 4, "0000");
    // The question's last two bytes are its class. In mDNS 8001 is class IN with the top bit set,
    // which asks for a unicast reply; 0001 is plain IN and lets the reply be multicast.
    const Case cases[] = {
        {"Bonjour", "_qbusb._tcp", false, {"127.0.0.2", 7575, false, "SERIAL=QB-0001", true}, plainQuestion + "8001", "legacy"},
        {"Bonjour", "_qbusb._tcp", true, {"127.0.0.2", 7575, false, "SERIAL=QB-0001", true}, plainQuestion + "0001", "multicast"},
        {"Bonjour SSL", "_ssl_qbusb._tcp", false, {"127.0.0.2", 7574, true, "SERIAL=QB-0002", true}, tlsQuestion + "8001", "legacy"},
        {"Bonjour SSL", "_ssl_qbusb._tcp", true, {"127.0.0.2", 7574, true, "SERIAL=QB-0002", true}, tlsQuestion + "0001", "multicast"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.multicastResponse ? " multicast reply" : " unicast reply"));
        app->writeConfigBool("/General/AutoFindMulticastResponse", c.multicastResponse);
        size_t queriesBefore = responderLines("query").size();
        reports.clear();
        LiteLookupService& service = make(c.name, c.type);
        searchOnce(service);
        EXPECT_EQ(reports, std::vector<Report>{c.expected}) << responder.output();
        EXPECT_EQ(sources.back(), &service);
        std::vector<std::string> queries = waitLines("query", queriesBefore + 1);
        ASSERT_EQ(queries.size(), queriesBefore + 1) << "one question from the one interface address";
        const std::string& query = queries.back();
        EXPECT_EQ(field(query, "hex"), c.question);
        EXPECT_EQ(field(query, "source"), "127.0.0.2");
        // An mDNS question sent from a port other than 5353 counts as a legacy one and is answered
        // directly to its sender, which is why the port and the responder's mode change together.
        EXPECT_EQ(field(query, "port") == "5353", c.multicastResponse);
        std::vector<std::string> answers = waitLines("answered", queriesBefore + 1);
        ASSERT_EQ(answers.size(), queriesBefore + 1);
        EXPECT_EQ(field(answers.back(), "mode"), c.mode);
        // Ends this service before the next case, so that it can't add texts or questions to the
        // counts of the next one.
        service.stop();
    }
}

TEST_F(MdnsSearchTest, PreferIPv6TakesTheIPv6AddressOfTheSameReply)
{
    startResponder(tlsServices);
    app->setPreferIPv6(true);
    searchOnce(make("Bonjour SSL", "_ssl_qbusb._tcp"));
    EXPECT_EQ(reports, (std::vector<Report>{{"fd00::2", 7574, true, "SERIAL=QB-0002", true}}));
}

// Only a datagram that carries PTR, SRV and an address names a server;
// nothing is pieced together from several, and a malformed address is none.
TEST_F(MdnsSearchTest, RepliesThatDoNotNameAServerCompletelyReportNothing)
{
    using namespace mdnstest;
    const Bytes a = {127, 0, 0, 2};
    // Split has its address only in the next datagram, Short has three address bytes, Zero has
    // port 0, and NoAddress has none at all. The last datagram stops after four bytes, inside the
    // twelve-byte DNS header. Only Good, on port 7004, is complete; its lookup text is empty
    // because it has no TXT record.
    startResponder("", {
                           reply(2).record(typePTR, instancePtr("Split")).record(typeSRV, srvData(7001)).b,
                           reply(1).record(typeA, a).b,
                           reply(3).record(typePTR, instancePtr("Short")).record(typeSRV, srvData(7002)).record(typeA, {127, 0, 2}).b,
                           reply(3).record(typePTR, instancePtr("Zero")).record(typeSRV, srvData(0)).record(typeA, a).b,
                           reply(2).record(typePTR, instancePtr("NoAddress")).record(typeSRV, srvData(7003)).b,
                           reply(3).record(typePTR, instancePtr("Good")).record(typeSRV, srvData(7004)).record(typeA, a).b,
                           {0, 0, 0x84, 0},
                       });
    searchOnce(make("Bonjour", "_qbusb._tcp"));
    EXPECT_EQ(reports, (std::vector<Report>{{"127.0.0.2", 7004, false, "", true}}));
}

TEST_F(MdnsSearchTest, SearchesOnTheFirst32InterfaceAddressesBesides127001)
{
    // Drops the namespace from SetUp to enter one with 40 extra addresses. The handlers are then
    // bound twice, but wxWidgets stops at the latest one unless it skips the event, so each report
    // still counts once.
    TearDown();
    enterNamespace(40);
    if (IsSkipped())
        return;
    std::vector<in_addr> listed;
    ASSERT_TRUE(LiteLookupService::systemInterfaceAddresses(listed));
    std::set<std::string> expected;
    for (const in_addr& address : listed) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &address, text, sizeof text);
        if (std::string(text) != "127.0.0.1" && expected.size() < 32)
            expected.insert(text);
    }
    ASSERT_EQ(expected.size(), 32u);
    ASSERT_EQ(listed.size(), 41u);
    startResponder(plainServices);
    searchOnce(make("Bonjour", "_qbusb._tcp"));
    std::vector<std::string> queries = waitLines("query", 32);
    std::set<std::string> sources;
    for (const std::string& query : queries)
        sources.insert(field(query, "source"));
    EXPECT_EQ(sources, expected);
    // The set above would hide a repeated question; the count shows that each address asked just
    // once.
    EXPECT_EQ(queries.size(), 32u);
    // Every socket hears its own answer; the service reports each one.
    EXPECT_EQ(reports.size(), 32u);
}

TEST_F(MdnsSearchTest, ConstructionStartsTheSearchOnlyWhenAutoFindIsOn)
{
    struct Case {
        const char* stored; // nullptr: no setting
        bool autoFindOnStart;
        bool started;
    };
    // A stored setting wins over autoFindOnStart, which decides only when nothing is stored: "1"
    // starts the search although the flag is false, and "0" prevents it although the flag is true.
    const Case cases[] = {
        {nullptr, true, true}, {nullptr, false, false}, {"1", false, true}, {"0", true, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        LogCapture log;
        LocalApplication local(nullptr);
        // Each case gets its own settings file, so the value stored by one case can't be found by
        // the next.
        local.setConfigPath(dir.file("case" + std::to_string(i++) + ".ini"));
        local.initializeAndLoadConfig();
        local.setAutoFindOnStart(c.autoFindOnStart);
        if (c.stored != nullptr)
            local.writeConfigString("/General/AutoFind", c.stored);
        {
            LiteLookupService service(&local, "Bonjour", "Bonjour", "_qbusb._tcp", &bus);
            std::string what = std::string(c.stored ? c.stored : "absent") + (c.autoFindOnStart ? " on" : " off");
            EXPECT_EQ(service.runState == 0, c.started) << what;
            EXPECT_EQ(service.worker.joinable(), c.started) << what;
            EXPECT_EQ(log.countLines("Auto-find (Bonjour) on"), c.started ? 1u : 0u) << what;
            service.stop();
            service.shutdown();
        }
    }
}

TEST_F(MdnsSearchTest, StartStopAndRefresh)
{
    startResponder(plainServices);
    LogCapture log;
    // A long timeout keeps the first search running through the checks below, which would
    // otherwise race with its end.
    app->writeConfigInt("/General/BonjourLookupTimeout", 30, true);
    LiteLookupService& service = make("Bonjour", "_qbusb._tcp");
    ASSERT_EQ(service.runState, 1);
    service.refresh();
    EXPECT_FALSE(service.worker.joinable()) << "refresh leaves a stopped service stopped";

    service.start();
    // The thread's id shows whether a call kept the search or replaced it, which runState can't
    // tell: it is 0 either way.
    const wxThreadIdType first = service.worker.id();
    ASSERT_NE(first, wxThreadIdType(0));
    EXPECT_EQ(service.runState, 0);
    ASSERT_EQ(waitLines("query", 1).size(), 1u);
    // The first search's answer is in before a refresh could end that search.
    ASSERT_TRUE(pumpEventsUntil([&] { return reports.size() == 1; }, 30s));
    service.start();
    EXPECT_EQ(service.worker.id(), first) << "start on a running search does nothing";

    // With auto-find off a refresh does nothing; with it on, it ends the
    // search and asks again.
    service.refresh();
    EXPECT_EQ(service.worker.id(), first);
    app->writeConfigBool("/General/AutoFind", true);
    service.refresh();
    EXPECT_TRUE(service.worker.joinable());
    EXPECT_EQ(service.runState, 0);
    ASSERT_EQ(waitLines("query", 2).size(), 2u);
    EXPECT_TRUE(pumpEventsUntil([&] { return reports.size() == 2; }, 30s));

    service.stop();
    EXPECT_FALSE(service.worker.joinable());
    EXPECT_EQ(service.runState, 1);
    service.stop();
    // One line each, although refresh() replaced a search and stop() was called twice: neither the
    // refresh nor the second stop logs these texts.
    EXPECT_EQ(log.countLines("Auto-find (Bonjour) on"), 1u);
    EXPECT_EQ(log.countLines("Auto-find (Bonjour) stopped"), 1u);
    std::vector<std::string> functions = log.functions();
    EXPECT_NE(std::find(functions.begin(), functions.end(), "start"), functions.end());
    EXPECT_NE(std::find(functions.begin(), functions.end(), "stop"), functions.end());
}

TEST_F(MdnsSearchTest, AFinishedSearchStaysRunningUntilRefreshReplacesIt)
{
    startResponder(plainServices);
    app->writeConfigBool("/General/AutoFind", true);
    app->writeConfigInt("/General/BonjourLookupTimeout", 0, true);
    LiteLookupService::searchProgressRequested = true;
    LiteLookupService& service = make("Bonjour", "_qbusb._tcp");
    ASSERT_EQ(service.runState, 0) << "auto-find on: started by construction";
    ASSERT_TRUE(pumpEventsUntil([&] { return statusTexts.size() == 2; }, 10s)) << "the search ends by itself";
    // runState tells that the service is switched on, not that its thread is busy. The finished
    // thread stays joinable until a refresh or a stop joins it.
    EXPECT_EQ(service.runState, 0);
    EXPECT_TRUE(service.worker.joinable());
    service.refresh();
    EXPECT_EQ(waitLines("query", 2).size(), 2u);
    EXPECT_TRUE(pumpEventsUntil([&] { return reports.size() == 2; }, 10s));
}

TEST_F(MdnsSearchTest, TheTimeoutSettingIsKeptInEightBits)
{
    struct Case {
        int stored;
        unsigned expected;
    };
    // Only the low eight bits survive: 260 is 256 + 4 and gives 4, and -1 has all bits set and
    // gives 255.
    const Case cases[] = {{4, 4}, {0, 0}, {1, 1}, {255, 255}, {260, 4}, {-1, 255}};
    for (const Case& c : cases) {
        app->writeConfigInt("/General/BonjourLookupTimeout", c.stored, true);
        LiteLookupService& service = make("Bonjour", "_qbusb._tcp");
        EXPECT_EQ(service.lookupTimeout, c.expected) << c.stored;
    }
    TempDir fresh;
    LocalApplication plain(nullptr);
    plain.setConfigPath(fresh.file("qbui.ini"));
    plain.initializeAndLoadConfig();
    plain.writeConfigBool("/General/AutoFind", false);
    LiteLookupService byDefault(&plain, "Bonjour", "Bonjour", "_qbusb._tcp", &bus);
    // With no stored timeout the service falls back to 4. Auto-find was turned off above so that
    // this construction starts no search.
    EXPECT_EQ(byDefault.lookupTimeout, 4u);
    byDefault.shutdown();
}

// How long a search takes is its number of idle one-second waits: 0 ends
// after the first wait, 2 not before two have passed. The bounds are loose;
// they tell the settings apart, not the speed.
TEST_F(MdnsSearchTest, ASearchEndsAfterItsIdleWaits)
{
    struct Case {
        int timeout;
        std::chrono::milliseconds atLeast, atMost;
    };
    // The ranges meet at 1900 ms, just under two one-second waits, so a search that used the wrong
    // setting falls outside its own range.
    const Case cases[] = {{0, 0ms, 1900ms}, {2, 1900ms, 10s}};
    startResponder(plainServices);
    for (const Case& c : cases) {
        app->writeConfigInt("/General/BonjourLookupTimeout", c.timeout, true);
        LiteLookupService& service = make("Bonjour", "_qbusb._tcp");
        auto began = std::chrono::steady_clock::now();
        searchOnce(service);
        auto took = std::chrono::steady_clock::now() - began;
        EXPECT_GE(took, c.atLeast) << "timeout " << c.timeout;
        EXPECT_LE(took, c.atMost) << "timeout " << c.timeout;
        service.stop();
    }
}

TEST_F(MdnsSearchTest, StopEndsAWaitingSearchWithoutWaitingForItsTimeout)
{
    startResponder(plainServices);
    app->writeConfigInt("/General/BonjourLookupTimeout", 200, true);
    LiteLookupService& service = make("Bonjour", "_qbusb._tcp");
    LiteLookupService::searchProgressRequested = true;
    service.start();
    // The report shows that the question has been answered, so the stop below meets a search that
    // is merely waiting. Sitting out 200 one-second waits would hold the test for minutes.
    ASSERT_TRUE(pumpEventsUntil([&] { return reports.size() == 1; }, 10s));
    service.stop();
    EXPECT_TRUE(settleQueue(bus));
    // A stopped search sends its end text as well, so the progress display is cleared.
    EXPECT_EQ(statusTexts, (std::vector<std::string>{translate("PLEASE_WAIT_SEARCHING_HUBS").utf8_string(), ""}));
}

TEST_F(MdnsSearchTest, TheProgressTextIsSentOnlyWhenAskedForAndUntilASearchEnds)
{
    startResponder(plainServices);
    app->writeConfigInt("/General/BonjourLookupTimeout", 0, true);
    LiteLookupService& service = make("Bonjour", "_qbusb._tcp");
    const std::string searching = translate("PLEASE_WAIT_SEARCHING_HUBS").utf8_string();
    // An untranslated key would come back as itself; this makes sure the comparison below is with
    // a real text.
    ASSERT_NE(searching, "PLEASE_WAIT_SEARCHING_HUBS");

    // Not asked for: no text.
    service.start();
    ASSERT_TRUE(pumpEventsUntil([&] { return reports.size() == 1; }, 10s));
    service.stop();
    EXPECT_TRUE(statusTexts.empty());

    // Asked for through the event: the begin and the end of one search.
    postEvent(ID_SHOW_SEARCH_PROGRESS, &bus);
    EXPECT_TRUE(settleQueue(bus));
    EXPECT_TRUE(LiteLookupService::searchProgressRequested);
    service.start();
    ASSERT_TRUE(pumpEventsUntil([&] { return statusTexts.size() == 2; }, 10s));
    EXPECT_EQ(statusTexts, (std::vector<std::string>{searching, ""}));
    EXPECT_FALSE(LiteLookupService::searchProgressRequested) << "the end of a search clears the request";
    service.stop();
    statusTexts.clear();
    service.start();
    // Reports add up over the test: this is the third search, and each of the three found the one
    // server.
    ASSERT_TRUE(pumpEventsUntil([&] { return reports.size() == 3; }, 10s));
    service.stop();
    EXPECT_TRUE(statusTexts.empty());
}

namespace {
bool onlyLoopback(std::vector<in_addr>& addresses)
{
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    addresses.push_back(loopback);
    return true;
}
// A listing that fails, which also leaves the search without sockets but is logged as an error.
bool listingFails(std::vector<in_addr>&)
{
    return false;
}
} // namespace

TEST_F(MdnsSearchTest, ASearchWithoutSocketsEndsAtOnceWithoutTheEndText)
{
    struct Case {
        LiteLookupService::InterfaceAddressLister lister;
        bool logged;
    };
    const Case cases[] = {{&onlyLoopback, false}, {&listingFails, true}};
    for (const Case& c : cases) {
        LogCapture log;
        LiteLookupService::interfaceAddressLister = c.lister;
        LiteLookupService::searchProgressRequested = true;
        statusTexts.clear();
        LiteLookupService& service = make("Bonjour", "_qbusb._tcp");
        service.start();
        ASSERT_TRUE(pumpEventsUntil([&] { return !statusTexts.empty(); }, 10s));
        service.stop(); // joins the search, which has ended by itself
        EXPECT_TRUE(settleQueue(bus));
        EXPECT_EQ(statusTexts.size(), 1u) << "only the begin text";
        // The request is cleared together with sending the end text. This search never got that
        // far, so the request stands and TearDown clears it.
        EXPECT_TRUE(LiteLookupService::searchProgressRequested);
        EXPECT_EQ(log.countLines("Unable to get interface addresses for quering mDNS"), c.logged ? 1u : 0u);
        if (c.logged) {
            std::vector<std::string> functions = log.functions();
            EXPECT_NE(std::find(functions.begin(), functions.end(), "open_client_sockets"), functions.end());
        }
    }
}

TEST_F(MdnsSearchTest, ShutdownUnbindsBothHandlers)
{
    LiteLookupService& service = make("Bonjour", "_qbusb._tcp");
    service.shutdown();
    postEvent(ID_SHOW_SEARCH_PROGRESS, &bus);
    LookupStateControlEvent control;
    // The control event names this very service, so a handler that was still bound would start it
    // and change runState.
    control.serviceName = "Bonjour";
    control.command = LookupService::commandStart;
    postPayloadEvent(ID_LOOKUP_STATE_CONTROL, control, &bus);
    EXPECT_TRUE(settleQueue(bus));
    EXPECT_FALSE(LiteLookupService::searchProgressRequested);
    EXPECT_EQ(service.runState, 1);
    // Destroys the service here, so that TearDown doesn't shut it down a second time.
    services.pop_back();
}

TEST_F(MdnsSearchTest, DeletingAServiceEndsItsSearch)
{
    startResponder(plainServices);
    app->writeConfigInt("/General/BonjourLookupTimeout", 200, true);
    // Owned by the test and not by the fixture's list, because the deletion itself is under test
    // and TearDown must not touch the service again.
    auto service = std::make_unique<LiteLookupService>(app.get(), "Bonjour", "Bonjour", "_qbusb._tcp", &bus);
    service->start();
    // Waits for the question, so the search thread is known to be at work when the service goes.
    // There is no stop() before the deletion: ending the search is left to shutdown and the
    // destructor.
    ASSERT_EQ(waitLines("query", 1).size(), 1u);
    service->shutdown();
    service.reset();
    EXPECT_TRUE(settleQueue(bus));
}

// The whole road: the connection manager creates both services, the plain
// one finds the server and the manager connects to it.
TEST_F(MdnsSearchTest, AServerFoundByTheManagersSearchGetsConnected)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof address;
    // The socket was bound to port 0, so the kernel chose a free port; it is read back here and
    // put into the responder's scenario.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);
    startResponder(R"({"type": "_qbusb._tcp", "instance": "Office", "port": )" + std::to_string(port) +
                   R"(, "txt": ["SERIAL=QB-0009"], "address": "127.0.0.2"})");

    app->writeConfigBool("/General/AutoFind", true);
    stopCollecting(); // the manager takes the reports
    int cleanups = 0;
    bus.Bind(wxEVT_THREAD, [&](wxThreadEvent&) { ++cleanups; }, ID_APP_CLEANUP);
    auto manager = std::make_unique<ConnectionManager>(app.get(), nullptr, app->protocolHandlers(),
                                                       makeProgramLookupServices, &bus);
    // The poll has a timeout of 0, so each check returns at once and events keep being handled;
    // the manager needs them to learn of the server and connect.
    pollfd wait{listener, POLLIN, 0};
    EXPECT_TRUE(pumpEventsUntil([&] { return poll(&wait, 1, 0) == 1; }, 20s)) << responder.output();
    int accepted = accept(listener, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    postEvent(ID_SHUTDOWN_CONNECTIONS, &bus);
    // The cleanup event tells that the manager has finished closing its connections, so it is
    // awaited before the manager is deleted.
    EXPECT_TRUE(pumpEventsUntil([&] { return cleanups > 0; }, 30s));
    manager.reset();
    if (accepted >= 0)
        close(accepted);
    close(listener);
    // Both services asked once at creation.
    std::set<std::string> asked;
    // Hex digit 24 is byte 12, the first after the DNS header, where the name begins with a length
    // byte. Eight digits give that length and three letters: 06 5f7162 is six and "_qb", 0a 5f7373
    // is ten and "_ss".
    for (const std::string& query : waitLines("query", 2))
        asked.insert(field(query, "hex").substr(24, 8));
    EXPECT_EQ(asked, (std::set<std::string>{"065f7162", "0a5f7373"})) << "_qbusb and _ssl_qbusb";
}
