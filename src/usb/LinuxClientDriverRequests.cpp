/*
 * Accepts the kernel-side connections and turns what arrives on them into requests for the
 * servers. The listener thread starts one reader per accepted connection; the reader decodes a
 * header, receives the payload that belongs to it, stores a pending record and only then passes
 * the message on. Records leave the table through an answer, an unlink, a failed device or the end
 * of their socket, under pendingUrbsMutex, so only one of these settles a given record. Replies
 * are written after that lock is released, under the socket's own lock.
 */
#include "usb/LinuxClientDriver.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <wx/log.h>

#include "core/ErrorText.h"
#include "core/MessageTypes.h"
#include "core/ServerMessage.h"
#include "core/ThreadStart.h"
#include "core/UniqueFd.h"
#include "usb/DriverSockets.h"

// The USB/IP side of the driver: the listener the kernel's sockets connect
// to, one reader per device turning the kernel's requests into messages for
// the servers, and the table of requests waiting for their answer.

using driverSockets::abstractAddress;
using driverSockets::errorNumber;
using driverSockets::receiveExactly;

namespace {

// Set on the per-device reader threads.
thread_local bool onDeviceReader = false;

constexpr int listenBacklog = 5;

} // namespace

// ---- the listener ------------------------------------------------------------

bool LinuxClientDriver::startUSBIPServer()
{
    // UniqueFd closes the socket on the early returns; release() hands it to listenSocket once it
    // is listening.
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        // errno is copied at once, because the logging calls that follow may change it.
        const int e = errno;
        wxLogError("Creating socket for unix domain server, error %lu (%s)", errorNumber(e), systemErrorText(e));
        return false;
    }
    sockaddr_un address;
    socklen_t length = 0;
    // The length matters as much as the address: an abstract name starts with a NUL byte, so its
    // end is given by the length and not by a terminator.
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
    // Both members must be set before the threads start, since the listener reads stopping first
    // and then accepts on listenSocket.
    listenSocket = fd.release();
    stopping = false;
    // If the listener cannot start, the transmit thread is not tried. stop() is therefore also
    // called with just one of the two running.
    if (!startThread(usbipServerThread, "USB/IP listener", &LinuxClientDriver::usbipServerThreadRoutine, this) ||
        !startThread(driverTxThread, "driver transmit", &LinuxClientDriver::driverTxThreadRoutine, this)) {
        stop();
        return false;
    }
    return true;
}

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
            // A failing accept during a stop is the normal way out and is not logged.
            if (stopping)
                return;
            // These two errors concern a single attempt and leave the listening socket usable;
            // other errors end the thread.
            if (e == EINTR || e == ECONNABORTED)
                continue;
            wxLogError("accept unix domain socket server failed, error %lu (%s)", errorNumber(e), systemErrorText(e));
            return;
        }

        // Readers that have ended are joined as new ones come.
        for (auto it = usbipRxThreads.begin(); it != usbipRxThreads.end();) {
            // The reader sets finished as its last step, so this join hardly waits and does not
            // hold up new connections.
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
        // The kernel noted these credentials when the peer connected; they are not data the peer
        // sent.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &credentialsLength) != 0 ||
            credentials.pid != getpid()) {
            // A refused connection leaves acceptsHandled alone. Otherwise the count would run
            // ahead of ownConnects, and a bind would take a stranger's connection for its own.
            wxLogWarning("USB/IP connection from process %ld refused", long(credentials.pid));
            close(fd);
        } else {
            auto reader = std::make_unique<Reader>();
            // The reader and the pending records share this object, so it can outlive the reader
            // thread. The descriptor in it is closed by the reader, or below when no reader could
            // be started.
            reader->socket = std::make_shared<DeviceSocket>(fd);
            // The plain pointer stays valid after the move into the list, because the Reader
            // itself does not move, only its owner does.
            Reader* started = reader.get();
            bool running = startThread(started->thread, "USB/IP device reader", &LinuxClientDriver::usbipRxThreadRoutine,
                                       this, started);
            if (running)
                usbipRxThreads.push_back(std::move(reader));
            else
                close(fd);
            {
                // Failure is counted too, so that a waiting bind wakes either way. If the third
                // accept gets no reader, both numbers become 3, which tells the third bind that
                // nobody reads its socket.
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

// A reader answering a request of its own never writes to the socket it
// should be reading: its answers are queued.
bool LinuxClientDriver::takesAnswerInline(const uint8_t* message) const
{
    return !onDeviceReader && usbip::isTransferAnswer(ServerMessage::type(message));
}

// ---- the per-device readers -------------------------------------------------------

void LinuxClientDriver::usbipRxThreadRoutine(Reader* reader)
{
    onDeviceReader = true;
    // This copy keeps the socket object alive until the routine ends, even when no pending record
    // refers to it.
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
        // Fewer bytes than a header means the stream has ended. An errno of zero is taken as an
        // orderly end and is not logged.
        if (size_t(got) < sizeof header) {
            const int e = errno;
            if (e != 0)
                wxLogError("Received partial usbip header, error %lu (%s)", errorNumber(e), systemErrorText(e));
            break;
        }
        const usbip::Command command = usbip::decodeCommand(header);
        // Zero means the key is not known yet. If the address cannot be expanded, the next request
        // tries again; until then submits are kept as local records and reach no server.
        if (device == 0) {
            uint32_t address = 0;
            uint16_t connectionId = 0;
            if (expandAddress(uint8_t(command.devid), address, connectionId))
                device = deviceKey(connectionId, address);
        }
        if (command.command == usbip::cmdSubmit) {
            // False means that the payload could not be followed or a reply could not be written,
            // so reading another header from this stream makes no sense.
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
        // Taking the lock waits for a reply in progress. Setting closed and closing in one locked
        // step means that a later writer sees the flag before it can use the descriptor's number.
        std::lock_guard<std::mutex> lock(socket->writeMutex);
        socket->closed = true;
        close(fd);
    }
    // Must stay last: the listener joins the thread and destroys this Reader once it sees the
    // flag.
    reader->finished = true;
}

// Builds the message before reading the payload, so that OUT data can be received straight into
// it. The message is released here if receiving fails; once passed to handleDriverRxMsg it is not
// touched again. False ends the reader.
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
    // The key holds the address in its low 32 bits and the connection above them: 0x200000005
    // gives address 5 on connection 2.
    const uint32_t address = uint32_t(device);
    const uint16_t connectionId = uint16_t(device >> 32);
    const bool setAddress = usbip::isSetAddress(c);

    // Stays null for SET_ADDRESS, an unknown device or endpoint, or a builder that returns
    // nothing. The steps below must cope with that.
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

    // The payload is read even without a message; otherwise the next header would be read from the
    // middle of this request's data.
    if (!receiveSubmitData(c, extent, message, socket->fd, scratch)) {
        ServerMessage::release(message);
        return false;
    }
    // SET_ADDRESS is answered locally and never reaches the server.
    if (setAddress)
        return translateUSBIPCtrlRequestToQuillbridge(c, *socket);
    // The record must be in the table before the message leaves, or a quick answer would find no
    // request and be dropped.
    storePendingUrb(c, extent, message, socket, device, scratch);
    if (message != nullptr)
        handleDriverRxMsg(message, connectionId);
    return true;
}

// On return from an isochronous submit scratch holds just the packet descriptors, which
// storePendingUrb relies on; OUT data parked there before has been overwritten.
bool LinuxClientDriver::receiveSubmitData(const usbip::Command& c, const usbip::SubmitExtent& extent, uint8_t* message,
                                          int fd, std::vector<uint8_t>& scratch)
{
    // The OUT data goes straight into the request when it takes any.
    const bool iso = extent.isoPackets != 0;
    if (extent.outData != 0) {
        uint8_t* into = nullptr;
        // A clear-halt message takes no data, so any bytes that follow its submit are read into
        // scratch only to get past them.
        if (message != nullptr && ServerMessage::type(message) != MSG_CLEAR_HALT) {
            into = message + usbip::outDataOffset(message);
        } else {
            scratch.resize(extent.outData);
            into = scratch.data();
        }
        const ssize_t got = receiveExactly(fd, into, extent.outData);
        // A result of -1 is raised to 0 before the cast; as a size_t it would be a huge number and
        // pass for a complete read.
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
            return false;
        }
    }
    if (iso) {
        // The descriptors come after the OUT data on the stream. An isochronous IN submit has no
        // OUT data, so they follow its header directly.
        const size_t bytes = usbip::isoDescriptorSize * extent.isoPackets;
        scratch.resize(bytes);
        const ssize_t got = receiveExactly(fd, scratch.data(), bytes);
        if (size_t(std::max<ssize_t>(got, 0)) < bytes) {
            const int e = errno;
            if (got < 0)
                wxLogError("Receive submit usbip (iso in packet setup) data failed, error %lu (%s)", errorNumber(e),
                           systemErrorText(e));
            else
                wxLogError("Received partial usbip (iso packet setup) data, error %lu (%s)", errorNumber(e),
                           systemErrorText(e));
            return false;
        }
    }
    return true;
}

