// Using and giving back devices: use requests, bind failures by status with
// and without auto-use rules, retries, device passwords and the saved ones,
// stop requests for one device, a server or all devices, and kick-offs.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/DeviceWorkflowFixture.h"
#include "app/SavedPasswordCipher.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/BindAckEvent.h"
#include "core/DeviceAttachEvent.h"
#include "core/MessageBoxEvent.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RequestDevicePasswordPayload.h"
#include "core/StringPayload.h"
#include "core/UnbindAckEvent.h"
#include "discovery/FarlumeAddress.h"

namespace {

using namespace std::chrono_literals;

// Sends requests and server answers to the device workflow and checks three things: the events it
// posts in return, the keys it leaves in the configuration, and the connection records. Most tests
// work on the device at address 7 on connection 1, which SetUp lists before the test begins.
// Auto-use rules are keys holding "1", and a bind acknowledgement's status decides whether they
// are kept, switched off or lead to a retry. Passwords take two steps, waiting in the records
// until a successful bind moves them into the configuration. Tables call forget() between cases so
// that earlier events are not counted again.
const char* const savedKey = "/General/PresavedPasswords";

// The defaults name the device that SetUp lists. In these tests status 0 is a successful bind and
// other values are failures.
BindAckEvent ack(int32_t status, uint32_t address = 7, uint16_t connectionId = 1)
{
    BindAckEvent a;
    a.address = address;
    a.connectionId = connectionId;
    a.status = status;
    return a;
}

// The same payload serves to save and to remove: an empty text removes the device's saved
// password, and with address and connection both 0 it removes all of them.
AddressConnIdStringPayload password(const char* text, uint32_t address = 7, uint16_t connectionId = 1)
{
    AddressConnIdStringPayload p;
    p.address = address;
    p.connectionId = connectionId;
    p.string = text;
    return p;
}

// A file that cannot be opened gives an empty string.
std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class DeviceUseTest : public DeviceWorkflowFixture {
protected:
    // The connection has to exist before the device is reported, since the device is recorded
    // under it.
    void SetUp() override
    {
        DeviceWorkflowFixture::SetUp();
        connect();
        deliver(ID_DEVICE_EVENT, device());
    }
    // Returns the texts in the order they were posted and checks the style of each on the way. The
    // events are not used up, so a second call without forget() returns them again.
    std::vector<wxString> messages()
    {
        std::vector<wxString> out;
        for (const MessageBoxEvent& m : payloads<MessageBoxEvent>(ID_SHOW_COALESCABLE_MESSAGE)) {
            EXPECT_EQ(m.style, 0x204u);
            out.push_back(m.text);
        }
        return out;
    }
    // A case of a table starts from missing keys (a rule switched off is
    // written as "0" even when its key never existed) but these, and with
    // nothing posted yet.
    void rulesOnlyOn(const std::vector<const char*>& on)
    {
        // The configuration is closed before its file is emptied and loaded again afterwards;
        // otherwise old keys could live on in memory.
        app.closeConfig();
        { std::ofstream empty(dir.file("qbui.ini")); }
        app.initializeAndLoadConfig();
        for (const char* key : on)
            app.writeConfigString(key, "1");
        forget();
    }
    // Saves a password the way a successful use with it does.
    void savePassword(const char* text)
    {
        // This event just leaves the password waiting. The acknowledgement with status 0 for the
        // same device is what writes it to the configuration.
        deliver(ID_SAVE_DEVICE_PASSWORD, password(text));
        deliver(ID_BIND_ACK, ack(0));
    }
};

// A device is identified by address and connection together: address 7 is listed on connection 1,
// so the same address on connection 2 is as unknown as address 8. Such requests are dropped
// without a message. The driver is made on demand and kept for the next request.
TEST_F(DeviceUseTest, AUseRequestMakesTheDriverAndReachesTheServerOnlyForAListedDevice)
{
    deliver(ID_USE_DEVICE, at(8));
    EXPECT_EQ(count(ID_PERFORM_USE_DEVICE), 0u) << "a device the records do not list was asked for";
    EXPECT_EQ(count(ID_SHOW_COALESCABLE_MESSAGE), 0u);
    deliver(ID_USE_DEVICE, at(7, 2));
    EXPECT_EQ(count(ID_PERFORM_USE_DEVICE), 0u);

    deliver(ID_USE_DEVICE, at(7));
    ASSERT_EQ(count(ID_PERFORM_USE_DEVICE), 1u);
    EXPECT_EQ(payloads<QualifiedAddressPayload>(ID_PERFORM_USE_DEVICE)[0].address, 7u);
    EXPECT_NE(app.clientDriverSlot(), nullptr);
    deliver(ID_USE_DEVICE, at(7));
    EXPECT_EQ(FakeDriver::made, 1) << "one driver is enough";
}

// The device is listed, so the failed driver start is the one thing that can hold the request
// back.
TEST_F(DeviceUseTest, NoUseIsAskedForWhenTheDriverCannotStart)
{
    FakeDriver::failStart = true;
    deliver(ID_USE_DEVICE, at(7));
    EXPECT_EQ(app.clientDriverSlot(), nullptr);
    EXPECT_EQ(count(ID_PERFORM_USE_DEVICE), 0u);
}

// Each bind failure with the rules that stand before it: what is shown, what
// is asked, which rules are switched off.
TEST_F(DeviceUseTest, BindFailuresByStatusAndRule)
{
    const wxString errorText = "There was a error using this device.\n";
    const wxString notAuthorized = "You are not authorized to access this device.";
    // With no rule on, nothing is written, so all keys stay absent. Status 4 clears the three
    // narrower rules but keeps the server and all rules: with the server rule on, the result is
    // absent, "1", "0", "0", "0". The other failures listed with a rule write "0" to all five
    // keys. Status 1 with a rule is missing here because it leads to a retry, which has its own
    // test.
    struct Case {
        const char* what;
        int32_t status;
        std::vector<const char*> on; // keys set to "1" before
        std::vector<wxString> messages;
        int passwordRequests;
        // after: every key of the device, in the order all, server, device-and-port, device, port
        std::vector<const char*> after;
    } cases[] = {
        {"error, no rule", 1, {}, {errorText}, 0, {"<absent>", "<absent>", "<absent>", "<absent>", "<absent>"}},
        {"not authorized, no rule", 4, {}, {notAuthorized}, 0,
         {"<absent>", "<absent>", "<absent>", "<absent>", "<absent>"}},
        {"not authorized, device rule", 4, {deviceKey}, {notAuthorized}, 0, {"<absent>", "<absent>", "0", "0", "0"}},
        {"not authorized, server rule", 4, {serverKey}, {}, 0, {"<absent>", "1", "0", "0", "0"}},
        {"not authorized, all", 4, {allKey}, {}, 0, {"1", "<absent>", "0", "0", "0"}},
        {"password needed, no rule", 6, {}, {}, 1, {"<absent>", "<absent>", "<absent>", "<absent>", "<absent>"}},
        {"password wrong, port rule", 7, {portKey}, {}, 1, {"0", "0", "0", "0", "0"}},
        {"in use, all", 8, {allKey}, {}, 0, {"0", "0", "0", "0", "0"}},
        {"in use, no rule", 8, {}, {}, 0, {"<absent>", "<absent>", "<absent>", "<absent>", "<absent>"}},
        {"unknown status, device-and-port rule", 3, {devicePortKey}, {}, 0, {"0", "0", "0", "0", "0"}},
    };
    for (const Case& c : cases) {
        rulesOnlyOn(c.on);
        LogCapture log;
        deliver(ID_BIND_ACK, ack(c.status));
        EXPECT_EQ(messages(), c.messages) << c.what;
        EXPECT_EQ(int(count(ID_REQUEST_DEVICE_PASSWORD)), c.passwordRequests) << c.what;
        // No password is saved in these cases, so status 6 and 7 must ask the user and not send
        // one.
        EXPECT_EQ(count(ID_USE_DEVICE_WITH_PASSWORD), 0u) << c.what;
        std::vector<wxString> after;
        // The order of the keys must match the order of the values in each case's after list.
        for (const char* key : {allKey, serverKey, devicePortKey, deviceKey, portKey})
            after.push_back(config(key));
        EXPECT_EQ(after, std::vector<wxString>(c.after.begin(), c.after.end())) << c.what;
        // An empty message list with status 4 marks the cases where the server or all rule is on.
        // The refusal is then logged and not shown, as the user did not ask for this device.
        if (c.status == 4 && c.messages.empty()) {
            EXPECT_TRUE(log.contains("Note, you are auto-using server '127.0.0.1' but you are not authorized to use "
                                     "attached device 'FT232R USB UART'"))
                << log.all();
        }
    }
}

// A grant the kernel could not take (the driver gives the device back): a
// rule left on would use the device again as soon as the server reports it
// free, round after round.
TEST_F(DeviceUseTest, AFailedAttachSwitchesTheRulesOffAsAFailedBindDoes)
{
    // A failed attach with some rule on must write "0" to all five keys, whichever rule it was.
    // Without a rule nothing is written, and a successful attach leaves the rules as they are.
    struct Case {
        const char* what;
        bool attached;
        std::vector<const char*> on;
        std::vector<const char*> after; // all, server, device-and-port, device, port
        size_t usesAfterwards;          // when the server then reports the device free
    } cases[] = {
        {"failed, all", false, {allKey}, {"0", "0", "0", "0", "0"}, 0},
        {"failed, server and device rules", false, {serverKey, deviceKey}, {"0", "0", "0", "0", "0"}, 0},
        {"failed, no rule", false, {}, {"<absent>", "<absent>", "<absent>", "<absent>", "<absent>"}, 0},
        {"attached, all", true, {allKey}, {"1", "<absent>", "<absent>", "<absent>", "<absent>"}, 1},
    };
    for (const Case& c : cases) {
        rulesOnlyOn(c.on);
        LogCapture log;
        DeviceAttachEvent outcome;
        outcome.address = addr;
        outcome.connectionId = conn;
        outcome.attached = c.attached;
        deliver(ID_DEVICE_ATTACH, outcome);
        std::vector<wxString> after;
        for (const char* key : {allKey, serverKey, devicePortKey, deviceKey, portKey})
            after.push_back(config(key));
        EXPECT_EQ(after, std::vector<wxString>(c.after.begin(), c.after.end())) << c.what;
        // Compares two truth values, so the line must be there when a rule was switched off and
        // must also be missing in the other cases.
        EXPECT_EQ(log.contains("Auto-use of device at address 7 on server lab (127.0.0.1:7575) is switched off: the "
                               "device could not be attached to the virtual host controller"),
                  !c.attached && !c.on.empty())
            << c.what << "\n" << log.all();
        // Reports the device as free again. A rule still on answers with a use request, so the
        // count shows whether the loop is really broken.
        deliver(ID_DEVICE_EVENT, device());
        EXPECT_EQ(count(ID_USE_DEVICE), c.usesAfterwards) << c.what;
    }
}

// Status 6 means a password is needed and status 7 that the one given was wrong. Both lead to a
// request and differ in the flag that goes with it.
TEST_F(DeviceUseTest, APasswordRequestSaysWhetherThePasswordWasWrong)
{
    deliver(ID_BIND_ACK, ack(6));
    deliver(ID_BIND_ACK, ack(7));
    auto requests = payloads<RequestDevicePasswordPayload>(ID_REQUEST_DEVICE_PASSWORD);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].passwordWasWrong);
    EXPECT_TRUE(requests[1].passwordWasWrong);
    EXPECT_EQ(requests[1].address, 7u);
    EXPECT_EQ(requests[1].connectionId, 1);
}

