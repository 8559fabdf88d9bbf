/*
 * Runs the client without a window, from the command line to the exit. The constructor joins the
 * collaborators through callbacks, and OnCmdLineParsedImpl stores the choices that OnInitImpl acts
 * on. A control command goes to the client already running and ends the process; otherwise
 * OnInitImpl brings up the handlers, the log, the settings, the kernel driver, the command
 * channel, the controller and the connection manager, in that order. From then on work arrives as
 * events on bus(). The exit is a chain of such events ending in handleAppCleanup, which takes the
 * parts down in a fixed order. The settings methods forward to one ConfigurationStore.
 */
#include "app/LocalApplication.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <wx/app.h>
#include <wx/convauto.h>
#include <wx/dir.h>
#include <wx/ffile.h>
#include <wx/filename.h>
#include <wx/msgout.h>
#include <wx/platinfo.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

#include "app/ApplicationDriverHost.h"
#include "app/ApplicationIPCHost.h"
#include "app/AutoUseRules.h"
#include "app/CommandLine.h"
#include "app/DaemonProcess.h"
#include "app/ClientReports.h"
#include "app/ConfigurationStore.h"
#include "app/ConnectionRecords.h"
#include "app/ConsoleApplication.h"
#include "app/DebugMode.h"
#include "app/DeviceCommands.h"
#include "app/DeviceWorkflow.h"
#include "app/EventHooks.h"
#include "app/LookupToggles.h"
#include "app/ProgramLookupServices.h"
#include "core/ProgramGlobals.h"
#include "core/Product.h"
#include "app/SavedPasswords.h"
#include "app/ServerNaming.h"
#include "app/VhciDriverLoader.h"
#include "core/AppExitRequestPayload.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/ErrorText.h"
#include "core/ShellCommand.h"
#include "core/EventIds.h"
#include "core/FileCustomLog.h"
#include "core/GetPasswordPayload.h"
#include "core/MessageBoxEvent.h"
#include "core/MemoryCustomLog.h"
#include "core/PosixEventLog.h"
#include "core/ProtectedLinks.h"
#include "core/WorkerThreadLog.h"
#include "core/ThreadEvents.h"
#include "core/Translation.h"
#include "ipc/IPCHost.h"
#include "server/ConnectionManager.h"
#include "usb/ClientDriver.h"
#include "usb/DeviceMonitor.h"
#include "usb/LinuxClientDriver.h"
#include "usb/KernelPlatform.h"
#include "usb/ModuleLoader.h"

namespace {
const char* const displayName = productName;
const char* const versionText = productVersionText;

// Opens the redirect file for a new reply. Scripts run by root name such
// files in /tmp: its links are followed only as ProtectedLinks allows, so
// that another user's link cannot lead the reply over a file of their
// choosing. A refused link is said on standard error and sets refused.
FILE* openRedirectFile(const wxString& path, bool& refused)
{
    refused = false;
    wxCharBuffer name = path.fn_str();
    // A path that is empty or that the locale cannot express gives null with refused still false,
    // so the caller treats it as a file that failed to open, not as a refused link.
    if (name.data() == nullptr || name.length() == 0)
        return nullptr;
    int error = 0;
    // O_TRUNC empties an earlier reply as part of the opening. O_CLOEXEC keeps the descriptor out
    // of programs started meanwhile, and O_NOCTTY keeps a terminal named as the file from becoming
    // the controlling one.
    const int fd = ProtectedLinks::open(name.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666, error);
    if (fd < 0) {
        // ELOOP alone counts as a refusal. A missing directory (ENOENT), for example, leaves
        // refused false, and responseOutputter() then logs the text and still reports success.
        refused = error == ELOOP;
        if (refused)
            std::fprintf(stderr, "The reply file %s cannot be opened: a link on its way is not followed (error %d)\n",
                         name.data(), error);
        return nullptr;
    }
    FILE* stream = fdopen(fd, "w");
    // A failed fdopen() does not take over the descriptor, so it has to be closed here; after a
    // success the stream owns it.
    if (stream == nullptr)
        close(fd);
    return stream;
}
}