void LinuxClientDriver::storePendingUrb(const usbip::Command& c, const usbip::SubmitExtent& extent, uint8_t* message,
                                        const std::shared_ptr<DeviceSocket>& socket, uint64_t device,
                                        const std::vector<uint8_t>& scratch)
{
    PendingUrb urb;
    // Type 0 marks a request for which no message was built.
    urb.request = usbip::pendingFromCommand(c, message != nullptr ? ServerMessage::type(message) : 0);
    urb.socket = socket;
    urb.local = message == nullptr;
    if (extent.isoPackets != 0) {
        // Copied, because the reader uses scratch again for its next submit.
        urb.request.isoDescriptors.assign(scratch.begin(), scratch.begin() + long(usbip::isoDescriptorSize * extent.isoPackets));
        // The packet lengths can only be filled in now: the message was built before the
        // descriptors had arrived.
        if (message != nullptr && ServerMessage::type(message) == MSG_ISO_TRANSFER)
            usbip::setIsoPacketLengths(message, scratch.data(), extent.isoPackets);
    }
    std::lock_guard<std::mutex> lock(pendingUrbsMutex);
    // If the device already has a record under this seqnum, the new request replaces it.
    pendingUrbs.insert_or_assign(PendingKey{device, c.seqnum}, std::move(urb));
}

