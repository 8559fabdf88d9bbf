/*
 * Turns a moment in a device's use into configuration keys and runs the commands stored under
 * them. run() goes through the candidates that keysFor() lists, reads each from the settings and
 * hands what it finds to executeClientHook(), which calls the injected shell and logs the result.
 */
#include "app/EventHooks.h"

#include <wx/log.h>

#include "core/Application.h"
#include "app/ConnectionState.h"
#include "core/DeviceEvent.h"

namespace {
const char* kindName(EventHooks::Kind kind)
{
    switch (kind) {
    case EventHooks::Kind::beforeBind:
        return "onClientBeforeBind";
    case EventHooks::Kind::afterBind:
        return "onClientAfterBind";
    case EventHooks::Kind::beforeUnbind:
        return "onClientBeforeUnbind";
    case EventHooks::Kind::afterUnbind:
        return "onClientAfterUnbind";
    }
    return "";
}
}

EventHooks::EventHooks(Application& configuration_, Shell shell_)
    : configuration(configuration_), shell(std::move(shell_))
{
}

std::vector<wxString> EventHooks::keysFor(Kind kind, uint16_t idVendor, uint16_t idProduct, uint32_t address,
                                          const wxString& qualifiedServer)
{
    // Vendor 1d6b, product 2, address 5 and server "box" before a bind give
    // "/Events/onClientBeforeBind.1d6b.0002.5.box", then "/Events/onClientBeforeBind.1d6b.0002",
    // then "/Events/onClientBeforeBind.box".
    const wxString base = wxString("/Events/") + kindName(kind);
    const bool serverUsable = isSafeKeyPart(qualifiedServer);
    std::vector<wxString> keys;
    if (serverUsable)
        keys.push_back(wxString::Format("%s.%04x.%04x.%u.", base, unsigned(idVendor), unsigned(idProduct),
                                        unsigned(address)) +
                       qualifiedServer);
    keys.push_back(wxString::Format("%s.%04x.%04x", base, unsigned(idVendor), unsigned(idProduct)));
    if (serverUsable)
        keys.push_back(base + "." + qualifiedServer);
    return keys;
}

void EventHooks::run(Kind kind, const DeviceEvent& device, const wxString& qualifiedServer)
{
    for (const wxString& key : keysFor(kind, device.idVendor, device.idProduct, device.address, qualifiedServer)) {
        wxString command;
        // A missing key does not end the search, so a more general key further down still gets its
        // turn.
        if (!configuration.readConfigString(key, &command))
            continue;
        executeClientHook(key, command);
        if (kind != Kind::beforeBind)
            break;
    }
}

void EventHooks::executeClientHook(const wxString& key, const wxString& command)
{
    // A command the locale cannot express runs as an empty one, as the
    // record then shows.
    wxCharBuffer text = command.mb_str();
    const int status = shell(text.data() != nullptr ? text.data() : "");
    wxString record;
    record << "Executed " << key << " \"" << command << "\" returned " << status;
    // The record goes in as an argument, not as the format: a percent sign in the user's command
    // would otherwise be taken for a conversion.
    wxLogMessage("%s", record);
}