// The all rule is on, yet neither address 0 nor 99 belongs to a listed device. Both failures are
// therefore shown, the rule is left alone and no retry is planned.
TEST_F(DeviceUseTest, AFailureOfAnUnknownDeviceOrAddressZeroOnlyShowsTheError)
{
    app.writeConfigString(allKey, "1");
    deliver(ID_BIND_ACK, ack(1, 0));
    deliver(ID_BIND_ACK, ack(1, 99));
    EXPECT_EQ(messages(), std::vector<wxString>(2, "There was a error using this device.\n"));
    EXPECT_EQ(config(allKey), "1");
    DelayedUseScheduler* scheduler = app.deviceWorkflow().delayedUseScheduler();
    // The scheduler may not have been made yet, which also means that nothing is waiting.
    EXPECT_TRUE(!scheduler || scheduler->pending().empty());
}

// An auto-used device that failed with an error is asked for again later,
// without a limit, while its rule stays on.
TEST_F(DeviceUseTest, AnAutoUsedDeviceIsRetriedAfterTheRetryDelay)
{
    app.writeConfigString(allKey, "1");
    // A missing key, zero and a text that is no number all fall back to 2 seconds; 5 and 30 are
    // taken as given.
    struct Case {
        const char* setting; // null: no key
        int seconds;
    } cases[] = {{nullptr, 2}, {"0", 2}, {"soon", 2}, {"5", 5}, {"30", 30}};
    for (const Case& c : cases) {
        if (c.setting != nullptr)
            app.writeConfigString("/General/RetryAutoUseDelaySec", c.setting);
        forget();
        LogCapture log;
        deliver(ID_BIND_ACK, ack(1));
        ASSERT_TRUE(app.deviceWorkflow().delayedUseScheduler());
        // Retries from earlier cases may still be waiting, so the list can hold several entries
        // and the newest is read from its end.
        auto pending = app.deviceWorkflow().delayedUseScheduler()->pending();
        ASSERT_FALSE(pending.empty());
        EXPECT_EQ(pending.back().seconds, c.seconds) << (c.setting ? c.setting : "none");
        EXPECT_EQ(pending.back().address, 7u);
        EXPECT_TRUE(messages().empty());
        EXPECT_TRUE(log.contains("Retrying to use device at address 7 on server lab (127.0.0.1:7575), the previous bind "
                                 "failed with an error (see server log)"))
            << log.all();
        EXPECT_EQ(config(allKey), "1");
    }
    // A negative delay asks again at once, from the waiting thread.
    app.deviceWorkflow().delayedUseScheduler()->stop();
    // A stopped scheduler takes no more requests, so it has to be dropped before the next failure
    // can plan a retry.
    app.deviceWorkflow().dropDelayedUses();
    app.writeConfigString("/General/RetryAutoUseDelaySec", "-1");
    forget();
    deliver(ID_BIND_ACK, ack(1));
    // The request comes from the scheduler's thread and is handled on this one, so events have to
    // be pumped until the use has gone through.
    ASSERT_TRUE(pumpEventsUntil([&] { return count(ID_PERFORM_USE_DEVICE) > 0; }, 5s));
    EXPECT_EQ(payloads<QualifiedAddressPayload>(ID_USE_DEVICE).at(0).address, 7u);
}

