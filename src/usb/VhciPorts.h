#pragma once

#include <cstdint>
#include <string>

#include "usb/KernelPlatform.h"

// The ports of the kernel's USB/IP virtual host controller vhci_hcd, as its
// sysfs files show them: the status text, a free port, attach and detach.
// Each call reads or writes one file through the platform and logs its own
// failures. The usbip_vhci_* names break the camelCase rule on purpose: log
// records carry the function's name, and these are the names logs are read
// and searched for.
namespace vhci {

// The controller's directory: "vhci_hcd.0" from 4.13 on (the kernels with
// SuperSpeed hubs), "vhci_hcd" before.
std::string directory(KernelPlatform& platform, bool superSpeedHubs);

// The first free port of the wanted hub kind ("hs" or "ss") in one status
// file's text as 4.13 and later write it; -1 when there is none or the port
// column of the free line is not a decimal number.
int findFreePortInStatus(const char* text, const char* hub);
// The same for the older layout without a hub column.
int findFreePortInOldStatus(const char* text);

// A free port of a hub of the right kind (SuperSpeed or not), looked for
// through every status file of a 4.13 or later controller; -1 when none.
int usbip_vhci_get_free_port_new_method(KernelPlatform& platform, const std::string& directory, bool superSpeed);
// A free port in the older controller's one status file; -1 when none.
int usbip_vhci_get_free_port(KernelPlatform& platform, const std::string& directory);
// Hands the kernel the connected socket for the port; address only names the
// device in the log.
bool usbip_vhci_attach_device(KernelPlatform& platform, const std::string& directory, int port, int socket,
                              uint32_t devid, uint32_t speedCode, uint32_t address);
bool usbip_vhci_detach_device(KernelPlatform& platform, const std::string& directory, uint32_t port);

} // namespace vhci
