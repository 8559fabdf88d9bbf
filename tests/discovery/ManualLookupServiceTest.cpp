/*
 * Tests the service that reports servers from a hand-kept "host:port" list in the configuration.
 * The fixture joins a real configuration file, an event bus and the service: a test writes the
 * list or sends an add or remove event, drain() lets the queued reports arrive, and collect()
 * turns each into a comparable Report. The service makes a first report about a second after it is
 * created, so make() normally waits for that and discards it before the test goes on.
 */
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/LocalApplication.h"
#include "core/EventIds.h"
#include "core/HostPortPayload.h"
#include "core/LookupStateChangePayload.h"
#include "discovery/ManualLookupService.h"
#include "server/TCPTransport.h"
#include "support/TestSupport.h"

namespace {

// A plain copy of a reported server, which stays comparable after its transport is gone.
struct Report {
    std::string host;
    int port;
    bool tls;
    std::string lookupText;
    bool operator==(const Report& o) const
    {
        return host == o.host && port == o.port && tls == o.tls && lookupText == o.lookupText;
    }
};

// Lets a failed comparison print the fields of each report.
std::ostream& operator<<(std::ostream& out, const Report& r)
{
    return out << "{" << r.host << ", " << r.port << ", " << (r.tls ? "tls" : "plain") << ", " << r.lookupText << "}";
}

// A real configuration file and a bus that collects what the service reports.
class ManualListTest : public ::testing::Test {
protected:
    TempDir dir;
    LocalApplication app{nullptr};
    wxEvtHandler bus;
    std::vector<Report> reports;
    int refreshes = 0;
    // Declared last, so it is destroyed before the bus and the application it was given.
    std::unique_ptr<ManualLookupService> service;

