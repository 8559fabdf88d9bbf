/*
 * Translates requests about one device into the events that carry them out. A custom text is
 * compared with the fixed port requests, then with the port power texts, then with the hook
 * prefix, and what is left goes to the server with its ids filled in. The bus is both the source
 * of the requests and the target of the results, so bindHandlers has to run before a handler
 * posts. A power cycle is the one request with a second half, which a scheduler thread posts later
 * through the same postPortPower.
 */
#include "app/DeviceCommands.h"

#include <wx/log.h>

#include "core/Application.h"
#include "app/ConnectionState.h"
#include "app/DelayedUseScheduler.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/DeviceEvent.h"
#include "core/EventIds.h"
#include "core/IgnoreDevicePayload.h"
#include "core/PortPowerControlAckPayload.h"
#include "core/PortPowerControlPayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/SetDeviceNicknamePayload.h"
#include "core/ThreadEvents.h"
#include "core/AsciiCase.h"

namespace {
// A serial may name a hook entry when it stays one plain part of the name.
bool serialFitsEntryName(const wxString& serial)
{
    // A slash would add a level to the entry's path, so such a serial is refused.
    return serial.Find('/') == wxNOT_FOUND && isSafeKeyPart(serial);
}
}

DeviceCommands::DeviceCommands(Application& configuration_, FindDevice findDevice_)
    : configuration(configuration_), findDevice(std::move(findDevice_))
{
}

DeviceCommands::~DeviceCommands()
{
    unbindHandlers();
}

void DeviceCommands::bindHandlers(wxEvtHandler* target)
{
    // Ignored while bound, because a second registration would make the handler that skips its
    // event run twice for it.
    if (bus != nullptr || target == nullptr)
        return;
    bus = target;
    bindThreadEvent(ID_CUSTOM_DEVICE_EVENT, &DeviceCommands::handleCustomDeviceEvent, this, bus);
    bindThreadEvent(ID_RENAME_DEVICE, &DeviceCommands::handleRenameDevice, this, bus);
    bindThreadEvent(ID_POWER_CYCLE_PORT, &DeviceCommands::handlePowerCyclePort, this, bus);
    bindThreadEvent(ID_PORT_POWER_CONTROL_ACK, &DeviceCommands::handlePortPowerControlAck, this, bus);
    bindThreadEvent(ID_IGNORE_DEVICE, &DeviceCommands::handleIgnoreDevice, this, bus);
}

void DeviceCommands::unbindHandlers()
{
    if (bus == nullptr)
        return;
    // Its thread posts on the bus: it ends first.
    powerOnLater.reset();
    unbindThreadEvent(ID_CUSTOM_DEVICE_EVENT, &DeviceCommands::handleCustomDeviceEvent, this, bus);
    unbindThreadEvent(ID_RENAME_DEVICE, &DeviceCommands::handleRenameDevice, this, bus);
    unbindThreadEvent(ID_POWER_CYCLE_PORT, &DeviceCommands::handlePowerCyclePort, this, bus);
    unbindThreadEvent(ID_PORT_POWER_CONTROL_ACK, &DeviceCommands::handlePortPowerControlAck, this, bus);
    unbindThreadEvent(ID_IGNORE_DEVICE, &DeviceCommands::handleIgnoreDevice, this, bus);
    // Null marks the object as unbound: the destructor's call then returns early, and bindHandlers
    // may attach it again.
    bus = nullptr;
}

// For example, a'b becomes 'a'\''b', three adjoining pieces that the shell joins into one word. An
// empty text becomes '', which still counts as an argument.
wxString DeviceCommands::shellQuoted(const wxString& text)
{
    wxString inner = text;
    inner.Replace("'", "'\\''");
    return "'" + inner + "'";
}

// Ids are written as four lowercase hex digits with leading zeros, so 0x46d gives 046d. Each
// occurrence of a placeholder is replaced.
wxString DeviceCommands::fillIdPlaceholders(const wxString& text, const DeviceEvent& device)
{
    wxString out = text;
    out.Replace("$VENDOR_ID$", wxString::Format("%04x", unsigned(device.idVendor)));
    out.Replace("$PRODUCT_ID$", wxString::Format("%04x", unsigned(device.idProduct)));
    return out;
}

// With address 18 and serial S1, the text "A$ADDRESS$=run $SERVER_SERIAL$" is split at its first
// "=" and becomes "A18=run 'S1'". A later "=" belongs to the command. On false, out is left
// untouched.
bool DeviceCommands::fillOnClientText(const wxString& text, const DeviceEvent& device, wxString& out)
{
    // The halves are filled apart, so nothing a server chose can move the
    // "=" between entry name and command.
    const int equals = text.Find('=');
    wxString entry = equals == wxNOT_FOUND ? text : text.Left(size_t(equals));
    wxString command = equals == wxNOT_FOUND ? wxString() : text.Mid(size_t(equals) + 1);
    const wxString address = wxString::Format("%u", unsigned(device.address));
    auto fillNumbers = [&](wxString& part) {
        part = fillIdPlaceholders(part, device);
        part.Replace("$ADDRESS$", address);
    };
    fillNumbers(entry);
    fillNumbers(command);
    // The serial goes in last, so a placeholder inside it stays as it is.
    if (entry.Find("$SERVER_SERIAL$") != wxNOT_FOUND) {
        // The check applies just when the entry name uses the serial; in the command, quoting
        // copes with whatever characters it has.
        if (!serialFitsEntryName(device.serverSerial))
            return false;
        entry.Replace("$SERVER_SERIAL$", device.serverSerial);
    }
    command.Replace("$SERVER_SERIAL$", shellQuoted(device.serverSerial));
    // A text that came without "=" leaves without one, so an entry name alone stays distinct from
    // an entry with an empty command.
    out = equals == wxNOT_FOUND ? entry : entry + "=" + command;
    return true;
}

