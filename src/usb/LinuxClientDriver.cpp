#include "usb/LinuxClientDriver.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <wx/log.h>

#include "core/ByteOrder.h"
#include "core/ErrorText.h"
#include "core/EventIds.h"
#include "core/MessageBoxEvent.h"
#include "core/MessageTypes.h"
#include "core/DeviceAttachEvent.h"
#include "core/QualifiedAddressPayload.h"
#include "core/SetDebugLevelPayload.h"
#include "core/ServerMessage.h"
#include "core/ThreadStart.h"
#include "core/UniqueFd.h"
#include "core/Utf8Text.h"

const std::string LinuxClientDriver::defaultListenName("\0sbip_local", 11);

namespace {

// Set on the per-device reader threads.
thread_local bool onDeviceReader = false;

constexpr const char* newVhciDirectory = "/sys/devices/platform/vhci_hcd.0";
constexpr const char* oldVhciDirectory = "/sys/devices/platform/vhci_hcd";
constexpr int listenBacklog = 5;
// More status files than controllers a kernel can have means something is off.
constexpr int maxStatusFiles = 128;
constexpr unsigned long portFree = 4;

unsigned long errorNumber(int e)
{
    return static_cast<unsigned long>(e);
}


// Receives exactly length bytes, waiting for all of them. Returns how many
// arrived: fewer when the peer closed (errno 0) or an error came after some
// bytes (errno set); -1 when an error came first.
ssize_t receiveExactly(int fd, uint8_t* buffer, size_t length)
{
    size_t got = 0;
    while (got < length) {
        ssize_t n = recv(fd, buffer + got, length - got, MSG_WAITALL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return got == 0 ? -1 : ssize_t(got);
        }
        if (n == 0) {
            errno = 0;
            return ssize_t(got);
        }
        got += size_t(n);
    }
    return ssize_t(got);
}

bool abstractAddress(const std::string& name, sockaddr_un& address, socklen_t& length)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (name.empty() || name.size() > sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, name.data(), name.size());
    length = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
    return true;
}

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
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Every line after the header.
std::vector<std::string> statusLines(const char* text)
{
    std::vector<std::string> lines;
    const char* p = std::strchr(text, '\n');
    while (p != nullptr && *p != '\0') {
        const char* start = p + 1;
        const char* end = std::strchr(start, '\n');
        lines.emplace_back(start, end != nullptr ? size_t(end - start) : std::strlen(start));
        p = end;
    }
    return lines;
}

wxString nameFromServer(const uint8_t* text, size_t room)
{
    const char* bytes = reinterpret_cast<const char*>(text);
    return utf8OrLatin1(bytes, strnlen(bytes, room));
}

} // namespace

LinuxClientDriver::LinuxClientDriver(wxEvtHandler* bus_, std::unique_ptr<ClientDriverHost> host_,
                                     KernelPlatform* platform_)
    : ClientDriver(bus_, std::move(host_)),
      platform(platform_ != nullptr ? platform_ : &KernelPlatform::system())
{
}

LinuxClientDriver::~LinuxClientDriver()
{
    unbindHandlers();
    stop();
}

ClientDriver* LinuxClientDriver::create(std::unique_ptr<ClientDriverHost> host_)
{
    return new LinuxClientDriver(eventBus(), std::move(host_));
}

void LinuxClientDriver::handleSetDebugLevel(wxThreadEvent& event)
{
    SetDebugLevelPayload request;
    if (!readPayload(event, request))
        return;
    // The marker brackets the traced period in the system log; it reaches
    // the shell only as an argument, never as part of the command.
    wxString line = wxString::Format("qbui debug %s %s, %d", request.on ? "on" : "off", request.marker,
                                     request.on ? 1 : 0);
    int error = 0;
    int status = platform->runShell("logger -- \"$1\"; echo \"$2\" > \"$3\"",
                                    {std::string(line.utf8_str()), request.on ? "Y" : "N",
                                     platform->path("/sys/module/usbcore/parameters/usbfs_snoop")},
                                    error);
    if (status < 0 || error != 0)
        std::fprintf(stderr, "Error %d setting driver debug level, %s\n", error, systemErrorText(error).utf8_str().data());
}

// ---- start and stop ----------------------------------------------------------

bool LinuxClientDriver::start()
{
    if (listenSocket >= 0)
        return true;
    std::string release;
    int error = 0;
    if (!platform->kernelRelease(release, error)) {
        wxLogError("Error %d calling uname, %s", error, systemErrorText(error));
        return false;
    }
    int major = 0, minor = 0;
    if (std::sscanf(release.c_str(), "%d.%d", &major, &minor) == 2) {
        kernelMajor = major;
        kernelMinor = minor;
    } else {
        kernelMajor = 0;
        kernelMinor = 0;
    }
    return startUSBIPServer();
}

