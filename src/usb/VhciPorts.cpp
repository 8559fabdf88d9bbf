/*
 * Picks a free virtual port from the kernel's status text and attaches or detaches devices by
 * writing one short text line to sysfs. The directory string from directory() is handed to the
 * other calls, which append the file name. The two lookups read status text into a zeroed buffer,
 * and the parsers split it into lines and columns. A lookup only reads and reserves nothing, so
 * its port is free only as of that read. No state is kept here between calls.
 */
#include "usb/VhciPorts.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <wx/log.h>

#include "usb/DriverSockets.h"

namespace vhci {

namespace {

using driverSockets::errorNumber;

constexpr const char* newVhciDirectory = "/sys/devices/platform/vhci_hcd.0";
constexpr const char* oldVhciDirectory = "/sys/devices/platform/vhci_hcd";
// More status files than controllers a kernel can have means something is off.
constexpr int maxStatusFiles = 128;
constexpr unsigned long portFree = 4;

// Splits one line at runs of blanks.
std::vector<std::string> columns(const std::string& line)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            ++i;
        // Blanks at the end of a line leave start equal to i; without this test they would add an
        // empty column.
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Every line after the header.
std::vector<std::string> statusLines(const char* text)
{
    std::vector<std::string> lines;
    // Starting at the first newline skips the header, and text without a newline gives no lines. A
    // final newline yields one empty last line: "h\na\n" gives "a" and "". The parsers drop it by
    // their column count.
    const char* p = std::strchr(text, '\n');
    while (p != nullptr && *p != '\0') {
        const char* start = p + 1;
        const char* end = std::strchr(start, '\n');
        lines.emplace_back(start, end != nullptr ? size_t(end - start) : std::strlen(start));
        p = end;
    }
    return lines;
}

} // namespace

std::string directory(KernelPlatform& platform, bool superSpeedHubs)
{
    return platform.path(superSpeedHubs ? newVhciDirectory : oldVhciDirectory);
}

int findFreePortInStatus(const char* text, const char* hub)
{
    for (const std::string& line : statusLines(text)) {
        const std::vector<std::string> c = columns(line);
        unsigned long status = 0;
        // The size test must come first, since it guards c[0] to c[2]. Columns are hub, port,
        // status.
        if (c.size() < 3 || c[0] != hub || !sysfsDecimal(c[2], status) || status != portFree)
            continue;
        unsigned long port = 0;
        return sysfsDecimal(c[1], port) ? int(port) : -1;
    }
    return -1;
}

int findFreePortInOldStatus(const char* text)
{
    for (const std::string& line : statusLines(text)) {
        const std::vector<std::string> c = columns(line);
        unsigned long port = 0, status = 0;
        if (c.size() < 2 || !sysfsDecimal(c[1], status) || status != portFree)
            continue;
        // Here a free line with an unreadable port is passed over and the search goes on, while
        // findFreePortInStatus ends with -1.
        if (sysfsDecimal(c[0], port))
            return int(port);
    }
    return -1;
}

int usbip_vhci_get_free_port_new_method(KernelPlatform& platform, const std::string& directory, bool superSpeed)
{
    const char* hub = superSpeed ? "ss" : "hs";
    // The extra byte stays zero, so even a full read ends in the NUL that strchr and strlen need.
    std::vector<char> text(statusBufferSize + 1);
    for (int i = 0; i < maxStatusFiles; ++i) {
        const std::string file = i == 0 ? directory + "/status" : directory + "/status." + std::to_string(i);
        // Without this, a file shorter than the one before would be followed by leftover lines of
        // the old text.
        std::fill(text.begin(), text.end(), '\0');
        const KernelPlatform::FileResult r = platform.readFile(file, text.data(), statusBufferSize);
        if (r.failed == KernelPlatform::Step::open) {
            // A missing file is the normal end of the walk: with status and status.1 full and no
            // status.2, the third pass stops here.
            if (r.error == ENOENT)
                wxLogError("There are no more free vhci_hcd ports, this device cant be attached!");
            else
                wxLogMessage("Error %lu reading vhci_hcd status", errorNumber(r.error));
            return -1;
        }
        if (r.bytes == 0) {
            wxLogError("Error %lu determining free virtual port", errorNumber(r.error));
            return -1;
        }
        // -1 only rules out this file, so the loop moves on to the next one.
        const int port = findFreePortInStatus(text.data(), hub);
        if (port >= 0)
            return port;
    }
    wxLogError("There are no more free vhci_hcd ports, this device cant be attached!");
    return -1;
}

int usbip_vhci_get_free_port(KernelPlatform& platform, const std::string& directory)
{
    std::vector<char> text(statusBufferSize + 1, '\0');
    const KernelPlatform::FileResult r = platform.readFile(directory + "/status", text.data(), statusBufferSize);
    if (r.failed == KernelPlatform::Step::open) {
        wxLogError("Error %lu reading vhci_hcd status, is the vhci_hcd driver loaded?", errorNumber(r.error));
        return -1;
    }
    if (r.bytes == 0) {
        wxLogError("Error %lu reading free virtual port", errorNumber(r.error));
        return -1;
    }
    return findFreePortInOldStatus(text.data());
}

bool usbip_vhci_attach_device(KernelPlatform& platform, const std::string& directory, int port, int socketFd,
                              uint32_t devid, uint32_t speedCode, uint32_t address)
{
    char line[64];
    // Only the low 8 bits of the port are written, so 260 would go out as 4. The longest line is
    // 37 characters, so it always fits and n is its true length without the NUL.
    const int n = std::snprintf(line, sizeof line, "%u %d %u %u", unsigned(port) & 0xffu, socketFd, devid, speedCode);
    const KernelPlatform::FileResult r = platform.writeFile(directory + "/attach", line, size_t(n));
    if (r.ok())
        return true;
    if (r.failed == KernelPlatform::Step::open)
        wxLogError("Open error %lu while attaching device to the virtual host controller", errorNumber(r.error));
    else
        wxLogError("Write error %lu while attaching device to the virtual host controller", errorNumber(r.error));
    wxLogError("Error attaching remote device %u to vhci_hcd virtual port %d", address, port);
    return false;
}

bool usbip_vhci_detach_device(KernelPlatform& platform, const std::string& directory, uint32_t port)
{
    char line[16];
    // At most 11 characters, so 16 bytes suffice. Unlike attach, the port is not masked.
    const int n = std::snprintf(line, sizeof line, "%d", int(port));
    const KernelPlatform::FileResult r = platform.writeFile(directory + "/detach", line, size_t(n));
    if (r.ok())
        return true;
    if (r.failed == KernelPlatform::Step::open)
        wxLogError("Open error %lu when detaching device from virtual host controller", errorNumber(r.error));
    else
        wxLogError("Write error %lu when detaching device from virtual host controller", errorNumber(r.error));
    wxLogError("Failed to detach device from vhci_hcd");
    return false;
}

} // namespace vhci
