/*
 * Turns requests for kernel services into plain system calls and reports failures as values
 * instead of exceptions. File access returns a FileResult with the failed step and its errno; the
 * socket, poll and device calls return -1 or false and write the error argument only when they
 * fail, so a caller must not read it after a success. Descriptors from the open calls belong to
 * the caller, who hands them back through closeDescriptor, while the file functions close their
 * own.
 */
#include "usb/KernelPlatform.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/ShellCommand.h"

KernelPlatform& KernelPlatform::system()
{
    // Built at the first call and shared by later callers; C++ makes this initialisation
    // thread-safe.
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
    // One read may return less than asked, so reading goes on until end of file, an error or a
    // full buffer. Bytes read before an error stay counted, and no NUL is added after the text.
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
    // Not repeated for the rest of the text, because a sysfs attribute takes each write as a
    // complete value. A short write sets no errno, so it is reported as EIO.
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

int KernelPlatform::openUeventSocket(int& error)
{
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0)
        error = errno;
    return fd;
}

bool KernelPlatform::bindUeventSocket(int fd, uint32_t portId, uint32_t groups, int& error)
{
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_pid = portId;
    address.nl_groups = groups;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    error = errno;
    return false;
}

int KernelPlatform::pollInput(int fd, int timeoutMs, int& error)
{
    pollfd entry{};
    entry.fd = fd;
    entry.events = POLLIN;
    // A signal ends the wait early with EINTR, which reaches the caller as -1 like other errors.
    int n = poll(&entry, 1, timeoutMs);
    if (n < 0) {
        error = errno;
        return -1;
    }
    return n > 0 ? 1 : 0;
}

int KernelPlatform::waitInputOrWake(int fd, int wake, int& error)
{
    pollfd entries[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(entries, 2, -1) < 0) {
        error = errno;
        return -1;
    }
    // Input wins when both descriptors are ready. Any revents bit counts, including POLLERR and
    // POLLHUP, so the caller goes on to receive and meets the socket's error there.
    return entries[0].revents != 0 ? 1 : 0;
}

long KernelPlatform::receiveDatagram(int fd, void* buffer, size_t capacity, uint32_t& senderPortId, int& error)
{
    sockaddr_nl sender{};
    socklen_t senderLength = sizeof sender;
    // With nothing queued this fails at once with EAGAIN, returned as -1 and error.
    ssize_t n = recvfrom(fd, buffer, capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (n < 0) {
        error = errno;
        return -1;
    }
    const bool netlinkSender = senderLength >= sizeof sender && sender.nl_family == AF_NETLINK;
    // Port id 0 stands for the kernel, so an unrecognised sender must get a different value.
    senderPortId = netlinkSender ? sender.nl_pid : UINT32_MAX;
    return long(n);
}

int KernelPlatform::openDevice(const std::string& file, int& error)
{
    int fd = open(file.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        error = errno;
    return fd;
}

int KernelPlatform::deviceControl(int fd, unsigned long request, void* argument, int& error)
{
    int rc = ioctl(fd, request, argument);
    if (rc < 0)
        error = errno;
    return rc;
}

void KernelPlatform::closeDescriptor(int fd)
{
    if (fd >= 0)
        close(fd);
}

int KernelPlatform::runShell(const std::string& script, const std::vector<std::string>& arguments, int& error)
{
    return runShellInto(script, arguments, -1, error);
}

int KernelPlatform::runShellInto(const std::string& script, const std::vector<std::string>& arguments, int output,
                                 int& error)
{
    const int status = runShellCommand(script, arguments, output, error);
    if (status < 0)
        return -1;
    // An exit status of 3 gives 3; a script ended by signal 9 gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