bool LinuxClientDriver::startUSBIPServer()
{
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        const int e = errno;
        wxLogError("Creating socket for unix domain server, error %lu (%s)", errorNumber(e), systemErrorText(e));
        return false;
    }
    sockaddr_un address;
    socklen_t length = 0;
    if (!abstractAddress(listenName, address, length) ||
        bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int e = errno;
        wxLogError("bind unix domain socket server, error %lu (%s)", errorNumber(e), systemErrorText(e));
        return false;
    }
    if (listen(fd.get(), listenBacklog) != 0) {
        const int e = errno;
        wxLogError("listen unix domain socket server, error %lu (%s)", errorNumber(e), systemErrorText(e));
        return false;
    }
    listenSocket = fd.release();
    stopping = false;
    if (!startThread(usbipServerThread, "USB/IP listener", &LinuxClientDriver::usbipServerThreadRoutine, this) ||
        !startThread(driverTxThread, "driver transmit", &LinuxClientDriver::driverTxThreadRoutine, this)) {
        stop();
        return false;
    }
    return true;
}

void LinuxClientDriver::stop()
{
    {
        std::lock_guard<std::mutex> bound(boundDevicesMutex);
        for (const auto& entry : boundDevices)
            if (uint8_t* unbind = buildUnbindMessage(uint32_t(entry.first)))
                driverTxPut(unbind, uint16_t(entry.first >> 32));
        boundDevices.clear();
    }
    if (driverTxThread.joinable()) {
        // The transmit thread detaches every device before it reads the end.
        driverTxPut(nullptr, 0);
        driverTxThread.join();

        // A device whose unbind never came (its bind ack raced a closing
        // connection) is detached all the same.
        std::vector<uint64_t> left;
        {
            std::lock_guard<std::mutex> lock(deviceRecordsMutex);
            for (const auto& record : deviceRecords)
                left.push_back(record.first);
        }
        for (uint64_t key : left)
            detachRecord(key);
    }
    if (usbipServerThread.joinable()) {
        stopping = true;
        shutdown(listenSocket, SHUT_RDWR);
        usbipServerThread.join();
        // Readers end when the kernel closes their socket at detach. One whose
        // detach failed would wait for ever, so every socket still open is
        // shut down here: the kernel then drops that device by itself.
        for (auto& reader : usbipRxThreads) {
            {
                std::lock_guard<std::mutex> lock(reader->socket->writeMutex);
                if (!reader->socket->closed)
                    shutdown(reader->socket->fd, SHUT_RDWR);
            }
            reader->thread.join();
        }
        usbipRxThreads.clear();
    }
    if (listenSocket >= 0) {
        close(listenSocket);
        listenSocket = -1;
    }
}

// ---- the listener ------------------------------------------------------------

void LinuxClientDriver::usbipServerThreadRoutine()
{
    if (stopping)
        return;
    for (;;) {
        sockaddr_un peer;   // 110 bytes
        socklen_t peerLength = sizeof peer;
        int fd = accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            if (stopping)
                return;
            if (e == EINTR || e == ECONNABORTED)
                continue;
            wxLogError("accept unix domain socket server failed, error %lu (%s)", errorNumber(e), systemErrorText(e));
            return;
        }

        // Readers that have ended are joined as new ones come.
        for (auto it = usbipRxThreads.begin(); it != usbipRxThreads.end();) {
            if ((*it)->finished) {
                (*it)->thread.join();
                it = usbipRxThreads.erase(it);
            } else {
                ++it;
            }
        }

        // Only this program connects here (to hand the kernel its end). An
        // abstract socket has no file permissions, so anyone else could
        // otherwise send USB requests to the devices we have attached.
        ucred credentials{};
        socklen_t credentialsLength = sizeof credentials;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &credentialsLength) != 0 ||
            credentials.pid != getpid()) {
            wxLogWarning("USB/IP connection from process %ld refused", long(credentials.pid));
            close(fd);
        } else {
            auto reader = std::make_unique<Reader>();
            reader->socket = std::make_shared<DeviceSocket>(fd);
            Reader* started = reader.get();
            bool running = startThread(started->thread, "USB/IP device reader", &LinuxClientDriver::usbipRxThreadRoutine,
                                       this, started);
            if (running)
                usbipRxThreads.push_back(std::move(reader));
            else
                close(fd);
            {
                std::lock_guard<std::mutex> lock(acceptMutex);
                ++acceptsHandled;
                if (!running)
                    lastAcceptWithoutReader = acceptsHandled;
            }
            acceptHandled.notify_all();
        }
        if (stopping)
            return;
    }
}

// ---- the driver transmit thread -------------------------------------------------

void LinuxClientDriver::driverTxThreadRoutine()
{
    for (;;) {
        QueueEntry entry = driverTxBlockingTake();
        uint8_t* m = entry.message;
        if (m == nullptr)
            return;
        switch (ServerMessage::type(m)) {
        case MSG_DRIVER_THREAD_STOP:
            ServerMessage::release(m);
            return;
        case MSG_CONNECTION_CLOSED:
            handleConnectionClosed(getU16(m + ServerMessage::addressOffset));
            break;
        case MSG_BIND_ACK:
            handleBindAck(m, entry.connectionId);
            break;
        case MSG_UNBIND_ACK:
            handleDeviceUnbindAckMsg(m, entry.connectionId);
            break;
        default:
            translateToUSBIP(m, entry.connectionId);
            break;
        }
        ServerMessage::release(m);
    }
}

