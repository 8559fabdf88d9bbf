// The device tree of "LIST", the server text of "SERVER INFO" and the
// client-state document, built from connection records fed as events.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <tinyxml2.h>
#include <wx/time.h>

#include "app/ClientReports.h"
#include "app/DeviceWorkflowFixture.h"
#include "core/OsDeviceBoundEventPayload.h"
#include "discovery/FarlumeAddress.h"

namespace {

// Runs a shell command and returns what it printed.
std::string run(const std::string& command)
{
    // Only standard output is collected and the exit status is dropped, so a failing command shows
    // as missing or different text. Callers that want error messages too add 2>&1 to the command,
    // and a pipe that cannot be opened gives an empty string.
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, got);
    pclose(pipe);
    // xmllint ends what it prints with a line break.
    if (!out.empty() && out.back() == '\n' && command.find("--xpath") != std::string::npos)
        out.pop_back();
    return out;
}

// The process's time zone for the life of a test.
class TimeZone {
public:
    // Sets TZ for the whole process until the destructor puts it back. The old value is copied
    // before setenv, because the pointer from getenv may no longer hold it afterwards.
    explicit TimeZone(const char* zone)
    {
        const char* old = std::getenv("TZ");
        hadOld = old != nullptr;
        if (hadOld)
            previous = old;
        setenv("TZ", zone, 1);
        // The C library keeps its own parsed copy of the zone; tzset makes it read the changed TZ.
        tzset();
    }
    ~TimeZone()
    {
        if (hadOld)
            setenv("TZ", previous.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Tells a TZ that was unset from one that was set but empty, so that the destructor removes
    // the variable in the first case only.
    bool hadOld = false;
    std::string previous;
};

// Feeds connection and device events to the app and renders the reports from what it then holds.
// Rules are read when a report is made: a changed /AutoShare value shows in the next one without a
// new event.
class ReportsTest : public DeviceWorkflowFixture {
protected:
    // The lab server: a free FT232R with its device rule on, a Cruzer that
    // alice uses, and a hub.
    void lab(const char* hostname = "srv1")
    {
        ConnectionEvent c = connection();
        c.hostname = hostname;
        // 1797406352 is 2026-12-16 07:32:32 in UTC. The elapsed seconds and the document's
        // connectedTime are both checked against this number, so it must change together with
        // them.
        c.connectedTime = 1797406352;
        c.serverMajor = 3;
        c.serverMinor = 8;
        deliver(ID_CONNECTION_EVENT, c);
        DeviceEvent serial = device(7);
        serial.firstInterfaceClass = 255;
        deliver(ID_DEVICE_EVENT, serial);
        DeviceEvent stick = usedElsewhere(9);
        stick.product = "Cruzer";
        stick.idVendor = 0x0781;
        stick.idProduct = 0x5567;
        // The address bytes stand in network order: 127 first and 2 last, with zeros between,
        // reads as 127.0.0.2.
        stick.boundConnectionIp[0] = 127;
        stick.boundConnectionIp[3] = 2;
        deliver(ID_DEVICE_EVENT, stick);
        DeviceEvent hub = device(3);
        hub.product = "Hub";
        // 9 is the USB hub class. The hub is delivered so that the tests can show it is left out
        // of both the tree and the document.
        hub.firstInterfaceClass = 9;
        deliver(ID_DEVICE_EVENT, hub);
        // The key is serial, product id and vendor id, the ids in decimal: 24577 is 0x6001 and
        // 1027 is 0x0403, so the rule fits the FT232R and not the Cruzer.
        app.writeConfigString("/AutoShare/SER1.24577.1027", "1");
    }
    // The UTF-8 buffer lives only until the end of the statement, so the text is copied into a
    // std::string at once.
    std::string list() { return std::string(app.reports().getDeviceListText().utf8_str().data()); }
    std::string xml() { return std::string(app.reports().getClientStateXml().utf8_str().data()); }
    std::string xmlFile()
    {
        std::string path = dir.file("state.xml");
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before its path reaches another program.
        std::ofstream(path) << xml();
        return path;
    }
};

// Without a connection the two texts are empty strings, while the document keeps its root element
// and can still be parsed.
TEST_F(ReportsTest, WithNoConnectionsTheReportsAreEmpty)
{
    EXPECT_EQ(list(), "");
    EXPECT_EQ(xml(), "<state/>\n");
    EXPECT_EQ(app.reports().getServerInfoText("lab"), "");
}

TEST_F(ReportsTest, TheDeviceTreeListsEveryDeviceButHubs)
{
    lab();
    // A star marks a rule that is on. The server line ends in a blank because only the device rule
    // is set, and a device without a star keeps the column blank so that the names line up.
    EXPECT_EQ(list(), "lab (srv1:7575) \n"
                                       "  *--> FT232R USB UART (srv1.7) \n"
                                       "   --> Cruzer (srv1.9) (In-use by:alice at 127.0.0.2)\n");

    // Used here, with a local device, a nickname and the server rule on.
    DeviceEvent mine = usedHere(7);
    mine.nickname = "console cable";
    deliver(ID_DEVICE_EVENT, mine);
    // The local device arrives in an event of its own and is matched to the record by connection
    // id and address.
    OsDeviceBoundEventPayload bound;
    bound.connectionId = conn;
    bound.address = 7;
    bound.osDevice = "/dev/ttyACM0";
    deliver(ID_OS_SERIAL_DEVICE_BOUND, bound);
    // Starts again from the fixture's record, so product and vendor are set once more. With
    // hideClientInfo the tree says "someone" in place of alice and her address.
    DeviceEvent hidden = usedElsewhere(9);
    hidden.product = "Cruzer";
    hidden.idVendor = 0x0781;
    hidden.hideClientInfo = true;
    deliver(ID_DEVICE_EVENT, hidden);
    // With the device rule off and the server rule on, the stars come from the server rule alone:
    // the server line has one, and so has the Cruzer, which has no rule of its own.
    app.writeConfigString("/AutoShare/SER1.24577.1027", "0");
    app.writeConfigString("/AutoShare/SER1", "1");
    EXPECT_EQ(list(), "lab (srv1:7575) *\n"
                                       "  *--> (/dev/ttyACM0) console cable (srv1.7) (In-use by you)\n"
                                       "  *--> Cruzer (srv1.9) (In-use by someone)\n");
}

TEST_F(ReportsTest, AServerWithoutHostNameIsShownByHostAndItsDevicesByNumber)
{
    lab("");
    DeviceEvent v6 = usedElsewhere(9);
    v6.product = "Cruzer";
    v6.idVendor = 0x0781;
    // First byte fd and last byte 05, with zeros between, is fd00::5 in the short IPv6 form.
    v6.boundConnectionIp6[0] = 0xfd;
    v6.boundConnectionIp6[15] = 5;
    deliver(ID_DEVICE_EVENT, v6);
    // Without a host name a device is named by one number, the connection id in the upper 32 bits
    // and the address in the lower: 1 * 4294967296 + 7 = 4294967303.
    EXPECT_EQ(list(), "lab (127.0.0.1:7575) \n"
                                       "  *--> FT232R USB UART (4294967303) \n"
                                       "   --> Cruzer (4294967305) (In-use by:alice at fd00::5)\n");
}

TEST_F(ReportsTest, ServerInfoDescribesTheNamedServer)
{
    lab();
    const std::string info(app.reports().getServerInfoText("lab").utf8_str().data());
    long seconds = -1;
    size_t at = info.find("CONNECTED FOR: ");
    ASSERT_NE(at, std::string::npos) << info;
    // 15 is the length of "CONNECTED FOR: ", so the number is read from just behind the label.
    seconds = std::atol(info.c_str() + at + 15);
    // The clock moves on between the report and this check, so the reported time may be up to two
    // seconds behind but not ahead.
    EXPECT_GE(seconds, long(wxGetLocalTime() - 1797406352) - 2);
    EXPECT_LE(seconds, long(wxGetLocalTime() - 1797406352));
    // The seconds just read are put into the expected text, so every other character can be
    // compared exactly although the time differs from run to run.
    const std::string expected = "NAME: lab\n"
                                 "VERSION: 3.8.0\n"
                                 "STATE: Logged in\n"
                                 "ADDRESS: 127.0.0.1 ()\n"
                                 "PORT: 7575\n"
                                 "CONNECTED FOR: " +
                                 std::to_string(seconds) +
                                 " sec\n"
                                 "CONNECTION ID: 1\n"
                                 "INTERFACE: eth0\n"
                                 "SERIAL NUMBER: SER1\n"
                                 "FARLUME: not available\n";
    EXPECT_EQ(info, expected);
    EXPECT_EQ(app.reports().getServerInfoText("Lab"), "") << "names are compared exactly";
}

TEST_F(ReportsTest, ServerInfoStatesAndRendezvousAddress)
{
    // States 3 and 5 both read as logged in, and the error flag adds a suffix without changing the
    // state's word.
    struct Case {
        int32_t state;
        bool error;
        const char* line;
    } cases[] = {{1, false, "STATE: Connected\n"},
                 {4, true, "STATE: Connecting (error)\n"},
                 {3, true, "STATE: Logged in (error)\n"},
                 {5, false, "STATE: Logged in\n"}};
    for (const Case& c : cases) {
        ConnectionEvent e = connection();
        e.state = c.state;
        e.error = c.error;
        deliver(ID_CONNECTION_EVENT, e);
        const wxString info = app.reports().getServerInfoText("lab");
        EXPECT_NE(info.find(c.line), wxString::npos) << info;
        // Not yet connected: no time and no serial.
        EXPECT_NE(info.find("CONNECTED FOR: \n"), wxString::npos) << info;
        EXPECT_NE(info.find("SERIAL NUMBER: \n"), wxString::npos) << info;
    }
    ConnectionEvent e = connection();
    e.connectedTime = -1; // the time could not be taken
    // The FARLUME line has three forms: "not available" without this flag, "not enabled" with it
    // alone, and the formatted address once farlumeEnabled is set too.
    e.farlumeAvailable = true;
    deliver(ID_CONNECTION_EVENT, e);
    EXPECT_TRUE(app.reports().getServerInfoText("lab").EndsWith("CONNECTED FOR: \nCONNECTION ID: 1\nINTERFACE: eth0\n"
                                                      "SERIAL NUMBER: \nFARLUME: not enabled\n"));
    e.farlumeEnabled = true;
    e.farlumeId[15] = 57;
    e.farlumePin[3] = 1;
    deliver(ID_CONNECTION_EVENT, e);
    EXPECT_TRUE(app.reports().getServerInfoText("lab").EndsWith(
        "FARLUME: " + FarlumeAddress::format(e.farlumeId, e.farlumePin)))
        << app.reports().getServerInfoText("lab");
}

TEST_F(ReportsTest, TheClientStateDocumentHoldsEveryRecordInItsOrder)
{
    // The expected 07:32:32 holds for UTC, so the zone is fixed and the result does not depend on
    // the machine's setting.
    TimeZone utc("UTC0");
    lab();
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse(xml().c_str()), tinyxml2::XML_SUCCESS) << xml();
    const tinyxml2::XMLElement* server = document.FirstChildElement("state")->FirstChildElement("server");
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->NextSiblingElement(), nullptr);
    const tinyxml2::XMLElement* connectionElement = server->FirstChildElement();
    ASSERT_STREQ(connectionElement->Name(), "connection");
    // Printing this one element lets all its attributes, their order and their escaping be
    // compared as one string. Byte fields are base64: the uuid text starting with "qg" is the byte
    // aa followed by zeros.
    tinyxml2::XMLPrinter one;
    connectionElement->Accept(&one);
    EXPECT_EQ(std::string(one.CStr()),
              "<connection connectionId=\"1\" secure=\"false\" serverMajor=\"3\" serverMinor=\"8\" "
              "serverRevision=\"0\" remoteAdmin=\"false\" serverName=\"lab\" interfaceName=\"eth0\" "
              "hostname=\"srv1\" serverSerial=\"SER1\" state=\"3\" connectedTime=\"2026-12-16T07:32:32\" "
              "host=\"127.0.0.1\" port=\"7575\" error=\"false\" uuid=\"qgAAAAAAAAAAAAAAAAAAAA==\" "
              "transportId=\"AAAAAAAAAAAAAAAAAAAAAA==\" farlumeEnabled=\"false\" farlumeAvailable=\"false\" "
              "farlumeId=\"AAAAAAAAAAAAAAAAAAAAAA==\" farlumePin=\"AAAAAA==\" farlumeAuthorized=\"0\" ip=\"\"/>\n");