// Follows one password through saving, sending and refusal. The text holds a comma on purpose,
// because the saved list is itself separated by commas.
TEST_F(DeviceUseTest, SavedPasswordsAreSealedSentAndDroppedWhenRefusedAtOnce)
{
    LogCapture log;
    savePassword("s3cret,with comma");
    const wxString saved = config(savedKey);
    EXPECT_TRUE(saved.StartsWith("SER1.7,qbpw1:")) << saved;
    // One comma, the one between key and value, shows that the comma in the password is not
    // visible in the sealed form. A second one would shift the pairs behind it.
    EXPECT_EQ(saved.Freq(','), 1) << "the sealed form holds a comma";
    EXPECT_EQ(fileText(dir.file("qbui.ini")).find("s3cret"), std::string::npos) << "password in the clear";
    EXPECT_TRUE(app.records().lock().pendingDevicePasswords().empty());

    // The saved password goes under the ticket of the refused request's
    // command, so that the command's failure still gives it up.
    deliver(ID_BIND_ACK, ack(6), 41);
    // The password comes back exactly as given, comma included, so sealing and opening undo each
    // other.
    auto sent = payloads<AddressConnIdStringPayload>(ID_USE_DEVICE_WITH_PASSWORD);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].string, "s3cret,with comma");
    EXPECT_EQ(posted[ID_USE_DEVICE_WITH_PASSWORD].at(0)->GetInt(), 41);
    EXPECT_EQ(count(ID_REQUEST_DEVICE_PASSWORD), 0u);
    EXPECT_TRUE(log.contains("Sending presaved password for device 7 on connection 1"));

    // Refused again more than 1999 ms later: sent again.
    nowMs += 2000;
    deliver(ID_BIND_ACK, ack(7));
    EXPECT_EQ(count(ID_USE_DEVICE_WITH_PASSWORD), 2u);
    // Refused within 1999 ms of being sent: it is wrong; forget it and ask.
    nowMs += 1999;
    // The time is measured from the latest sending, not the first. The password went out again at
    // 2000 ms and is refused at 3999 ms, a gap of 1999 ms, so it counts as wrong and the number
    // sent stays at 2.
    deliver(ID_BIND_ACK, ack(7));
    EXPECT_EQ(count(ID_USE_DEVICE_WITH_PASSWORD), 2u);
    auto asked = payloads<RequestDevicePasswordPayload>(ID_REQUEST_DEVICE_PASSWORD);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].passwordWasWrong);
    // Removing the last pair leaves the key in place with an empty value.
    EXPECT_EQ(config(savedKey), "");
    EXPECT_FALSE(log.contains("s3cret")) << log.all();
}

