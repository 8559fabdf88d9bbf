#pragma once

#include <functional>

#include "usb/ModuleLoader.h"

class KernelPlatform;

// The kernel's USB/IP controller: whether its files are usable by this
// process, whether its driver is registered, and loading the driver when it
// is not (modprobe, then module files found beside the program or in the
// system's module directory).
class VhciDriverLoader {
public:
    // runShell runs one shell command; tell speaks to the person at the console.
    VhciDriverLoader(KernelPlatform& kernel, std::function<int(const char*)> runShell, ConsoleTell tell);

    // The attach, detach and status files usable, and the driver registered.
    bool filesUsable();
    bool driverPresent();
    // True when the driver is registered afterwards.
    bool load();

private:
    KernelPlatform& kernel;
    std::function<int(const char*)> runShell;
    ConsoleTell tell;
};
