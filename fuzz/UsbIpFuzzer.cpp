// libFuzzer target: a kernel request as the controller's socket delivers it
// (header, OUT data, isochronous packet descriptors) through the decoder and
// the request builders, then the rest of the input as the server's answer to
// it through the answer encoder. Aborts when an answer would hand the kernel
// more than its request asked for or bytes from outside the answer message.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzMessage.h"
#include "core/ServerMessage.h"
#include "usb/UsbIpCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < usbip::headerSize)
        return 0;
    const usbip::Command command = usbip::decodeCommand(data);
    data += usbip::headerSize;
    size -= usbip::headerSize;
    usbip::SubmitExtent extent;
    if (command.command != usbip::cmdSubmit || !usbip::submitExtent(command, extent))
        return 0;
    const size_t descriptorBytes = extent.isoPackets * usbip::isoDescriptorSize;
    // The driver reads what the header announces before it builds anything.
    if (extent.outData > size || descriptorBytes > size - extent.outData)
        return 0;
    const uint8_t* descriptors = data + extent.outData;

    const uint32_t address = 7;
    uint8_t* request;
    if (command.ep == 0)
        request = usbip::buildControlRequest(command, address, extent.outData);
    else if (extent.isoPackets > 0)
        request = usbip::buildIsoRequest(command, address, extent.isoPackets, extent.outData);
    else
        request = usbip::buildBulkIntRequest(command, address, usbip::kindBulk, extent.outData);
    if (request == nullptr)
        return 0;
    if (extent.isoPackets > 0 && command.ep != 0)
        usbip::setIsoPacketLengths(request, descriptors, extent.isoPackets);
    const size_t outAt = usbip::outDataOffset(request);
    if (outAt + extent.outData > ServerMessage::totalSize(request))
        std::abort();
    if (extent.outData > 0)
        std::memcpy(request + outAt, data, extent.outData);
    usbip::PendingRequest pending = usbip::pendingFromCommand(command, ServerMessage::type(request));
    pending.isoDescriptors.assign(descriptors, descriptors + descriptorBytes);
    ServerMessage::release(request);

    // The answer, as the framing hands it over.
    const uint8_t* rest = descriptors + descriptorBytes;
    const size_t restSize = size - extent.outData - descriptorBytes;
    uint8_t* answerMessage = messageFromInput(rest, restSize);
    if (answerMessage == nullptr)
        return 0;
    const size_t total = ServerMessage::totalSize(answerMessage);
    if (usbip::isTransferAnswer(ServerMessage::type(answerMessage))) {
        usbip::Answer answer;
        usbip::encodeAnswer(answerMessage, pending, answer);
        const usbip::Reply reply = usbip::decodeReply(answer.header);
        const size_t asked = pending.transferBufferLength > 0 ? size_t(pending.transferBufferLength) : 0;
        if (answer.dataLength > asked)
            std::abort();
        if (answer.dataLength > 0 &&
            (answer.data < answerMessage || answer.data + answer.dataLength > answerMessage + total))
            std::abort();
        if (reply.actualLength < 0 || size_t(reply.actualLength) > asked)
            std::abort();
        if (!answer.isoTail.empty() &&
            answer.isoTail.size() < size_t(reply.numberOfPackets > 0 ? reply.numberOfPackets : 0) * usbip::isoDescriptorSize)
            std::abort();
    }
    ServerMessage::release(answerMessage);
    return 0;
}
