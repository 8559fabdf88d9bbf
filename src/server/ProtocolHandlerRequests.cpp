#include "server/ProtocolHandler.h"

#include "core/MessageTypes.h"
#include "core/ServerMessage.h"

// Request handlers: until they are written, every event is passed on to the
// next connection's handler untouched.

void ProtocolHandler::handlePerformUseDevice(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handlePerformStopUsingDevice(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handleRenameServer(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handleRenameServerByHostPort(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handleSetDeviceNickname(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handleSendCustomDeviceEvent(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handlePortPowerControl(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handleRequestServerAdmin(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handleRemoteExecRequest(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handleEncryptedRequest(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handleSendIgnoreDevice(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handleAddReverseClient(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handleRemoveReverseClient(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handleServerTextRequest(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handleListReverseClients(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handleDeviceStringRequest(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handleTimedDeviceRequest(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handleUseDeviceWithPassword(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handleToggleServerFarlume(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::updateUaspCandidates(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handleClaimPort(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handleReleasePort(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handleTimedDeviceQuery(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handleAutoprobeOff(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handleAutoprobeOn(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handleGetAvailableGadgets(wxThreadEvent& event)
{
    event.Skip();
}

void ProtocolHandler::handleSendToGadgetRequest(wxThreadEvent& event)
{
    event.Skip();
}

uint8_t* ProtocolHandler::buildRenameServerMessage(const wxString&)
{
    return ServerMessage::create(MSG_RENAME_SERVER, 0);
}

uint8_t* ProtocolHandler::buildReverseClientMessage(bool add, const wxString&, int)
{
    return ServerMessage::create(add ? MSG_ADD_REVERSE_CLIENT : MSG_REMOVE_REVERSE_CLIENT, 0);
}
