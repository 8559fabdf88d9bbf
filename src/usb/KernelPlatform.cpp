#include "usb/KernelPlatform.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

KernelPlatform& KernelPlatform::system()
{
    static KernelPlatform platform;
    return platform;
}

bool KernelPlatform::kernelRelease(std::string& release, int& error)
{
    if (!fixedRelease.empty()) {
        release = fixedRelease;
        return true;
    }
    struct utsname names;
    if (uname(&names) != 0) {
        error = errno;
        return false;
    }
    release = names.release;
    return true;
}

KernelPlatform::FileResult KernelPlatform::readFile(const std::string& file, char* buffer, size_t capacity)
{
    FileResult result;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.failed = Step::open;
        result.error = errno;
        return result;
    }
    while (result.bytes < capacity) {
        ssize_t n = read(fd, buffer + result.bytes, capacity - result.bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result.failed = Step::transfer;
            result.error = errno;
            break;
        }
        if (n == 0)
            break;
        result.bytes += size_t(n);
    }
    close(fd);
    return result;
}

KernelPlatform::FileResult KernelPlatform::writeFile(const std::string& file, const char* text, size_t length)
{
    FileResult result;
    int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        result.failed = Step::open;
        result.error = errno;
        return result;
    }
    ssize_t n = write(fd, text, length);
    if (n < 0) {
        result.failed = Step::transfer;
        result.error = errno;
    } else if (size_t(n) != length) {
        result.failed = Step::transfer;
        result.error = EIO;
        result.bytes = size_t(n);
    } else {
        result.bytes = length;
    }
    close(fd);
    return result;
}

long KernelPlatform::initModule(const void* image, size_t length, const char* parameters)
{
    return syscall(SYS_init_module, image, static_cast<unsigned long>(length), parameters);
}