LocalApplication::LocalApplication(ConsoleApplication* bus)
    : eventBus(bus), daemon(std::make_unique<DaemonProcess>()), settings(std::make_unique<ConfigurationStore>()),
      naming(std::make_unique<ServerNaming>())
{
    kernel = &KernelPlatform::system();
    // The hooks call this member through a lambda that looks it up each time, so a function put in
    // its place later is the one they run.
    runShellCommand = [](const char* command) {
        int error = 0;
        return ::runShellCommand(command, {}, -1, error);
    };
    deviceMonitor.start = startDeviceMonitor;
    deviceMonitor.stop = stopDeviceMonitor;
    ipcHost = std::make_unique<ApplicationIPCHost>(*this);
    eventHooks = std::make_unique<EventHooks>(*this, [this](const char* command) { return runShellCommand(command); });
    connectionRecords = std::make_unique<ConnectionRecords>(
        [this](ConnectionRecords::Locked& locked, ConnectionState& state, const DeviceEvent& device) {
            // autoUseRules is made further down, as is workflow for the rules' own callback.
            // Neither callback may be called before the constructor has finished.
            autoUseRules->deviceEventSeen(locked, state, device);
        });
    deviceCommands = std::make_unique<DeviceCommands>(
        *this, [this](uint16_t connectionId, uint32_t address, DeviceEvent& device) {
            return connectionRecords->findDevice(connectionId, address, device, nullptr);
        });
    LookupToggles::Context toggles;
    toggles.configuration = this;
    // The toggles get pointers to the two flags rather than their values, because the command line
    // sets the flags only after this constructor has run.
    toggles.autoFindOnStart = &autoFindOnStart;
    toggles.traceMessages = &traceMessages;
    toggles.ensureDriver = [this] { ensureClientDriver(); };
    lookupToggles = std::make_unique<LookupToggles>(std::move(toggles));
    debugMode = std::make_unique<DebugMode>(*this);
    passwords = std::make_unique<SavedPasswords>(*this, [this] {
        // Passed as a function because the command line sets the path later. With the settings in
        // "/home/u/client.conf" the key file is "/home/u/client.conf.key"; without a path the name
        // is empty.
        const wxString path = configPath();
        return path.empty() ? wxString() : path + ".key";
    });
    DeviceWorkflow::Context use;
    use.configuration = this;
    use.records = connectionRecords.get();
    use.passwords = passwords.get();
    use.hooks = eventHooks.get();
    use.naming = naming.get();
    use.bus = [this] { return this->bus(); };
    use.ensureDriver = [this] { return ensureClientDriver(); };
    // Evaluated at the time of the question: OnInitImpl may still switch adminMode on from the
    // settings after the command line has been read.
    use.releasesAnyDevice = [this] { return adminMode || daemonMode; };
    workflow = std::make_unique<DeviceWorkflow>(std::move(use));
    autoUseRules = std::make_unique<AutoUseRules>(
        *this, *connectionRecords, *naming,
        [this](uint32_t address, uint16_t connectionId, int seconds) {
            workflow->startDelayedUse(address, connectionId, seconds);
        });
    clientReports = std::make_unique<ClientReports>(
        *this, *connectionRecords, [this](const ConnectionEvent& connection) { return naming->qualified(connection); });
}

LocalApplication::~LocalApplication()
{
    // A logger means that installLogTarget() has run. The route is cut first, so that what the
    // workers log during the tear-down no longer goes to a target the framework may delete.
    if (logger != nullptr)
        workerlog::route(nullptr);
    unbindHandlers();
    // unbindHandlers() returns at once when the full set was never bound. This call covers the
    // case where bindDeviceHandlers() was used by itself; otherwise its own flag makes it do
    // nothing.
    unbindDeviceHandlers();
    // Only when start-up ended early or a test stops here: the cleanup has
    // released these otherwise.
    stopIPCServer();
    if (controller != nullptr) {
        controller->unbindMessageBoxHandlers();
        delete controller;
    }
}

void LocalApplication::OnInitCmdLineImpl(wxCmdLineParser& parser)
{
    CommandLine::describe(parser, wxString::Format("%s %s, %s", displayName, versionText, "Use USB devices over a network"));
}

