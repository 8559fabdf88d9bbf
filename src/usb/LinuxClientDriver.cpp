/*
 * Attaches devices of the server to the local kernel through vhci_hcd and detaches them again. The
 * transmit thread takes queued messages in turn: a successful bind ack leads to a free port, a
 * connection to the driver's own listener, a device record and then the attach, while unbind acks
 * and closed connections end in detachRecord. Remaining message types go to translateToUSBIP.
 * Device records and bound devices share one key but have separate mutexes, because other threads
 * use them too. Shutdown joins the transmit thread first, then the listener thread, then the
 * readers.
 */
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
#include "usb/DriverSockets.h"
#include "usb/VhciPorts.h"

// The explicit length keeps the leading NUL, which would otherwise end the string at once: 1 + 10
// bytes make 11.
const std::string LinuxClientDriver::defaultListenName("\0sbip_local", 11);

namespace {

wxString nameFromServer(const uint8_t* text, size_t room)
{
    const char* bytes = reinterpret_cast<const char*>(text);
    // The name may fill its room without a terminating NUL, so the search for one stops at room.
    return utf8OrLatin1(bytes, strnlen(bytes, room));
}

} // namespace

using driverSockets::errorNumber;

LinuxClientDriver::LinuxClientDriver(wxEvtHandler* bus_, std::unique_ptr<ClientDriverHost> host_,
                                     KernelPlatform* platform_)
    : ClientDriver(bus_, std::move(host_)),
      platform(platform_ != nullptr ? platform_ : &KernelPlatform::system())
{
}

LinuxClientDriver::~LinuxClientDriver()
{
    // Handlers go first, so that no new event reaches a driver being taken down. stop runs here,
    // while the members that the threads use still exist.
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
    // The script sees the log line as $1, Y or N as $2 and the snoop switch's file as $3.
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
    // An open listening socket marks a started driver, so a repeated start changes nothing.
    if (listenSocket >= 0)
        return true;
    std::string release;
    int error = 0;
    if (!platform->kernelRelease(release, error)) {
        wxLogError("Error %d calling uname, %s", error, systemErrorText(error));
        return false;
    }
    int major = 0, minor = 0;
    // "6.1.0-58-amd64" gives 6 and 1. A release text without two leading numbers counts as 0.0 and
    // does not stop the start.
    if (std::sscanf(release.c_str(), "%d.%d", &major, &minor) == 2) {
        kernelMajor = major;
        kernelMinor = minor;
    } else {
        kernelMajor = 0;
        kernelMinor = 0;
    }
    return startUSBIPServer();
}

void LinuxClientDriver::stop()
{
    {
        // The upper half of a key is the connection id and the low 32 bits are the address:
        // 0x300000007 is address 7 on connection 3. A null unbind message is skipped, since a null
        // in the queue would end the transmit thread early.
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
            // Keys are copied out first because detachRecord takes this mutex itself and erases
            // from the map.
            std::lock_guard<std::mutex> lock(deviceRecordsMutex);
            for (const auto& record : deviceRecords)
                left.push_back(record.first);
        }
        for (uint64_t key : left)
            detachRecord(key);
    }
    if (usbipServerThread.joinable()) {
        // Set before the shutdown, so that the listener thread finds the flag when the shutdown
        // wakes it.
        stopping = true;
        shutdown(listenSocket, SHUT_RDWR);
        usbipServerThread.join();
        // Readers end when the kernel closes their socket at detach. One whose
        // detach failed would wait for ever, so every socket still open is
        // shut down here: the kernel then drops that device by itself.
        for (auto& reader : usbipRxThreads) {
            {
                // The closed flag and the descriptor are used under one lock: a number already
                // closed could by now belong to another socket, which the shutdown would hit.
                std::lock_guard<std::mutex> lock(reader->socket->writeMutex);
                if (!reader->socket->closed)
                    shutdown(reader->socket->fd, SHUT_RDWR);
            }
            // Joined outside the lock, so a reader that needs writeMutex to finish can still take
            // it.
            reader->thread.join();
        }
        usbipRxThreads.clear();
    }
    if (listenSocket >= 0) {
        // Closed after the joins, so the number cannot be reused while a thread still works with
        // it. The -1 lets start run again.
        close(listenSocket);
        listenSocket = -1;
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
            // This message carries the connection id in its address field, so the queue entry's id
            // is not used.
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
        // Handlers only borrow the message. Whatever must outlive this call is copied, as
        // bindDevice does with the descriptors.
        ServerMessage::release(m);
    }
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
    // Reports the failed attach first, then asks for the device to be given up, so the two events
    // are posted in that order.
    auto stopUsing = [&] {
        attachOutcome(false);
        QualifiedAddressPayload payload;
        payload.address = address;
        payload.connectionId = connectionId;
        postPayloadEvent(ID_PERFORM_STOP_USING_DEVICE, payload, bus);
    };

    const size_t total = ServerMessage::totalSize(m);
    // Keeps the subtraction for the name's room from wrapping around. A message of exactly
    // bindAckNameOffset bytes passes and has an empty name.
    if (total < bindAckNameOffset) {
        wxLogError("Bind ack for device %u is too short (%lu bytes)", address, static_cast<unsigned long>(total));
        stopUsing();
        return;
    }
    // A result other than 1 ends here without an event; the failures found on this side go through
    // stopUsing.
    if (getI32(m + bindAckResultOffset) != 1)
        return;
    {
        // The kernel already has it: attaching again would orphan that port.
        std::unique_lock<std::mutex> lock(deviceRecordsMutex);
        if (deviceRecords.count(key) != 0) {
            // Released before posting, so that no event goes out while the records are locked.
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
        // Port 0 is stored as 1, the same plus-one numbering that findVhciPortOfDevice uses, where
        // 0 means not found. The entry is made before the attached event is posted, so a receiver
        // of that event can already find it.
        boundDevices.emplace(key, uint16_t(port + 1));
    }
    attachOutcome(true);
}

