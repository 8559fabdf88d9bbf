/*
 * Loops over write, moving past the bytes the kernel took, until none remain or a call yields
 * nothing.
 */
#include "core/WriteAll.h"

#include <unistd.h>

#include <cerrno>

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= size_t(written);
    }
    return true;
}