// The refusal comes 500 ms after the sending, well inside the time that would mark the password as
// wrong. The successful bind in between has to end that measurement, or a working password would
// be deleted.
TEST_F(DeviceUseTest, ASavedPasswordThatWorkedIsKeptWhenTheNextUseIsRefusedSoonAfter)
{
    savePassword("s3cret");
    deliver(ID_BIND_ACK, ack(6));
    ASSERT_EQ(count(ID_USE_DEVICE_WITH_PASSWORD), 1u);
    deliver(ID_BIND_ACK, ack(0));
    // A second use within 2 s asks for the password again: it is sent, not
    // taken for a wrong one.
    nowMs += 500;
    deliver(ID_BIND_ACK, ack(6));
    EXPECT_EQ(count(ID_USE_DEVICE_WITH_PASSWORD), 2u);
    EXPECT_EQ(count(ID_REQUEST_DEVICE_PASSWORD), 0u);
    EXPECT_TRUE(config(savedKey).StartsWith("SER1.7,qbpw1:"));
}

// A value without the qbpw1 prefix is taken as the password itself. Saving it again replaces the
// plain text with the sealed form in the same place and leaves the pair of the other device
// untouched.
TEST_F(DeviceUseTest, APasswordSavedInPlainBeforeIsUsedAndSealedOnItsNextSuccess)
{
    app.writeConfigString(savedKey, "OTHER.7,x,SER1.7,plainpw");
    deliver(ID_BIND_ACK, ack(6));
    auto sent = payloads<AddressConnIdStringPayload>(ID_USE_DEVICE_WITH_PASSWORD);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].string, "plainpw");
    savePassword("plainpw");
    const wxString saved = config(savedKey);
    EXPECT_TRUE(saved.StartsWith("OTHER.7,x,SER1.7,qbpw1:")) << saved;
}