int LinuxClientDriver::bindDevice(uint8_t* m, uint16_t connectionId)
{
    const uint32_t address = ServerMessage::address(m);
    const uint64_t key = deviceKey(connectionId, address);
    const uint8_t speed = m[bindAckSpeedOffset];

    const std::string directory = vhciDirectory();
    // The newer method is also told whether the device is super speed, as the port has to suit the
    // device's speed. A negative port means none was found, and nothing has been opened yet.
    const int port = kernelHasSuperSpeedHub()
                         ? vhci::usbip_vhci_get_free_port_new_method(*platform, directory, speed >= bindAckSuperSpeed)
                         : vhci::usbip_vhci_get_free_port(*platform, directory);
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
    if (!driverSockets::abstractAddress(listenName, listener, length) ||
        connect(fd, reinterpret_cast<const sockaddr*>(&listener), length) != 0) {
        const int e = errno;
        wxLogError("connect failed, error %lu (%s)", errorNumber(e), systemErrorText(e));
        return -1;
    }
    // A Unix stream connect can succeed while the connection still waits in the listener's queue,
    // so success does not show that a thread reads the other end. Connections are numbered from
    // the count kept here: the third waits until three accepts have been handled.
    if (!waitForReader(++ownConnects)) {
        wxLogError("No reader for the USB/IP socket of device %u: not attached", address);
        return -1;
    }

    // Device id 0 would name no device: every request of it would be lost.
    const uint8_t devid = compressAddress(address, connectionId);
    if (devid == 0) {
        return -1;
    }
    // Lower speeds are passed as one more than the message's value, so 0 becomes 1. Super speed
    // needs its own code because the kernel's numbering has wireless USB between high and super
    // speed.
    const uint32_t speedCode = speed < bindAckSuperSpeed ? speed + 1u : kernelSuperSpeedCode;

    // The record exists before the kernel sees the device: its first
    // requests come a moment after the attach.
    {
        DeviceRecord record;
        record.port = uint32_t(port);
        // Copied because the message is released after this handler, while transferKindOf reads
        // the descriptors for as long as the record exists.
        record.descriptors.assign(m + bindAckDescriptorOffset, m + bindAckDescriptorOffset + descriptorBlockSize);
        std::lock_guard<std::mutex> lock(deviceRecordsMutex);
        deviceRecords[key] = std::move(record);
    }
    if (!vhci::usbip_vhci_attach_device(*platform, directory, port, fd, devid, speedCode, address)) {
        {
            std::lock_guard<std::mutex> lock(deviceRecordsMutex);
            // A record left behind would make the next bind ack for this device look like one
            // already attached.
            deviceRecords.erase(key);
        }
        return -1;
    }
    return port;
}

