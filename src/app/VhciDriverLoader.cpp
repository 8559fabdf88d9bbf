#include "app/VhciDriverLoader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include <wx/dir.h>
#include <wx/log.h>

#include "usb/KernelPlatform.h"

namespace {

bool pathExists(const wxString& path)
{
    struct stat st;
    return lstat(path.fn_str(), &st) == 0;
}

// A module file root may load into the kernel: a regular file (not a link)
// that only root or this user can change, in a directory only they can
// change. Anything else could have been put there by another user.
bool trustedModuleFile(const std::string& path)
{
    struct stat file, directory;
    std::string parent = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    auto owned = [](const struct stat& st) {
        return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    };
    return lstat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode) && owned(file) &&
           stat(parent.c_str(), &directory) == 0 && owned(directory);
}

} // namespace

VhciDriverLoader::VhciDriverLoader(KernelPlatform& kernel, std::function<int(const char*)> runShell, ConsoleTell tell)
    : kernel(kernel), runShell(std::move(runShell)), tell(std::move(tell))
{
}

// The attach, detach and status files of the controller, in the directory
// the running kernel uses (4.13 moved it to "vhci_hcd.0").
bool VhciDriverLoader::filesUsable()
{
    std::string release;
    int error = 0;
    int major = 0, minor = 0;
    if (kernel.kernelRelease(release, error) && std::sscanf(release.c_str(), "%d.%d", &major, &minor) != 2)
        major = minor = 0;
    const bool newLayout = major > 4 || (major == 4 && minor >= 13);
    const std::string directory = kernel.path(newLayout ? "/sys/devices/platform/vhci_hcd.0" : "/sys/devices/platform/vhci_hcd");
    return access(kernel.path("/sys/bus/platform/drivers/vhci_hcd").c_str(), F_OK) == 0 &&
           access((directory + "/attach").c_str(), W_OK) == 0 && access((directory + "/detach").c_str(), W_OK) == 0 &&
           access((directory + "/status").c_str(), R_OK) == 0;
}

bool VhciDriverLoader::driverPresent()
{
    const wxString drivers = wxString::FromUTF8(kernel.path("/sys/bus/platform/drivers").c_str());
    wxLogNull quiet; // a missing directory only means no driver
    wxDir directory(drivers);
    wxString name;
    // A driver is a directory of its own name (the framework's FindFirst
    // would only look for files below it).
    return directory.IsOpened() && directory.GetFirst(&name, "vhci_hcd*", wxDIR_DIRS | wxDIR_NO_FOLLOW);
}

bool VhciDriverLoader::load()
{
    if (driverPresent())
        return true;
    runShell("modprobe vhci-hcd");
    if (driverPresent())
        return true;
    const std::pair<std::string, std::string> candidates[] = {
        {"usbip-core.ko", "vhci-hcd.ko"},
        {kernel.path("/system/lib/modules/usbip-core.ko"), kernel.path("/system/lib/modules/vhci-hcd.ko")},
    };
    for (const auto& files : candidates) {
        if (!pathExists(wxString::FromUTF8(files.first.c_str())) || !pathExists(wxString::FromUTF8(files.second.c_str())))
            continue;
        if (!trustedModuleFile(files.first) || !trustedModuleFile(files.second)) {
            wxLogWarning("Not loading %s and %s: files that other users can change", files.first, files.second);
            continue;
        }
        return loadModule(wxString::FromUTF8(files.first.c_str()), tell, kernel) &&
               loadModule(wxString::FromUTF8(files.second.c_str()), tell, kernel) && driverPresent();
    }
    return false;
}
