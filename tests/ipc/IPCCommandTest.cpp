/*
 * Drives the command interpreter with request texts and compares the reply, the events it posts
 * and the settings it reads or writes. Fixture tests call the interpreter directly on the test
 * thread through run(), so a command that would wait for an outcome returns at once and its event
 * stays stored, never handled. The fake host supplies the device records and texts that go into
 * replies, and the temporary configuration file supplies the stored settings. The last test
 * instead uses a live event handler and a second thread, so that one USE really blocks until its
 * bind outcome arrives.
 */
#include <algorithm>
#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/LocalApplication.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/AppExitRequestPayload.h"
#include "core/BindAckEvent.h"
#include "core/ClearAutoUsePayload.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/EventIds.h"
#include "core/GivenUpUseRequests.h"
#include "core/HostPortPayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RenameServerByHostnamePortEvent.h"
#include "core/ReversePayload.h"
#include "core/StringPayload.h"
#include "ipc/IPCHost.h"
#include "ipc/IPCServer.h"
#include "ipc/ListenFor.h"
#include "ipc/SyncClass.h"
#include "support/ClientProcess.h"
#include "support/TestSupport.h"

// The command interpreter against a real configuration file, an application
// stand-in for the reports and records, and a bus that keeps every event
// posted to it.
namespace {

// Keeps queued events instead of running them.
class RecordingBus : public wxEvtHandler {
public:
    // wxWidgets hands ownership of a queued event to the handler, so the unique_ptr frees it when
    // the vector is cleared. The base class is not called, which is why nothing here is ever
    // dispatched.
    void QueueEvent(wxEvent* event) override { events.emplace_back(event); }
    std::vector<std::unique_ptr<wxEvent>> events;
};

// One posted event in words: its id, then its payload class and fields.
std::string describe(const wxEvent& raw)
{
    // The cast is unchecked: whatever is posted to the recording bus has to be a wxThreadEvent.
    const auto& event = static_cast<const wxThreadEvent&>(raw);
    std::ostringstream out;
    out << event.GetId();
    QualifiedAddressPayload q;
    AddressConnIdStringPayload a;
    StringPayload s;
    HostPortPayload hp;
    ReversePayload r;
    RenameServerByHostnamePortEvent rn;
    AppExitRequestPayload exit;
    ClearAutoUsePayload clear;
    // The first payload class that readPayload accepts decides the letters, and the chain stops
    // there. An event with none of these classes shows its string, and without a string just its
    // id, so SHOW comes out as "37" and AUTO USE HUB as "55 STR lab".
    if (readPayload(event, q))
        out << " Q " << q.address << "/" << q.connectionId;
    else if (readPayload(event, a))
        out << " A " << a.address << "/" << a.connectionId << " " << a.string.utf8_str().data();
    else if (readPayload(event, s))
        out << " S " << s.string.utf8_str().data();
    else if (readPayload(event, hp))
        out << " HP " << hp.host.utf8_str().data() << " " << hp.port;
    else if (readPayload(event, r))
        out << " R " << r.serverSerial.utf8_str().data() << " " << r.clientHost.utf8_str().data() << " "
            << r.clientPort;
    else if (readPayload(event, rn))
        out << " RN " << rn.host.utf8_str().data() << " " << rn.port << " " << rn.serverName.utf8_str().data();
    else if (readPayload(event, exit))
        out << " EXIT " << (exit.warnIfInUse ? "warn" : "nowarn");
    else if (readPayload(event, clear))
        out << " CLEAR " << clear.key.utf8_str().data();
    else if (!event.GetString().empty())
        out << " STR " << event.GetString().utf8_str().data();
    return out.str();
}

// Answers from fields that a test sets beforehand, and notes the calls that ask for an action so
// that the test can check them afterwards.
class FakeHost : public IPCHost {
public:
    wxString deviceList;
    // Each device is paired with the connection it belongs to; findDevice hands out both halves
    // together.
    std::vector<std::pair<DeviceEvent, ConnectionEvent>> devices;
    // What the host reports when the configuration holds no /General/AutoFind; a stored setting
    // takes precedence, as ListText checks.
    bool autoFind = true;
    bool deleteAsked = false;
    // One "address/connectionId" entry per call, in call order. run() does not clear it, so
    // entries add up over a whole test.
    std::vector<std::string> prepared;