bool LocalApplication::OnCmdLineParsedImpl(wxCmdLineParser& parser)
{
    const CommandLineChoices choices = CommandLine::read(parser);
    language = choices.language;
    settings->setPath(choices.configPath);
    controlCommand = choices.controlCommand;
    redirectFile = choices.redirectFile;
    helpRequested = choices.helpRequested;
    adminMode = choices.adminMode;
    preferIPv6 = choices.preferIPv6;
    // The option can only switch the search off. Without it the flag keeps its value, and
    // OnInitImpl leaves the stored setting alone.
    if (choices.autoFindOff)
        autoFindOnStart = false;
    daemonMode = choices.daemonMode;
    logTarget = choices.logTarget;
    traceMessages = choices.traceMessages;
    return true;
}

// Returning false makes the framework end without entering the event loop. That is also the
// regular way out after a control command, whose result is kept in programGlobals.exitCode.
bool LocalApplication::OnInitImpl()
{
    if (wxTheApp != nullptr && wxTheApp->argc > 0)
        programName = wxTheApp->argv[0];
    // The same paths serve the control command and the probe for a running client, so both look
    // for it in the same places.
    const std::vector<std::string> socketPaths = ipcPaths.controlSocketPaths();
    if (!controlCommand.empty()) {
        programGlobals.exitCode = runControlCommand(socketPaths);
        return false;
    }
    // Another client answering means this one must not start.
    wxString reply, error;
    if (sendIPCRequest("IS SERVICE", reply, error, socketPaths)) {
        if (daemonMode)
            wxLogError("An instance of %s service is already running!", displayName);
        else if (reply == "TRUE")
            responseOutputter(wxString::Format(
                "%s is currently running as a service, run:\n\n%s -t \"HELP\"\n\non the command line for help.",
                displayName, programName));
        else
            sendIPCRequest("SHOW", reply, error, socketPaths);
        return false;
    }
    if (daemonMode) {
        if (!usbIpFilesUsable() && geteuid() != 0) {
            responseOutputter("Please run with sudo");
            return false;
        }
        if (!daemon->become(programName))
            return false;
    }

    bindHandlers();
    // The target is in place before the settings are opened, so that messages from loading them
    // reach it. For that reason the choice of target can come from the command line but not from
    // the settings.
    installLogTarget();
    wxLogMessage("%s %s starting (Compiled: %s %s)", displayName, versionText, __DATE__, __TIME__);
    if (programGlobals.isAndroid)
        wxLogMessage("Android detected");
    else
        wxLogMessage("Client OS is %s", wxGetOsDescription());
    initializeAndLoadConfig();
    setCurrentLanguage(!language.empty() ? language : readConfigString("/General/Language", "EN-US"));
    // Puts the command line's choice into the settings, where code that reads the key finds it.
    // Nothing is written when the search is on, so a stored "off" is not overwritten.
    if (!autoFindOnStart)
        writeConfigBool("/General/AutoFind", false);
    rdpMode = readConfigBool("/General/RDPMode", false);
    if (rdpMode)
        wxLogMessage("RDP Mode");
    // The command line can only switch the mode on. Without the option the setting decides, and
    // since its default is true, the mode is off only where the settings say so.
    if (!adminMode)
        adminMode = readConfigBool("/General/AdminMode", true);
    if (adminMode)
        wxLogMessage("Administrator mode");

    // Taken before the driver is loaded, so the loading cannot change the answer. A user who is
    // not root and cannot use the files is told at once, the loading is still tried, and the start
    // ends after it. If the loading fails first, that failure is the one reported.
    const bool mayGoOn = usbIpFilesUsable() || geteuid() == 0;
    if (!mayGoOn)
        responseOutputter("Please run with sudo");
    if (!loadVhciDriver()) {
        responseOutputter("");
        return startupFailed(wxString::Format("Error preloading client driver, %s", ""));
    }
    if (!mayGoOn)
        return startupFailed("Please run with sudo", true);

    naming->set(readConfigBool("/General/QualifyByName", false), readConfigBool("/General/QualifyByInterface", false));
    bool ipcStarted = startIPCServer();
    // A service ends here when the command channel cannot be opened. A console client goes on
    // without it, with ipcServer null.
    if (daemonMode && !ipcStarted) {
        responseOutputter(wxString::Format("%s cannot be started", displayName));
        return startupFailed();
    }
    controller = new ConsoleController(logTarget, this, adminMode, bus(), deviceMonitor);
    if (daemonMode)
        wxLogMessage("%s is running as a service", displayName);
    // Last: it makes and starts the program's lookup services, and servers
    // found from now on become connections.
    manager = new ConnectionManager(this, &answersToDriver, handlerLauncher, makeProgramLookupServices, bus());
    controller->start();
    return true;
}

