#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <wx/string.h>

class Application;
class DeviceEvent;

// The user's shell commands kept under "/Events/" that run around the use of
// a device: before and after it is bound, before and after it is given back.
// For each kind three keys are looked up, most specific first (ids, address
// and server; ids; server). Before a bind every key that exists runs, so a
// general hook can follow a specific one; the other kinds run only the first
// that exists. A key exists whatever its value, so an empty value still runs
// the shell.
//
// The commands run through the shell on the caller's thread (the main one),
// which waits for each: a command meant to run on must put itself in the
// background.
class EventHooks {
public:
    enum class Kind { beforeBind, afterBind, beforeUnbind, afterUnbind };
    // Runs one command through /bin/sh and returns the raw wait status.
    using Shell = std::function<int(const char* command)>;

    EventHooks(Application& configuration, Shell shell);

    // The keys looked up for a device, most specific first: ids in lower-case
    // hexadecimal (vendor first), the address in decimal. The keys that would
    // hold the server's name are left out when that name cannot stand in a
    // key (it could reach other keys' values).
    static std::vector<wxString> keysFor(Kind kind, uint16_t idVendor, uint16_t idProduct, uint32_t address,
                                         const wxString& qualifiedServer);

    void run(Kind kind, const DeviceEvent& device, const wxString& qualifiedServer);

    // Runs the command (no placeholder is replaced here) and logs it with
    // the status the shell call returned.
    void executeClientHook(const wxString& key, const wxString& command);

private:
    Application& configuration;
    Shell shell;
};
