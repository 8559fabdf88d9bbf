#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <wx/cmdline.h>
#include <wx/event.h>
#include <wx/log.h>
#include <wx/string.h>

#include "core/Application.h"
#include "app/ConsoleController.h"
#include "app/ExitWorkFilter.h"
#include "core/GivenUpUseRequests.h"
#include "ipc/PosixIPCServer.h"
#include "server/ProtocolHandler.h"
#include "usb/DriverSlotAnswers.h"

class AutoUseRules;
class ConsoleApplication;
class DebugMode;
class ConfigurationStore;
class DaemonProcess;
class ConnectionManager;
class IPCHost;
class KernelPlatform;
class ClientReports;
class ClientDriver;
class ConnectionRecords;
class DeviceCommands;
class DeviceWorkflow;
class EventHooks;
class LookupToggles;
class SavedPasswords;
class ServerNaming;
class VhciDriverLoader;

// The composition root: it owns the program's parts (settings, records,
// device workflow, auto-use rules, reports, command channel, lookups,
// hooks...), wires each to what it needs, and keeps start-up, the exit chain
// and the console's answers. The ConsoleApplication that derives from this
// is also the event bus of the whole program.
class LocalApplication : public Application {
public:
    explicit LocalApplication(ConsoleApplication* bus);
    ~LocalApplication() override;

    // Start-up, command line and shutdown (run on the main thread).
    bool OnInitImpl();
    void OnInitCmdLineImpl(wxCmdLineParser& parser);
    bool OnCmdLineParsedImpl(wxCmdLineParser& parser);
    // Binds (once) and unbinds the application's own handlers on bus().
    void bindHandlers();
    void unbindHandlers();

    // The control option: sends the command to the running client over the
    // first of its sockets that answers and prints the reply. Returns the exit code: 0, 1 when the reply
    // begins with "FAILED", 2 when it begins with "ERROR" or none came.
    int runControlCommand(const std::vector<std::string>& socketPaths);
    // The kernel's USB/IP controller: its attach, detach and status files
    // usable by this process, its driver registered, the driver loaded when
    // it is not (modprobe, then the module files). False when it could not be.
    bool usbIpFilesUsable();
    bool loadVhciDriver();
    bool startIPCServer();
    // Stops the command channel and frees it; nothing when it is not running.
    void stopIPCServer();
    IPCServer* commandServer() const { return ipcServer; }

    // What the command line chooses, or a test in its place, before start-up.
    // The kernel's files and module loading: tests give one with a root of
    // their own; the shell runner records instead of running; the command
    // channel's paths are private ones; the driver a fake; the clock their own.
    void setTestBus(wxEvtHandler* handler) { testBus = handler; }
    void setKernel(KernelPlatform* platform) { kernel = platform; }
    KernelPlatform& kernelPlatform() { return *kernel; }
    void setShellRunner(std::function<int(const char*)> run) { runShellCommand = std::move(run); }
    PosixIPCServer::Paths& commandChannelPaths() { return ipcPaths; }
    void setRedirectFile(const wxString& path) { redirectFile = path; }
    void setControlCommand(const wxString& command) { controlCommand = command; }
    void setDaemonMode(bool on) { daemonMode = on; }
    void setAdminMode(bool on) { adminMode = on; }
    void setDriverFactory(ClientDriver* (*make)(LocalApplication* application)) { makeClientDriver = make; }
    void setClock(std::function<int64_t()> clock);
    // A yes/no question: nobody answers at a console, so it is logged and
    // answered yes.
    bool askQuestion(const wxString& question);
    // The end of the exit chain and the console's answers.
    void handleAppExitRequest(wxThreadEvent& event);
    void handleAppCleanup(wxThreadEvent& event);
    void handleExitForServiceInstall(wxThreadEvent& event);
    void handleSynchronousGetPassword(wxThreadEvent& event);
    void handleApplicationQuery(wxThreadEvent& event);

    // What the main thread stops running once the exit has begun.
    ExitWorkFilter& exitWork() { return exitWorkFilter; }

    // The program's first command-line argument, as the program was started.
    const wxString& invocationName() const { return programName; }
    // Running in the background, and the pid file once written.
    DaemonProcess& daemonProcess() { return *daemon; }


    // Prints one text meant for the person at the console. False when the
    // redirect file is reached through a link that is not followed (the text
    // is logged then, as when the file cannot be opened at all).
    bool responseOutputter(const wxString& text);

    // Settings (any thread): the configuration store's, for the components
    // that see the application only.
    void setConfigPath(const wxString& path);
    wxString configPath();
    void setDeleteConfigOnExit();
    void initializeAndLoadConfig();
    bool writeConfigString(const wxString& key, const wxString& value) override;
    bool writeConfigBool(const wxString& key, bool value) override;
    bool writeConfigInt(const wxString& key, int value, bool flush) override;
    bool readConfigString(const wxString& key, wxString* out) override;
    bool readConfigString(const wxString& key, wxString* out, const wxString& defaultValue) override;
    wxString readConfigString(const wxString& key, const wxString& defaultValue) override;
    bool readConfigLong(const wxString& key, long* out, long defaultValue) override;
    long readConfigLong(const wxString& key, long defaultValue) override;
    int readConfigInt(const wxString& key, int defaultValue) override;
    bool readConfigBool(const wxString& key, bool defaultValue) override;
    bool readConfigBool(const wxString& key) { return readConfigBool(key, false); }
    bool deleteConfigEntry(const wxString& key) override;
    bool deleteConfigGroup(const wxString& group) override;
    wxString getConnectionIpAsString(uint16_t connectionId) override;
    wxString getSSLPeerInfoString(uint16_t connectionId) override;
    wxString getLogPath() override;
    bool hasCmdlineArg(const wxString& arg) override;
    bool prefersIPv6() override { return preferIPv6; }
    bool startsWithAutoFind() override { return autoFindOnStart; }
    // Flushes, deletes every setting when asked to, and drops the configuration.
    void closeConfig();