// Saving the same password twice must not change the stored text, and a different one takes the
// place of the old pair. Two pairs would hold three commas, so a single comma proves that there is
// one.
TEST_F(DeviceUseTest, OneSavedPairPerDevice)
{
    savePassword("first");
    const wxString once = config(savedKey);
    savePassword("first");
    EXPECT_EQ(config(savedKey), once) << "the same password was written again";
    savePassword("second");
    const wxString replaced = config(savedKey);
    EXPECT_NE(replaced, once);
    EXPECT_EQ(replaced.Freq(','), 1) << replaced;
    deliver(ID_BIND_ACK, ack(6));
    EXPECT_EQ(payloads<AddressConnIdStringPayload>(ID_USE_DEVICE_WITH_PASSWORD).at(0).string, "second");

    // A second password given before the bind replaces the first.
    deliver(ID_SAVE_DEVICE_PASSWORD, password("a"));
    deliver(ID_SAVE_DEVICE_PASSWORD, password("b"));
    ASSERT_EQ(app.records().lock().pendingDevicePasswords().size(), 1u);
    EXPECT_EQ(app.records().lock().pendingDevicePasswords()[0].string, "b");
}

// Neither a success for device 8 nor a failure of device 7 saves the password; it takes a success
// of device 7 itself. Until then the password keeps waiting, even after a failed bind.
TEST_F(DeviceUseTest, APasswordIsSavedOnlyAfterASuccessfulBindOfThatDevice)
{
    deliver(ID_SAVE_DEVICE_PASSWORD, password("pw"));
    deliver(ID_BIND_ACK, ack(0, 8));
    deliver(ID_BIND_ACK, ack(1));
    EXPECT_EQ(config(savedKey), "<absent>");
    ASSERT_EQ(app.records().lock().pendingDevicePasswords().size(), 1u);
    deliver(ID_BIND_ACK, ack(0, 0));
    EXPECT_EQ(app.records().lock().pendingDevicePasswords().size(), 1u) << "address 0 counts as no device";
}