bool LinuxClientDriver::takesAnswerInline(const uint8_t* message) const
{
    return !onDeviceReader && usbip::isTransferAnswer(ServerMessage::type(message));
}

void LinuxClientDriver::handleAnswerInline(uint8_t* message, uint16_t connectionId)
{
    translateToUSBIP(message, connectionId);
    ServerMessage::release(message);
}

void LinuxClientDriver::handleBindAck(uint8_t* m, uint16_t connectionId)
{
    const uint32_t address = ServerMessage::address(m);
    const uint64_t key = deviceKey(connectionId, address);
    auto attachOutcome = [&](bool attached) {
        DeviceAttachEvent outcome;
        outcome.address = address;
        outcome.connectionId = connectionId;
        outcome.attached = attached;
        postPayloadEvent(ID_DEVICE_ATTACH, outcome, bus);
    };
    auto stopUsing = [&] {
        attachOutcome(false);
        QualifiedAddressPayload payload;
        payload.address = address;
        payload.connectionId = connectionId;
        postPayloadEvent(ID_PERFORM_STOP_USING_DEVICE, payload, bus);
    };

    const size_t total = ServerMessage::totalSize(m);
    if (total < bindAckNameOffset) {
        wxLogError("Bind ack for device %u is too short (%lu bytes)", address, static_cast<unsigned long>(total));
        stopUsing();
        return;
    }
    if (getI32(m + bindAckResultOffset) != 1)
        return;
    {
        // The kernel already has it: attaching again would orphan that port.
        std::unique_lock<std::mutex> lock(deviceRecordsMutex);
        if (deviceRecords.count(key) != 0) {
            lock.unlock();
            attachOutcome(true);
            return;
        }
    }

    const uint8_t speed = m[bindAckSpeedOffset];
    if (speed == bindAckSuperSpeed && !kernelHasSuperSpeedHub()) {
        const wxString name = nameFromServer(m + bindAckNameOffset, total - bindAckNameOffset);
        wxLogMessage("\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port, OR use Linux kernel "
                     "4.13 or later",
                     name);
        stopUsing();
        postPayloadEvent(ID_SHOW_MESSAGE,
                         MessageBoxEvent(wxString::Format("\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 "
                                                          "hub or port before using.\nOR use Linux kernel 4.13 or later",
                                                          name),
                                         MessageBoxEvent::okWarning),
                         bus);
        return;
    }

    const int port = bindDevice(m, connectionId);
    if (port < 0) {
        stopUsing();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(boundDevicesMutex);
        boundDevices.emplace(key, uint16_t(port + 1));
    }
    attachOutcome(true);
}

int LinuxClientDriver::bindDevice(uint8_t* m, uint16_t connectionId)
{
    const uint32_t address = ServerMessage::address(m);
    const uint64_t key = deviceKey(connectionId, address);
    const uint8_t speed = m[bindAckSpeedOffset];

    const int port = kernelHasSuperSpeedHub() ? usbip_vhci_get_free_port_new_method(speed) : usbip_vhci_get_free_port();
    if (port < 0)
        return -1;

    // The kernel takes its own reference to the socket at the attach: ours
    // is closed on every path.
    UniqueFd socketFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = socketFd.get();
    if (!socketFd) {
        const int e = errno;
        wxLogError("socket create failed, error %lu (%s)", errorNumber(e), systemErrorText(e));
        return -1;
    }
    sockaddr_un listener;
    socklen_t length = 0;
    if (!abstractAddress(listenName, listener, length) ||
        connect(fd, reinterpret_cast<const sockaddr*>(&listener), length) != 0) {
        const int e = errno;
        wxLogError("connect failed, error %lu (%s)", errorNumber(e), systemErrorText(e));
        return -1;
    }
    if (!waitForReader(++ownConnects)) {
        wxLogError("No reader for the USB/IP socket of device %u: not attached", address);
        return -1;
    }

    // Device id 0 would name no device: every request of it would be lost.
    const uint8_t devid = compressAddress(address, connectionId);
    if (devid == 0) {
        return -1;
    }
    const uint32_t speedCode = speed < bindAckSuperSpeed ? speed + 1u : kernelSuperSpeedCode;

    // The record exists before the kernel sees the device: its first
    // requests come a moment after the attach.
    {
        DeviceRecord record;
        record.port = uint32_t(port);
        record.descriptors.assign(m + bindAckDescriptorOffset, m + bindAckDescriptorOffset + descriptorBlockSize);
        std::lock_guard<std::mutex> lock(deviceRecordsMutex);
        deviceRecords[key] = std::move(record);
    }
    if (!usbip_vhci_attach_device(port, fd, devid, speedCode, address)) {
        {
            std::lock_guard<std::mutex> lock(deviceRecordsMutex);
            deviceRecords.erase(key);
        }
        return -1;
    }
    return port;
}

bool LinuxClientDriver::waitForReader(uint64_t connectNumber)
{
    std::unique_lock<std::mutex> lock(acceptMutex);
    if (!acceptHandled.wait_for(lock, std::chrono::seconds(5), [&] { return acceptsHandled >= connectNumber; }))
        return false;
    return lastAcceptWithoutReader != connectNumber;
}