// Always false, so that OnInitImpl can return the call directly. Failures after the daemon step go
// through here, so that no process id file stays behind for a service that did not start.
bool LocalApplication::startupFailed()
{
    daemon->removePidFile();
    return false;
}

bool LocalApplication::startupFailed(const wxString& failure, bool toldAtConsole)
{
    wxLogError("%s", failure);
    // Whoever started it may see neither the system log nor a log file (a
    // log file that could not be opened already writes to standard error).
    auto* file = dynamic_cast<FileCustomLog*>(logger);
    // With the system log or the memory log there is no file, so the failure is also printed. With
    // a log file it is printed only if that file is open, since an unopened one has already
    // written the record to standard error. toldAtConsole prevents a second copy of a text the
    // user has just been shown.
    if (!toldAtConsole && (file == nullptr || file->isOpen())) {
        std::fprintf(stderr, "%s\n", static_cast<const char*>(failure.utf8_str()));
        std::fflush(stderr);
    }
    if (!daemonMode)
        programGlobals.exitCode = 1;
    return startupFailed();
}

// Returns the exit code a script sees: 0 for an accepted command, 1 for a reply that begins with
// "FAILED", 2 for one that begins with "ERROR", for a command that could not be delivered and for
// a reply file refused because of a link. The reply is written out before its beginning is
// examined, so the text is there in the failing cases too.
int LocalApplication::runControlCommand(const std::vector<std::string>& socketPaths)
{
    wxString reply, error;
    if (!sendIPCRequest(controlCommand, reply, error, socketPaths)) {
        // Where the reply goes a script reads a value: the control option's
        // own failure goes to standard error, and a redirect file is left
        // empty rather than holding an earlier run's reply.
        if (!redirectFile.empty()) {
            bool refused = false;
            if (FILE* emptied = openRedirectFile(redirectFile, refused))
                std::fclose(emptied);
        }
        wxScopedCharBuffer utf8 = error.utf8_str();
        std::fprintf(stderr, "%s\n", utf8.data() != nullptr ? utf8.data() : "");
        std::fflush(stderr);
        return 2;
    }
    // An empty reply is a reply: several commands answer nothing by design.
    if (!responseOutputter(reply))
        return 2;
    if (reply.StartsWith("FAILED"))
        return 1;
    if (reply.StartsWith("ERROR"))
        return 2;
    return 0;
}

// Made anew for each use, so it works with the kernel and the shell function that are set at that
// moment.
VhciDriverLoader LocalApplication::vhciLoader()
{
    return VhciDriverLoader(*kernel, runShellCommand, [this](const wxString& text) { responseOutputter(text); });
}

bool LocalApplication::usbIpFilesUsable()
{
    return vhciLoader().filesUsable();
}

bool LocalApplication::loadVhciDriver()
{
    return vhciLoader().load();
}

void LocalApplication::stopIPCServer()
{
    // Called by the cleanup and again by the destructor. The pointer is cleared after the delete,
    // which turns the second call into a no-op.
    if (ipcServer == nullptr)
        return;
    ipcServer->stop();
    delete ipcServer;
    ipcServer = nullptr;
}

bool LocalApplication::startIPCServer()
{
    auto* server = new PosixIPCServer(this, daemonMode, givenUpUses, ipcPaths, bus());
    // The host has to be set before start(), because requests may come in from then on. ipcServer
    // is set before it too and cleared again if the start fails, so that it never points to a
    // deleted server.
    server->setHost(ipcHost.get());
    ipcServer = server;
    if (server->start()) {
        wxLogMessage("IPC available at %s", server->availableAt());
        return true;
    }
    server->stop();
    delete server;
    ipcServer = nullptr;
    return false;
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
    // The framework owns the active target from here on and deletes it at
    // exit. Each of the three takes records from any thread, so the workers'
    // records go to it straight away, in the order they are made.
    delete wxLog::SetActiveTarget(target);
    workerlog::route(target);
}