// Also called on the scheduler's thread for the second half of a power cycle, so it does no more
// than queue an event.
void DeviceCommands::postPortPower(uint32_t address, uint16_t connectionId, bool on)
{
    PortPowerControlPayload power;
    power.address = address;
    power.connectionId = connectionId;
    power.on = on;
    postPayloadEvent(ID_PORT_POWER_CONTROL, power, bus);
}

void DeviceCommands::handleCustomDeviceEvent(wxThreadEvent& event)
{
    // Lets other handlers bound to the same event see it as well.
    event.Skip();
    AddressConnIdStringPayload request;
    if (!readPayload(event, request))
        return;
    DeviceEvent device;
    // The record is copied out, so the rest of the handler works without the records' lock. A
    // request for an unlisted device ends here.
    if (!findDevice(request.connectionId, request.address, device))
        return;
    const wxString& text = request.string;
    const struct {
        const char* text;
        int id;
    } portRequests[] = {
        {"power_cycle_port", ID_POWER_CYCLE_PORT}, {"claim_port", ID_CLAIM_PORT},
        {"release_port", ID_RELEASE_PORT},         {"autoprobe_off", ID_AUTOPROBE_OFF},
        {"autoprobe_on", ID_AUTOPROBE_ON},
    };
    for (const auto& portRequest : portRequests)
        if (text == portRequest.text) {
            postPayloadEvent(portRequest.id, QualifiedAddressPayload(request.address, request.connectionId), bus);
            return;
        }
    // These texts must match exactly, including case: "Port=on" is not a port request and goes to
    // the server as a custom command. The hook prefix below is compared without regard to ASCII
    // case.
    if (text == "port=on" || text == "port=off") {
        postPortPower(request.address, request.connectionId, text == "port=on");
        return;
    }
    AddressConnIdStringPayload forward;
    forward.address = request.address;
    forward.connectionId = request.connectionId;
    if (asciiUpper(text).StartsWith("ONCLIENT")) {
        if (!fillOnClientText(text, device, forward.string)) {
            wxLogMessage("Device command for device %u dropped: the server's serial cannot name a hook entry",
                         unsigned(request.address));
            return;
        }
        postPayloadEvent(ID_CLIENT_DEVICE_EVENT, forward, bus);
        return;
    }
    forward.string = fillIdPlaceholders(text, device);
    postPayloadEvent(ID_SEND_CUSTOM_DEVICE_EVENT, forward, bus);
}

void DeviceCommands::handlePowerCyclePort(wxThreadEvent& event)
{
    QualifiedAddressPayload port;
    if (!readPayload(event, port))
        return;
    postPortPower(port.address, port.connectionId, false);
    // Made on first use and kept for later cycles. Its callback uses this object and its bus,
    // which is why unbindHandlers destroys it before clearing the bus.
    if (!powerOnLater)
        powerOnLater = std::make_unique<DelayedUseScheduler>([this](uint32_t address, uint16_t connectionId) {
            postPortPower(address, connectionId, true);
        });
    // Each request gets its own entry, so ports cycled shortly after one another come back on
    // separately, each after its own wait.
    powerOnLater->schedule(port.address, port.connectionId, powerCycleSeconds);
}

void DeviceCommands::handlePortPowerControlAck(wxThreadEvent& event)
{
    PortPowerControlAckPayload ack;
    if (!readPayload(event, ack))
        return;
    if (ack.status != 0)
        wxLogError("Error %d switching port power, please see server log for more details", int(ack.status));
}

void DeviceCommands::handleRenameDevice(wxThreadEvent& event)
{
    AddressConnIdStringPayload rename;
    if (!readPayload(event, rename))
        return;
    DeviceEvent device;
    if (!findDevice(rename.connectionId, rename.address, device))
        return;
    SetDeviceNicknamePayload nickname;
    nickname.address = rename.address;
    nickname.connectionId = rename.connectionId;
    nickname.nickname = rename.string;
    // When nicknames go by address, both ids are set to 0xFFFF and the serial stays unset; the
    // device record then serves only to prove that the device is listed. Otherwise the ids come
    // from the record, and the serial is added unless QualifyNicknameBySerial is off.
    if (configuration.readConfigBool("/General/QualifyNicknameByAddress", false)) {
        nickname.idVendor = 0xFFFF;
        nickname.idProduct = 0xFFFF;
    } else {
        nickname.address = device.address;
        nickname.idVendor = device.idVendor;
        nickname.idProduct = device.idProduct;
        if (configuration.readConfigBool("/General/QualifyNicknameBySerial", true))
            nickname.deviceSerial = device.deviceSerial;
    }
    postPayloadEvent(ID_SET_DEVICE_NICKNAME, nickname, bus);
}

void DeviceCommands::handleIgnoreDevice(wxThreadEvent& event)
{
    // Passed on unchanged and without a lookup, so the device need not be listed.
    IgnoreDevicePayload ignore;
    if (!readPayload(event, ignore))
        return;
    postPayloadEvent(ID_SEND_IGNORE_DEVICE, ignore, bus);
}