    // The order matters, as the names are compared as a list; a missing, extra or moved attribute
    // fails. comPortName is not among them because no local device is bound here.
    const char* const deviceAttributes[] = {
        "vendor", "product", "idVendor", "idProduct", "address", "connectionId", "state", "serverSerial",
        "serverName", "serverInterfaceName", "deviceSerial", "connectionUUID", "boundConnectionUUID",
        "boundConnectionIp", "boundConnectionIp6", "boundClientHostname", "nickname", "clientId",
        "numConfigurations", "numInterfacesInFirstConfiguration", "firstInterfaceClass", "firstInterfaceSubClass",
        "firstInterfaceProtocol", "hideClientInfo", "badSerial", "parentHubPort", "parentHubAddress",
        "parentHubContainerID", "parentHubContainerIDPrefix", "containerID", "containerIDPrefix", "numPorts",
        "boundTime", "autoUse"};
    std::vector<std::string> names;
    const tinyxml2::XMLElement* first = connectionElement->NextSiblingElement();
    ASSERT_NE(first, nullptr);
    for (const tinyxml2::XMLAttribute* a = first->FirstAttribute(); a != nullptr; a = a->Next())
        names.push_back(a->Name());
    EXPECT_EQ(names, std::vector<std::string>(std::begin(deviceAttributes), std::end(deviceAttributes)));
    EXPECT_STREQ(first->Attribute("idVendor"), "1027");
    EXPECT_STREQ(first->Attribute("autoUse"), "device");
    const tinyxml2::XMLElement* second = first->NextSiblingElement();
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->Attribute("product"), "Cruzer");
    // Base64 of the four bytes 7f 00 00 02, which is 127.0.0.2.
    EXPECT_STREQ(second->Attribute("boundConnectionIp"), "fwAAAg==");
    EXPECT_STREQ(second->Attribute("autoUse"), "not-set");
    EXPECT_EQ(second->NextSiblingElement(), nullptr) << "the hub is in the document";

    // An independent reader agrees.
    const std::string path = xmlFile();
    // The decoded bytes are printed as hex with blanks and line breaks removed: 16 bytes give 32
    // digits, beginning with the aa of the connection's uuid.
    EXPECT_EQ(run("xmllint --xpath 'string(/state/server/device[1]/@connectionUUID)' " + path + " | base64 -d | od "
                  "-An -tx1 | tr -d ' \\n'"),
              "aa000000000000000000000000000000");
}

