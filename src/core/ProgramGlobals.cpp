/*
 * Decides whether the system is Android and which two pipe paths apply, and keeps the result in
 * one process-wide struct. The overload without arguments gathers the facts from uname and stat,
 * then passes them to the overload taking a probe, which does all the writing.
 */
#include "core/ProgramGlobals.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <wx/string.h>

#include "core/ErrorText.h"
#include "core/AsciiCase.h"

ProgramGlobals programGlobals;

namespace {
void copyPath(char (&dest)[64], const char* src)
{
    std::snprintf(dest, sizeof dest, "%s", src);
}
}

void initPlatformPaths(const PlatformProbe& probe)
{
    // This resets exitCode as well, so a later call would lose a code already stored.
    std::memset(&programGlobals, 0, sizeof programGlobals);
    copyPath(programGlobals.requestPipePath, "/tmp/qbclient");
    copyPath(programGlobals.responsePipePath, "/tmp/qbclient_response");
    if (!probe.unameOk)
        return;
    wxString version(probe.kernelVersion, wxConvLocal);
    // Either sign is enough, and the letter case of the version text does not matter.
    bool android = asciiUpper(version).Contains("ANDROID") || probe.dataDataExists;
    if (android) {
        programGlobals.isAndroid = 1;
        copyPath(programGlobals.requestPipePath, "/data/data/qbclient_ipc");
        copyPath(programGlobals.responsePipePath, "/data/data/qbclient_ipc_response");
    }
}

void initPlatformPaths()
{
    PlatformProbe probe;
    struct utsname names;
    if (uname(&names) != 0) {
        // Saved first, since the calls below may change errno.
        int err = errno;
        std::fprintf(stderr, "Warning, error %d (%s) calling uname, using platform defaults\n", err, systemErrorText(err).utf8_str().data());
        probe.unameOk = false;
        initPlatformPaths(probe);
        return;
    }
    probe.kernelVersion = names.version;
    struct stat st;
    probe.dataDataExists = stat("/data/data", &st) == 0 && S_ISDIR(st.st_mode);
    initPlatformPaths(probe);
}