    // Where the handlers bind and events go: the application object, or the
    // handler a test puts in its place (testBus).
    wxEvtHandler* bus();
    // The handlers of the connection records, the device workflow and the
    // auto-use rules.
    void bindDeviceHandlers();
    void unbindDeviceHandlers();

    // Creates and starts the driver unless there is one (makeClientDriver
    // builds it); false when there is none even so.
    bool ensureClientDriver();
    // Where the driver lives once created: the connection manager reads it
    // from any thread; tests put their own in.
    ClientDriver*& clientDriverSlot() { return clientDriver; }
    // What the connections hand USB answers to: the driver in the slot.
    UsbAnswerSink* driverAnswers() { return &answersToDriver; }
    // What makes the protocol handlers of the program's connections: they
    // consult the record of failed use commands the command channel marks.
    ProtocolHandlerFactory& protocolHandlers() { return handlerLauncher; }
    // Created at start-up (tests give their own); the cleanup deletes it.
    ConnectionManager* connectionManager() const { return manager; }
    void setConnectionManager(ConnectionManager* connections) { manager = connections; }
    void setAutoFindOnStart(bool on) { autoFindOnStart = on; }
    void setPreferIPv6(bool on) { preferIPv6 = on; }
    // Whether the driver traces every USB message (any thread).
    bool tracesMessages() const { return traceMessages.load(); }

    // The records of live connections and their devices.
    ConnectionRecords& records() { return *connectionRecords; }
    // Using and releasing devices, with the saved passwords and retries.
    DeviceWorkflow& deviceWorkflow() { return *workflow; }
    // How servers are named in their configuration keys (read at start-up).
    ServerNaming& serverNaming() { return *naming; }
    // The auto-use rules, bound with the device handlers; debug mode, bound
    // with the application's own handlers.
    AutoUseRules& autoUse() { return *autoUseRules; }
    DebugMode& debug() { return *debugMode; }
    // The device tree, server and client-state reports (main thread).
    ClientReports& reports() { return *clientReports; }

private:
    bool autoFindOnStart = true;
    ConnectionManager* manager = nullptr;
    bool preferIPv6 = false;
    std::atomic<bool> traceMessages{false};
    ClientDriver* clientDriver = nullptr;
    DriverSlotAnswers answersToDriver{clientDriver};
    // The use requests whose command was answered FAILED, for the whole
    // program: marked by the command channel, consulted by every protocol
    // handler. Outlives both.
    GivenUpUseRequests givenUpUses;
    ProtocolHandlerLauncher handlerLauncher{givenUpUses};

    // The program object and event bus (null in tests).
    ConsoleApplication* eventBus;
    wxEvtHandler* testBus = nullptr;
    IPCServer* ipcServer = nullptr;
    KernelPlatform* kernel;
    // Runs one shell command and gives its raw wait status, as std::system
    // would, but with the signal state of a fresh process.
    std::function<int(const char*)> runShellCommand;
    PosixIPCServer::Paths ipcPaths = PosixIPCServer::Paths::defaults();
    // The platform's driver when none is given.
    ClientDriver* (*makeClientDriver)(LocalApplication* application) = nullptr;
    bool daemonMode = false;
    bool adminMode = false;
    wxString redirectFile;
    wxString controlCommand;
    // The program's first command-line argument.
    wxString programName;
    wxString logTarget = "OSEventLog";
    wxString language;
    bool helpRequested = false;
    bool rdpMode = false;
    Controller* controller = nullptr;
    // How the controller starts and stops the kernel device monitor.
    DeviceMonitorControl deviceMonitor;
    wxLog* logger = nullptr;
    std::unique_ptr<AutoUseRules> autoUseRules;
    std::unique_ptr<DebugMode> debugMode;

    // Devices the driver has bound (0 without a driver).
    size_t devicesInUse();
    void installLogTarget();
    VhciDriverLoader vhciLoader();
    void handleNoop(wxThreadEvent& event);
    // Start-up ends early: a pid file already written must not outlive it.
    bool startupFailed();
    // The same for a failure: the text goes to the log target and to
    // standard error (unless it was already told at the console), and a
    // console start-up ends with status 1.
    bool startupFailed(const wxString& failure, bool toldAtConsole = false);
    std::unique_ptr<IPCHost> ipcHost;
    std::unique_ptr<DaemonProcess> daemon;
    std::unique_ptr<EventHooks> eventHooks;
    std::unique_ptr<DeviceCommands> deviceCommands;
    std::unique_ptr<LookupToggles> lookupToggles;
    std::unique_ptr<SavedPasswords> passwords;
    bool deviceHandlersBound = false;

    std::unique_ptr<ConfigurationStore> settings;
    std::unique_ptr<ServerNaming> naming;
    std::unique_ptr<ConnectionRecords> connectionRecords;
    // After what it uses, so it goes first.
    std::unique_ptr<DeviceWorkflow> workflow;
    std::unique_ptr<ClientReports> clientReports;
    bool handlersBound = false;
    bool cleanupDone = false;
    ExitWorkFilter exitWorkFilter;
};
