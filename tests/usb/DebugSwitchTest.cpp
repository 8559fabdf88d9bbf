#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "BridgeFixture.h"
#include "core/EventIds.h"
#include "core/SetDebugLevelPayload.h"
#include "support/ClientProcess.h"

namespace {

// The usbfs trace switch: a line for the system log through the logger
// utility, then Y or N into usbcore's usbfs_snoop. A stand-in logger on PATH
// records its arguments; the switch file lives under the stand-in's root.
TEST(DebugSwitch, BracketsTheTraceAndNeverRunsTheMarker)
{
    Bridge bridge;
    TempDir bin;
    std::string loggerOut = bin.file("logger.out");
    std::ofstream(bin.file("logger")) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done >> " << loggerOut
                                      << "\necho >> " << loggerOut << "\n";
    chmod(bin.file("logger").c_str(), 0755);
    std::string snoop = bridge.vhci.platform().path("/sys/module/usbcore/parameters/usbfs_snoop");
    ASSERT_EQ(std::system(("mkdir -p $(dirname '" + snoop + "')").c_str()), 0);
    std::ofstream(snoop) << "N\n";
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);

    const char* marker = "10:00:00 $(touch pwned) `touch pwned`; touch pwned";
    SetDebugLevelPayload on;
    on.on = true;
    on.marker = marker;
    postPayloadEvent(ID_SET_DRIVER_DEBUG_LEVEL, on, &bridge.events);
    // The switch runs the logger and writes the file before it returns.
    ASSERT_TRUE(settleQueue(bridge.events));
    EXPECT_EQ(readWholeFile(snoop), "Y\n");
    SetDebugLevelPayload off = on;
    off.on = false;
    postPayloadEvent(ID_SET_DRIVER_DEBUG_LEVEL, off, &bridge.events);
    ASSERT_TRUE(settleQueue(bridge.events));
    setenv("PATH", oldPath.c_str(), 1);

    EXPECT_EQ(readWholeFile(snoop), "N\n");
    EXPECT_EQ(readWholeFile(loggerOut), std::string("--|qbui debug on ") + marker + ", 1|\n" + "--|qbui debug off " +
                                            marker + ", 0|\n");
    EXPECT_NE(access("pwned", F_OK), 0);
}

} // namespace
