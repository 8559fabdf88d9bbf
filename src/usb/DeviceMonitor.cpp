#include "usb/DeviceMonitor.h"

#include <linux/videodev2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <wx/log.h>

#include "core/ErrorText.h"
#include "core/EventIds.h"
#include "core/OSDeviceAddedPayload.h"
#include "core/ThreadEvents.h"
#include "core/ThreadStart.h"
#include "usb/KernelPlatform.h"

namespace {

// The kernel sends its device events from port id 0.
constexpr uint32_t kernelPortId = 0;
constexpr uint32_t allMulticastGroups = 0xffffffffu;

// vhci_hcd.0 carries the status of every controller: "status" for the first,
// "status.N" for controller N.
const char* const controllerPrefix = "vhci_hcd.";
constexpr size_t maxControllerDigits = 3;

std::vector<std::string> split(const std::string& text, char separator, bool keepEmpty)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        const std::string field = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (keepEmpty || !field.empty())
            fields.push_back(field);
        if (end == std::string::npos)
            return fields;
        start = end + 1;
    }
}

// The status file of the controller a platform device name ("vhci_hcd.N")
// names; empty for any other name.
std::string statusFileOf(const std::string& controller)
{
    const size_t prefix = std::strlen(controllerPrefix);
    unsigned long index = 0;
    if (controller.compare(0, prefix, controllerPrefix) != 0 || controller.size() > prefix + maxControllerDigits ||
        !sysfsDecimal(controller.substr(prefix), index))
        return std::string();
    const std::string directory = std::string("/sys/devices/platform/") + controllerPrefix + "0";
    return index == 0 ? directory + "/status" : directory + "/status." + std::to_string(index);
}

// A fixed-size text field the kernel filled, up to its first NUL byte and
// never beyond the field. Bytes that are not UTF-8 show as '?'.
wxString fieldText(const uint8_t* field, size_t size)
{
    const char* text = reinterpret_cast<const char*>(field);
    const size_t length = strnlen(text, size);
    wxString decoded = wxString::FromUTF8(text, length);
    if (!decoded.empty() || length == 0)
        return decoded;
    for (size_t i = 0; i < length; ++i)
        decoded += (text[i] & 0x80) != 0 ? '?' : text[i];
    return decoded;
}

// Opens a video device and asks for its first capture format and its
// capabilities; false when it does not open or either request fails.
bool probeVideoDevice(KernelPlatform& platform, const std::string& node, wxString& card, wxString& busInfo)
{
    int error = 0;
    const int fd = platform.openDevice(platform.path(node), error);
    if (fd < 0)
        return false;
    v4l2_fmtdesc format{};
    format.index = 0;
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    v4l2_capability capability{};
    const bool probed = platform.deviceControl(fd, VIDIOC_ENUM_FMT, &format, error) >= 0 &&
                        platform.deviceControl(fd, VIDIOC_QUERYCAP, &capability, error) >= 0;
    platform.closeDescriptor(fd);
    if (!probed)
        return false;
    card = fieldText(capability.card, sizeof capability.card);
    busInfo = fieldText(capability.bus_info, sizeof capability.bus_info);
    return true;
}

void postAdded(int id, const wxString& osDevice, uint16_t vhciPort, wxEvtHandler* bus)
{
    OSDeviceAddedPayload added;
    added.osDevice = osDevice;
    added.vhciPort = vhciPort;
    postPayloadEvent(id, added, bus);
}

} // namespace

bool isSoundCaptureDevice(const std::string& text)
{
    // ".*" and "." match anything but a line end, so the text is one line;
    // ".*c" at the end leaves at least the final "c" after "/pcm".
    static const std::string card = "/sound/card";
    static const std::string pcm = "/pcm";
    if (text.empty() || text.back() != 'c' || text.find_first_of("\r\n") != std::string::npos)
        return false;
    for (size_t at = text.find(card); at != std::string::npos; at = text.find(card, at + 1)) {
        const size_t pcmAt = at + card.size() + 1;
        if (pcmAt + pcm.size() < text.size() && text.compare(pcmAt, pcm.size(), pcm) == 0)
            return true;
    }
    return false;
}

uint16_t findVhciPortOfDevice(const std::string& text, KernelPlatform& platform)
{
    // "add@", "devices", "platform", the controller, the root hub, the bus id
    // of the device on the root hub's port, ...
    const std::vector<std::string> fields = split(text, '/', true);
    if (fields.size() < 6)
        return 0;
    const std::string statusFile = statusFileOf(fields[3]);
    const std::string& busId = fields[5];
    if (statusFile.empty() || busId.empty())
        return 0;

    std::vector<char> buffer(statusBufferSize);
    const KernelPlatform::FileResult read = platform.readFile(platform.path(statusFile), buffer.data(), buffer.size());
    if (!read.ok())
        return 0;
    const std::string status(buffer.data(), std::min(read.bytes, buffer.size()));
    // "hub port sta spd dev sockfd local_busid": the bus id is the last
    // column, compared whole so that 3-1 does not find 3-10.
    for (const std::string& line : split(status, '\n', false)) {
        const std::vector<std::string> columns = split(line, ' ', false);
        if (columns.size() < 2 || columns.back() != busId)
            continue;
        unsigned long port = 0;
        if (!sysfsDecimal(columns[1], port))
            return 0;
        return uint16_t((port + 1) & 0xffu);
    }
    return 0;
}