    void SetUp() override
    {
        app.setConfigPath(dir.file("qbui.ini"));
        app.initializeAndLoadConfig();
        bus.Bind(wxEVT_THREAD, &ManualListTest::collect, this, ID_SERVER_FOUND);
    }
    void TearDown() override
    {
        // A test may have shut the service down already or never made one. The queue is settled
        // afterwards, so that late reports still reach collect() while the fixture exists.
        if (service)
            service->shutdown();
        EXPECT_TRUE(settleQueue(bus));
    }
    void collect(wxThreadEvent& event)
    {
        LookupStateChangePayload found;
        if (!readPayload(event, found))
            return;
        // Taking the transport makes this function its owner; it is deleted on return, once its
        // fields are copied.
        std::unique_ptr<Transport> transport(found.takeTransport());
        ASSERT_NE(transport, nullptr);
        reports.push_back({transport->host.ToStdString(), transport->port, transport->useSSL,
                           found.lookupText.ToStdString()});
    }
    // By default once its own first report is over, which would otherwise
    // come in the middle of a test on a slow machine.
    ManualLookupService& make(bool afterFirstReport = true,
                              ManualLookupService::ServerTaken taken = ManualLookupService::ServerTaken())
    {
        service = std::make_unique<ManualLookupService>(&app, &bus, std::move(taken));
        if (afterFirstReport) {
            // Bound after the service's own handler, so it runs before it.
            bus.Bind(
                wxEVT_THREAD,
                [this](wxThreadEvent& event) {
                    // Skip() hands the event on to the service's own handler. Without it this
                    // counter would swallow the refresh and nothing would be reported.
                    ++refreshes;
                    event.Skip();
                },
                ID_MANUAL_LOOKUP_REFRESH);
            EXPECT_TRUE(pumpEventsUntil([this] { return refreshes > 0; }, std::chrono::seconds(10)));
            reports.clear();
        }
        return *service;
    }
    // Returns what has arrived since the last call and leaves the collection empty, so each case
    // of a table sees its own reports only.
    std::vector<Report> drain()
    {
        EXPECT_TRUE(settleQueue(bus));
        std::vector<Report> out;
        out.swap(reports);
        return out;
    }
    // Sends an add or remove request, chosen by the id. ProcessEvent runs the handlers at once, so
    // stored() shows the result right after this call; the reports still need drain().
    void hub(int id, const char* host, int port)
    {
        HostPortPayload server;
        server.host = host;
        server.port = port;
        wxThreadEvent event(wxEVT_THREAD, id);
        event.SetPayload(server);
        bus.ProcessEvent(event);
    }
    std::string stored() { return app.readConfigString("/Settings/ManualHubs", "").ToStdString(); }
};

TEST_F(ManualListTest, ListTextsBecomeReportedServers)
{
    struct Case {
        const char* list;
        const char* sslPorts; // nullptr: the default
        std::vector<Report> expected;
    };
    // The last colon separates host and port, so "fe80::1:7575" gives host fe80::1, and brackets
    // stay part of the host. Empty entries and those without a numeric port are dropped, but an
    // empty host is kept. A port counts as TLS when the SSLPort list contains it: with "7574,8443"
    // both 8443 and 7574 do, with "x,7000" 7574 does not.
    const Case cases[] = {
        {"10.0.0.5:7575,,myhost:7574", nullptr,
         {{"10.0.0.5", 7575, false, "10.0.0.5:7575"}, {"myhost", 7574, true, "myhost:7574"}}},
        {"myhost,myhost:abc,myhost:,:7575", nullptr, {{"", 7575, false, ":7575"}}},
        {"fe80::1:7575", nullptr, {{"fe80::1", 7575, false, "fe80::1:7575"}}},
        {"[fe80::1]:7600", nullptr, {{"[fe80::1]", 7600, false, "[fe80::1]:7600"}}},
        // a Farlume address (25 characters, one "-") is left to its own service
        {"5HueCGU8rMjxEXxiPuD5B-3ak,a:1", nullptr, {{"a", 1, false, "a:1"}}},
        {"b:8443,b:7575,b:7574", "7574,8443", {{"b", 8443, true, "b:8443"}, {"b", 7575, false, "b:7575"}, {"b", 7574, true, "b:7574"}}},
        {"b:7574", "x,7000", {{"b", 7574, false, "b:7574"}}},
        {"MyHost:7575", nullptr, {{"MyHost", 7575, false, "MyHost:7575"}}},
        {"", nullptr, {}},
    };
    ManualLookupService& manual = make();
    for (const Case& c : cases) {
        // The service already exists, so the list and the TLS ports must be read from the
        // configuration at each report.
        app.writeConfigString("/Settings/ManualHubs", c.list);
        if (c.sslPorts != nullptr)
            app.writeConfigString("/General/SSLPort", c.sslPorts);
        else
            app.writeConfigString("/General/SSLPort", "7574");
        manual.reportAll();
        EXPECT_EQ(drain(), c.expected) << "list '" << c.list << "'";
    }
}

TEST_F(ManualListTest, StartRefreshAndTheRefreshEventReportTheWholeListStopDoesNothing)
{
    app.writeConfigString("/Settings/ManualHubs", "a:1,b:2");
    ManualLookupService& manual = make();
    manual.start();
    EXPECT_EQ(drain().size(), 2u);
    manual.refresh();
    EXPECT_EQ(drain().size(), 2u);
    // Stopping reports nothing and does not switch the service off either: the refresh event below
    // still brings both entries.
    manual.stop();
    EXPECT_EQ(drain().size(), 0u);
    postEvent(ID_MANUAL_LOOKUP_REFRESH, &bus);
    EXPECT_EQ(drain().size(), 2u);
}

TEST_F(ManualListTest, TheFirstReportComesAboutASecondAfterCreation)
{
    app.writeConfigString("/Settings/ManualHubs", "a:1");
    // Taken before the service exists, so the measured time cannot be shorter than its timer's.
    // The bound of 900 ms leaves some room below the full second.
    auto created = std::chrono::steady_clock::now();
    make(false);
    ASSERT_TRUE(pumpEventsUntil([&] { return !reports.empty(); }, std::chrono::seconds(5)));
    EXPECT_GE(std::chrono::steady_clock::now() - created, std::chrono::milliseconds(900));
    EXPECT_EQ(reports, (std::vector<Report>{{"a", 1, false, "a:1"}}));
}

TEST_F(ManualListTest, ShutdownBeforeTheFirstReportCancelsIt)
{
    app.writeConfigString("/Settings/ManualHubs", "a:1");
    make(false).shutdown();
    // A cancelled timer gives no later event to wait for: only a bounded
    // wait past its time shows that it stays quiet.
    pumpEventsFor(std::chrono::milliseconds(1300));
    EXPECT_TRUE(reports.empty());
}

TEST_F(ManualListTest, AddAndRemoveWorkOnWholeEntries)
{
    struct Op {
        int id;
        const char* host;
        int port;
    };
    struct Case {
        const char* before;
        Op op;
        const char* after;
        std::vector<Report> reported;
    };
    const int add = ID_MANUAL_HUB_ADD, remove = ID_MANUAL_HUB_REMOVE;
    // An added host is stored and shown in lower case, while the transport keeps the case it was
    // given. Matching ignores case but needs the whole entry: "host:7575" is not found in
    // "myhost:7575", nor "a:1" in "a:17". A duplicate add changes and reports nothing. A removal
    // takes out every copy and drops empty entries with it ("x:1,,a:1," becomes "x:1"), but one
    // that finds nothing leaves the text untouched ("b:2,,").
    const Case cases[] = {
        {"", {add, "MyHost", 7575}, "myhost:7575", {{"MyHost", 7575, false, "myhost:7575"}}},
        {"a:1", {add, "b", 7574}, "a:1,b:7574", {{"b", 7574, true, "b:7574"}}},
        {"myhost:7575", {add, "host", 7575}, "myhost:7575,host:7575", {{"host", 7575, false, "host:7575"}}},
        {"a:17", {add, "a", 1}, "a:17,a:1", {{"a", 1, false, "a:1"}}},
        {"x:1,myhost:7575", {add, "MYHOST", 7575}, "x:1,myhost:7575", {}},
        {"x:1,MyHost:7575", {add, "myhost", 7575}, "x:1,MyHost:7575", {}},
        {"a:1,b:2,a:1", {remove, "a", 1}, "b:2", {}},
        {"a:17,b:2", {remove, "a", 1}, "a:17,b:2", {}},
        {"myhost:7575,host:7575", {remove, "host", 7575}, "myhost:7575", {}},
        {"a:10,b:2", {remove, "A", 1}, "a:10,b:2", {}},
        {"x:1,,a:1,", {remove, "a", 1}, "x:1", {}},
        {"a:1", {remove, "A", 1}, "", {}},
        {"b:2,,", {remove, "a", 1}, "b:2,,", {}},
    };
    make();
    for (const Case& c : cases) {
        app.writeConfigString("/Settings/ManualHubs", c.before);
        hub(c.op.id, c.op.host, c.op.port);
        EXPECT_EQ(stored(), c.after) << "'" << c.before << "' " << (c.op.id == add ? "add " : "remove ") << c.op.host
                                     << ":" << c.op.port;
        EXPECT_EQ(drain(), c.reported) << "'" << c.before << "' " << c.op.host << ":" << c.op.port;
    }
}

TEST_F(ManualListTest, AddAndRemovePassTheEventOn)
{
    // The second add is a duplicate and changes nothing, yet it must be passed on too, hence 3.
    int reached = 0;
    // Bound before the service's handlers, so it runs after them.
    bus.Bind(wxEVT_THREAD, [&](wxThreadEvent&) { ++reached; }, ID_MANUAL_HUB_ADD);
    bus.Bind(wxEVT_THREAD, [&](wxThreadEvent&) { ++reached; }, ID_MANUAL_HUB_REMOVE);
    make(false);
    hub(ID_MANUAL_HUB_ADD, "a", 1);
    hub(ID_MANUAL_HUB_ADD, "a", 1);
    hub(ID_MANUAL_HUB_REMOVE, "a", 1);
    EXPECT_EQ(reached, 3);
}

TEST_F(ManualListTest, TheStoredListIsOneLineOfTheSettingsGroup)
{
    make(false);
    hub(ID_MANUAL_HUB_ADD, "Server.Example", 7575);
    hub(ID_MANUAL_HUB_ADD, "10.0.0.5", 7574);
    // Closed before the file is read, so the check is on the text on disk and not on a value the
    // application holds.
    app.closeConfig();
    std::ifstream in(dir.file("qbui.ini"));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("[Settings]\nManualHubs=server.example:7575,10.0.0.5:7574\n"), std::string::npos)
        << text.str();
}

