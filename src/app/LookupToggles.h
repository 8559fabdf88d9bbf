#pragma once

#include <atomic>
#include <functional>

#include <wx/event.h>
#include <wx/string.h>

class Application;

// The switches of the lookups (mDNS auto-find, the plain and TLS reverse
// listeners): each writes its setting and then tells the services concerned
// to start or stop. Also the custom command with its "DRIVER," and "USER,"
// forms, the user command that switches the message trace, and the client
// device event that writes or removes a setting ("ONCLIENT..." entries are
// the hooks under "/Events/"). Handlers run on the main thread.
class LookupToggles {
public:
    struct Context {
        Application* configuration = nullptr;
        // Auto-find's setting when the file does not hold it.
        const bool* autoFindOnStart = nullptr;
        std::atomic<bool>* traceMessages = nullptr;
        // Makes sure a client driver exists (creates and starts one).
        std::function<void()> ensureDriver;
    };

    explicit LookupToggles(Context context);
    ~LookupToggles();

    void bindHandlers(wxEvtHandler* bus);
    void unbindHandlers();

    void handleToggleAutoFind(wxThreadEvent& event);
    void handleToggleReverseLookup(wxThreadEvent& event);
    void handleToggleSSLReverseLookup(wxThreadEvent& event);
    void handleAutoFindOff(wxThreadEvent& event);
    void handleCustomCommand(wxThreadEvent& event);
    void handleUserCommand(wxThreadEvent& event);
    void handleClientDeviceEvent(wxThreadEvent& event);

private:
    // Flips the setting and sends each service the matching start or stop.
    void toggle(const wxString& key, bool defaultValue, std::initializer_list<const char*> services);
    void control(const char* service, int command);

    Context context;
    wxEvtHandler* bus = nullptr;
};
