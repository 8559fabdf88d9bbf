#pragma once

#include <cstddef>
#include <string>
#include <utility>

// What the USB bridge asks of the running kernel: its release text and the
// sysfs files of the USB/IP virtual host controller. The program uses it as
// it is; tests give it a temporary directory as root and take over the writes
// that a real kernel would act on.
class KernelPlatform {
public:
    // Which step of a file access failed.
    enum class Step { none, open, transfer };

    struct FileResult {
        Step failed = Step::none;
        int error = 0;      // errno of the failed step
        size_t bytes = 0;   // bytes read or written
        bool ok() const { return failed == Step::none; }
    };

    KernelPlatform() = default;
    explicit KernelPlatform(std::string root) : rootDirectory(std::move(root)) {}
    virtual ~KernelPlatform() = default;

    // The platform the program runs on: the real /sys and uname.
    static KernelPlatform& system();

    // The kernel release ("6.1.0-58-amd64"); false with errno in error. A
    // non-empty fixedRelease is given instead of asking the kernel.
    virtual bool kernelRelease(std::string& release, int& error);

    // A path below the real root ("/sys/devices/...") moved under rootDirectory.
    std::string path(const std::string& absolute) const { return rootDirectory + absolute; }

    // Reads up to capacity bytes (until end of file) into buffer; a sysfs file
    // gives its whole text at once, one page at most.
    virtual FileResult readFile(const std::string& file, char* buffer, size_t capacity);

    // Opens the file for writing and writes the text with one write, the way
    // sysfs attributes take their input.
    virtual FileResult writeFile(const std::string& file, const char* text, size_t length);

    // Inserts a kernel module image (init_module); 0, or -1 with errno set.
    virtual long initModule(const void* image, size_t length, const char* parameters);

    std::string rootDirectory;
    std::string fixedRelease;
};
