#include <memory>

#include <gtest/gtest.h>

#include "app/ExitWorkFilter.h"
#include "core/EventIds.h"
#include "core/ThreadEvents.h"

namespace {

// Once the exit has begun, the work connections queued (held events) is
// dropped; the exit chain's and the command channel's events still run.
TEST(ExitWorkFilterTest, OnceTheExitHasBegunConnectionWorkIsDropped)
{
    ExitWorkFilter filter;
    auto hold = std::make_shared<int>(0);
    HeldThreadEvent work(ID_SHOW_MESSAGE, hold);
    wxThreadEvent chain(wxEVT_THREAD, ID_CONNECTION_MANAGER_FINISHED);
    wxThreadEvent request(wxEVT_THREAD, ID_IPC_REQUEST);

    EXPECT_FALSE(filter.drops(work));
    EXPECT_FALSE(filter.drops(chain));
    filter.begin();
    EXPECT_TRUE(filter.begun());
    EXPECT_TRUE(filter.drops(work));
    std::unique_ptr<wxEvent> copy(work.Clone());
    EXPECT_TRUE(filter.drops(*copy));
    EXPECT_FALSE(filter.drops(chain));
    EXPECT_FALSE(filter.drops(request));
}

} // namespace