// The unbinding asks for the bus again instead of remembering it. testBus must therefore not
// change between bindHandlers() and unbindHandlers(), or the handlers would stay on the earlier
// bus.
wxEvtHandler* LocalApplication::bus()
{
    if (testBus != nullptr)
        return testBus;
    return eventBus;
}

void LocalApplication::setClock(std::function<int64_t()> clock)
{
    workflow->setClock(std::move(clock));
}

bool LocalApplication::ensureClientDriver()
{
    // There is at most one driver, made at the first need. A failure is not remembered:
    // clientDriver stays null, the caller gets false, and the next call tries again.
    if (clientDriver != nullptr)
        return true;
    ::createClientDriver(
        clientDriver,
        [this] {
            if (makeClientDriver != nullptr)
                return makeClientDriver(this);
            return LinuxClientDriver::create(std::make_unique<ApplicationDriverHost>(this));
        },
        [this](const wxString& text) { responseOutputter(text); });
    return clientDriver != nullptr;
}

void LocalApplication::bindDeviceHandlers()
{
    if (deviceHandlersBound)
        return;
    deviceHandlersBound = true;
    wxEvtHandler* target = bus();
    connectionRecords->bind(target);
    workflow->bind(target);
    autoUseRules->bind(target);
}

void LocalApplication::unbindDeviceHandlers()
{
    if (!deviceHandlersBound)
        return;
    deviceHandlersBound = false;
    connectionRecords->unbind();
    workflow->unbind();
    autoUseRules->unbind();
}

void LocalApplication::bindHandlers()
{
    // Binding a second time would make the handlers run twice for one event.
    if (handlersBound)
        return;
    handlersBound = true;
    wxEvtHandler* target = bus();
    bindThreadEvent(ID_APP_EXIT_REQUEST, &LocalApplication::handleAppExitRequest, this, target);
    bindThreadEvent(ID_APP_CLEANUP, &LocalApplication::handleAppCleanup, this, target);
    bindDeviceHandlers();
    debugMode->bind(target);
    bindThreadEvent(ID_GET_PASSWORD, &LocalApplication::handleSynchronousGetPassword, this, target);
    bindThreadEvent(ID_EXIT_FOR_SERVICE_INSTALL, &LocalApplication::handleExitForServiceInstall, this, target);
    bindThreadEvent(ID_APPLICATION_QUERY, &LocalApplication::handleApplicationQuery, this, target);
    bindThreadEvent(ID_NOOP_EVENT, &LocalApplication::handleNoop, this, target);
    lookupToggles->bindHandlers(target);
    deviceCommands->bindHandlers(target);
}

// Has to mirror bindHandlers(): a handler added there and forgotten here could still be called
// after the objects it uses are gone.
void LocalApplication::unbindHandlers()
{
    if (!handlersBound)
        return;
    handlersBound = false;
    wxEvtHandler* target = bus();
    unbindThreadEvent(ID_APP_EXIT_REQUEST, &LocalApplication::handleAppExitRequest, this, target);
    unbindThreadEvent(ID_APP_CLEANUP, &LocalApplication::handleAppCleanup, this, target);
    unbindDeviceHandlers();
    debugMode->unbind();
    unbindThreadEvent(ID_GET_PASSWORD, &LocalApplication::handleSynchronousGetPassword, this, target);
    unbindThreadEvent(ID_EXIT_FOR_SERVICE_INSTALL, &LocalApplication::handleExitForServiceInstall, this, target);
    unbindThreadEvent(ID_APPLICATION_QUERY, &LocalApplication::handleApplicationQuery, this, target);
    unbindThreadEvent(ID_NOOP_EVENT, &LocalApplication::handleNoop, this, target);
    lookupToggles->unbindHandlers();
    deviceCommands->unbindHandlers();
}