void LinuxClientDriver::handleDeviceUnbindAckMsg(uint8_t* m, uint16_t connectionId)
{
    detachRecord(deviceKey(connectionId, ServerMessage::address(m)));
}

void LinuxClientDriver::detachRecord(uint64_t key)
{
    bool found = false;
    uint32_t port = 0;
    {
        std::lock_guard<std::mutex> lock(deviceRecordsMutex);
        auto it = deviceRecords.find(key);
        if (it != deviceRecords.end()) {
            found = true;
            port = it->second.port;
            deviceRecords.erase(it);
        }
    }
    // Requests still waiting for the server get their answer first: no
    // answer can come any more, and the kernel must not wait on them.
    failPendingOfDevice(key);
    // The kernel closes the device's socket on detach, which ends its reader.
    if (found)
        usbip_vhci_detach_device(port);
    std::lock_guard<std::mutex> lock(boundDevicesMutex);
    boundDevices.erase(key);
}

void LinuxClientDriver::handleConnectionClosed(uint16_t connectionId)
{
    // The closed-connection handler detached what it knew of; a device whose
    // bind ack was still queued then is attached now and goes the same way.
    std::vector<uint64_t> keys;
    {
        std::lock_guard<std::mutex> lock(deviceRecordsMutex);
        for (const auto& record : deviceRecords)
            if (uint16_t(record.first >> 32) == connectionId)
                keys.push_back(record.first);
    }
    for (uint64_t key : keys)
        detachRecord(key);
    releaseAddressesOfConnection(connectionId);
}

// ---- sysfs ---------------------------------------------------------------------

std::string LinuxClientDriver::vhciDirectory() const
{
    return platform->path(kernelHasSuperSpeedHub() ? newVhciDirectory : oldVhciDirectory);
}

int LinuxClientDriver::findFreePortInStatus(const char* text, const char* hub)
{
    for (const std::string& line : statusLines(text)) {
        const std::vector<std::string> c = columns(line);
        unsigned long status = 0;
        if (c.size() < 3 || c[0] != hub || !sysfsDecimal(c[2], status) || status != portFree)
            continue;
        unsigned long port = 0;
        return sysfsDecimal(c[1], port) ? int(port) : -1;
    }
    return -1;
}

int LinuxClientDriver::findFreePortInOldStatus(const char* text)
{
    for (const std::string& line : statusLines(text)) {
        const std::vector<std::string> c = columns(line);
        unsigned long port = 0, status = 0;
        if (c.size() < 2 || !sysfsDecimal(c[1], status) || status != portFree)
            continue;
        if (sysfsDecimal(c[0], port))
            return int(port);
    }
    return -1;
}