bool LinuxClientDriver::translateUSBIPCtrlRequestToQuillbridge(const usbip::Command& c, DeviceSocket& socket)
{
    // The address is the kernel's business with its own virtual port; the
    // remote device already has one.
    uint8_t header[usbip::headerSize];
    // No pending record is made, because the reply goes out right here on the reader thread,
    // before it reads the next command.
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

// Removes the record first, then tells the server, then answers the kernel. A server answer that
// arrives after the removal finds no record, so the kernel is not sent a return for a request it
// has withdrawn.
void LinuxClientDriver::translateUnlinkSubmitToQuillbridge(const usbip::Command& c,
                                                           const std::shared_ptr<DeviceSocket>& socket, uint64_t device)
{
    bool found = false;
    bool local = false;
    uint32_t direction = 0, ep = 0;
    {
        std::lock_guard<std::mutex> lock(pendingUrbsMutex);
        auto it = pendingUrbs.find(PendingKey{device, c.unlinkSeqnum()});
        // The socket is compared as well, since the key alone could match a record that came in on
        // another socket, for instance while the device is still unknown and its key is 0.
        if (it != pendingUrbs.end() && it->second.socket == socket) {
            found = true;
            // Copied out because the erase below destroys the record, and the values are needed
            // after the lock is gone.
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
        // The direction goes into bit 7 of the endpoint address: endpoint 2 with direction 1
        // becomes 0x82. If no message can be built, the server is not told, but the kernel still
        // gets its reply.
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

// Moves the record out and erases it in one locked step, so two answers with the same tag cannot
// both get it. The record's shared pointer keeps the socket object valid even if the reader ends
// meanwhile; writeReply then finds it closed.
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

// Looks at the record without taking it, so the answer can still claim it later. The values are
// copied under the lock, since the record may be erased as soon as it is released.
bool LinuxClientDriver::pendingRequestShape(uint16_t connectionId, uint32_t address, uint32_t tag, PendingShape& out)
{
    std::lock_guard<std::mutex> lock(pendingUrbsMutex);
    auto it = pendingUrbs.find(PendingKey{deviceKey(connectionId, address), tag});
    if (it == pendingUrbs.end() || it->second.local)
        return false;
    const usbip::PendingRequest& r = it->second.request;
    out.requestType = r.requestType;
    out.in = r.direction == usbip::directionIn;
    // Negative counts become 0; a plain cast would turn -1 into 4294967295.
    out.bufferLength = uint32_t(std::max(r.transferBufferLength, 0));
    out.packets = uint32_t(std::max(r.numberOfPackets, 0));
    return true;
}

void LinuxClientDriver::failPendingOfDevice(uint64_t device)
{
    // The records are moved here first so that the table is unlocked while replies are written. A
    // slow socket then does not hold up other devices' requests.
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
        // An empty tail is skipped by writeReply, so requests without one get the header alone.
        const iovec parts[2] = {{answer.header, usbip::headerSize}, {answer.isoTail.data(), answer.isoTail.size()}};
        const WriteOutcome o = writeReply(*urb.socket, parts, 2);
        // A failed write is at most logged, and the remaining requests still get their reply.
        if (!o.ok && !deviceGone(o.error))
            wxLogError("Send failed RET_SUBMIT to vhci_hcd, error %lu (%s)", errorNumber(o.error), systemErrorText(o.error));
    }
}

void LinuxClientDriver::dropPendingOfSocket(const DeviceSocket* socket)
{
    std::lock_guard<std::mutex> lock(pendingUrbsMutex);
    for (auto it = pendingUrbs.begin(); it != pendingUrbs.end();) {
        // Matches by socket and not by device, so records of the same device on another socket
        // stay. Nothing is written to the kernel, as the reader is about to close this socket.
        if (it->second.socket.get() == socket)
            it = pendingUrbs.erase(it);
        else
            ++it;
    }
}