void LocalApplication::handleAppExitRequest(wxThreadEvent& event)
{
    AppExitRequestPayload request;
    if (!readPayload(event, request))
        return;
    // Set before the first event of the exit chain is posted, so that the chain does not wait for
    // the work that connections have already queued.
    exitWorkFilter.begin();
    if (request.warnIfInUse && devicesInUse() > 0)
        askQuestion(translate("QUIT_WHILE_USING_MSG"));
    // The driver stops first and then asks for the connections to be shut
    // down; the connection manager ends the chain with the cleanup event
    // (straight away when there is no manager to wait for).
    if (clientDriver != nullptr)
        postEvent(ID_SHUTDOWN_DRIVER, bus());
    else if (manager != nullptr)
        postEvent(ID_SHUTDOWN_CONNECTIONS, bus());
    else
        postEvent(ID_APP_CLEANUP, bus());
}

void LocalApplication::handleAppCleanup(wxThreadEvent&)
{
    // The cleanup event may arrive more than once, and the parts must be released a single time.
    if (cleanupDone)
        return;
    cleanupDone = true;
    // The order counts. Without handlers and command channel no new request reaches parts that are
    // going away. The controller goes before the driver, ending the device monitor with it, and
    // the manager follows. The settings close after them, so that they can still be read and
    // written during the tear-down.
    unbindHandlers();
    stopIPCServer();
    if (controller != nullptr) {
        // Its destructor ends the device monitor.
        controller->unbindMessageBoxHandlers();
        delete controller;
        controller = nullptr;
    }
    delete clientDriver;
    clientDriver = nullptr;
    delete manager;
    manager = nullptr;
    closeConfig();
    // Every thread is joined now. What a thread that does not take the
    // route logged waits in the framework's buffer for an idle time that
    // will not come, and the target is closed without it after the loop.
    workerlog::route(nullptr);
    wxLog::FlushActive();
    // The console client leaves the loop too (rather than ending inside this
    // handler), so the framework's tear-down runs; main returns exitCode (0).
    if (eventBus != nullptr)
        eventBus->ExitMainLoop();
    if (daemonMode)
        daemon->removePidFile();
}

bool LocalApplication::askQuestion(const wxString& question)
{
    // Does not wait for anybody: the question is logged and answered with yes. In the exit request
    // it therefore serves as a warning in the log, and the exit goes on.
    wxLogMessage("%s -> defaulting to YES", question);
    return true;
}

size_t LocalApplication::devicesInUse()
{
    // Before the driver has been made no device can be in use, so the count is 0 and the exit
    // gives no warning.
    return clientDriver != nullptr ? clientDriver->boundDeviceCount() : 0;
}

void LocalApplication::handleExitForServiceInstall(wxThreadEvent&)
{
    if (devicesInUse() > 0) {
        postPayloadEvent(ID_SHOW_MESSAGE, MessageBoxEvent(translate("INSTALL_SERVICE_BUSY_USING_MSG"), MessageBoxEvent::okError), bus());
        return;
    }
    AppExitRequestPayload request;
    // The check above has found no device in use, so the exit has nothing to warn about.
    request.warnIfInUse = false;
    postPayloadEvent(ID_APP_EXIT_REQUEST, request, bus());
}

void LocalApplication::handleSynchronousGetPassword(wxThreadEvent& event)
{
    GetPasswordPayload request;
    if (!readPayload(event, request))
        return;
    wxLogMessage("Unable to get password with no GUI");
    // The answer stays as the asker left it (empty): it goes on without one.
    request.complete(nullptr);
}

void LocalApplication::handleApplicationQuery(wxThreadEvent& event)
{
    // The asker is the event's object and has to be an event handler to receive the answer; a
    // query without one is dropped. The reply carries the bus as its own object, and
    // wxQueueEvent() takes ownership of it.
    auto* asker = dynamic_cast<wxEvtHandler*>(event.GetEventObject());
    if (asker == nullptr)
        return;
    auto* reply = new wxThreadEvent(wxEVT_THREAD, ID_APPLICATION_QUERY_REPLY);
    reply->SetEventObject(bus());
    wxQueueEvent(asker, reply);
}

