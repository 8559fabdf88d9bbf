// The user's hooks run through the real shell around the use of a device,
// and device commands with their placeholders, against a real configuration
// file. Hook commands append to files in the test's directory.

#include <sys/stat.h>

#include <cstdlib>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <wx/fileconf.h>

#include "app/DeviceWorkflowFixture.h"
#include "support/ClientProcess.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/BindAckEvent.h"
#include "core/IgnoreDevicePayload.h"
#include "core/PortPowerControlAckPayload.h"
#include "core/PortPowerControlPayload.h"
#include "core/SetDeviceNicknamePayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/UnbindAckEvent.h"

namespace {

// SetUp reports connection 1 to server SER1 but no device, so each test delivers the device in the
// state it needs. Hooks have run by the time deliver returns, so their output files and the log
// are checked right after it.
class EventHooksTest : public DeviceWorkflowFixture {
protected:
    LogCapture log;

    void SetUp() override
    {
        DeviceWorkflowFixture::SetUp();
        app.bindHandlers();
        connect();
    }
    void TearDown() override
    {
        app.unbindHandlers();
        DeviceWorkflowFixture::TearDown();
    }

    void hook(const std::string& entry, const std::string& command)
    {
        // A failed ASSERT leaves only this helper; the test itself runs on with the failure
        // recorded.
        ASSERT_TRUE(app.writeConfigString(wxString::FromUTF8("/Events/" + entry), wxString::FromUTF8(command)));
    }
    std::string appendTo(const std::string& file, const std::string& word)
    {
        // Appending to the file makes several hooks leave their words in the order they ran.
        return "echo " + word + " >> " + dir.file(file);
    }
    std::string contents(const std::string& file) { return readWholeFile(dir.file(file)); }

