#include "app/LocalApplication.h"

#include <sys/stat.h>

#include <cstdio>

#include <wx/convauto.h>
#include <wx/ffile.h>
#include <wx/filename.h>
#include <wx/msgout.h>
#include <wx/platinfo.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

#include "app/ConsoleApplication.h"
#include "app/DelayedUseScheduler.h"
#include "app/ProgramGlobals.h"
#include "app/SavedPasswordCipher.h"
#include "core/AppExitRequestPayload.h"
#include "core/EventIds.h"
#include "core/FileCustomLog.h"
#include "core/MemoryCustomLog.h"
#include "core/PosixEventLog.h"
#include "core/ThreadEvents.h"
#include "core/Translation.h"
#include "server/ConnectionManager.h"

namespace {
const char* const displayName = "Quillbridge Client";
const char* const versionText = "6.0.2";

bool pathExists(const wxString& path)
{
    struct stat st;
    return lstat(path.fn_str(), &st) == 0;
}
}

LocalApplication::LocalApplication(ConsoleApplication* bus) : eventBus(bus) {}

LocalApplication::~LocalApplication()
{
    unbindHandlers();
    unbindDeviceHandlers();
}

void LocalApplication::OnInitCmdLineImpl(wxCmdLineParser& parser)
{
    static const wxCmdLineEntryDesc options[] = {
        {wxCMD_LINE_SWITCH, "h", "help", "Display this help", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
        {wxCMD_LINE_OPTION, "c", "config", "configuration file to use", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, "a", "admin", "administrator mode", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_OPTION, "t", "control", "Issue command to running client", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, "p", "preferipv6", "Prefer IPv6/IPv4 dual-stack", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_OPTION, "q", "language",
         "Set language [EN-US, ZH-CN, FR-FR, RU-RU, DE-DE, IT-IT, ES-AR, JP-JP, KO-KO, BG-BG]", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, "e", "autofind-off", "Start with auto-find off", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_OPTION, "r", "redirect", "When used with argument t, redirect output to file instead of console",
         wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_OPTION, "l", "log", "log file to write (\"OSEventLog\"=syslog)", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, "m", nullptr, "", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_SWITCH, "n", "daemon", "run as a daemon", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
    };
    parser.SetDesc(options);
    parser.SetLogo(wxString::Format("%s %s, %s", displayName, versionText, "Use USB devices over a network"));
    parser.SetSwitchChars("-");
}

bool LocalApplication::OnCmdLineParsedImpl(wxCmdLineParser& parser)
{
    wxString value;
    language = parser.Found("q", &value) ? value.Upper() : wxString();
    if (parser.Found("c", &value))
        configPath = value;
    else
        configPath = programGlobals.isAndroid ? "/data/data/qbclient.ini" : "";
    controlCommand = parser.Found("t", &value) ? value : wxString();
    redirectFile = parser.Found("r", &value) ? value : wxString();
    helpRequested = parser.Found("h");
    adminMode = parser.Found("a");
    preferIPv6 = parser.Found("p");
    if (parser.Found("e"))
        autoFindOnStart = false;
    daemonMode = parser.Found("n");
    logTarget = parser.Found("l", &value) ? value : wxString("OSEventLog");
    traceMessages = parser.Found("m");
    return true;
}

bool LocalApplication::OnInitImpl()
{
    bindHandlers();
    installLogTarget();
    wxLogMessage("%s %s starting (Compiled: %s %s)", displayName, versionText, __DATE__, __TIME__);
    if (programGlobals.isAndroid)
        wxLogMessage("Android detected");
    else
        wxLogMessage("Client OS is %s", wxGetOsDescription());
    initializeAndLoadConfig();
    setCurrentLanguage(!language.empty() ? language : readConfigString("/General/Language", "EN-US"));
    // Last: it creates and starts the lookup services, and servers found
    // from now on become connections.
    connectionManager = new ConnectionManager(this, &clientDriver, eventBus);
    return true;
}

// The "-l" value names a file, "OSEventLog" (the default) the system log; an
// empty value keeps the records in memory, or uses the system log in a daemon.
void LocalApplication::installLogTarget()
{
    wxLog* target = nullptr;
    if (!logTarget.empty() && logTarget != "OSEventLog") {
        auto* file = new FileCustomLog(logTarget, eventBus);
        file->openLogFile();
        file->bindClearLog();
        target = file;
    } else if (!logTarget.empty() || daemonMode) {
        PosixEventLog::openSystemLog();
        target = new PosixEventLog();
    } else {
        auto* memory = new MemoryCustomLog(eventBus);
        memory->bindClearLog();
        target = memory;
    }
    logger = target;
    // The framework owns the active target from here on and deletes it at exit.
    delete wxLog::SetActiveTarget(target);
}

void LocalApplication::bindHandlers()
{
    if (handlersBound)
        return;
    handlersBound = true;
    bindThreadEvent(ID_APP_EXIT_REQUEST, &LocalApplication::handleAppExitRequest, this, eventBus);
    bindThreadEvent(ID_APP_CLEANUP, &LocalApplication::handleAppCleanup, this, eventBus);
    bindThreadEvent(ID_NOOP_EVENT, &LocalApplication::handleNoop, this, eventBus);
    bindDeviceHandlers();
}

void LocalApplication::unbindHandlers()
{
    if (!handlersBound)
        return;
    handlersBound = false;
    unbindThreadEvent(ID_APP_EXIT_REQUEST, &LocalApplication::handleAppExitRequest, this, eventBus);
    unbindThreadEvent(ID_APP_CLEANUP, &LocalApplication::handleAppCleanup, this, eventBus);
    unbindThreadEvent(ID_NOOP_EVENT, &LocalApplication::handleNoop, this, eventBus);
    unbindDeviceHandlers();
}

void LocalApplication::handleAppExitRequest(wxThreadEvent& event)
{
    AppExitRequestPayload request;
    if (!readPayload(event, request))
        return;
    // The driver stops first and then asks for the connections to be shut
    // down; the connection manager ends the chain with the cleanup event.
    if (clientDriver != nullptr)
        postEvent(ID_SHUTDOWN_DRIVER, eventBus);
    else if (connectionManager != nullptr)
        postEvent(ID_SHUTDOWN_CONNECTIONS, eventBus);
    else
        postEvent(ID_APP_CLEANUP, eventBus);
}

void LocalApplication::handleAppCleanup(wxThreadEvent&)
{
    if (cleanupDone)
        return;
    cleanupDone = true;
    unbindHandlers();
    delete connectionManager;
    connectionManager = nullptr;
    closeConfig();
    eventBus->ExitMainLoop();
}

void LocalApplication::handleNoop(wxThreadEvent&) {}

void LocalApplication::responseOutputter(const wxString& text)
{
    if (!redirectFile.empty()) {
        wxFFile file;
        {
            wxLogNull quiet;
            file.Open(redirectFile, "w");
        }
        if (!file.IsOpened()) {
            wxLogMessage("%s", text);
            return;
        }
        file.Write(text + "\n", wxConvUTF8);
        file.Close();
        return;
    }
    if (!daemonMode) {
        wxScopedCharBuffer utf8 = text.utf8_str();
        std::fwrite(utf8.data(), 1, utf8.length(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return;
    }
    wxMessageOutputStderr().Output(text);
}

// ---- settings ---------------------------------------------------------------

void LocalApplication::openConfig(const wxString& localFile)
{
    config.reset(new wxFileConfig("", "", localFile, "", wxCONFIG_USE_LOCAL_FILE, wxConvAuto()));
    // The file holds shell hooks that run as root and saved device passwords:
    // only its owner may read it, whatever the process's file-creation mask.
    config->SetUmask(077);
}

void LocalApplication::initializeAndLoadConfig()
{
    std::lock_guard<std::mutex> lock(configMutex);
    if (!configPath.empty()) {
        wxFileName name(configPath);
        name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG |
                       wxPATH_NORM_SHORTCUT);
        configPath = name.GetFullPath();
        openConfig(configPath);
        wxLogMessage("Using config at %s", configPath);
        return;
    }
    wxFileName beside(wxStandardPaths::Get().GetExecutablePath());
    beside.SetName("qbui");
    beside.SetExt("ini");
    if (pathExists(beside.GetFullPath())) {
        configPath = beside.GetFullPath();
        openConfig(configPath);
        wxLogMessage("Found config in executable path, using %s", configPath);
        return;
    }
    config.reset(new wxFileConfig("qbui", "", "", "", wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE, wxConvAuto()));
    config->SetUmask(077);
    configPath = wxFileConfig::GetLocalFile("qbui").GetFullPath();
    wxLogMessage("Using config at %s", configPath);
}

bool LocalApplication::writeConfigString(const wxString& key, const wxString& value)
{
    std::lock_guard<std::mutex> lock(configMutex);
    if (!config || !config->Write(key, value))
        return false;
    config->Flush();
    return true;
}

bool LocalApplication::writeConfigBool(const wxString& key, bool value)
{
    std::lock_guard<std::mutex> lock(configMutex);
    if (!config || !config->Write(key, value))
        return false;
    config->Flush();
    return true;
}

bool LocalApplication::writeConfigInt(const wxString& key, int value, bool flush)
{
    std::lock_guard<std::mutex> lock(configMutex);
    if (!config || !config->Write(key, long(value)))
        return false;
    if (flush)
        config->Flush();
    return true;
}

bool LocalApplication::readConfigString(const wxString& key, wxString* out)
{
    std::lock_guard<std::mutex> lock(configMutex);
    wxString value;
    if (!config || out == nullptr || !config->Read(key, &value))
        return false;
    *out = value;
    return true;
}

bool LocalApplication::readConfigString(const wxString& key, wxString* out, const wxString& defaultValue)
{
    std::lock_guard<std::mutex> lock(configMutex);
    if (out == nullptr)
        return false;
    if (!config) {
        *out = defaultValue;
        return false;
    }
    return config->Read(key, out, defaultValue);
}

wxString LocalApplication::readConfigString(const wxString& key, const wxString& defaultValue)
{
    std::lock_guard<std::mutex> lock(configMutex);
    return config ? config->Read(key, defaultValue) : defaultValue;
}

bool LocalApplication::readConfigLong(const wxString& key, long* out, long defaultValue)
{
    std::lock_guard<std::mutex> lock(configMutex);
    if (out == nullptr)
        return false;
    if (!config) {
        *out = defaultValue;
        return false;
    }
    wxLogNull quiet; // a value that is not a number just yields the default
    return config->Read(key, out, defaultValue);
}

long LocalApplication::readConfigLong(const wxString& key, long defaultValue)
{
    long value = defaultValue;
    readConfigLong(key, &value, defaultValue);
    return value;
}

int LocalApplication::readConfigInt(const wxString& key, int defaultValue)
{
    return int(readConfigLong(key, long(defaultValue)));
}

bool LocalApplication::readConfigBool(const wxString& key, bool defaultValue)
{
    std::lock_guard<std::mutex> lock(configMutex);
    if (!config)
        return defaultValue;
    bool value = defaultValue;
    wxLogNull quiet;
    config->Read(key, &value, defaultValue);
    return value;
}

wxString LocalApplication::getConnectionIpAsString(uint16_t connectionId)
{
    return connectionManager != nullptr ? connectionManager->getConnectionIpAsString(connectionId) : wxString();
}

wxString LocalApplication::getSSLPeerInfoString(uint16_t connectionId)
{
    return connectionManager != nullptr ? connectionManager->getSSLPeerInfoString(connectionId) : wxString();
}

wxString LocalApplication::getLogPath()
{
    return logTarget;
}

bool LocalApplication::hasCmdlineArg(const wxString&)
{
    return false;
}

void LocalApplication::closeConfig()
{
    std::lock_guard<std::mutex> lock(configMutex);
    if (!config)
        return;
    config->Flush();
    if (deleteConfigOnExit)
        config->DeleteAll();
    config.reset();
}