    wxString getDeviceListText() override { return deviceList; }
    // The brackets show exactly which name arrived: "SERVER INFO, lab " must give INFO[lab], with
    // the blanks gone.
    wxString getServerInfoText(const wxString& name) override { return "INFO[" + name + "]"; }
    wxString getClientStateXml() override { return "<state/>\n"; }
    // Both the connection and the address must match, as the same address can exist on several
    // connections. The output records are written only on a match.
    bool findDevice(uint16_t connectionId, uint32_t address, DeviceEvent& device, ConnectionEvent& connection) override
    {
        for (const auto& entry : devices) {
            if (entry.first.connectionId == connectionId && entry.first.address == address) {
                device = entry.first;
                connection = entry.second;
                return true;
            }
        }
        return false;
    }
    // The one known name is compared without regard to case, so "SRV1.7" resolves to address 7 on
    // connection 4. For another name connectionId is left as it was.
    bool resolveHostName(const wxString& name, uint16_t& connectionId) override
    {
        if (!name.IsSameAs("srv1", false))
            return false;
        connectionId = 4;
        return true;
    }
    bool autoFindOnStart() override { return autoFind; }
    void setDeleteConfigOnExit() override { deleteAsked = true; }
    wxString invocationName() override { return "qbclient"; }
    void prepareUseWithPassword(uint32_t address, uint16_t connectionId) override
    {
        prepared.push_back(std::to_string(address) + "/" + std::to_string(connectionId));
    }
};

// Opens no transport and gives the tests access to the waiter list, which holds plain pointers
// that whoever ran the request must take off and delete.
class TestServer : public IPCServer {
public:
    using IPCServer::IPCServer;
    bool start() override { return true; }
    // What processRequest does once its request has ended.
    void drop(ListenFor* waiter)
    {
        {
            // The waiter leaves the list under the lock before it is deleted, so no other holder
            // of the lock can find a pointer to freed memory.
            std::lock_guard<std::mutex> lock(waitersMutex);
            // Requests that registered no waiter pass null here: nothing in the list matches, and
            // deleting null does nothing.
            waiters.erase(std::remove(waiters.begin(), waiters.end(), waiter), waiters.end());
        }
        delete waiter;
    }
    // Takes the lock because the last test polls the count while another thread is inside
    // processRequest.
    size_t waiterCount()
    {
        std::lock_guard<std::mutex> lock(waitersMutex);
        return waiters.size();
    }
};

// The server is declared last and so destroyed first, while the application, bus, host and
// given-up list it was given pointers or references to still exist.
class IPCCommandTest : public ::testing::Test {
protected:
    TempDir dir;
    LocalApplication app{nullptr};
    RecordingBus bus;
    FakeHost host;
    GivenUpUseRequests givenUp;
    std::unique_ptr<TestServer> server;

    void SetUp() override
    {
        // The path has to be set before the load, so that the settings are read from and written
        // to the temporary file.
        app.setConfigPath(dir.file("qb.ini"));
        app.initializeAndLoadConfig();
        // The false says that the client does not run as a service; IS SERVICE and the last line
        // of LIST report it.
        server.reset(new TestServer(&app, false, givenUp, &bus));
        // The host belongs to one server object, so a test that replaces the server has to set it
        // again.
        server->setHost(&host);
    }

