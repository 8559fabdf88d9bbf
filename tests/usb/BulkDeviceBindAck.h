/*
 * Builds a complete bind ack for a fixed example device, so a test can have a device granted
 * without a server.
 */
#pragma once

#include <cstdint>
#include <cstring>

#include "core/ByteOrder.h"
#include "core/MessageTypes.h"
#include "core/ServerMessage.h"
#include "usb/LinuxClientDriver.h"

// A bind ack for a high-speed device with one bulk pair (0x81 IN, 0x02 OUT).
inline uint8_t* bulkDeviceBindAck(uint32_t address)
{
    const uint8_t device[18] = {18, 1, 0, 2, 0, 0, 0, 64, 0x09, 0x12, 1, 0, 0, 1, 1, 2, 3, 1};
    // Total length 32: 9 for the configuration, 9 for the interface and 7 for each endpoint.
    // Adding a descriptor means changing that byte too. The bytes 0, 2 in an endpoint are its
    // packet size, 512.
    const uint8_t config[] = {9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xff, 0, 0, 0,
                              7, 5, 0x81, 2, 0, 2, 0, 7, 5, 0x02, 2, 0, 2, 0};
    const size_t block = LinuxClientDriver::descriptorBlockSize;
    uint8_t* m = ServerMessage::create(MSG_BIND_ACK, uint32_t(5 + block + 1), address);
    putI32(m + LinuxClientDriver::bindAckResultOffset, 1);
    m[LinuxClientDriver::bindAckSpeedOffset] = 2;
    std::memcpy(m + LinuxClientDriver::bindAckDescriptorOffset, device, sizeof device);
    std::memcpy(m + LinuxClientDriver::bindAckDescriptorOffset + sizeof device, config, sizeof config);
    return m;
}