bool LinuxClientDriver::waitForReader(uint64_t connectNumber)
{
    std::unique_lock<std::mutex> lock(acceptMutex);
    // The wait tests the count rather than a single signal, so an accept handled before the wait
    // began is not missed. After five seconds without it the attach is given up.
    if (!acceptHandled.wait_for(lock, std::chrono::seconds(5), [&] { return acceptsHandled >= connectNumber; }))
        return false;
    // The accept may have been handled without a reader starting. Remembering the latest such
    // number is enough, since bindDevice waits for one connection before it makes the next.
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
        // Finding and erasing happen under one lock, so a second call for the same key finds
        // nothing and cannot detach a port that has since gone to another device. The lock ends
        // before the kernel is asked to detach.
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
        vhci::usbip_vhci_detach_device(*platform, vhciDirectory(), port);
    // Runs even when no record was found; erasing a missing key does nothing.
    std::lock_guard<std::mutex> lock(boundDevicesMutex);
    boundDevices.erase(key);
}

void LinuxClientDriver::handleConnectionClosed(uint16_t connectionId)
{
    // The closed-connection handler detached what it knew of; a device whose
    // bind ack was still queued then is attached now and goes the same way.
    std::vector<uint64_t> keys;
    {
        // Matching keys are collected before any detach, since detachRecord locks the same mutex
        // and would invalidate the iteration.
        std::lock_guard<std::mutex> lock(deviceRecordsMutex);
        for (const auto& record : deviceRecords)
            if (uint16_t(record.first >> 32) == connectionId)
                keys.push_back(record.first);
    }
    for (uint64_t key : keys)
        detachRecord(key);
    // Comes after the detaches, so the collected devices have lost their records before the
    // connection's addresses are released.
    releaseAddressesOfConnection(connectionId);
}

std::string LinuxClientDriver::vhciDirectory() const
{
    return vhci::directory(*platform, kernelHasSuperSpeedHub());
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
    // The block starts with the 18-byte device descriptor, followed by whole configurations. If
    // the first is 32 bytes long, it covers offsets 18 to 49 and the next begins at 50.
    size_t p = deviceDescriptorSize;
    while (p + configurationHeaderSize <= size) {
        const uint8_t* c = block + p;
        const size_t total = getU16(c + 2);
        // A total below the header's own size is refused; a total of 0 would keep p in place and
        // loop for ever.
        if (c[1] != configurationType || total < configurationHeaderSize)
            return -1;
        // The stated total may reach past the stored block, so the walk ends at whichever comes
        // first.
        const size_t end = std::min(size, p + total);
        // Byte 5 is the configuration's own value, not its position in the block.
        if (c[5] == configuration) {
            for (size_t q = p + configurationHeaderSize; q + 2 <= end; q += block[q]) {
                // Descriptors are stepped over by their own length byte, and a length of 0 would
                // repeat the same one without end.
                if (block[q] < 2)
                    return -1;
                // The full address is compared, direction bit included, so 0x81 and 0x01 are
                // different endpoints. The first match decides, even if another alternate setting
                // lists the endpoint again.
                if (block[q + 1] == endpointType && block[q] >= endpointDescriptorSize &&
                    q + endpointDescriptorSize <= end && block[q + 2] == endpoint) {
                    // Only the low two bits hold the type: attributes 0x05 give 1, isochronous.
                    // Values 0 and 3 both fall to the default.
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
            // The requested configuration lacks this endpoint; later configurations are not
            // searched, as they are not the one in use.
            return -1;
        }
        p += total;
    }
    return -1;
}

int LinuxClientDriver::transferKindOf(uint64_t device, uint8_t endpoint)
{
    // Held to the end, because record refers into the map and an erase on another thread would
    // leave it dangling.
    std::lock_guard<std::mutex> lock(deviceRecordsMutex);
    auto it = deviceRecords.find(device);
    if (it == deviceRecords.end())
        return -1;
    DeviceRecord& record = it->second;
    auto cached = record.endpointKinds.find(endpoint);
    // An entry is keyed by endpoint alone, so it is right only for the configuration under which
    // it was computed.
    if (cached != record.endpointKinds.end())
        return cached->second;
    const int kind =
        endpointTransferKind(record.descriptors.data(), record.descriptors.size(), record.configuration, endpoint);
    // A failed lookup is not kept, so the next call searches again and can succeed once the
    // configuration has changed.
    if (kind >= 0)
        record.endpointKinds[endpoint] = uint8_t(kind);
    return kind;
}
