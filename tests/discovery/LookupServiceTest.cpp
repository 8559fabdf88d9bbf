/*
 * Tests how lookup services react to control events on a shared event bus, and how a found server
 * is announced there. The fixture puts six recording services on one bus, behind a handler that
 * notes whether an event got past all of them. Control events go through ProcessEvent, which runs
 * the handlers before it returns, so the recorded calls can be compared at once. The last test
 * posts a found server instead, and its payload arrives only when the event queue is pumped.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/EventIds.h"
#include "core/LookupStateChangePayload.h"
#include "core/LookupStateControlEvent.h"
#include "server/LookupService.h"
#include "server/TCPTransport.h"
#include "support/TestSupport.h"

namespace {

// Records which operation the control event called.
class CountingService : public LookupService {
public:
    CountingService(const wxString& serviceName, wxEvtHandler* bus) : LookupService(nullptr, serviceName, "", bus) {}
    void start() override { calls += "start;"; }
    void stop() override { calls += "stop;"; }
    void refresh() override { calls += "refresh;"; }
    std::string calls;
};

// Command 0 starts, 1 stops and 2 refreshes; any other value tried here does nothing. An empty
// serviceName addresses all services.
struct ControlCase {
    const char* serviceName;
    int command;
    std::vector<std::string> expected; // per service, in the order below
};

class LookupControlTest : public ::testing::Test {
protected:
    // Declared before the services, so it is destroyed after them.
    wxEvtHandler bus;
    std::vector<std::unique_ptr<CountingService>> services;
    bool reachedEnd = false;

    void SetUp() override
    {
        // Bound first, so called last: it sees the event only when every
        // service passed it on.
        bus.Bind(wxEVT_THREAD, [this](wxThreadEvent&) { reachedEnd = true; }, ID_LOOKUP_STATE_CONTROL);
        for (const char* name : {"Bonjour", "Bonjour SSL", "Manual", "Reverse", "SSLReverse", "Farlume Lookup"})
            services.push_back(std::make_unique<CountingService>(name, &bus));
    }
    void TearDown() override
    {
        for (auto& service : services)
            service->shutdown();
    }
};

TEST_F(LookupControlTest, SelectsServicesByExactNameAndAlwaysPassesTheEventOn)
{
    const std::string none;
    // Names must match in full: "Bonjour" leaves "Bonjour SSL" alone, and a different letter case
    // or a trailing space matches no service. Unknown commands and names must still let the event
    // through to the fixture's handler.
    const ControlCase cases[] = {
        {"", 2, {"refresh;", "refresh;", "refresh;", "refresh;", "refresh;", "refresh;"}},
        {"", 1, {"stop;", "stop;", "stop;", "stop;", "stop;", "stop;"}},
        {"Bonjour", 0, {"start;", none, none, none, none, none}},
        {"Bonjour SSL", 1, {none, "stop;", none, none, none, none}},
        {"bonjour", 0, {none, none, none, none, none, none}},
        {"Bonjour ", 0, {none, none, none, none, none, none}},
        {"Farlume Lookup", 2, {none, none, none, none, none, "refresh;"}},
        {"", 3, {none, none, none, none, none, none}},
        {"Manual", -1, {none, none, none, none, none, none}},
        {"Nobody", 0, {none, none, none, none, none, none}},
    };
    for (const ControlCase& c : cases) {
        for (auto& service : services)
            service->calls.clear();
        reachedEnd = false;
        LookupStateControlEvent control;
        control.serviceName = c.serviceName;
        control.command = c.command;
        wxThreadEvent event(wxEVT_THREAD, ID_LOOKUP_STATE_CONTROL);
        event.SetPayload(control);
        bus.ProcessEvent(event);
        for (size_t i = 0; i < services.size(); ++i)
            EXPECT_EQ(services[i]->calls, c.expected[i])
                << "name '" << c.serviceName << "' command " << c.command << " service " << services[i]->name;
        EXPECT_TRUE(reachedEnd) << "name '" << c.serviceName << "' command " << c.command;
    }
}

TEST_F(LookupControlTest, AnEventWithoutItsPayloadIsDroppedAndPassedOn)
{
    // The payload is a plain string. Its text names a registered service, yet that must not count
    // as a control event for it.
    wxThreadEvent event(wxEVT_THREAD, ID_LOOKUP_STATE_CONTROL);
    event.SetPayload(wxString("Bonjour"));
    bus.ProcessEvent(event);
    for (auto& service : services)
        EXPECT_EQ(service->calls, "");
    EXPECT_TRUE(reachedEnd);
}

TEST_F(LookupControlTest, ShutdownUnbindsTheControlHandler)
{
    // TearDown shuts this service down again, so a second shutdown has to be harmless.
    services[0]->shutdown();
    LookupStateControlEvent control;
    // serviceName keeps its default, which addresses every service: the second one starts, so the
    // first one's silence comes from its shutdown.
    control.command = 0;
    wxThreadEvent event(wxEVT_THREAD, ID_LOOKUP_STATE_CONTROL);
    event.SetPayload(control);
    bus.ProcessEvent(event);
    EXPECT_EQ(services[0]->calls, "");
    EXPECT_EQ(services[1]->calls, "start;");
}

TEST(LookupServiceTest, AFoundServerIsPostedWithItsTransportSourceAndText)
{
    wxEvtHandler bus;
    CountingService service("Manual", &bus);
    std::vector<LookupStateChangePayload> found;
    bus.Bind(wxEVT_THREAD,
             [&found](wxThreadEvent& event) {
                 LookupStateChangePayload payload;
                 if (readPayload(event, payload))
                     found.push_back(payload);
             },
             ID_SERVER_FOUND);
    auto* transport = new TCPTransport(-1, nullptr, "host.example", 7575, false);
    // The result is queued rather than handled inside this call, hence the pumping before found is
    // examined.
    LookupService::postServerFound(&service, transport, "host.example:7575");
    ASSERT_TRUE(pumpEventsUntil([&] { return !found.empty(); }));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].peekTransport(), transport);
    EXPECT_EQ(found[0].source, &service);
    EXPECT_EQ(found[0].lookupText, "host.example:7575");
    service.shutdown();
}

} // namespace
