#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <wx/cmdline.h>
#include <wx/event.h>
#include <wx/fileconf.h>
#include <wx/log.h>
#include <wx/string.h>

#include "app/Application.h"

class ConsoleApplication;
class ConnectionManager;
class ClientDriver;

// The application's state and its handlers. The ConsoleApplication that
// derives from this is also the event bus of the whole program.
class LocalApplication : public Application {
public:
    explicit LocalApplication(ConsoleApplication* bus);
    ~LocalApplication() override;

    // Start-up, command line and shutdown (run on the main thread).
    bool OnInitImpl();
    void OnInitCmdLineImpl(wxCmdLineParser& parser);
    bool OnCmdLineParsedImpl(wxCmdLineParser& parser);

    // Prints one text meant for the person at the console.
    void responseOutputter(const wxString& text);

    // Settings (any thread; each access holds configMutex).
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
    wxString getConnectionIpAsString(uint16_t connectionId) override;
    wxString getSSLPeerInfoString(uint16_t connectionId) override;
    wxString getLogPath() override;
    bool hasCmdlineArg(const wxString& arg) override;
    // Flushes, deletes every setting when asked to, and drops the configuration.
    void closeConfig();

    bool qualifyByName = false;
    bool qualifyByInterface = false;
    bool autoFindOnStart = true;
    bool deleteConfigOnExit = false;
    bool rdpMode = false;
    ConnectionManager* connectionManager = nullptr;
    bool daemonMode = false;
    bool adminMode = false;
    bool preferIPv6 = false;
    std::atomic<bool> traceMessages{false};
    wxString logTarget = "OSEventLog";
    wxString configPath;
    wxString language;
    wxString redirectFile;
    ClientDriver* clientDriver = nullptr;
    wxLog* logger = nullptr;
    wxString controlCommand;
    bool helpRequested = false;
    ConsoleApplication* eventBus;

private:
    void bindHandlers();
    void installLogTarget();
    void unbindHandlers();
    void handleAppExitRequest(wxThreadEvent& event);
    void handleAppCleanup(wxThreadEvent& event);
    void handleNoop(wxThreadEvent& event);
    void openConfig(const wxString& localFile);

    std::unique_ptr<wxFileConfig> config;
    std::mutex configMutex;
    bool handlersBound = false;
    bool cleanupDone = false;
};
