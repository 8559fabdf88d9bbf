#include "server/MessageSizeLimits.h"

#include "core/MessageTypes.h"
#include "core/ServerMessage.h"

namespace {
constexpr uint32_t KiB = 1024;
// Records of a fixed layout whose last field the client reads ends before
// 1 KiB; the rest leaves room for a newer server's additions.
constexpr uint32_t fixedRecordLimit = smallestReceiveLimit;
constexpr uint32_t textLimit = 64 * KiB;
// Opaque answers and lists handed to the application as they are.
constexpr uint32_t recordListLimit = 1024 * KiB;
// The bind answer carries 65553 bytes of descriptor data before the name.
constexpr uint32_t bindAckLimit = 128 * KiB;
}

uint32_t receiveLimitOfType(uint8_t type)
{
    switch (type) {
    case MSG_SERVER_HELLO:
    case MSG_UNBIND_ACK:
    case MSG_PING_ACK:
    case MSG_SERVER_PING:
    case MSG_DEVICE_EVENT:
    case MSG_SERVER_CONFIG_CHANGED:
    case MSG_PORT_POWER_CONTROL_ACK:
    case MSG_SERVER_USE_DEVICE:
    case MSG_DEVICE_TIME_QUERY_ACK:
    case MSG_DEVICE_VALUE_QUERY_ACK:
    case MSG_SEND_TO_GADGET:
        return fixedRecordLimit;
    case MSG_SERVER_MESSAGE:
    case MSG_SERVER_PLAIN_MESSAGE:
    case MSG_LIST_REVERSE_CLIENTS_ACK:
    case MSG_QUERY_TEXT_ACK:
        return textLimit;
    case MSG_BIND_ACK:
        return bindAckLimit;
    case MSG_START_SERVER_ADMIN_ACK:
    case MSG_REMOTE_EXEC_RESPONSE:
    case MSG_AVAILABLE_GADGETS_ACK:
        return recordListLimit;
    default:
        return ServerMessage::maxMessageSize;
    }
}

size_t extraHandlingCost(uint8_t type, size_t size)
{
    switch (type) {
    case MSG_SERVER_MESSAGE:
    case MSG_SERVER_PLAIN_MESSAGE:
    case MSG_LIST_REVERSE_CLIENTS_ACK:
    case MSG_QUERY_TEXT_ACK:
        return size * sizeof(wchar_t);
    default:
        return 0;
    }
}
