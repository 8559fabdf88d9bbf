/*
 * Finishes the requests the kernel is waiting on. translateToUSBIP takes the matching record out
 * of the pending table, and the request type stored in it, not the answer's type, picks one of
 * three translators. Each translator encodes into a local usbip::Answer and passes header and
 * payload to writeReply as separate parts. The record is gone before its reply is written, so a
 * repeated answer finds nothing to send, and the table's lock is not held while a socket write may
 * block.
 */
#include "usb/LinuxClientDriver.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <wx/log.h>

#include "core/ErrorText.h"
#include "core/MessageTypes.h"
#include "core/ServerMessage.h"
#include "usb/DriverSockets.h"

// The servers' answers going back to the kernel: each is matched with its
// pending request, translated to a USB/IP return and written whole to the
// device's socket.

using driverSockets::errorNumber;

// Takes over the message: the translators only read it, and it is released once they have
// returned. The caller's thread does the socket write and may wait in it.
void LinuxClientDriver::handleAnswerInline(uint8_t* message, uint16_t connectionId)
{
    translateToUSBIP(message, connectionId);
    ServerMessage::release(message);
}

// EBADF is what writeReply reports for a socket its reader has closed, and EPIPE is what sendmsg
// gives when the other end is gone. Callers treat both as an ordinary detach and log nothing.
bool LinuxClientDriver::deviceGone(int error)
{
    return error == EBADF || error == EPIPE;
}

// Repeats sendmsg until every part is out, because a stream socket may take fewer bytes than
// offered. The lock is held over the whole loop, so no other reply can land between two pieces of
// this one. At most four parts are sent.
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
    // The loop moves bases and lengths in this copy; the caller's parts stay as they were, to be
    // compared with on failure.
    iovec left[maxParts];
    count = std::min(count, maxParts);
    std::copy(parts, parts + count, left);
    int first = 0;
    for (;;) {
        // Empty parts are stepped over, so an answer without data is finished as soon as its
        // header is out.
        while (first < count && left[first].iov_len == 0)
            ++first;
        if (first == count)
            return outcome;
        msghdr m{};
        m.msg_iov = left + first;
        m.msg_iovlen = size_t(count - first);
        // Without MSG_NOSIGNAL a vanished peer would raise SIGPIPE, which by default ends the
        // process, instead of returning EPIPE.
        ssize_t n = sendmsg(socket.fd, &m, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            outcome.ok = false;
            outcome.error = errno;
            outcome.inHeader = first == 0;
            // A base moves only when its part was cut midway. If the header went out whole and
            // none of the data did, both inHeader and partial are false.
            outcome.partial = left[first].iov_base != parts[first].iov_base;
            return outcome;
        }
        size_t sent = size_t(n);
        // With parts of 48 and 100 bytes and 60 sent, the header uses up 48 and the remaining 12
        // move the data's base, leaving 88 bytes for the next round.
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
    // Whoever removes the record under the lock settles the request. An answer that arrives after
    // an unlink or a failed device finds no record and is dropped here.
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
        // Recorded before the reply is written, so the new configuration is in place by the time
        // the kernel learns of it and uses its endpoints.
        std::lock_guard<std::mutex> lock(deviceRecordsMutex);
        auto it = deviceRecords.find(deviceKey(connectionId, ServerMessage::address(m)));
        if (it != deviceRecords.end()) {
            it->second.configuration = answer.configuration;
            // The same endpoint address may have another kind there.
            it->second.endpointKinds.clear();
        }
    }
    // The cast is needed because iovec has no const base; sendmsg only reads from it.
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
