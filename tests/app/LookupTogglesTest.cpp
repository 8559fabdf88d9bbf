// The lookup switches, the custom and user commands and the client device
// event, against a real configuration file: what each writes and which
// control events it sends, in order.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/DeviceWorkflowFixture.h"
#include "support/ClientProcess.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/LookupStateControlEvent.h"
#include "core/StringPayload.h"
#include "support/MadeLocale.h"

namespace {

// Delivers events to the application's bound handlers and collects the control events that come
// back over the bus, so that a test can compare both the stored entries and the exact order of the
// messages sent.
class LookupTogglesTest : public DeviceWorkflowFixture {
protected:
    // (service, command) of every control event, in order.
    std::vector<std::pair<std::string, int>> controls;
    std::vector<std::string> driverCommands;

    void SetUp() override
    {
        DeviceWorkflowFixture::SetUp();
        app.bindHandlers();
        // Events whose payload cannot be read as a control event are passed over without a trace
        // in the list. The handler does not call Skip, so handlers bound earlier for this id do
        // not see the event.
        bus.Bind(
            wxEVT_THREAD,
            [this](wxThreadEvent& event) {
                LookupStateControlEvent control;
                if (readPayload(event, control))
                    controls.emplace_back(std::string(control.serviceName.utf8_str()), control.command);
            },
            ID_LOOKUP_STATE_CONTROL);
    }
    void TearDown() override
    {
        // Unbinding comes before the base tear-down, the reverse of the order in SetUp.
        app.unbindHandlers();
        DeviceWorkflowFixture::TearDown();
    }
    void customCommand(const std::string& text)
    {
        StringPayload p;
        p.string = wxString::FromUTF8(text);
        deliver(ID_CUSTOM_COMMAND, p);
    }
    void clientDeviceEvent(const std::string& text)
    {
        AddressConnIdStringPayload p;
        p.string = wxString::FromUTF8(text);
        deliver(ID_CLIENT_DEVICE_EVENT, p);
    }
};

using Controls = std::vector<std::pair<std::string, int>>;

// In the control events command 0 goes with switching on and 1 with switching off. The first
// toggle finds no entry, takes it as on, writes 0 and sends 1 to both services; the second writes
// 1 and sends 0.
TEST_F(LookupTogglesTest, AutoFindTogglesTwiceBackToItsValueAndTellsBothServicesBonjourFirst)
{
    deliver(ID_TOGGLE_AUTO_FIND);
    EXPECT_EQ(config("/General/AutoFind"), "0") << "absent counts as on (started without -e)";
    deliver(ID_TOGGLE_AUTO_FIND);
    EXPECT_EQ(config("/General/AutoFind"), "1");
    EXPECT_EQ(controls, (Controls{{"Bonjour", 1}, {"Bonjour SSL", 1}, {"Bonjour", 0}, {"Bonjour SSL", 0}}));

    controls.clear();
    app.setAutoFindOnStart(false);
    // The entry must be removed again, because the start setting decides only while nothing is
    // stored.
    app.deleteConfigEntry("/General/AutoFind");
    deliver(ID_TOGGLE_AUTO_FIND);
    EXPECT_EQ(config("/General/AutoFind"), "1") << "started with -e, absent counts as off";
    deliver(ID_AUTO_FIND_OFF);
    // The off command is no toggle: the second one leaves the value at 0 but still tells both
    // services, which gives the last two pairs below.
    deliver(ID_AUTO_FIND_OFF);
    EXPECT_EQ(config("/General/AutoFind"), "0");
    EXPECT_EQ(controls, (Controls{{"Bonjour", 0},
                                  {"Bonjour SSL", 0},
                                  {"Bonjour", 1},
                                  {"Bonjour SSL", 1},
                                  {"Bonjour", 1},
                                  {"Bonjour SSL", 1}}));
}

// Absent counts as off here, unlike the automatic search. One SSL toggle therefore stores 1 and
// sends 0, while two plain toggles send 0 then 1 and end at a stored 0.
TEST_F(LookupTogglesTest, ReverseTogglesStartFromOffAndTellOnlyTheirService)
{
    deliver(ID_TOGGLE_SSL_REVERSE_LOOKUP);
    EXPECT_EQ(config("/General/SSLReverseLookup"), "1");
    deliver(ID_TOGGLE_REVERSE_LOOKUP);
    deliver(ID_TOGGLE_REVERSE_LOOKUP);
    EXPECT_EQ(config("/General/ReverseLookup"), "0");
    EXPECT_EQ(controls, (Controls{{"SSLReverse", 0}, {"Reverse", 0}, {"Reverse", 1}}));
}

TEST_F(LookupTogglesTest, CustomCommandsReachTheDriverOrTheUserCommand)
{
    // Nothing follows the comma, so the command is ignored before a driver is created.
    customCommand("DRIVER,");
    EXPECT_EQ(FakeDriver::made, 0) << "no driver for nothing";
    customCommand("driver,level 3");
    EXPECT_EQ(FakeDriver::made, 1) << "a driver command needs a driver";
    // Bound after the driver's handler, so it sees the commands first.
    bus.Bind(
        wxEVT_THREAD,
        [this](wxThreadEvent& event) {
            // Skip lets the event travel on to the driver's own handler, so listening here does
            // not take the command away from it.
            event.Skip();
            driverCommands.push_back(std::string(event.GetString().utf8_str()));
        },
        ID_DRIVER_COMMAND);
    // The rows run in order on one application, and the trace flag carries over between them. The
    // OTHER row comes while the flag is off, so a true afterwards would show that the unknown
    // prefix had been obeyed. Prefix and value match in either case, and only the first comma
    // separates: "DRIVER,a,b" hands over "a,b".
    const struct {
        const char* text;
        const char* driverCommand; // nullptr: none
        bool trace;                // the trace flag afterwards
    } cases[] = {
        {"DRIVER,", nullptr, false},
        {"driver,level 3", "level 3", false},
        {"DRIVER,a,b", "a,b", false},
        {"USER,traceMsgs=on", nullptr, true},
        {"USER,traceMsgs=ON", nullptr, true},
        {"user,traceMsgs=off", nullptr, false},
        {"USER,", nullptr, false},
        {"OTHER,traceMsgs=on", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        driverCommands.clear();
        customCommand(c.text);
        if (c.driverCommand != nullptr)
            EXPECT_EQ(driverCommands, std::vector<std::string>{c.driverCommand});
        else
            EXPECT_TRUE(driverCommands.empty());
        EXPECT_EQ(app.tracesMessages(), c.trace);
    }
    // Three rows and the earlier command needed a driver, yet the count stays at 1 because the
    // existing one is used again.
    EXPECT_EQ(FakeDriver::made, 1) << "the driver is made once";
}

TEST_F(LookupTogglesTest, ClientDeviceEventsWriteAndRemoveEntries)
{
    // A name without a slash is stored under /Events, whereas one with a group, such as
    // General/Language, goes to that group. The text after the equals sign is the value.
    clientDeviceEvent("onClientAfterBind.0403.6001=logger bound=yes");
    EXPECT_EQ(config("/Events/onClientAfterBind.0403.6001"), "logger bound=yes");
    clientDeviceEvent("General/Language=FR-FR");
    EXPECT_EQ(config("/General/Language"), "FR-FR");
    // Text without an equals sign, or with nothing before it, is dropped, so the entry written
    // above keeps its value.
    clientDeviceEvent("onClientAfterBind.0403.6001 no equals sign");
    clientDeviceEvent("=orphan");
    EXPECT_EQ(config("/Events/onClientAfterBind.0403.6001"), "logger bound=yes");

    // The value REMOVE is not stored but deletes the entry.
    clientDeviceEvent("onClientAfterBind.0403.6001=REMOVE");
    EXPECT_EQ(config("/Events/onClientAfterBind.0403.6001"), "<absent>");
    // Closed before the file is read, so that the text on disk is what the configuration ended
    // with.
    app.closeConfig();
    EXPECT_EQ(readWholeFile(dir.file("qbui.ini")).find("[Events]"), std::string::npos)
        << "the emptied group goes too";
}

TEST_F(LookupTogglesTest, PrefixesAndHookEntriesMatchUnderATurkishLocale)
{
    std::string why;
    // The reason for a failure comes back in why, and the test is then skipped, since without this
    // locale it would show nothing about the matching.
    const auto inTurkish = MadeLocale::switchTo("tr_TR", why);
    if (!inTurkish)
        GTEST_SKIP() << "no Turkish locale can be made here: " << why;
    // There "i" upper-cases to a dotted capital, so that the locale's
    // upper case of "driver," or "onclient" matches nothing.
    customCommand("driver,level 3");
    EXPECT_EQ(FakeDriver::made, 1) << "not taken for a driver command";
    customCommand("user,traceMsgs=on");
    EXPECT_TRUE(app.tracesMessages());
    // Written with a small c: the hook name is recognised regardless of case, but the entry keeps
    // the spelling it came with.
    clientDeviceEvent("onclientAfterBind.0403.6001=logger bound");
    EXPECT_EQ(config("/Events/onclientAfterBind.0403.6001"), "logger bound");
}

} // namespace