    static QualifiedAddressPayload at(uint32_t address = addr)
    {
        QualifiedAddressPayload p;
        p.address = address;
        p.connectionId = conn;
        return p;
    }
    // Brings the device to where the kind's hooks run, and runs them.
    void trigger(EventHooks::Kind kind)
    {
        // The "before" hooks run when the user's request arrives, the "after" hooks when the
        // server's acknowledgement does. Using starts from a free device and giving back from one
        // bound to this client. The device event at the start of each case also replaces the state
        // an earlier call left.
        switch (kind) {
        case EventHooks::Kind::beforeBind:
            deliver(ID_DEVICE_EVENT, device());
            deliver(ID_USE_DEVICE, at());
            break;
        case EventHooks::Kind::afterBind: {
            deliver(ID_DEVICE_EVENT, device());
            BindAckEvent ack;
            ack.address = addr;
            ack.connectionId = conn;
            deliver(ID_BIND_ACK, ack);
            break;
        }
        case EventHooks::Kind::beforeUnbind:
            deliver(ID_DEVICE_EVENT, usedHere());
            deliver(ID_STOP_USING_DEVICE, at());
            break;
        case EventHooks::Kind::afterUnbind: {
            deliver(ID_DEVICE_EVENT, usedHere());
            UnbindAckEvent ack;
            ack.address = addr;
            ack.connectionId = conn;
            deliver(ID_UNBIND_ACK, ack);
            break;
        }
        }
    }
    void customEvent(const std::string& text, uint32_t address = addr)
    {
        AddressConnIdStringPayload p;
        p.address = address;
        p.connectionId = conn;
        p.string = wxString::FromUTF8(text);
        deliver(ID_CUSTOM_DEVICE_EVENT, p);
    }
    // Reports the same connection id again under another serial. The connection and the device
    // both carry it, so the records agree, and the device is free again for the next request.
    void connectWithSerial(const std::string& serial)
    {
        ConnectionEvent c = connection();
        c.serverSerial = wxString::FromUTF8(serial);
        deliver(ID_CONNECTION_EVENT, c);
        DeviceEvent d = device();
        d.serverSerial = c.serverSerial;
        deliver(ID_DEVICE_EVENT, d);
    }
    std::string ini() { return readWholeFile(dir.file("qbui.ini")); }
};

// The device is an FT232R (0403:6001) at address 7 on the server "SER1".
TEST_F(EventHooksTest, BeforeBindRunsEveryExistingKeySpecificFirstTheOtherKindsOnlyTheFirst)
{
    // Three entries exist per kind, from the most specific to the server alone. Before a bind all
    // three run, so the file holds full, ids, server; the other kinds stop at the first one found
    // and write only full.
    const struct {
        EventHooks::Kind kind;
        const char* name;
        const char* expected;
    } cases[] = {
        {EventHooks::Kind::beforeBind, "onClientBeforeBind", "full\nids\nserver\n"},
        {EventHooks::Kind::afterBind, "onClientAfterBind", "full\n"},
        {EventHooks::Kind::beforeUnbind, "onClientBeforeUnbind", "full\n"},
        {EventHooks::Kind::afterUnbind, "onClientAfterUnbind", "full\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = std::string(c.name) + ".out";
        // Written general first, so the file order is not the run order.
        hook(std::string(c.name) + ".SER1", appendTo(file, "server"));
        hook(std::string(c.name) + ".0403.6001", appendTo(file, "ids"));
        hook(std::string(c.name) + ".0403.6001.7.SER1", appendTo(file, "full"));
        trigger(c.kind);
        EXPECT_EQ(contents(file), c.expected) << log.all();
    }
    // Without the most specific key, the next one is the first.
    app.deleteConfigEntry("/Events/onClientAfterBind.0403.6001.7.SER1");
    // The file still holds full from the loop; this run appends ids, since the device entry now
    // comes before the server one.
    trigger(EventHooks::Kind::afterBind);
    EXPECT_EQ(contents("onClientAfterBind.out"), "full\nids\n");
}

TEST_F(EventHooksTest, AnEmptyCommandCountsAndTheRecordShowsCommandAndStatusUnchanged)
{
    // An entry with an empty command still ends the search, so the general SER1 hook below does
    // not run.
    hook("onClientAfterBind.0403.6001", "");
    hook("onClientAfterBind.SER1", appendTo("after.out", "general"));
    // The shell's printf turns %% into % and prints 0 for a %d without an argument, hence 100%s 0
    // in the file. The log has to show the command as written, with both percent signs. Exit code
    // 3 becomes 3 times 256, or 768, in the wait status.
    hook("onClientBeforeUnbind.0403.6001", "printf '100%%s %d\\n' >> " + dir.file("pct.out") + "; exit 3");
    trigger(EventHooks::Kind::afterBind);
    trigger(EventHooks::Kind::beforeUnbind);

    EXPECT_EQ(contents("after.out"), "") << "the empty hook was the first that exists";
    EXPECT_TRUE(log.contains("Executed /Events/onClientAfterBind.0403.6001 \"\" returned 0")) << log.all();
    EXPECT_EQ(contents("pct.out"), "100%s 0\n");
    // 768: the raw wait status of exit code 3.
    EXPECT_TRUE(log.contains("Executed /Events/onClientBeforeUnbind.0403.6001 \"printf '100%%s %d\\n' >> " +
                             dir.file("pct.out") + "; exit 3\" returned 768"))
        << log.all();
}

TEST_F(EventHooksTest, AServerNameThatCouldReachOtherKeysIsNeverLookedUp)
{
    // The value of another key, which a crafted server part would reach.
    ASSERT_TRUE(app.writeConfigString("/General/Planted", wxString::FromUTF8(appendTo("planted.out", "ran"))));
    hook("onClientBeforeBind.0403.6001", appendTo("ids.out", "ids"));
    // Put behind an entry name, the first serial would resolve step by step: the two .. parts
    // leave the entry and then /Events, and General/Planted follows from the root. An equals sign
    // or a line break would disturb a line of the file instead.
    for (const char* serial : {"x/../../General/Planted", "../General/Planted", "a=b", "line\nbreak"}) {
        SCOPED_TRACE(serial);
        connectWithSerial(serial);
        deliver(ID_USE_DEVICE, at());
    }
    EXPECT_EQ(contents("planted.out"), "");
    EXPECT_EQ(contents("ids.out"), "ids\nids\nids\nids\n") << "the keys without the server still run";
}

TEST_F(EventHooksTest, DeviceCommandsGoToTheirRequestsAndOnlyForListedDevices)
{
    std::map<int, std::vector<wxThreadEvent>> seen;
    for (int id : {ID_POWER_CYCLE_PORT, ID_CLAIM_PORT, ID_RELEASE_PORT, ID_AUTOPROBE_OFF, ID_AUTOPROBE_ON,
                   ID_PORT_POWER_CONTROL, ID_SEND_CUSTOM_DEVICE_EVENT, ID_CLIENT_DEVICE_EVENT})
        bus.Bind(
            wxEVT_THREAD,
            [&seen, id](wxThreadEvent& event) {
                // Skip passes the event on to handlers bound earlier, which would otherwise not
                // see it.
                event.Skip();
                seen[id].push_back(event);
            },
            id);
    deliver(ID_DEVICE_EVENT, device());
    customEvent("claim_port", 99);
    customEvent("anything", 99);
    // An id enters seen only when its event arrives, so the whole map must be empty here. Later
    // reads with seen[id] create empty entries, so the loop compares sizes instead.
    EXPECT_TRUE(seen.empty()) << "a device the records do not list gets nothing";

    // Commands match exactly: port=on is a port request, but port=ON and Claim_Port are sent on as
    // plain text. In such text only the vendor and product placeholders are filled in. A hook
    // definition has all four replaced, with the serial bare in the entry name, SER1, and quoted
    // in the command, 'SER1'.
    const struct {
        const char* text;
        int id;
        const char* forwarded; // the text sent on, for the text events
    } cases[] = {
        {"claim_port", ID_CLAIM_PORT, nullptr},
        {"release_port", ID_RELEASE_PORT, nullptr},
        {"autoprobe_off", ID_AUTOPROBE_OFF, nullptr},
        {"autoprobe_on", ID_AUTOPROBE_ON, nullptr},
        {"port=on", ID_PORT_POWER_CONTROL, nullptr},
        {"port=ON", ID_SEND_CUSTOM_DEVICE_EVENT, "port=ON"},
        {"Claim_Port", ID_SEND_CUSTOM_DEVICE_EVENT, "Claim_Port"},
        {"led $VENDOR_ID$:$PRODUCT_ID$ $ADDRESS$ $SERVER_SERIAL$", ID_SEND_CUSTOM_DEVICE_EVENT,
         "led 0403:6001 $ADDRESS$ $SERVER_SERIAL$"},
        {"onclientAfterBind.$VENDOR_ID$.$PRODUCT_ID$.$ADDRESS$.$SERVER_SERIAL$=echo $SERVER_SERIAL$ $ADDRESS$",
         ID_CLIENT_DEVICE_EVENT, "onclientAfterBind.0403.6001.7.SER1=echo 'SER1' 7"},
        // Last: it switches the port on again by itself later.
        {"power_cycle_port", ID_POWER_CYCLE_PORT, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        seen.clear();
        customEvent(c.text);
        ASSERT_EQ(seen[c.id].size(), 1u);
        // A power cycle also posts its switch-off at once, so port power events are left out of
        // the total for that row.
        size_t total = 0;
        for (const auto& entry : seen)
            total += entry.first == ID_PORT_POWER_CONTROL && c.id == ID_POWER_CYCLE_PORT ? 0 : entry.second.size();
        EXPECT_EQ(total, 1u) << "one event only";
        if (c.forwarded != nullptr) {
            AddressConnIdStringPayload sent;
            ASSERT_TRUE(readPayload(seen[c.id][0], sent));
            EXPECT_EQ(sent.string, wxString::FromUTF8(c.forwarded));
            EXPECT_EQ(sent.address, addr);
            EXPECT_EQ(sent.connectionId, conn);
        }
    }
    // The power cycle: off at once, on again after its wait.
    ASSERT_TRUE(pumpEventsUntil([&] { return seen[ID_PORT_POWER_CONTROL].size() >= 2; }, std::chrono::seconds(20)));
    // seen was last cleared before the power cycle, the final row, so entry 0 is its switch-off
    // and entry 1 its switch-on.
    PortPowerControlPayload off, on;
    ASSERT_TRUE(readPayload(seen[ID_PORT_POWER_CONTROL][0], off));
    ASSERT_TRUE(readPayload(seen[ID_PORT_POWER_CONTROL][1], on));
    EXPECT_FALSE(off.on);
    EXPECT_TRUE(on.on);
    EXPECT_EQ(on.address, addr);
    EXPECT_EQ(on.connectionId, conn);
}

TEST_F(EventHooksTest, AHostileSerialNeverReachesTheShellUnquotedNorAnotherKey)
{
    // The serials name the marker through the environment, so that they
    // need no "/"; unquoted, the shell would expand it and create the file.
    const std::string marker = dir.file("pwned");
    ::setenv("QB_TEST_MARKER", marker.c_str(), 1);
    // The first four serials hold a slash, an equals sign or a line break, or are just .., and may
    // not form part of an entry name. The last three are full of shell characters but acceptable
    // there; in a command each one has to come out unchanged.
    const struct {
        std::string serial;
        bool namesEntry; // may stand in the entry name
    } serials[] = {
        {"a/b", false},
        {"x=touch \"$QB_TEST_MARKER\";", false},
        {"line\nbreak", false},
        {"..", false},
        {"$(touch \"$QB_TEST_MARKER\")", true},
        {"it's \"quoted\"; touch \"$QB_TEST_MARKER\"", true},
        {"`touch \"$QB_TEST_MARKER\"`'", true},
    };
    for (const auto& s : serials) {
        SCOPED_TRACE(s.serial);
        connectWithSerial(s.serial);
        // Leftovers of the previous round go first, so the output can only come from the hook
        // written in this round. The file is read into before after that, since deleting an entry
        // may change it too.
        app.deleteConfigEntry("/Events/onClientAfterBind.0403.6001");
        std::remove(dir.file("serial.out").c_str());
        const std::string before = ini();

        // In the entry name: dropped unless it stays one plain name part.
        customEvent("onClientBeforeUnbind.$SERVER_SERIAL$=echo named");
        const std::string afterName = ini();
        if (s.namesEntry)
            EXPECT_NE(afterName.find("echo named"), std::string::npos);
        else
            EXPECT_EQ(afterName, before) << "nothing written";

        // In the command: quoted, so the hook prints it as it is.
        customEvent("onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$=printf '%s\\n' $SERVER_SERIAL$ >> " +
                    dir.file("serial.out"));
        // The acknowledgement runs the hook just stored. Getting the serial back followed by one
        // newline shows that it survived both the configuration file and the shell.
        BindAckEvent ack;
        ack.address = addr;
        ack.connectionId = conn;
        deliver(ID_BIND_ACK, ack);
        EXPECT_EQ(contents("serial.out"), s.serial + "\n") << log.all();
        struct stat st;
        // stat has to fail: the marker exists only if the shell executed the touch inside a
        // serial.
        EXPECT_NE(::stat(marker.c_str(), &st), 0) << "the serial ran as a command";
        // Otherwise the next round would find the "echo named" text of this one.
        if (s.namesEntry)
            app.deleteConfigEntry(wxString::FromUTF8("/Events/onClientBeforeUnbind." + s.serial));
    }
    // The file is still one the configuration reads back whole.
    wxFileConfig reread("", "", dir.file("qbui.ini"), "", wxCONFIG_USE_LOCAL_FILE);
    // A separate reader parses the file from disk. The hook of the last round is still there,
    // because its entry is deleted only at the start of a round.
    wxString value;
    EXPECT_TRUE(reread.Read("/Events/onClientAfterBind.0403.6001", &value));
    EXPECT_TRUE(value.StartsWith("printf"));
}

} // namespace

namespace {

// Uses the hook tests' setup for device requests that set no hooks.
class DeviceRequestsTest : public EventHooksTest {};

TEST_F(DeviceRequestsTest, RenameNamesTheDeviceAsTheSettingsSay)
{
    std::vector<SetDeviceNicknamePayload> sent;
    bus.Bind(
        wxEVT_THREAD,
        [&sent](wxThreadEvent& event) {
            SetDeviceNicknamePayload p;
            if (readPayload(event, p))
                sent.push_back(p);
        },
        ID_SET_DEVICE_NICKNAME);
    deliver(ID_DEVICE_EVENT, device());
    // With neither setting, the real ids and the serial A1 are sent. Setting both to 0 drops the
    // serial. Setting both to 1 replaces the ids with 0xFFFF and still sends no serial, so
    // qualifying by address takes precedence over qualifying by serial. The address goes along in
    // each case.
    const struct {
        const char* byAddress; // nullptr: not set
        const char* bySerial;
        uint16_t idVendor, idProduct;
        const char* serial;
    } cases[] = {
        {nullptr, nullptr, 0x0403, 0x6001, "A1"},
        {"0", "0", 0x0403, 0x6001, ""},
        {"1", "1", 0xFFFF, 0xFFFF, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.byAddress != nullptr ? c.byAddress : "defaults");
        app.deleteConfigEntry("/General/QualifyNicknameByAddress");
        app.deleteConfigEntry("/General/QualifyNicknameBySerial");
        if (c.byAddress != nullptr) {
            app.writeConfigString("/General/QualifyNicknameByAddress", c.byAddress);
            app.writeConfigString("/General/QualifyNicknameBySerial", c.bySerial);
        }
        sent.clear();
        AddressConnIdStringPayload rename;
        rename.address = addr;
        rename.connectionId = conn;
        rename.string = "bench meter";
        deliver(ID_RENAME_DEVICE, rename);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].address, addr);
        EXPECT_EQ(sent[0].connectionId, conn);
        EXPECT_EQ(sent[0].idVendor, c.idVendor);
        EXPECT_EQ(sent[0].idProduct, c.idProduct);
        EXPECT_EQ(sent[0].deviceSerial, c.serial);
        EXPECT_EQ(sent[0].nickname, "bench meter");
    }
    sent.clear();
    AddressConnIdStringPayload unknown;
    unknown.address = 99;
    unknown.connectionId = conn;
    deliver(ID_RENAME_DEVICE, unknown);
    EXPECT_TRUE(sent.empty());
}

TEST_F(DeviceRequestsTest, IgnoreIsPassedOnAndARefusedPortPowerIsLogged)
{
    std::vector<IgnoreDevicePayload> sent;
    bus.Bind(
        wxEVT_THREAD,
        [&sent](wxThreadEvent& event) {
            IgnoreDevicePayload p;
            if (readPayload(event, p))
                sent.push_back(p);
        },
        ID_SEND_IGNORE_DEVICE);
    IgnoreDevicePayload ignore;
    ignore.idVendor = 0x0403;
    ignore.idProduct = 0x6001;
    ignore.connectionId = conn;
    ignore.deviceSerial = "A1";
    ignore.qualifyBySerial = true;
    deliver(ID_IGNORE_DEVICE, ignore);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].idVendor, 0x0403);
    EXPECT_EQ(sent[0].idProduct, 0x6001);
    EXPECT_EQ(sent[0].connectionId, conn);
    EXPECT_EQ(sent[0].deviceSerial, "A1");
    EXPECT_TRUE(sent[0].qualifyBySerial);

    PortPowerControlAckPayload ack;
    ack.address = addr;
    ack.connectionId = conn;
    // Counts what is already logged, so the checks see only what each acknowledgement adds:
    // nothing with the status it starts with, one line with -5.
    const size_t records = log.lines().size();
    deliver(ID_PORT_POWER_CONTROL_ACK, ack);
    EXPECT_EQ(log.lines().size(), records) << "a success says nothing";
    ack.status = -5;
    deliver(ID_PORT_POWER_CONTROL_ACK, ack);
    ASSERT_EQ(log.lines().size(), records + 1) << log.all();
    EXPECT_EQ(log.lines().back(), "Error -5 switching port power, please see server log for more details");
}

} // namespace