// Removing a saved password takes exactly the pair of that device: only
// whole entry keys count, never a key that merely ends or begins like it.
TEST_F(DeviceUseTest, RemovingASavedPasswordTakesExactlyItsPair)
{
    // The list is read as alternating keys and values. In "SER1.8,SER1.7,SER1.7,z" the first
    // SER1.7 is the value of SER1.8 and stays, while the second is a key and goes with its z. In
    // "SER1.8,,SER1.7,z" the empty value must survive, which leaves "SER1.8," with its comma.
    struct Case {
        const char* before;
        const char* after;
    } cases[] = {
        {"SER1.7,a", ""},
        {"SER1.7,a,SER1.8,b", "SER1.8,b"},
        {"SER1.8,b,SER1.7,a", "SER1.8,b"},
        {"SER1.8,b,SER1.7,a,SER1.9,c", "SER1.8,b,SER1.9,c"},
        {"XSER1.7,a,SER1.7,b", "XSER1.7,a"},
        {"SER1.70,a", "SER1.70,a"},
        {"SER1.8,SER1.7,SER1.7,z", "SER1.8,SER1.7"},
        {"SER1.8,,SER1.7,z", "SER1.8,"},
    };
    for (const Case& c : cases) {
        app.writeConfigString(savedKey, c.before);
        deliver(ID_SAVE_DEVICE_PASSWORD, password(""));
        EXPECT_EQ(config(savedKey), c.after) << c.before;
    }
    // Without a device: every saved and waiting password goes.
    deliver(ID_SAVE_DEVICE_PASSWORD, password("pending"));
    // Now one password waits in the records and two are saved, so the removal has to clear both
    // places.
    app.writeConfigString(savedKey, "SER1.7,a,SER1.8,b");
    deliver(ID_SAVE_DEVICE_PASSWORD, password("", 0, 0));
    EXPECT_EQ(config(savedKey), "");
    EXPECT_TRUE(app.records().lock().pendingDevicePasswords().empty());
}

// A second application reads the same configuration file after the key file is gone. It must
// return an empty password and log the reason, and not hand out the sealed text as if it were a
// password saved in plain.
TEST_F(DeviceUseTest, ASealedPasswordFromAnotherKeyIsNotSent)
{
    savePassword("pw");
    const wxString saved = config(savedKey);
    // Another client's key file: the sealed text cannot be opened.
    app.closeConfig();
    std::remove((dir.file("qbui.ini") + ".key").c_str());
    LocalApplication other(nullptr);
    other.setConfigPath(dir.file("qbui.ini"));
    other.initializeAndLoadConfig();
    other.setTestBus(&bus);
    // The second application has records of its own, so it needs its own entry for connection 1
    // before a password can be looked up.
    other.records().lock().states().emplace(1, std::make_unique<ConnectionState>(connection()));
    LogCapture log;
    // getPresavedPassword() takes the locked records as an argument, so the caller holds the lock
    // for the whole lookup.
    ConnectionRecords::Locked locked(other.records());
    EXPECT_EQ(other.deviceWorkflow().getPresavedPassword(locked, 7, 1), "");
    EXPECT_TRUE(log.contains("cannot be read")) << log.all();
    // The fixture's own application was closed above and gets its configuration back.
    app.initializeAndLoadConfig();
}