    // The reply, and the posted events in words.
    std::string run(const wxString& request, std::vector<std::string>* events = nullptr)
    {
        SyncClass sync;
        // Cleared before the request and not after it, so the events of the last request can still
        // be examined once run() has returned.
        bus.events.clear();
        // Calls the interpreter without the waiting part of processRequest. A USE therefore yields
        // "OK" here although no outcome has come.
        std::string reply(server->interpretRequest(request, &sync).utf8_str());
        if (events != nullptr) {
            events->clear();
            for (const auto& e : bus.events)
                events->push_back(describe(*e));
        }
        // Nobody waits on this waiter, so it is removed by hand; otherwise it would stay on the
        // server's list and be counted in later requests.
        server->drop(sync.waiter);
        return reply;
    }
    // Reads the file from disk and not through the application, which shows whether a setting was
    // flushed or is still just in memory.
    std::string fileText() { return readWholeFile(dir.file("qb.ini")); }
};

// Some rows pin down less obvious parsing. A server without a port gets 7575 and a reverse client
// 7573. An empty password, as in "USE,5,", counts as none. CUSTOM COMMAND keeps blanks and commas
// after its first comma, while the end of the whole request is trimmed. An event id written as
// 0x1D is read as 0.
TEST_F(IPCCommandTest, CommandsPostTheirEventsAndReply)
{
    // A name of this form travels whole in a string payload, with event 23 or 24, where other
    // names are split into host and port and go out as 21 or 22.
    const std::string farlume = "abcdefghijklmnopq-1234";
    // Events are written in the words of describe(). A numeric address holds the connection in its
    // upper 32 bits: 12884901889 is 3 * 4294967296 + 1, hence address 1 on connection 3, shown as
    // "57 Q 1/3". A plain 5 means connection 0.
    struct Case {
        std::string request;
        std::string reply;
        std::vector<std::string> events;
    } cases[] = {
        // Word rules: trimmed, upper-cased, exact; arguments after it ignored.
        {"VERSION", "6.0.2", {}},
        {"  version  ", "6.0.2", {}},
        {"VERSION,x", "6.0.2", {}},
        {"USER", "ERROR: Unknown IPC request \"USER\"", {}},
        {"", "ERROR: Unknown IPC request \"\"", {}},
        {"FOO %s %n\n", "ERROR: Unknown IPC request \"FOO %s %n\n\"", {}},
        {",USE,5", "ERROR: Unknown IPC request \",USE,5\"", {}},
        // Devices by address.
        {"use ,5", "OK", {"57 Q 5/0"}},
        {"USE,12884901889", "OK", {"57 Q 1/3"}},
        {"USE,SRV1.7", "OK", {"57 Q 7/4"}},
        {"USE,5,", "OK", {"57 Q 5/0"}},
        {"USE,5,pw", "OK", {"80 A 5/0 pw"}},
        {"USE,5,pw,more", "OK", {"80 A 5/0 pw"}},
        {"USE", "ERROR: Invalid address", {}},
        {"USE,nosuch.1", "ERROR: Invalid address", {}},
        {"USE,srv1.x", "ERROR: Invalid address", {}},
        {"STOP USING,5", "OK", {"58 Q 5/0"}},
        {"STOP USING,abc", "ERROR: invalid address", {}},
        {"STOP USING ALL", "OK", {"86 S "}},
        {"STOP USING ALL,host:1", "OK", {"86 S host:1"}},
        {"STOP USING ALL LOCAL", "OK", {"87"}},
        {"DEVICE RENAME,5,My Nick", "OK", {"26 A 5/0 My Nick"}},
        {"DEVICE RENAME,abc,n", "ERROR: Invalid address", {}},
        {"CUSTOM EVENT,5,onClientX=y", "OK", {"83 A 5/0 onClientX=y"}},
        {"CUSTOM EVENT,abc,x", "ERROR: Invalid address", {}},
        {"AUTO USE PORT,5", "OK", {"56 Q 5/0"}},
        {"AUTO USE DEVICE,5", "OK", {"54 Q 5/0"}},
        {"AUTO USE DEVICE PORT,5", "OK", {"53 Q 5/0"}},
        {"AUTO USE DEVICE,h.x", "ERROR: Invalid address", {}},
        {"AUTO USE DEVICE PORT,", "ERROR: Invalid address", {}},
        {"AUTO USE PORT,abc", "ERROR: Invalid address", {}},
        // Plain events.
        {"EXIT", "OK", {"29 EXIT nowarn"}},
        {"SHOW", "OK", {"37"}},
        {"AUTOFIND", "OK", {"47"}},
        {"CLEAR LOG", "OK", {"42"}},
        {"AUTO USE ALL", "OK", {"48"}},
        {"AUTO USE HUB, lab ", "OK", {"55 STR lab"}},
        {"AUTO USE CLEAR ALL", "OK", {"85 CLEAR *"}},
        {"CUSTOM COMMAND,USER,traceMsgs=on\n", "OK", {"62 S USER,traceMsgs=on"}},
        {"  custom command , DRIVER,x", "OK", {"62 S  DRIVER,x"}},
        {"CUSTOM COMMAND", "OK", {"62 S "}},
        // Servers.
        {"MANUAL HUB ADD,MyHost", "OK", {"21 HP MyHost 7575"}},
        {"MANUAL HUB ADD, 127.0.0.1:7599 ", "OK", {"21 HP 127.0.0.1 7599"}},
        {"MANUAL HUB ADD", "OK", {"21 HP  7575"}},
        {"MANUAL HUB ADD," + farlume, "OK", {"23 S " + farlume}},
        {"MANUAL HUB REMOVE,[fe80::1]:9", "OK", {"22 HP [fe80::1] 9"}},
        {"MANUAL HUB REMOVE," + farlume, "OK", {"24 S " + farlume}},
        {"ADD REVERSE,serial", "ERROR: Specify <server serial>,<client[:port]>", {}},
        {"ADD REVERSE,,host", "ERROR: Specify <server serial>,<client[:port]>", {}},
        {"ADD REVERSE,ser,host", "OK", {"74 R ser host 7573"}},
        {"REMOVE REVERSE,ser,host:1", "OK", {"75 R ser host 1"}},
        {"REMOVE REVERSE,ser", "ERROR: Specify <server serial>,<client[:port]>", {}},
        {"LIST REVERSE,ser", "", {"76 S ser"}},
        {"SERVER RENAME,host:7575,new", "OK", {"84 RN host 7575 new"}},
        {"SERVER RENAME,7abc,n", "OK", {"84 RN  7 n"}},
        {"SERVER INFO, lab ", "INFO[lab]", {}},
        // Injected events: any id, a payload only for the listed classes.
        {"EVT,<StringPayload eventId=\"62\" string=\"a,b\"/>", "OK", {"62 S a,b"}},
        {"EVT, <RenameServerPayload eventId=\"18\" serverSerial=\"S\" serverName=\"N\"/>", "OK", {"18"}},
        {"EVT,<NoSuchPayload eventId=\"57\"/>", "OK", {"57"}},
        {"EVT,<ToggleFarlumePayload eventId=\"94\" serverSerial=\"S\" on=\"true\"/>", "OK", {"94"}},
        {"EVT,<QualifiedAddressPayload eventId=\"0x1D\" address=\"1\"/>", "OK", {"0 Q 1/0"}},
        {"EVT,<QualifiedAddressPayload address=\"1\"/>", "OK", {"0 Q 1/0"}},
        {"EVT,<bad", "ERROR:XML load failed", {}},
        {"EVT", "ERROR:XML load failed", {}},
        {"EVT,<!-- only a comment -->", "ERROR:XML load failed", {}},
        // Facts.
        {"IS SERVICE", "FALSE", {}},
        {"HAS CMDLINE ARG,x", "FALSE", {}},
        {"GET CLIENT STATE", "<state/>\n", {}},
        {"GET LOG PATH", "OSEventLog", {}},
        {"GET_CONNECTION_IP_AS_STRING,1", "", {}},
        {"GET_SSL_PEER_INFO_STRING,65537", "", {}},
        {"DEVICE INFO,5", "", {}},
        {"DEVICE INFO,abc", "ERROR: invalid address", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> events;
        EXPECT_EQ(run(wxString::FromUTF8(c.request.c_str()), &events), c.reply) << c.request;
        EXPECT_EQ(events, c.events) << c.request;
    }
    // Two rows carry a password that is not empty, "USE,5,pw" and "USE,5,pw,more", and each
    // prepares the use once. "USE,5," must not add a third entry.
    EXPECT_EQ(host.prepared, (std::vector<std::string>{"5/0", "5/0"}));
    EXPECT_EQ(server->waiterCount(), 0u);
}

// The text contains a comma and escaped quotes, so it would arrive damaged if the element were cut
// at commas like the arguments of other commands.
TEST_F(IPCCommandTest, InjectedPayloadIsReadFromTheWholeElement)
{
    run("EVT,<AddressConnIdStringPayload eventId=\"83\" address=\"4294967303\" connectionId=\"65537\" "
        "string=\"a &amp; &quot;b&quot;, c\"/>");
    // Stops the test here if nothing was posted, since the next step indexes the first event.
    ASSERT_EQ(bus.events.size(), 1u);
    AddressConnIdStringPayload payload;
    ASSERT_TRUE(readPayload(static_cast<wxThreadEvent&>(*bus.events[0]), payload));
    // Numbers too large for a field keep their low bits: 4294967303 is 4294967296 + 7 and leaves 7
    // in 32 bits, and 65537 is 65536 + 1 and leaves 1 in 16 bits.
    EXPECT_EQ(payload.address, 7u);
    EXPECT_EQ(payload.connectionId, 1u);
    EXPECT_EQ(payload.string, "a & \"b\", c");
}

// Calls the interpreter directly because run() would already have deleted the waiter. Each row
// must leave one waiter, filled in with what it waits for, and one posted event.
TEST_F(IPCCommandTest, WaitingCommandsRegisterTheirWaiterBeforePosting)
{
    // A reverse list has the same waitKind as a use, so the list flag is what tells them apart;
    // its address and connection stay 0. The name srv1 resolves to connection 4 through the fake
    // host.
    struct Case {
        const char* request;
        int waitKind;
        bool list;
        uint32_t address;
        uint16_t connection;
    } cases[] = {
        {"USE,12884901889", ListenFor::waitForUse, false, 1, 3},
        {"USE,srv1.9,pw", ListenFor::waitForUse, false, 9, 4},
        {"STOP USING,5", ListenFor::waitForRelease, false, 5, 0},
        {"LIST REVERSE,SER", ListenFor::waitForUse, true, 0, 0},
    };
    for (const Case& c : cases) {
        SyncClass sync;
        bus.events.clear();
        server->interpretRequest(c.request, &sync);
        // Ends the test before the checks below would follow a null pointer.
        ASSERT_NE(sync.waiter, nullptr) << c.request;
        EXPECT_EQ(sync.waiter->waitKind, c.waitKind) << c.request;
        EXPECT_EQ(sync.waiter->listReverse, c.list) << c.request;
        EXPECT_EQ(sync.waiter->address, c.address) << c.request;
        EXPECT_EQ(sync.waiter->connectionId, c.connection) << c.request;
        EXPECT_EQ(server->waiterCount(), 1u) << c.request;
        EXPECT_EQ(bus.events.size(), 1u) << c.request;
        // Keeps the count at one for the next row, as all rows share the same server.
        server->drop(sync.waiter);
    }
}

// The rows depend on their order, because each write is read back by a later row from the same
// configuration.
TEST_F(IPCCommandTest, SettingsCommands)
{
    // A default is everything after the key, commas included, and applies only when the key is
    // missing: /Test/Empty holds an empty string, so its default "d" is not used. For booleans "1"
    // and "true" in any case mean true, while "yes" is stored as false. Numbers stop at the first
    // character that does not fit, so "42x" becomes 42 and "abc" 0. 5000000000 shows that a long
    // goes beyond 32 bits.
    struct Case {
        const char* request;
        const char* reply;
    } cases[] = {
        {"CONFIG_WRITE_STRING,/Test/S,a,b,c", "OK"},
        {"CONFIG_READ_STRING,/Test/S", "a,b,c"},
        {"CONFIG_READ_STRING,/Test/Missing", ""},
        {"CONFIG_READ_STRING,/Test/Missing,dflt,x", "dflt,x"},
        {"CONFIG_WRITE_STRING,/Test/Empty", "OK"},
        {"CONFIG_READ_STRING,/Test/Empty,d", ""},
        {"CONFIG_WRITE_BOOL,/Test/B,TrUe", "OK"},
        {"CONFIG_READ_BOOL,/Test/B,0", "TRUE"},
        {"CONFIG_WRITE_BOOL,/Test/B,yes", "OK"},
        {"CONFIG_READ_BOOL,/Test/B,1", "FALSE"},
        {"CONFIG_WRITE_BOOL,/Test/B,1", "OK"},
        {"CONFIG_READ_BOOL,/Test/B", "TRUE"},
        {"CONFIG_READ_BOOL,/Test/Missing,1", "TRUE"},
        {"CONFIG_READ_BOOL,/Test/Missing,true", "TRUE"},
        {"CONFIG_READ_BOOL,/Test/Missing", "FALSE"},
        {"CONFIG_WRITE_INT,/Test/I,42x,1", "OK"},
        {"CONFIG_READ_INT,/Test/I,0", "42"},
        {"CONFIG_READ_LONG,/Test/Missing,abc", "0"},
        {"CONFIG_READ_LONG,/Test/Missing,-12", "-12"},
        {"CONFIG_WRITE_STRING,/Test/Big,5000000000", "OK"},
        {"CONFIG_READ_LONG,/Test/Big,0", "5000000000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c.request), c.reply) << c.request;
    // The row that wrote /Test/I ended in 1, which asks for the file to be written immediately.
    EXPECT_NE(fileText().find("I=42"), std::string::npos) << "flushed at once";
    // With a final 0 the value stays in memory: the file must not show it yet, but a read through
    // the application must.
    EXPECT_EQ(run("CONFIG_WRITE_INT,/Test/J,7,0"), "OK");
    EXPECT_EQ(fileText().find("J=7"), std::string::npos) << "not flushed";
    EXPECT_EQ(run("CONFIG_READ_LONG,/Test/J,0"), "7");

    EXPECT_EQ(run("DELETE_CONFIG_ON_EXIT"), "OK");
    EXPECT_TRUE(host.deleteAsked);
}

// A plain REVERSE or SSLREVERSE flips the setting and so posts whatever is stored, while ON and
// OFF post just when the stored value differs. The event is not handled here, so the setting
// itself does not move.
TEST_F(IPCCommandTest, ReverseTogglesPostOnlyWhenTheStateChanges)
{
    struct Case {
        const char* request;
        bool stored; // the setting before the request
        bool posts;
    } cases[] = {
        {"REVERSE", false, true},        {"REVERSE", true, true},        {"REVERSE ON", false, true},
        {"REVERSE ON", true, false},     {"REVERSE OFF", true, true},    {"REVERSE OFF", false, false},
        {"SSLREVERSE ON", false, true},  {"sslreverse on", true, false}, {"SSLREVERSE OFF", true, true},
        {"SSLREVERSE", false, true},
    };
    for (const Case& c : cases) {
        // Upper-casing first lets the lower-case row count as an SSL one too. The flag picks both
        // the setting to prepare and the expected event, 60 for SSL and 59 otherwise.
        bool ssl = wxString(c.request).Upper().StartsWith("SSL");
        // Every row sets its own starting value, so it does not depend on the row before.
        app.writeConfigBool(ssl ? "/General/SSLReverseLookup" : "/General/ReverseLookup", c.stored);
        std::vector<std::string> events;
        EXPECT_EQ(run(c.request, &events), "OK") << c.request;
        std::vector<std::string> expected;
        if (c.posts)
            expected.push_back(ssl ? "60" : "59");
        EXPECT_EQ(events, expected) << c.request << " with the setting " << c.stored;
    }
}

TEST_F(IPCCommandTest, ManualHubListAndRemoveAll)
{
    EXPECT_EQ(run("MANUAL HUB LIST"), "");
    // The listing gives the entries back as stored, one to a line. Removing all posts one event
    // for each entry in list order, split as for a single removal: "a:1" becomes host a with port
    // 1, and a port that is no number, as in "h:x", becomes 0.
    app.writeConfigString("/Settings/ManualHubs", "a:1,abcdefghijklmnopq-1234,bare,h:x");
    EXPECT_EQ(run("MANUAL HUB LIST"), "a:1\nabcdefghijklmnopq-1234\nbare\nh:x\n");
    std::vector<std::string> events;
    EXPECT_EQ(run("MANUAL HUB REMOVE ALL", &events), "OK");
    EXPECT_EQ(events, (std::vector<std::string>{"22 HP a 1", "24 S abcdefghijklmnopq-1234", "22 HP  0", "22 HP h 0"}));
}

// A full list takes no further server: the reply says why and nothing is
// posted; a server already listed, or a removal, still goes through.
TEST_F(IPCCommandTest, ManualHubAddPastTheConnectionBound)
{
    std::string list;
    // Builds h0:7575 to h511:7575, with a comma before all but the first, which fills the list
    // exactly to its bound.
    for (int i = 0; i < 512; ++i)
        list += (i == 0 ? "" : ",") + std::string("h") + std::to_string(i) + ":7575";
    app.writeConfigString("/Settings/ManualHubs", list);
    const std::string farlume = "5HueCGU8rMjxEXxiPuD5B-3ak";
    // Both kinds of server name must meet the bound, since they are posted as different events.
    for (const std::string& request : {std::string("MANUAL HUB ADD,extra"), "MANUAL HUB ADD," + farlume}) {
        std::vector<std::string> events;
        EXPECT_EQ(run(request, &events),
                  "ERROR: The manual server list already holds 512 servers, the most the client connects to");
        EXPECT_TRUE(events.empty()) << request;
    }
    std::vector<std::string> added, removed;
    // H7 is found as the stored h7:7575: case is ignored and the missing port is taken as 7575.
    // The event still carries the spelling of the request.
    EXPECT_EQ(run("MANUAL HUB ADD,H7", &added), "OK");
    EXPECT_EQ(run("MANUAL HUB REMOVE,h7", &removed), "OK");
    EXPECT_EQ(added, (std::vector<std::string>{"21 HP H7 7575"}));
    EXPECT_EQ(removed, (std::vector<std::string>{"22 HP h7 7575"}));
}

TEST_F(IPCCommandTest, ListText)
{
    // With nothing set up, this is the frame of the reply: no device text, auto-find on from the
    // fake host and the other switches off.
    EXPECT_EQ(run("LIST"), "Quillbridge Client IPC, below are the available devices:\n"
                           "(Value in brackets = address, * = Auto-Use)\n\n"
                           "\nAuto-Find currently on\n"
                           "Auto-Use All currently off\n"
                           "Reverse Lookup currently off\n"
                           "Reverse SSL Lookup currently off\n"
                           "Quillbridge Client not running as a service");

    host.deviceList = "lab (srv1:7575) \n   --> Cruzer (srv1.9) \n";
    host.autoFind = false;
    app.writeConfigBool("/AutoShare/All", true);
    app.writeConfigBool("/General/SSLReverseLookup", true);
    // Whether the client is a service is fixed when the server is constructed, so this needs a new
    // one, which then has to be given the host again.
    server.reset(new TestServer(&app, true, givenUp, &bus));
    server->setHost(&host);
    EXPECT_EQ(run("LIST"), "Quillbridge Client IPC, below are the available devices:\n"
                           "(Value in brackets = address, * = Auto-Use)\n\n"
                           "lab (srv1:7575) \n   --> Cruzer (srv1.9) \n"
                           "\nAuto-Find currently off\n"
                           "Auto-Use All currently on\n"
                           "Reverse Lookup currently off\n"
                           "Reverse SSL Lookup currently on\n"
                           "Quillbridge Client is running as a service");
    EXPECT_EQ(run("IS SERVICE"), "TRUE");
    // The host still says that auto-find is off, so "on" in the reply can come only from the
    // stored setting.
    app.writeConfigBool("/General/AutoFind", true);
    EXPECT_NE(run("LIST").find("Auto-Find currently on\n"), std::string::npos) << "the setting wins";
}

// Builds the complete expected help. The four words name the state that a toggle would lead to, so
// a switch that is off now is passed as "on".
std::string helpText(const char* autoUseAll, const char* autoFind, const char* reverse, const char* sslReverse)
{
    // The whole text is compared, so the order of the entries and their exact quoting matter.
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"List devices", "\"LIST\""},
        {"Get the detailed full client state as an XML Document", "GET CLIENT STATE"},
        {"Use a device", "\"USE,<address>[,password]\""},
        {"Stop using a device", "\"STOP USING,<address>\""},
        {"Stop using all devices on all clients", "\"STOP USING ALL[,<address>[:port] | <Farlume address>]\""},
        {"Stop using all devices just for this client", "\"STOP USING ALL LOCAL\""},
        {"Device Information", "\"DEVICE INFO,<address>\""},
        {"Server Information", "\"SERVER INFO,<server name>\""},
        {"Set device nickname", "\"DEVICE RENAME,<address>,<nickname>\""},
        {"Rename server", "\"SERVER RENAME,<hubaddress:port>,<new name>\""},
        {std::string("Turn auto-use all devices ") + autoUseAll, "\"AUTO USE ALL\""},
        {"Turn Auto-use all devices on this hub on/off", "\"AUTO USE HUB,<server name>\""},
        {"Turn Auto-use any device on this port on/off", "\"AUTO USE PORT,<address>\""},
        {"Turn Auto-use this device on any port on/off", "\"AUTO USE DEVICE,<address>\""},
        {"Turn Auto-use this device on this port on/off", "\"AUTO USE DEVICE PORT,<address>\""},
        {"Clear all auto-use settings", "\"AUTO USE CLEAR ALL\""},
        {"Specify server to connect to", "\"MANUAL HUB ADD,<address>[:port] | <Farlume address>\""},
        {"Remove a manually specified hub", "\"MANUAL HUB REMOVE,<address>[:port] | <Farlume address>\""},
        {"Remove all manually specified hubs", "\"MANUAL HUB REMOVE ALL\""},
        {"Add a reverse client to the server", "\"ADD REVERSE,<server serial>,<client address[:port]>\""},
        {"Remove a reverse client from the server", "\"REMOVE REVERSE,<server serial>,<client address[:port]>\""},
        {"List all reverse clients", "\"LIST REVERSE,<server serial>\""},
        {"List manually specified hubs", "\"MANUAL HUB LIST\""},
        {"Get path of the client log", "\"GET LOG PATH\""},
        {"Clear client log", "\"CLEAR LOG\""},
        {"Set a custom device event", "\"CUSTOM EVENT,<address>,<event>\""},
        {std::string("Turn auto-find ") + autoFind, "\"AUTOFIND\""},
        {std::string("Turn reverse lookup ") + reverse, "\"REVERSE\""},
        {std::string("Turn reverse SSL lookup ") + sslReverse, "\"SSLREVERSE\""},
        {"Shutdown the client", "\"EXIT\""},
        {"Help", "\"HELP\""},
    };
    std::string text = "\nQuillbridge Client (v6.0.2) API commands (<> = required, [] = optional, | = OR):\n\n";
    for (const auto& e : entries)
        text += e.first + ":\n    " + e.second + "\n";
    text += "\nE.g: To get a list of devices, qbclient -t \"LIST\"";
    text += "\nE.g: Use a device, qbclient -t \"USE,QNAP.114\"";
    return text;
}

TEST_F(IPCCommandTest, HelpTextNamesWhatEachToggleWouldDo)
{
    // Auto-find is the one switch that starts on, and so the one offered as "off".
    EXPECT_EQ(run("HELP"), helpText("on", "off", "on", "on"));
    app.writeConfigBool("/AutoShare/All", true);
    app.writeConfigBool("/General/ReverseLookup", true);
    host.autoFind = false;
    // The three changed switches turn their words round, while SSL reverse lookup was left alone
    // and keeps "on". The lower-case request must give the same help.
    EXPECT_EQ(run("help"), helpText("off", "on", "off", "on"));
}

// A free device, address 7 on connection 1, which the rows below alter to describe its user.
DeviceEvent deviceRecord()
{
    DeviceEvent d;
    d.vendor = "FTDI";
    // FromUTF8 is needed for the accented letter, as a plain char string would be converted by the
    // current locale.
    d.product = wxString::FromUTF8("FT232R Café");
    d.idVendor = 0x403;
    d.idProduct = 0x6001;
    d.address = 7;
    d.connectionId = 1;
    d.state = 1;
    // Identifies the connection the device was reported on. A device whose bound connection has
    // the same bytes is in use by this client.
    d.connectionUUID[0] = 0xAA;
    return d;
}

TEST_F(IPCCommandTest, DeviceInfoText)
{
    // With a host name the address is shown as srv1.7, and without one as the single number
    // 4294967303, which is 1 * 4294967296 + 7.
    ConnectionEvent named;
    named.hostname = "srv1";
    ConnectionEvent unnamed;
    const std::string head = "VENDOR: FTDI\nVENDOR ID: 0x0403\nPRODUCT: FT232R Café\nPRODUCT ID: 0x6001\n";

    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*change)(DeviceEvent&);
        bool hostname;
        std::string expected;
    } cases[] = {
        {"free, named server", [](DeviceEvent&) {}, true, "ADDRESS: srv1.7\n" + head + "IN USE BY: NO ONE\n"},
        {"free, unnamed server", [](DeviceEvent&) {}, false, "ADDRESS: 4294967303\n" + head + "IN USE BY: NO ONE\n"},
        {"serial and nickname",
         [](DeviceEvent& d) {
             d.deviceSerial = "A1";
             d.nickname = "mine";
         },
         true, "ADDRESS: srv1.7\n" + head + "SERIAL: A1\nNICKNAME: mine\nIN USE BY: NO ONE\n"},
        {"used by this client",
         [](DeviceEvent& d) {
             d.clientId = "me";
             // The matching connection bytes make this "YOU"; the client id is not what the reply
             // shows here.
             d.boundConnectionUUID[0] = 0xAA;
         },
         true, "ADDRESS: srv1.7\n" + head + "IN USE BY: YOU\n"},
        {"hidden user",
         [](DeviceEvent& d) {
             d.clientId = "alice";
             // The name alice must not appear once this is set, and this expected text ends
             // without a newline.
             d.hideClientInfo = true;
         },
         true, "ADDRESS: srv1.7\n" + head + "IN USE BY: SOMEONE"},
        {"another client over IPv4",
         [](DeviceEvent& d) {
             d.clientId = "alice";
             d.boundConnectionIp[0] = 127;
             // The two middle bytes stay zero, giving 127.0.0.2. The host name follows in brackets
             // because it is set; the IPv6 row has none and shows no brackets.
             d.boundConnectionIp[3] = 2;
             d.boundClientHostname = "alicepc";
         },
         true, "ADDRESS: srv1.7\n" + head + "IN USE BY: alice AT 127.0.0.2 (alicepc)\n"},
        {"another client over IPv6",
         [](DeviceEvent& d) {
             d.clientId = "bob";
             d.boundConnectionIp6[15] = 1;
         },
         true, "ADDRESS: srv1.7\n" + head + "IN USE BY: bob AT ::1\n"},
    };
    for (const Case& c : cases) {
        // A fresh record for each row, so that one row's changes do not leak into the next.
        DeviceEvent d = deviceRecord();
        c.change(d);
        host.devices = {{d, c.hostname ? named : unnamed}};
        EXPECT_EQ(run("DEVICE INFO,4294967303"), c.expected) << c.name;
    }
    // The last row's device is still there. 4294967304 asks for address 8 on its connection and a
    // plain 7 for connection 0; a valid address that finds nothing gives an empty reply, not an
    // error.
    EXPECT_EQ(run("DEVICE INFO,4294967304"), "") << "another address";
    EXPECT_EQ(run("DEVICE INFO,7"), "") << "another connection";
}

