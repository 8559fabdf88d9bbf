#include "app/DebugMode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include <wx/log.h>

#include "app/LocalApplication.h"
#include "core/ErrorText.h"
#include "core/EventIds.h"
#include "core/MessageBoxEvent.h"
#include "core/SetDebugLevelPayload.h"
#include "core/ThreadEvents.h"
#include "server/ConnectionManager.h"
#include "usb/KernelPlatform.h"

namespace {

// OK button with an error icon, and with an information icon, for a front
// end with dialogs.
constexpr uint64_t errorBoxStyle = MessageBoxEvent::okError;
constexpr uint64_t informationBoxStyle = MessageBoxEvent::okInformation;

// The lines from the one holding "<marker>, 1" to the one holding
// "<marker>, 0". The marker and the path reach the shell only as arguments.
const char* const extractionScript = "sed -n \"/$1, 1/,/$1, 0/p\" \"$2\"";

void reportError(int error)
{
    const wxString text = wxString::Format("Error %d at debug finished, %s", error, systemErrorText(error));
    std::fputs(text.utf8_str(), stderr);
    wxLogError("%s", text);
}

} // namespace

DebugMode::DebugMode(LocalApplication& application) : app(application) {}

DebugMode::~DebugMode()
{
    unbind();
}

void DebugMode::bind(wxEvtHandler* target)
{
    if (bus != nullptr || target == nullptr)
        return;
    bus = target;
    bindThreadEvent(ID_TOGGLE_DEBUG_MODE, &DebugMode::handleToggleDebugMode, this, bus);
    bindThreadEvent(ID_DEBUG_MODE_FINISHED, &DebugMode::handleDebugModeFinished, this, bus);
}

void DebugMode::unbind()
{
    if (bus == nullptr)
        return;
    unbindThreadEvent(ID_TOGGLE_DEBUG_MODE, &DebugMode::handleToggleDebugMode, this, bus);
    unbindThreadEvent(ID_DEBUG_MODE_FINISHED, &DebugMode::handleDebugModeFinished, this, bus);
    bus = nullptr;
}

size_t DebugMode::connectionCount()
{
    ConnectionManager* manager = app.connectionManager();
    if (manager == nullptr)
        return 0;
    return manager->connectionCount();
}

void DebugMode::handleToggleDebugMode(wxThreadEvent&)
{
    const size_t connections = connectionCount();
    if (connections == 0) {
        postPayloadEvent(ID_SHOW_MESSAGE,
                         MessageBoxEvent("Please connect to a server before using Debug Mode", errorBoxStyle), bus);
        return;
    }
    if (connections > 1) {
        postPayloadEvent(ID_SHOW_MESSAGE,
                         MessageBoxEvent("Please connect to only *one* server before using Debug Mode", errorBoxStyle),
                         bus);
        return;
    }
    if (!debugMode &&
        !app.askQuestion("Debug mode will log USB messages to disk for later analysis.\n\nWould you like to use "
                         "Debug Mode?"))
        return;
    app.ensureClientDriver();
    debugMode = !debugMode;
    if (debugMode) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        debugMarker = wxString::Format(
            "%lld", static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
    }
    // Switching off sends the marker of the period that ends.
    SetDebugLevelPayload level;
    level.on = debugMode;
    level.marker = debugMarker;
    postPayloadEvent(ID_SET_DRIVER_DEBUG_LEVEL, level, bus);
    if (!debugMode)
        postEvent(ID_DEBUG_MODE_FINISHED, bus);
}

void DebugMode::handleDebugModeFinished(wxThreadEvent&)
{
    // The driver's closing marker line is on its way to the system log.
    std::this_thread::sleep_for(settleTime);
    int error = 0;
    app.kernelPlatform().runShell("sync", {}, error);
    if (!extractDriverLog())
        return;
    postPayloadEvent(ID_SHOW_MESSAGE,
                     MessageBoxEvent(wxString::Format("Debugging information can be found on this machine in %s",
                                                      wxString::FromUTF8(resultPath.c_str())),
                                     informationBoxStyle),
                     bus);
}

bool DebugMode::extractDriverLog()
{
    // The result lies in a directory everybody may write to and holds traced
    // USB traffic: whatever is at its name now (a link planted by another
    // user, say) is removed rather than followed, and the file is made anew,
    // readable by root alone. Anything that appears in between makes the
    // creation fail instead of being written through.
    if (unlink(resultPath.c_str()) != 0 && errno != ENOENT) {
        reportError(errno);
        return false;
    }
    int file = open(resultPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) {
        reportError(errno);
        return false;
    }
    int error = 0;
    const int status = app.kernelPlatform().runShellInto(
        extractionScript, {std::string(debugMarker.utf8_str()), systemLogPath}, file, error);
    struct stat written {};
    const bool sized = fstat(file, &written) == 0;
    close(file);
    if (status < 0) {
        reportError(error);
        return false;
    }
    if (status != 0) {
        wxLogError("The driver's debug lines could not be copied from %s: the copy ended with status %d",
                   systemLogPath, status);
        return false;
    }
    if (!sized || written.st_size == 0) {
        wxLogError("No debug lines of the driver between the markers %s in %s", debugMarker, systemLogPath);
        return false;
    }
    return true;
}