// Saving a password is what creates the key file. It must belong to its owner alone with mode 0600
// and hold exactly keySize bytes.
TEST_F(DeviceUseTest, TheKeyFileIsTheClientsOwn)
{
    savePassword("pw");
    struct stat st;
    const std::string keyFile = dir.file("qbui.ini") + ".key";
    ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, off_t(SavedPasswordCipher::keySize));

    // A key file others may read is not trusted: nothing is saved with it.
    std::remove(keyFile.c_str());
    {
        std::ofstream planted(keyFile);
        // The planted key has the right length, so its mode of 0644 is what remains as the reason
        // to refuse it.
        planted << std::string(SavedPasswordCipher::keySize, 'k');
    }
    ::chmod(keyFile.c_str(), 0644);
    SavedPasswordCipher cipher(wxString::FromUTF8(keyFile.c_str()));
    LogCapture log;
    // An empty result stands for a password that could not be sealed.
    EXPECT_EQ(cipher.protect("pw", "SER1.7"), "");
    EXPECT_TRUE(log.contains("no one else may read or write")) << log.all();
}

// Deferrals are not merged: two for the same device give two entries.
TEST_F(DeviceUseTest, ABindTheServerPutsOffIsRemembered)
{
    deliver(ID_BIND_DEFERRED, at(7));
    deliver(ID_BIND_DEFERRED, at(7));
    EXPECT_EQ(app.records().lock().deferredBinds().size(), 2u);
}

// Giving a device back by hand must stick, so rules that are on go to "0". Unlike after a failed
// bind, keys that hold another value or do not exist are not written.
TEST_F(DeviceUseTest, GivingBackADeviceUsedHereSwitchesItsRulesOff)
{
    deliver(ID_DEVICE_EVENT, usedHere());
    app.writeConfigString(devicePortKey, "1");
    app.writeConfigString(allKey, "1");
    app.writeConfigString(portKey, "2");
    deliver(ID_STOP_USING_DEVICE, at(7));
    ASSERT_EQ(count(ID_PERFORM_STOP_USING_DEVICE), 1u);
    EXPECT_EQ(config(devicePortKey), "0");
    EXPECT_EQ(config(allKey), "0");
    EXPECT_EQ(config(portKey), "2") << "a key that was not on was written";
    EXPECT_EQ(config(deviceKey), "<absent>");
    EXPECT_EQ(config(serverKey), "<absent>");
}

// Here the device is in use by someone else. Administrator or daemon mode lets the request
// through, even for address 99, which is not in the records. Both flags are set anew in every
// case, so none carries over.
TEST_F(DeviceUseTest, ADeviceNotUsedHereIsGivenBackOnlyByAnAdministratorOrTheService)
{
    deliver(ID_DEVICE_EVENT, usedElsewhere());
    app.writeConfigString(allKey, "1");
    struct Case {
        bool admin, daemon;
        uint32_t address;
        size_t sent;
    } cases[] = {{false, false, 7, 0}, {true, false, 7, 1}, {false, true, 7, 1}, {true, false, 99, 1},
                 {false, false, 99, 0}};
    for (const Case& c : cases) {
        app.setAdminMode(c.admin);
        app.setDaemonMode(c.daemon);
        forget();
        deliver(ID_STOP_USING_DEVICE, at(c.address));
        EXPECT_EQ(count(ID_PERFORM_STOP_USING_DEVICE), c.sent) << c.admin << c.daemon << c.address;
    }
    // The device was not ours, so sending the request must not have touched the all rule.
    EXPECT_EQ(config(allKey), "1");
}