TEST(SslPortTest, PortsAreWholeNumbersOfTheList)
{
    struct Case {
        int port;
        const char* list;
        bool tls;
    };
    // Entries are compared as whole numbers: 443 is not found in "4430,44", and "7574x" is no
    // number. A bad entry does not end the list ("abc,7574"), and the empty entries of "," do not
    // count as port 0.
    const Case cases[] = {
        {7574, "7574", true},   {7575, "7574", false},     {8443, "7574,8443", true}, {443, "4430,44", false},
        {7574, "", false},      {7574, "abc,7574", true},  {7574, "7574x", false},    {0, ",", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isSSLPort(c.port, c.list), c.tls) << c.port << " in '" << c.list << "'";
}

// Nothing is built for a server the connection manager would refuse: the
// service asks first, with the entry's host, port and lookup text.
TEST_F(ManualListTest, AServerTheManagerWouldRefuseIsNotReported)
{
    app.writeConfigString("/Settings/ManualHubs", "a:1,b:2,c:3");
    std::vector<std::string> asked;
    make(true, [&](const wxString& host, int port, const wxString& lookupText) {
        asked.push_back(std::string(host.utf8_str()) + " " + std::to_string(port) + " " +
                        std::string(lookupText.utf8_str()));
        // Refusing one entry must not end the pass: "c" is still asked about and reported after
        // "b".
        return host != "b";
    });
    // The first report, which make() waited for, has asked about all three entries already.
    asked.clear();
    service->refresh();
    EXPECT_EQ(drain(), (std::vector<Report>{{"a", 1, false, "a:1"}, {"c", 3, false, "c:3"}}));
    EXPECT_EQ(asked, (std::vector<std::string>{"a 1 a:1", "b 2 b:2", "c 3 c:3"}));
}

// The list holds no more entries than there may be connections; one already
// listed is still no addition.
TEST_F(ManualListTest, AnAdditionPastTheConnectionBoundIsNotStored)
{
    std::string list;
    // Builds h0:7575 to h511:7575, which fills the list to its bound of 512 entries.
    for (int i = 0; i < 512; ++i)
        list += (i == 0 ? "" : ",") + std::string("h") + std::to_string(i) + ":7575";
    app.writeConfigString("/Settings/ManualHubs", list);
    make();
    hub(ID_MANUAL_HUB_ADD, "extra", 7575);
    EXPECT_EQ(stored(), list);
    EXPECT_TRUE(drain().empty());
    // Removing one entry leaves 511, so the same addition now fits. It goes to the end of the
    // list, and it alone is reported, since a removal reports nothing.
    hub(ID_MANUAL_HUB_REMOVE, "h0", 7575);
    hub(ID_MANUAL_HUB_ADD, "extra", 7575);
    EXPECT_EQ(stored(), list.substr(list.find(',') + 1) + ",extra:7575");
    EXPECT_EQ(drain(), (std::vector<Report>{{"extra", 7575, false, "extra:7575"}}));
}

} // namespace

