#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <wx/event.h>
#include <wx/string.h>

class Application;
class DelayedUseScheduler;
class DeviceEvent;

// Short texts sent for one device ("CUSTOM EVENT"): a few become port
// requests to the device's server, texts beginning with "ONCLIENT" set or
// remove this client's hook entries, and any other text goes to the server
// as a custom device command. Also the nickname and ignore requests and the
// server's answer to a port power request. Handlers run on the main thread.
class DeviceCommands {
public:
    // Copies the record of a device the application lists for that
    // connection (under the records' own lock); false when none is listed.
    using FindDevice = std::function<bool(uint16_t connectionId, uint32_t address, DeviceEvent& device)>;

    DeviceCommands(Application& configuration, FindDevice findDevice);
    ~DeviceCommands();

    // The bus is where the handlers are bound and where requests are posted.
    void bindHandlers(wxEvtHandler* bus);
    void unbindHandlers();

    void handleCustomDeviceEvent(wxThreadEvent& event);
    // Port power off, and on again powerCycleSeconds later.
    void handlePowerCyclePort(wxThreadEvent& event);
    void handlePortPowerControlAck(wxThreadEvent& event);
    void handleRenameDevice(wxThreadEvent& event);
    void handleIgnoreDevice(wxThreadEvent& event);

    // An "ONCLIENT" text with the device's values in its placeholders: the
    // part before the first "=" names a hook entry, the part after it is the
    // command the hook will run. In the command the server's serial is
    // quoted for the shell; in the entry name a serial that could leave the
    // entry's group or move the "=" drops the text (false).
    static bool fillOnClientText(const wxString& text, const DeviceEvent& device, wxString& out);
    // Any other device command: the ids filled in.
    static wxString fillIdPlaceholders(const wxString& text, const DeviceEvent& device);
    // The text in single quotes, each single quote in it written as '\''.
    static wxString shellQuoted(const wxString& text);

    int powerCycleSeconds = 2;

private:
    void postPortPower(uint32_t address, uint16_t connectionId, bool on);

    Application& configuration;
    FindDevice findDevice;
    wxEvtHandler* bus = nullptr;
    // Brings switched-off ports back after the wait; stopped with us.
    std::unique_ptr<DelayedUseScheduler> powerOnLater;
};
