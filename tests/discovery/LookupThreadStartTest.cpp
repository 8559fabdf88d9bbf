// A lookup service whose thread the system refuses logs it and stays off,
// and the next start gives it its thread: the daemon neither aborts nor
// keeps a service that looks on but does nothing.

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/LocalApplication.h"
#include "core/ThreadStart.h"
#include "discovery/FarlumeLookupService.h"
#include "discovery/LiteLookupService.h"
#include "discovery/ReverseLookupService.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

TEST(LookupThreadStart, ARefusedThreadIsLoggedAndTheNextStartRunsTheService)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    // The reverse listener takes its default port in a namespace of its own.
    NetworkNamespace network;
    std::string why;
    ASSERT_TRUE(network.enter(0, why)) << why;
    TempDir dir;
    LocalApplication app(nullptr);
    app.setConfigPath(dir.file("qbui.ini"));
    app.initializeAndLoadConfig();
    // The mDNS search starts only when asked (and the test main lists no
    // interfaces for it).
    app.writeConfigBool("/General/AutoFind", false);
    wxEvtHandler bus;

    struct Case {
        const char* thread;
        std::function<std::unique_ptr<LookupService>()> make;
        // Beyond runState: what shows the thread is really there.
        std::function<bool(LookupService&, LogCapture&)> running;
    };
    const Case cases[] = {
        {"auto-find",
         [&] { return std::make_unique<LiteLookupService>(&app, "Bonjour", "Bonjour", "_qbusb._tcp", &bus); },
         [](LookupService& s, LogCapture&) { return s.worker.joinable(); }},
        {"reverse listener", [&] { return std::make_unique<ReverseLookupService>(&app, &bus); },
         [](LookupService& s, LogCapture& log) {
             return s.worker.joinable() && log.waitFor("ReverseLookupService listening on port 7573", 20s);
         }},
        // Its constructor starts it; the case begins with it stopped.
        {"Farlume refresh", [&] { return std::make_unique<FarlumeLookupService>(&app, &bus); },
         [](LookupService&, LogCapture&) { return true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thread);
        LogCapture log;
        std::unique_ptr<LookupService> service = c.make();
        service->stop();
        ASSERT_EQ(service->runState, 1);

        threadstart::injectFailures(c.thread, 1);
        service->start();
        threadstart::injectFailures("", 0);
        EXPECT_TRUE(log.contains(std::string("Could not start the ") + c.thread + " thread")) << log.all();
        EXPECT_EQ(service->runState, 1) << "a service without its thread counts as running";

        service->start();
        EXPECT_EQ(service->runState, 0) << log.all();
        EXPECT_TRUE(c.running(*service, log)) << log.all();
        EXPECT_EQ(log.count("Could not start the"), 1u) << log.all();
        service->stop();
        EXPECT_EQ(service->runState, 1);
        service->shutdown();
    }
}

} // namespace