TEST_F(ReportsTest, AutoUseNamesTheWidestRuleThatIsOn)
{
    lab();
    // Turns off the rule that lab() set; otherwise the first case would find the device rule on
    // beside the port rule.
    app.writeConfigString("/AutoShare/SER1.24577.1027", "0");
    struct Case {
        const char* key;
        const char* value;
        const char* autoUse;
    } cases[] = {
        {"/AutoShare/SER1.7", "1", "port"},
        {"/AutoShare/SER1.24577.1027", "1", "device"},
        {"/AutoShare/SER1.24577.1027.7", "1", "devicePort"},
        {"/AutoShare/SER1", "1", "server"},
        {"/AutoShare/All", "true", "server"},
        {"/AutoShare/All", "1", "all"},
    };
    // The rules add up, as none is cleared between cases: each later name has to win over those
    // already on. "true" for /AutoShare/All changes nothing and the answer stays "server"; only
    // "1" turns it on.
    for (const Case& c : cases) {
        app.writeConfigString(c.key, c.value);
        tinyxml2::XMLDocument document;
        ASSERT_EQ(document.Parse(xml().c_str()), tinyxml2::XML_SUCCESS);
        const tinyxml2::XMLElement* d =
            document.FirstChildElement("state")->FirstChildElement("server")->FirstChildElement("device");
        EXPECT_STREQ(d->Attribute("autoUse"), c.autoUse) << c.key << "=" << c.value;
    }
}

