#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "app/LocalApplication.h"
#include "support/ClientProcess.h"
#include "support/TestSupport.h"
#include "usb/KernelPlatform.h"
#include "usb/ModuleLoader.h"

namespace {

// A kernel that answers init_module with a chosen error.
class RefusingKernel : public KernelPlatform {
public:
    int error = 0;
    std::string seen;
    long initModule(const void* image, size_t length, const char* parameters) override
    {
        // Copied by length, as a module image may hold zero bytes.
        seen.assign(static_cast<const char*>(image), length);
        EXPECT_STREQ(parameters, "");
        if (error == 0)
            return 0;
        errno = error;
        return -1;
    }
};

class ModuleLoaderTest : public ::testing::Test {
protected:
    TempDir dir;
    LocalApplication app{nullptr};
    RefusingKernel kernel;
    ConsoleTell tell = [this](const wxString& text) { app.responseOutputter(text); };

    void SetUp() override { app.setRedirectFile(dir.file("console.txt")); }
    // The console file holds only the last text said.
    std::string lastSaid() { return readWholeFile(dir.file("console.txt")); }
};

TEST_F(ModuleLoaderTest, UnreadableFilesAreReportedAndNeverInserted)
{
    std::ofstream(dir.file("empty.ko")).close();
    // A marker that a call with an empty image would overwrite, so such a call shows too.
    kernel.seen = "untouched";
    EXPECT_FALSE(loadModule(dir.file("empty.ko"), tell, kernel));
    // rfind with position 0 tests for a prefix; the reason given for an empty file is left open.
    EXPECT_EQ(lastSaid().rfind("Cannot read '" + dir.file("empty.ko") + "': ", 0), 0u) << lastSaid();
    EXPECT_FALSE(loadModule(dir.file("missing.ko"), tell, kernel));
    EXPECT_EQ(lastSaid().rfind("Cannot read '" + dir.file("missing.ko") + "': No such file or directory", 0), 0u)
        << lastSaid();
    EXPECT_EQ(kernel.seen, "untouched");
}

TEST_F(ModuleLoaderTest, KernelRefusalsNameTheReason)
{
    // Split in two because the hex escape would otherwise take the E as a further digit.
    std::ofstream(dir.file("m.ko")) << "\x7f" "ELF-module-bytes";
    struct Case {
        int error;
        const char* reason;
    } cases[] = {
        {ENOENT, "Unknown symbol in module"}, {ESRCH, "Module has wrong symbol version"},
        {ENOEXEC, "Invalid module format"},   {EINVAL, "Invalid parameters"},
        {EEXIST, "File exists"},
    };
    for (const Case& c : cases) {
        kernel.error = c.error;
        EXPECT_FALSE(loadModule(dir.file("m.ko"), tell, kernel));
        EXPECT_EQ(lastSaid(), "init_module error inserting '" + dir.file("m.ko") + "': -1 " + c.reason +
                                  ". Your kernel probably was not compiled with dynamic module loading "
                                  "functionality\n");
    }
    kernel.error = 0;
    EXPECT_TRUE(loadModule(dir.file("m.ko"), tell, kernel));
    EXPECT_EQ(kernel.seen, "\x7f" "ELF-module-bytes");
}

} // namespace
