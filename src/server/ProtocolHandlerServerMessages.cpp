#include "server/ProtocolHandler.h"

#include "core/ServerMessage.h"

// Server-message handlers: each owns its message. Until they are written,
// every message is released unread.

void ProtocolHandler::handleUnbindAck(uint8_t* message)
{
    ServerMessage::release(message);
}

void ProtocolHandler::handleCtrlTransferAck(uint8_t* message)
{
    ServerMessage::release(message);
}

void ProtocolHandler::handleDeviceEvent(uint8_t* message)
{
    ServerMessage::release(message);
}

void ProtocolHandler::forwardToDriver(uint8_t* message)
{
    ServerMessage::release(message);
}

void ProtocolHandler::handleServerMessage(uint8_t* message)
{
    ServerMessage::release(message);
}

void ProtocolHandler::handleBindAck(uint8_t* message)
{
    ServerMessage::release(message);
}

void ProtocolHandler::handleServerConfigChanged(uint8_t* message)
{
    ServerMessage::release(message);
}

void ProtocolHandler::handleServerPlainMessage(uint8_t* message)
{
    ServerMessage::release(message);
}

void ProtocolHandler::handlePortPowerControlAck(uint8_t* message)
{
    ServerMessage::release(message);
}

void ProtocolHandler::handleStartServerAdminAck(uint8_t* message)
{
    ServerMessage::release(message);
}

void ProtocolHandler::handleRemoteExecResponse(uint8_t* message)
{
    ServerMessage::release(message);
}

void ProtocolHandler::handleServerCallback(uint8_t* message)
{
    ServerMessage::release(message);
}

void ProtocolHandler::handleListReverseClientsAck(uint8_t* message)
{
    ServerMessage::release(message);
}

void ProtocolHandler::handleServerUseDevice(uint8_t* message)
{
    ServerMessage::release(message);
}

void ProtocolHandler::handleIsoTransferV2Ack(uint8_t* message)
{
    ServerMessage::release(message);
}

void ProtocolHandler::handleQueryTextAck(uint8_t* message)
{
    ServerMessage::release(message);
}

void ProtocolHandler::handleDeviceTimeQueryAck(uint8_t* message)
{
    ServerMessage::release(message);
}

void ProtocolHandler::handleDeviceValueQueryAck(uint8_t* message)
{
    ServerMessage::release(message);
}

void ProtocolHandler::handleAvailableGadgetsAck(uint8_t* message)
{
    ServerMessage::release(message);
}

void ProtocolHandler::handleSendToGadget(uint8_t* message)
{
    ServerMessage::release(message);
}