TEST_F(ReportsTest, TheDocumentStaysReadableWhateverTheServerSends)
{
    ConnectionEvent c = connection();
    c.connectedTime = -1;
    c.serverName = "a<b>&\"c'";
    deliver(ID_CONNECTION_EVENT, c);
    DeviceEvent d = device();
    // XML 1.0 has no way to write the control characters 01 and 1b, not even as references. Each
    // comes out as U+FFFD, the bytes ef bf bd, and the letters around it stay.
    d.product = wxString::FromUTF8("Bad\x01Name\x1b");
    d.vendor = wxString::FromUTF8("Gr\xc3\xbc\xc3\x9f");
    deliver(ID_DEVICE_EVENT, d);
    OsDeviceBoundEventPayload bound;
    bound.connectionId = conn;
    bound.address = addr;
    bound.osDevice = "/dev/ttyACM0";
    deliver(ID_OS_SERIAL_DEVICE_BOUND, bound);
    // Taken before the document is made, so that an assertion raised while the time of -1 is
    // formatted shows as a difference.
    const int assertions = assertionCount.load();
    const std::string path = xmlFile();
    EXPECT_EQ(assertionCount.load(), assertions) << "formatting the time raised assertions";
    // With --noout a well-formed file prints nothing, and "ok" follows only on exit status 0. Any
    // parser message joins the output and breaks the match.
    EXPECT_EQ(run("xmllint --noout " + path + " 2>&1 && echo ok"), "ok\n") << xml();
    // A time of -1 leaves the date and the clock time empty, and only the T that separates them
    // remains.
    EXPECT_EQ(run("xmllint --xpath 'string(/state/server/connection/@connectedTime)' " + path), "T");
    EXPECT_EQ(run("xmllint --xpath 'string(/state/server/connection/@serverName)' " + path), "a<b>&\"c'");
    EXPECT_EQ(run("xmllint --xpath 'string(/state/server/device/@product)' " + path), "Bad\xef\xbf\xbdName\xef\xbf\xbd");
    EXPECT_EQ(run("xmllint --xpath 'string(/state/server/device/@vendor)' " + path), "Gr\xc3\xbc\xc3\x9f");
    EXPECT_EQ(run("xmllint --xpath 'string(/state/server/device/@comPortName)' " + path), "/dev/ttyACM0");
}

} // namespace