int LinuxClientDriver::usbip_vhci_get_free_port_new_method(uint8_t speed)
{
    const char* hub = speed < bindAckSuperSpeed ? "hs" : "ss";
    const std::string directory = vhciDirectory();
    std::vector<char> text(statusBufferSize + 1);
    for (int i = 0; i < maxStatusFiles; ++i) {
        const std::string file = i == 0 ? directory + "/status" : directory + "/status." + std::to_string(i);
        std::fill(text.begin(), text.end(), '\0');
        const KernelPlatform::FileResult r = platform->readFile(file, text.data(), statusBufferSize);
        if (r.failed == KernelPlatform::Step::open) {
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
        const int port = findFreePortInStatus(text.data(), hub);
        if (port >= 0)
            return port;
    }
    wxLogError("There are no more free vhci_hcd ports, this device cant be attached!");
    return -1;
}

int LinuxClientDriver::usbip_vhci_get_free_port()
{
    std::vector<char> text(statusBufferSize + 1, '\0');
    const KernelPlatform::FileResult r = platform->readFile(vhciDirectory() + "/status", text.data(), statusBufferSize);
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

bool LinuxClientDriver::usbip_vhci_attach_device(int port, int socketFd, uint32_t devid, uint32_t speedCode,
                                                 uint32_t address)
{
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%u %d %u %u", unsigned(port) & 0xffu, socketFd, devid, speedCode);
    const KernelPlatform::FileResult r = platform->writeFile(vhciDirectory() + "/attach", line, size_t(n));
    if (r.ok())
        return true;
    if (r.failed == KernelPlatform::Step::open)
        wxLogError("Open error %lu while attaching device to the virtual host controller", errorNumber(r.error));
    else
        wxLogError("Write error %lu while attaching device to the virtual host controller", errorNumber(r.error));
    wxLogError("Error attaching remote device %u to vhci_hcd virtual port %d", address, port);
    return false;
}

bool LinuxClientDriver::usbip_vhci_detach_device(uint32_t port)
{
    char line[16];
    const int n = std::snprintf(line, sizeof line, "%d", int(port));
    const KernelPlatform::FileResult r = platform->writeFile(vhciDirectory() + "/detach", line, size_t(n));
    if (r.ok())
        return true;
    if (r.failed == KernelPlatform::Step::open)
        wxLogError("Open error %lu when detaching device from virtual host controller", errorNumber(r.error));
    else
        wxLogError("Write error %lu when detaching device from virtual host controller", errorNumber(r.error));
    wxLogError("Failed to detach device from vhci_hcd");
    return false;
}

// ---- descriptors -----------------------------------------------------------------

int LinuxClientDriver::endpointTransferKind(const uint8_t* block, size_t size, uint32_t configuration,
                                            uint8_t endpoint)
{
    // The standard descriptor types and an endpoint's transfer type bits.
    constexpr uint8_t configurationType = 2;
    constexpr uint8_t endpointType = 5;
    constexpr size_t endpointDescriptorSize = 7;
    constexpr uint8_t transferTypeMask = 3;
    constexpr uint8_t isochronousTransfer = 1;
    constexpr uint8_t bulkTransfer = 2;
    constexpr size_t deviceDescriptorSize = 18;
    constexpr size_t configurationHeaderSize = 9;
    size_t p = deviceDescriptorSize;
    while (p + configurationHeaderSize <= size) {
        const uint8_t* c = block + p;
        const size_t total = getU16(c + 2);
        if (c[1] != configurationType || total < configurationHeaderSize)
            return -1;
        const size_t end = std::min(size, p + total);
        if (c[5] == configuration) {
            for (size_t q = p + configurationHeaderSize; q + 2 <= end; q += block[q]) {
                if (block[q] < 2)
                    return -1;
                if (block[q + 1] == endpointType && block[q] >= endpointDescriptorSize &&
                    q + endpointDescriptorSize <= end && block[q + 2] == endpoint) {
                    switch (block[q + 3] & transferTypeMask) {
                    case isochronousTransfer:
                        return int(usbip::kindIsochronous);
                    case bulkTransfer:
                        return int(usbip::kindBulk);
                    default:
                        return int(usbip::kindInterrupt);
                    }
                }
            }
            return -1;
        }
        p += total;
    }
    return -1;
}

int LinuxClientDriver::transferKindOf(uint64_t device, uint8_t endpoint)
{
    std::lock_guard<std::mutex> lock(deviceRecordsMutex);
    auto it = deviceRecords.find(device);
    if (it == deviceRecords.end())
        return -1;
    DeviceRecord& record = it->second;
    auto cached = record.endpointKinds.find(endpoint);
    if (cached != record.endpointKinds.end())
        return cached->second;
    const int kind =
        endpointTransferKind(record.descriptors.data(), record.descriptors.size(), record.configuration, endpoint);
    if (kind >= 0)
        record.endpointKinds[endpoint] = uint8_t(kind);
    return kind;
}

// ---- the per-device reader -------------------------------------------------------

void LinuxClientDriver::usbipRxThreadRoutine(Reader* reader)
{
    onDeviceReader = true;
    const std::shared_ptr<DeviceSocket> socket = reader->socket;
    const int fd = socket->fd;
    // A socket serves one device: its key is learnt from the first request
    // and kept, even when the connection's compact addresses are freed.
    uint64_t device = 0;
    std::vector<uint8_t> scratch;
    uint8_t header[usbip::headerSize];
    for (;;) {
        const ssize_t got = receiveExactly(fd, header, sizeof header);
        if (got < 0) {
            const int e = errno;
            wxLogError("Receive usbip header failed, error %lu (%s)", errorNumber(e), systemErrorText(e));
            break;
        }
        if (size_t(got) < sizeof header) {
            const int e = errno;
            if (e != 0)
                wxLogError("Received partial usbip header, error %lu (%s)", errorNumber(e), systemErrorText(e));
            break;
        }
        const usbip::Command command = usbip::decodeCommand(header);
        if (device == 0) {
            uint32_t address = 0;
            uint16_t connectionId = 0;
            if (expandAddress(uint8_t(command.devid), address, connectionId))
                device = deviceKey(connectionId, address);
        }
        if (command.command == usbip::cmdSubmit) {
            if (!translateCmdSubmitToQuillbridge(command, socket, device, scratch))
                break;
        } else if (command.command == usbip::cmdUnlink) {
            translateUnlinkSubmitToQuillbridge(command, socket, device);
        } else {
            wxLogError("Unknown usbip header.base.command %u ", command.command);
        }
    }
    // Requests still waiting can never be answered on this socket, and its
    // number may soon belong to another: forget them before closing.
    dropPendingOfSocket(socket.get());
    {
        std::lock_guard<std::mutex> lock(socket->writeMutex);
        socket->closed = true;
        close(fd);
    }
    reader->finished = true;
}

bool LinuxClientDriver::translateCmdSubmitToQuillbridge(const usbip::Command& c,
                                                        const std::shared_ptr<DeviceSocket>& socket, uint64_t device,
                                                        std::vector<uint8_t>& scratch)
{
    usbip::SubmitExtent extent;
    if (!usbip::submitExtent(c, extent)) {
        // Nothing tells how much follows: the stream cannot be followed.
        wxLogError("Invalid usbip submit, direction %u, ep %u, transfer_buffer_length %d, number_of_packets %d",
                   c.direction, c.ep, c.transferBufferLength, c.numberOfPackets);
        return false;
    }
    const uint32_t address = uint32_t(device);
    const uint16_t connectionId = uint16_t(device >> 32);
    const bool setAddress = usbip::isSetAddress(c);

    uint8_t* message = nullptr;
    if (device != 0 && !setAddress) {
        if (c.ep == 0) {
            message = usbip::isClearEndpointHalt(c) ? usbip::buildClearHaltRequest(c, address)
                                                    : usbip::buildControlRequest(c, address, extent.outData);
        } else {
            const int kind = transferKindOf(device, c.endpointAddress());
            if (kind < 0)
                wxLogInfo("Unknown endpoint type for device %u, ep %u", c.devid, c.ep);
            else if (uint32_t(kind) == usbip::kindIsochronous)
                message = usbip::buildIsoRequest(c, address, extent.isoPackets, extent.outData);
            else
                message = usbip::buildBulkIntRequest(c, address, uint32_t(kind), extent.outData);
        }
    }

    // The OUT data goes straight into the request when it takes any.
    const bool iso = extent.isoPackets != 0;
    if (extent.outData != 0) {
        uint8_t* into = nullptr;
        if (message != nullptr && ServerMessage::type(message) != MSG_CLEAR_HALT) {
            into = message + usbip::outDataOffset(message);
        } else {
            scratch.resize(extent.outData);
            into = scratch.data();
        }
        const ssize_t got = receiveExactly(socket->fd, into, extent.outData);
        if (size_t(std::max<ssize_t>(got, 0)) < extent.outData) {
            const int e = errno;
            if (iso && got < 0)
                wxLogError("Receive submit usbip (iso out) data failed, error %lu (%s)", errorNumber(e), systemErrorText(e));
            else if (iso)
                wxLogError("Received partial usbip (iso out) data, error %lu (%s)", errorNumber(e), systemErrorText(e));
            else if (got < 0)
                wxLogError("Receive submit usbip out data failed, error %lu (%s)", errorNumber(e), systemErrorText(e));
            else
                wxLogError("Received partial usbip out data, error %lu (%s)", errorNumber(e), systemErrorText(e));
            ServerMessage::release(message);
            return false;
        }
    }
    if (iso) {
        const size_t bytes = usbip::isoDescriptorSize * extent.isoPackets;
        scratch.resize(bytes);
        const ssize_t got = receiveExactly(socket->fd, scratch.data(), bytes);
        if (size_t(std::max<ssize_t>(got, 0)) < bytes) {
            const int e = errno;
            if (got < 0)
                wxLogError("Receive submit usbip (iso in packet setup) data failed, error %lu (%s)", errorNumber(e),
                           systemErrorText(e));
            else
                wxLogError("Received partial usbip (iso packet setup) data, error %lu (%s)", errorNumber(e),
                           systemErrorText(e));
            ServerMessage::release(message);
            return false;
        }
    }

    if (setAddress)
        return translateUSBIPCtrlRequestToQuillbridge(c, *socket);

    PendingUrb urb;
    urb.request = usbip::pendingFromCommand(c, message != nullptr ? ServerMessage::type(message) : 0);
    urb.socket = socket;
    urb.local = message == nullptr;
    if (iso) {
        urb.request.isoDescriptors.assign(scratch.begin(), scratch.begin() + long(usbip::isoDescriptorSize * extent.isoPackets));
        if (message != nullptr && ServerMessage::type(message) == MSG_ISO_TRANSFER)
            usbip::setIsoPacketLengths(message, scratch.data(), extent.isoPackets);
    }
    {
        std::lock_guard<std::mutex> lock(pendingUrbsMutex);
        pendingUrbs.insert_or_assign(PendingKey{device, c.seqnum}, std::move(urb));
    }
    if (message != nullptr)
        handleDriverRxMsg(message, connectionId);
    return true;
}

bool LinuxClientDriver::translateUSBIPCtrlRequestToQuillbridge(const usbip::Command& c, DeviceSocket& socket)
{
    // The address is the kernel's business with its own virtual port; the
    // remote device already has one.
    uint8_t header[usbip::headerSize];
    usbip::encodeReply(usbip::localSubmitReply(c), header);
    const iovec part{header, sizeof header};
    const WriteOutcome o = writeReply(socket, &part, 1);
    if (o.ok)
        return true;
    if (o.partial)
        wxLogError("Sending entire manual ret_submit for SET_ADDRESS, error %lu (%s)", errorNumber(o.error),
                   systemErrorText(o.error));
    else
        wxLogError("Sending manual ret_submit for SET_ADDRESS, error %lu (%s)", errorNumber(o.error),
                   systemErrorText(o.error));
    return false;
}

void LinuxClientDriver::translateUnlinkSubmitToQuillbridge(const usbip::Command& c,
                                                           const std::shared_ptr<DeviceSocket>& socket, uint64_t device)
{
    bool found = false;
    bool local = false;
    uint32_t direction = 0, ep = 0;
    {
        std::lock_guard<std::mutex> lock(pendingUrbsMutex);
        auto it = pendingUrbs.find(PendingKey{device, c.unlinkSeqnum()});
        if (it != pendingUrbs.end() && it->second.socket == socket) {
            found = true;
            local = it->second.local;
            direction = it->second.request.direction;
            ep = it->second.request.ep;
            pendingUrbs.erase(it);
        }
    }
    // A request already answered needs nothing: the kernel has its answer.
    if (!found)
        return;
    if (!local) {
        if (uint8_t* m = usbip::buildUnlinkRequest(c.unlinkSeqnum(), uint32_t(device), uint8_t(ep | (direction << 7))))
            handleDriverRxMsg(m, uint16_t(device >> 32));
    }
    uint8_t header[usbip::headerSize];
    usbip::encodeReply(usbip::unlinkReply(c, direction, ep), header);
    const iovec part{header, sizeof header};
    const WriteOutcome o = writeReply(*socket, &part, 1);
    if (o.ok)
        return;
    if (o.partial) {
        if (o.error != 0)
            wxLogError("Partial manual RET_UNLINK sent to vhci_hcd, error %lu (%s)", errorNumber(o.error),
                       systemErrorText(o.error));
    } else if (o.error != EBADF && o.error != EPIPE) {
        wxLogError("Send manual RET_UNLINK to vhci_hcd (second) failed, error %lu (%s)", errorNumber(o.error),
                   systemErrorText(o.error));
    }
}

bool LinuxClientDriver::takePendingUrb(uint64_t device, uint32_t seqnum, PendingUrb& out)
{
    std::lock_guard<std::mutex> lock(pendingUrbsMutex);
    auto it = pendingUrbs.find(PendingKey{device, seqnum});
    // A local record was never sent: no server can answer it.
    if (it == pendingUrbs.end() || it->second.local)
        return false;
    out = std::move(it->second);
    pendingUrbs.erase(it);
    return true;
}

bool LinuxClientDriver::pendingRequestShape(uint16_t connectionId, uint32_t address, uint32_t tag, PendingShape& out)
{
    std::lock_guard<std::mutex> lock(pendingUrbsMutex);
    auto it = pendingUrbs.find(PendingKey{deviceKey(connectionId, address), tag});
    if (it == pendingUrbs.end() || it->second.local)
        return false;
    const usbip::PendingRequest& r = it->second.request;
    out.requestType = r.requestType;
    out.in = r.direction == usbip::directionIn;
    out.bufferLength = uint32_t(std::max(r.transferBufferLength, 0));
    out.packets = uint32_t(std::max(r.numberOfPackets, 0));
    return true;
}

void LinuxClientDriver::failPendingOfDevice(uint64_t device)
{
    std::vector<PendingUrb> failed;
    {
        std::lock_guard<std::mutex> lock(pendingUrbsMutex);
        for (auto it = pendingUrbs.begin(); it != pendingUrbs.end();) {
            if (it->first.device == device) {
                failed.push_back(std::move(it->second));
                it = pendingUrbs.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (PendingUrb& urb : failed) {
        usbip::Answer answer;
        usbip::encodeFailedAnswer(urb.request, usbip::statusShutdown, answer);
        const iovec parts[2] = {{answer.header, usbip::headerSize}, {answer.isoTail.data(), answer.isoTail.size()}};
        const WriteOutcome o = writeReply(*urb.socket, parts, 2);
        if (!o.ok && !deviceGone(o.error))
            wxLogError("Send failed RET_SUBMIT to vhci_hcd, error %lu (%s)", errorNumber(o.error), systemErrorText(o.error));
    }
}

void LinuxClientDriver::dropPendingOfSocket(const DeviceSocket* socket)
{
    std::lock_guard<std::mutex> lock(pendingUrbsMutex);
    for (auto it = pendingUrbs.begin(); it != pendingUrbs.end();) {
        if (it->second.socket.get() == socket)
            it = pendingUrbs.erase(it);
        else
            ++it;
    }
}

// ---- answers -----------------------------------------------------------------------

bool LinuxClientDriver::deviceGone(int error)
{
    return error == EBADF || error == EPIPE;
}

LinuxClientDriver::WriteOutcome LinuxClientDriver::writeReply(DeviceSocket& socket, const iovec* parts, int count)
{
    constexpr int maxParts = 4;
    WriteOutcome outcome;
    std::lock_guard<std::mutex> lock(socket.writeMutex);
    if (socket.closed) {
        outcome.ok = false;
        outcome.inHeader = true;
        outcome.error = EBADF;
        return outcome;
    }
    iovec left[maxParts];
    count = std::min(count, maxParts);
    std::copy(parts, parts + count, left);
    int first = 0;
    for (;;) {
        while (first < count && left[first].iov_len == 0)
            ++first;
        if (first == count)
            return outcome;
        msghdr m{};
        m.msg_iov = left + first;
        m.msg_iovlen = size_t(count - first);
        ssize_t n = sendmsg(socket.fd, &m, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            outcome.ok = false;
            outcome.error = errno;
            outcome.inHeader = first == 0;
            outcome.partial = left[first].iov_base != parts[first].iov_base;
            return outcome;
        }
        size_t sent = size_t(n);
        while (sent > 0 && first < count) {
            if (sent >= left[first].iov_len) {
                sent -= left[first].iov_len;
                left[first].iov_len = 0;
                ++first;
            } else {
                left[first].iov_base = static_cast<uint8_t*>(left[first].iov_base) + sent;
                left[first].iov_len -= sent;
                sent = 0;
            }
        }
    }
}

void LinuxClientDriver::translateToUSBIP(uint8_t* m, uint16_t connectionId)
{
    const uint8_t type = ServerMessage::type(m);
    const uint64_t device = deviceKey(connectionId, ServerMessage::address(m));
    const uint32_t tag = ServerMessage::tag(m);
    if (!usbip::isTransferAnswer(type)) {
        // Only the tag is read. A request with that tag stays pending: its
        // real answer (or the kernel's unlink) may still come.
        bool pending = false;
        {
            std::lock_guard<std::mutex> lock(pendingUrbsMutex);
            auto it = pendingUrbs.find(PendingKey{device, tag});
            pending = it != pendingUrbs.end() && !it->second.local;
        }
        if (pending)
            wxLogError("Unexpected msg->type %u response to usbip request", unsigned(type));
        return;
    }
    PendingUrb urb;
    if (!takePendingUrb(device, tag, urb))
        return;
    // The return takes the request's shape, whatever type the answer has: an
    // isochronous request gets its packet descriptors even from an answer
    // of another kind.
    switch (urb.request.requestType) {
    case MSG_CLEAR_HALT:
        translateClearHaltAckToUSBIP(m, urb);
        break;
    case MSG_ISO_TRANSFER:
        translateIsoAckToUSBIP(m, urb);
        break;
    default:
        translateBulkIntCtlAckToUSBIP(m, connectionId, urb);
        break;
    }
}

void LinuxClientDriver::translateBulkIntCtlAckToUSBIP(const uint8_t* m, uint16_t connectionId, PendingUrb& urb)
{
    usbip::Answer answer;
    usbip::encodeAnswer(m, urb.request, answer);
    if (answer.problem != nullptr)
        wxLogError("Answer to usbip request %u does not fit it: %s", urb.request.seqnum, answer.problem);
    if (answer.configurationChanged) {
        std::lock_guard<std::mutex> lock(deviceRecordsMutex);
        auto it = deviceRecords.find(deviceKey(connectionId, ServerMessage::address(m)));
        if (it != deviceRecords.end()) {
            it->second.configuration = answer.configuration;
            // The same endpoint address may have another kind there.
            it->second.endpointKinds.clear();
        }
    }
    const iovec parts[2] = {{answer.header, usbip::headerSize},
                            {const_cast<uint8_t*>(answer.data), answer.dataLength}};
    const WriteOutcome o = writeReply(*urb.socket, parts, 2);
    if (o.ok || deviceGone(o.error))
        return;
    if (o.inHeader && o.partial)
        wxLogError("Partial RET_SUBMIT sent to vhci_hcd, error %lu (%s)", errorNumber(o.error), systemErrorText(o.error));
    else if (o.inHeader)
        wxLogError("Send RET_SUBMIT to vhci_hcd failed, error %lu (%s)", errorNumber(o.error), systemErrorText(o.error));
    else if (o.partial)
        wxLogError("Failed to send entire retSubmit IN data, error %lu (%s)", errorNumber(o.error),
                   systemErrorText(o.error));
    else
        wxLogError("Failed to send retSubmit IN data, error %lu (%s)", errorNumber(o.error), systemErrorText(o.error));
}

void LinuxClientDriver::translateClearHaltAckToUSBIP(const uint8_t* m, PendingUrb& urb)
{
    usbip::Answer answer;
    usbip::encodeAnswer(m, urb.request, answer);
    if (answer.problem != nullptr)
        wxLogError("Answer to usbip request %u does not fit it: %s", urb.request.seqnum, answer.problem);
    const iovec parts[2] = {{answer.header, usbip::headerSize},
                            {const_cast<uint8_t*>(answer.data), answer.dataLength}};
    const WriteOutcome o = writeReply(*urb.socket, parts, 2);
    if (o.ok || deviceGone(o.error))
        return;
    if (o.partial && o.error != 0)
        wxLogError("Partial RET_SUBMIT (CLEAR HALT ACK) sent to vhci_hcd, error %lu (%s)", errorNumber(o.error),
                   systemErrorText(o.error));
    else
        wxLogError("Send RET_SUBMIT (CLEAR_HALT ACK) to vhci_hcd failed, error %lu (%s)", errorNumber(o.error),
                   systemErrorText(o.error));
}

void LinuxClientDriver::translateIsoAckToUSBIP(const uint8_t* m, PendingUrb& urb)
{
    usbip::Answer answer;
    usbip::encodeAnswer(m, urb.request, answer);
    if (answer.problem != nullptr)
        wxLogError("Answer to usbip request %u does not fit it: %s", urb.request.seqnum, answer.problem);
    // Header, data and descriptors in one gathered write.
    const iovec parts[2] = {{answer.header, usbip::headerSize}, {answer.isoTail.data(), answer.isoTail.size()}};
    const WriteOutcome o = writeReply(*urb.socket, parts, 2);
    if (o.ok || deviceGone(o.error))
        return;
    wxLogError("Send RET_SUBMIT (ISO_ACK) to vhci_hcd failed, error %lu (%s)", errorNumber(o.error),
               systemErrorText(o.error));
}