// Each connection ends up with two devices that count: 7 and 8 on the first, 1 and 2 on the
// second. Device 8 counts although someone else uses it, and device 3 is left out.
TEST_F(DeviceUseTest, StopAllSelectsConnectionsByTheirAddress)
{
    ConnectionEvent farlume = connection(2);
    farlume.host = "10.0.0.2";
    farlume.port = 7576;
    for (size_t i = 0; i < sizeof farlume.farlumeId; ++i)
        farlume.farlumeId[i] = uint8_t(i + 1);
    farlume.farlumePin[3] = 9;
    deliver(ID_CONNECTION_EVENT, farlume);
    deliver(ID_DEVICE_EVENT, device(1, 2));
    deliver(ID_DEVICE_EVENT, device(2, 2, 4));
    deliver(ID_DEVICE_EVENT, device(3, 2, 2)); // neither present nor bit 4
    deliver(ID_DEVICE_EVENT, usedElsewhere(8)); // on connection 1, with device 7
    const std::string farlumeText = FarlumeAddress::format(farlume.farlumeId, farlume.farlumePin);
    // Differs from the connection's pin in the last byte, 8 and not 9, so the same id with another
    // pin must select nothing.
    uint8_t otherPin[4] = {0, 0, 0, 8};
    const std::string otherFarlume = FarlumeAddress::format(farlume.farlumeId, otherPin);
    // An empty text selects all connections, a host alone matches with whatever port, and host and
    // port must both agree. Text that does not parse fully, such as a port of "75x", an empty port
    // or a trailing space, selects nothing; it must not fall back to the host or to all.
    struct Case {
        std::string text;
        size_t onFirst, onSecond;
    } cases[] = {
        {"", 2, 2},
        {"127.0.0.1", 2, 0},
        {"127.0.0.1:7575", 2, 0},
        {"127.0.0.1:7576", 0, 0},
        {"10.0.0.2:7576", 0, 2},
        {"127.0.0.1:75x", 0, 0},
        {"127.0.0.1:", 0, 0},
        {"srv1", 0, 0},
        {"127.0.0.1 ", 0, 0},
        {farlumeText, 0, 2},
        {otherFarlume, 0, 0},
        {"0OIl0OIl0OIl0OIl0OIl-x", 0, 0},
    };
    for (const Case& c : cases) {
        forget();
        StringPayload server;
        server.string = wxString::FromUTF8(c.text.c_str());
        deliver(ID_STOP_USING_ALL, server);
        size_t first = 0, second = 0;
        // Sorts the requests by connection into the two counters.
        for (const auto& p : payloads<QualifiedAddressPayload>(ID_PERFORM_STOP_USING_DEVICE))
            (p.connectionId == 1 ? first : second)++;
        EXPECT_EQ(first, c.onFirst) << c.text;
        EXPECT_EQ(second, c.onSecond) << c.text;
    }
}

// Device 7 is free and device 9 is used by someone else, so just device 8 on the first connection
// and device 3 on the second may be given back.
TEST_F(DeviceUseTest, StopAllLocalGivesBackOnlyTheDevicesUsedHere)
{
    connect(2);
    deliver(ID_DEVICE_EVENT, usedHere(8));
    deliver(ID_DEVICE_EVENT, usedElsewhere(9));
    deliver(ID_DEVICE_EVENT, usedHere(3, 2));
    deliver(ID_STOP_USING_ALL_LOCAL);
    std::vector<std::pair<uint16_t, uint32_t>> sent;
    for (const auto& p : payloads<QualifiedAddressPayload>(ID_PERFORM_STOP_USING_DEVICE))
        sent.emplace_back(p.connectionId, p.address);
    // Sorting by connection and address keeps the check independent of the order in which the
    // requests were posted.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::pair<uint16_t, uint32_t>>{{1, 8}, {2, 3}}));
}

// Status 0 is an ordinary release and leaves no note, while status 2 for a device used here is
// recorded as a kick-off.
TEST_F(DeviceUseTest, AServerThatTakesADeviceAwayIsNoted)
{
    deliver(ID_DEVICE_EVENT, usedHere());
    LogCapture log;
    UnbindAckEvent unbind;
    unbind.address = 7;
    unbind.connectionId = 1;
    unbind.status = 0;
    deliver(ID_UNBIND_ACK, unbind);
    EXPECT_TRUE(app.records().lock().kickedOffDevices().empty());
    unbind.status = 2;
    deliver(ID_UNBIND_ACK, unbind);
    ASSERT_EQ(app.records().lock().kickedOffDevices().size(), 1u);
    EXPECT_EQ(app.records().lock().kickedOffDevices()[0].address, 7u);
    EXPECT_TRUE(log.contains("You were just kicked off 'FT232R USB UART'")) << log.all();

    // Taken from someone else: not ours to note.
    deliver(ID_DEVICE_EVENT, usedElsewhere());
    // The same event as before, but the record now shows another user, so the list stays at one
    // entry.
    deliver(ID_UNBIND_ACK, unbind);
    EXPECT_EQ(app.records().lock().kickedOffDevices().size(), 1u);
}

} // namespace