void processKernelEvent(const char* data, size_t length, uint32_t senderPortId, KernelPlatform& platform,
                        wxEvtHandler* bus)
{
    // Only the kernel's own events count: a forged one would have us open a
    // device node of its choosing.
    if (data == nullptr || senderPortId != kernelPortId)
        return;
    // The summary line ends at the first NUL; without one it was cut short.
    const char* end = static_cast<const char*>(std::memchr(data, '\0', length));
    if (end == nullptr)
        return;
    const std::string text(data, size_t(end - data));
    if (text.compare(0, 4, "add@") != 0 || text.find(controllerPrefix) == std::string::npos)
        return;
    const wxString wide = wxString::FromUTF8(text.data(), text.size());
    const size_t slash = text.rfind('/');
    if (wide.empty() || slash == std::string::npos)
        return;
    const std::string name = text.substr(slash + 1);
    const bool nodeName = !name.empty() && name != "." && name != "..";

    if (text.find("video4linux") != std::string::npos) {
        wxString card, busInfo;
        const std::string node = "/dev/" + name;
        if (nodeName && probeVideoDevice(platform, node, card, busInfo))
            postAdded(ID_OS_VIDEO_DEVICE_ADDED,
                      wxString::Format("%s %s %s", wxString::FromUTF8(node.data(), node.size()), card, busInfo),
                      findVhciPortOfDevice(text, platform), bus);
    } else if (text.find("ttyACM") != std::string::npos) {
        const std::string node = "/dev/" + name;
        if (nodeName)
            postAdded(ID_OS_SERIAL_DEVICE_ADDED, wxString::FromUTF8(node.data(), node.size()),
                      findVhciPortOfDevice(text, platform), bus);
    } else if (isSoundCaptureDevice(text)) {
        postAdded(ID_OS_AUDIO_DEVICE_ADDED, wide, findVhciPortOfDevice(text, platform), bus);
    }
}

void* linuxMonitoringThreadRoutine(void* argument)
{
    const DeviceMonitorSetup* setup = static_cast<const DeviceMonitorSetup*>(argument);
    KernelPlatform& platform =
        setup != nullptr && setup->platform != nullptr ? *setup->platform : KernelPlatform::system();
    wxEvtHandler* bus = setup != nullptr && setup->bus != nullptr ? setup->bus : eventBus();
    if (setup == nullptr || setup->stop == nullptr)
        return nullptr;
    std::atomic<bool>& stop = *setup->stop;

    int error = 0;
    const int fd = platform.openUeventSocket(error);
    if (fd < 0) {
        wxLogMessage("Error %d opening netlink socket for monitoring kernel events, %s", error,
                     systemErrorText(error));
        return nullptr;
    }
    if (!platform.bindUeventSocket(fd, uint32_t(getpid()), allMulticastGroups, error)) {
        wxLogMessage("Error %d binding netlink socket for monitoring kernel events, %s", error,
                     systemErrorText(error));
        platform.closeDescriptor(fd);
        return nullptr;
    }

    char buffer[deviceMonitorBufferSize];
    while (!stop.load()) {
        const int ready = setup->wake >= 0 ? platform.waitInputOrWake(fd, setup->wake, error)
                                           : platform.pollInput(fd, deviceMonitorPollMs, error);
        if (ready < 0 && error == EINTR)
            continue;   // a signal meant for another thread
        if (ready < 0)
            break;
        if (ready == 0)
            continue;
        std::memset(buffer, 0, sizeof buffer);
        uint32_t sender = UINT32_MAX;
        const long received = platform.receiveDatagram(fd, buffer, sizeof buffer, sender, error);
        if (received <= 0)
            continue;
        processKernelEvent(buffer, std::min(size_t(received), sizeof buffer), sender, platform, bus);
    }
    platform.closeDescriptor(fd);
    return nullptr;
}

DeviceMonitor::DeviceMonitor(const DeviceMonitorSetup& setup_) : setup(setup_)
{
    setup.stop = &stopFlag;
    setup.wake = wake.descriptor();
}

DeviceMonitor::~DeviceMonitor()
{
    stop();
}

int DeviceMonitor::start()
{
    if (thread.joinable())
        return 0;
    stopFlag.store(false);
    wake.clear();
    // The system gives no finer reason than its thread limit.
    return startThread(thread, "device monitor", linuxMonitoringThreadRoutine, &setup) ? 0 : EAGAIN;
}

void DeviceMonitor::stop()
{
    stopFlag.store(true);
    wake.signal();
    if (thread.joinable())
        thread.join();
}

namespace {
DeviceMonitor& programMonitor()
{
    static DeviceMonitor monitor;
    return monitor;
}
} // namespace

int startDeviceMonitor()
{
    return programMonitor().start();
}

void stopDeviceMonitor()
{
    programMonitor().stop();
}

bool deviceMonitorRunning()
{
    return programMonitor().running();
}