// The whole road of a use: the transport thread waits, the interpreter runs
// on the main thread, and the waiter's outcome becomes the reply.
TEST(IPCCommandRoad, UseWaitsForTheBindOutcome)
{
    // An ordinary handler this time: events queued on it are delivered when this thread pumps
    // them.
    wxEvtHandler bus;
    FakeHost host;
    GivenUpUseRequests givenUp;
    TestServer server(nullptr, false, givenUp, &bus);
    server.setHost(&host);
    wxString reply;
    std::atomic<bool> finished{false};
    // processRequest blocks until the outcome is known, so it needs a thread of its own. The reply
    // is read only after the join, which makes the plain wxString sufficient.
    std::thread client([&] {
        reply = server.processRequest("USE,srv1.5");
        finished = true;
    });
    // The acknowledgement must not be posted before the waiter exists, or it would find nobody to
    // complete. Pumping here is also what lets the interpreter run on this thread.
    ASSERT_TRUE(pumpEventsUntil([&] { return server.waiterCount() == 1; }));
    BindAckEvent ack;
    // Address and connection must equal those of the waiter: srv1.5 is address 5 on connection 4.
    ack.address = 5;
    ack.connectionId = 4;
    ack.status = 4;
    postPayloadEvent(ID_BIND_ACK, ack, &bus);
    // Joining without pumping would leave the acknowledgement undelivered and the client thread
    // waiting for it.
    pumpEventsUntil([&] { return finished.load(); });
    client.join();
    EXPECT_EQ(reply, "FAILED: Unauthorized");
    // processRequest has to remove its own waiter; drop() is not called in this test.
    EXPECT_EQ(server.waiterCount(), 0u);
}

} // namespace