void LocalApplication::handleNoop(wxThreadEvent&) {}

// ---- settings ---------------------------------------------------------------

bool LocalApplication::responseOutputter(const wxString& text)
{
    if (!redirectFile.empty()) {
        bool refused = false;
        // The file is opened, and so emptied, for each text: after two calls it holds only the
        // second.
        FILE* stream = openRedirectFile(redirectFile, refused);
        if (stream == nullptr) {
            wxLogMessage("%s", text);
            // A refused link gives false, which runControlCommand() turns into exit code 2. When
            // the file fails to open for another reason the text goes to the log and counts as
            // delivered.
            return !refused;
        }
        // The wxFFile takes over the stream, and its Close() also closes the descriptor
        // underneath.
        wxFFile file(stream);
        file.Write(text + "\n", wxConvUTF8);
        file.Close();
        return true;
    }
    if (!daemonMode) {
        wxScopedCharBuffer utf8 = text.utf8_str();
        std::fwrite(utf8.data(), 1, utf8.length(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return true;
    }
    wxMessageOutputStderr().Output(text);
    return true;
}

void LocalApplication::initializeAndLoadConfig()
{
    // The path has to be set by now; OnCmdLineParsedImpl does this before OnInitImpl runs.
    settings->open();
}

bool LocalApplication::writeConfigString(const wxString& key, const wxString& value)
{
    return settings->writeString(key, value);
}

bool LocalApplication::writeConfigBool(const wxString& key, bool value)
{
    return settings->writeBool(key, value);
}

bool LocalApplication::writeConfigInt(const wxString& key, int value, bool flush)
{
    return settings->writeInt(key, value, flush);
}

bool LocalApplication::readConfigString(const wxString& key, wxString* out)
{
    return settings->readString(key, out);
}

bool LocalApplication::readConfigString(const wxString& key, wxString* out, const wxString& defaultValue)
{
    return settings->readString(key, out, defaultValue);
}

wxString LocalApplication::readConfigString(const wxString& key, const wxString& defaultValue)
{
    return settings->readString(key, defaultValue);
}

bool LocalApplication::readConfigLong(const wxString& key, long* out, long defaultValue)
{
    return settings->readLong(key, out, defaultValue);
}

long LocalApplication::readConfigLong(const wxString& key, long defaultValue)
{
    // Starts as the default, so the result is defined even if the read leaves it untouched.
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
    return settings->readBool(key, defaultValue);
}

bool LocalApplication::deleteConfigEntry(const wxString& key)
{
    return settings->deleteEntry(key);
}

bool LocalApplication::deleteConfigGroup(const wxString& group)
{
    return settings->deleteGroup(group);
}

wxString LocalApplication::getConnectionIpAsString(uint16_t connectionId)
{
    // The manager exists from the end of the start-up until the cleanup. Outside that time the
    // answer is an empty string, as it is for the peer information below.
    return manager != nullptr ? manager->getConnectionIpAsString(connectionId) : wxString();
}

wxString LocalApplication::getSSLPeerInfoString(uint16_t connectionId)
{
    return manager != nullptr ? manager->getSSLPeerInfoString(connectionId) : wxString();
}

wxString LocalApplication::getLogPath()
{
    // This is the value as given on the command line, so it can be empty or "OSEventLog" and need
    // not be a file's path.
    return logTarget;
}

bool LocalApplication::hasCmdlineArg(const wxString&)
{
    return false;
}

void LocalApplication::setConfigPath(const wxString& path)
{
    settings->setPath(path);
}

wxString LocalApplication::configPath()
{
    return settings->path();
}

void LocalApplication::setDeleteConfigOnExit()
{
    // Only marks the store; the deletion takes place in closeConfig(), and until then the settings
    // remain in use.
    settings->deleteEverythingAtClose();
}

void LocalApplication::closeConfig()
{
    // Asked before close(), so that the decision about the key file does not depend on the state
    // the store is in afterwards.
    const bool deleting = settings->deletesEverythingAtClose();
    settings->close();
    // No configuration is left behind, nor the key that sealed its passwords.
    if (deleting)
        passwords->removeKeyFile();
}
