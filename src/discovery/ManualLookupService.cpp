/*
 * Keeps the hand-entered servers in one configuration string and turns its entries into server
 * reports. start, refresh and the delayed first event all lead to reportAll, which splits the
 * string, parses each entry and passes the usable ones to reportServer. The add and remove
 * handlers read the string afresh, change it and write it back, so the object holds no copy that
 * could go stale. The one extra thread posts a single event and must be joined before the object
 * goes.
 */
#include "discovery/ManualLookupService.h"

#include <chrono>
#include <climits>

#include "core/Application.h"
#include "core/AddressText.h"
#include "core/EventIds.h"
#include "core/HostPortPayload.h"
#include "core/ServerConnectionBound.h"
#include "core/ThreadStart.h"
#include "server/TCPTransport.h"
#include "core/AsciiCase.h"

namespace {
const char* const listKey = "/Settings/ManualHubs";
const char* const sslPortKey = "/General/SSLPort";
const char* const defaultSslPorts = "7574";

// A whole decimal number that fits an int.
bool toInt(const wxString& text, int& value)
{
    long number = 0;
    // The range check matters where long is wider than int: 4294967297 would otherwise be cut down
    // to 1. On failure value is left as it was.
    if (!text.ToLong(&number, 10) || number < INT_MIN || number > INT_MAX)
        return false;
    value = int(number);
    return true;
}

// Entries are stored in lower case, so host "MyHub" with port 7575 becomes "myhub:7575".
wxString entryText(const HostPortPayload& server)
{
    return asciiLower(wxString::Format("%s:%d", server.host, int(server.port)));
}

}

// Items that are not numbers are passed over: "7574,x,7575" still matches 7575. An empty list text
// matches no port.
bool isSSLPort(int port, const wxString& listText)
{
    for (const wxString& item : ManualLookupService::splitEntries(listText)) {
        int value = 0;
        if (toInt(item, value) && value == port)
            return true;
    }
    return false;
}

ManualLookupService::ManualLookupService(Application* app, wxEvtHandler* eventBus, ServerTaken taken)
    : LookupService(app, "Manual", "Manually specify servers", eventBus), takesServer(std::move(taken))
{
    // The handlers are bound before the delayed thread starts, so that its refresh event finds one
    // waiting.
    bindThreadEvent(ID_MANUAL_HUB_ADD, &ManualLookupService::handleAddHub, this, bus);
    bindThreadEvent(ID_MANUAL_LOOKUP_REFRESH, &ManualLookupService::handleRefresh, this, bus);
    bindThreadEvent(ID_MANUAL_HUB_REMOVE, &ManualLookupService::handleRemoveHub, this, bus);
    handlersBound = true;
    // Without it the list is still looked up on every start and refresh.
    startThread(delayedRefresh, "delayed manual refresh", &ManualLookupService::delayedRefreshThreadRoutine, this);
}

ManualLookupService::~ManualLookupService()
{
    // Also covers an object destroyed without shutdown(). After a shutdown the thread is no longer
    // joinable and this does nothing more.
    endDelayedRefresh();
}

void ManualLookupService::shutdown()
{
    // The first report must not arrive once the service is gone.
    endDelayedRefresh();
    LookupService::shutdown();
    // A repeated shutdown must not unbind the handlers a second time.
    if (!handlersBound)
        return;
    handlersBound = false;
    unbindThreadEvent(ID_MANUAL_HUB_ADD, &ManualLookupService::handleAddHub, this, bus);
    unbindThreadEvent(ID_MANUAL_LOOKUP_REFRESH, &ManualLookupService::handleRefresh, this, bus);
    unbindThreadEvent(ID_MANUAL_HUB_REMOVE, &ManualLookupService::handleRemoveHub, this, bus);
}

void ManualLookupService::start()
{
    reportAll();
}

// Reports are made in one go, so there is no search to halt. A first report still waiting for its
// second is not cancelled here.
void ManualLookupService::stop() {}

void ManualLookupService::refresh()
{
    reportAll();
}

void ManualLookupService::delayedRefreshThreadRoutine()
{
    // The thread is joined rather than left detached, so that it can never
    // post to a bus that has gone away.
    std::unique_lock<std::mutex> hold(delayLock);
    auto due = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // The predicate is checked before sleeping, so a cancel that came before the thread got this
    // far is not lost, and a spurious wake-up goes back to waiting. The result is true only when
    // cancelled; at the deadline it is false and the event is posted.
    if (delayWake.wait_until(hold, due, [this] { return delayCancelled; }))
        return;
    hold.unlock();
    // Posting instead of calling reportAll() leaves the reading of the configuration to the event
    // handler, off this thread.
    postEvent(ID_MANUAL_LOOKUP_REFRESH, bus);
}

void ManualLookupService::endDelayedRefresh()
{
    {
        // Set without the lock, the flag could change between the thread's check and its sleep.
        // The notification would be missed and the join would last the rest of the second.
        std::lock_guard<std::mutex> hold(delayLock);
        delayCancelled = true;
    }
    delayWake.notify_all();
    if (delayedRefresh.joinable())
        delayedRefresh.join();
}

void ManualLookupService::handleRefresh(wxThreadEvent&)
{
    start();
}

wxString ManualLookupService::joinEntries(const std::vector<wxString>& entries)
{
    wxString text;
    for (const wxString& entry : entries) {
        // The comma depends on the text so far, so empty entries at the front vanish: "" and "a:1"
        // give "a:1".
        if (!text.empty())
            text += ",";
        text += entry;
    }
    return text;
}

// "a:1,,b:2" gives three items, the middle one empty. An empty text gives one empty item, not
// none, which callers that count the items must allow for.
std::vector<wxString> ManualLookupService::splitEntries(const wxString& text)
{
    std::vector<wxString> items;
    size_t begin = 0;
    for (;;) {
        size_t comma = text.find(',', begin);
        if (comma == wxString::npos) {
            items.push_back(text.substr(begin));
            return items;
        }
        items.push_back(text.substr(begin, comma - begin));
        begin = comma + 1;
    }
}

bool ManualLookupService::parseEntry(const wxString& entry, wxString& host, int& port)
{
    if (entry.empty() || isFarlumeAddress(entry))
        return false;
    // Searching from the end leaves colons inside the host alone: "::1:7575" gives host "::1" and
    // port 7575.
    size_t colon = entry.rfind(':');
    if (colon == wxString::npos)
        return false;
    if (!toInt(entry.substr(colon + 1), port))
        return false;
    host = entry.substr(0, colon);
    return true;
}

void ManualLookupService::reportServer(const wxString& host, int port, const wxString& lookupText)
{
    // An empty takesServer accepts all servers. It is asked first so that no transport is built
    // for one that is refused.
    if (takesServer && !takesServer(host, port, lookupText))
        return;
    // The port alone decides on TLS: with the default list 7574 uses it and 7575 does not. The
    // list is read for each report, so a changed setting counts from the next one.
    bool tls = isSSLPort(port, application->readConfigString(sslPortKey, defaultSslPorts));
    postServerFound(this, new TCPTransport(-1, application, host, port, tls), lookupText);
}

void ManualLookupService::reportAll()
{
    for (const wxString& entry : splitEntries(application->readConfigString(listKey, wxString()))) {
        wxString host;
        int port = 0;
        if (parseEntry(entry, host, port))
            reportServer(host, port, entry);
    }
}

// The list is handled as whole entries: "host:7575" is not already listed
// because "myhost:7575" is, and removing "a:1" leaves "a:17" alone.
void ManualLookupService::handleAddHub(wxThreadEvent& event)
{
    // Skipping comes before the early returns, so that other handlers get the event even when
    // nothing is stored here.
    event.Skip();
    HostPortPayload server;
    if (!readPayload(event, server))
        return;
    wxString entry = entryText(server);
    wxString list = application->readConfigString(listKey, wxString());
    // An empty list text still yields one item, which is why the limit below is tested only for a
    // text that is not empty.
    const std::vector<wxString> entries = splitEntries(list);
    for (const wxString& listed : entries)
        if (equalsIgnoringAsciiCase(listed, entry))
            return;
    // The command that adds refuses it first; an injected event stores
    // nothing either.
    if (!list.empty() && entries.size() >= maxServerConnections)
        return;
    application->writeConfigString(listKey, list.empty() ? entry : list + "," + entry);
    // The report uses the host as it was entered, while the lookup text is the lower-case entry
    // just stored, the same text a later reportAll() will pass.
    reportServer(server.host, server.port, entry);
}

void ManualLookupService::handleRemoveHub(wxThreadEvent& event)
{
    event.Skip();
    HostPortPayload server;
    if (!readPayload(event, server))
        return;
    wxString entry = entryText(server);
    std::vector<wxString> kept;
    bool removed = false;
    // All copies of the entry are dropped, and empty items go with them. Other entries, Farlume
    // addresses included, are kept in their order.
    for (const wxString& listed : splitEntries(application->readConfigString(listKey, wxString()))) {
        if (equalsIgnoringAsciiCase(listed, entry))
            removed = true;
        else if (!listed.empty())
            kept.push_back(listed);
    }
    // Without a match nothing is written, and the stored text keeps even its empty items. Removing
    // the last entry stores an empty text.
    if (removed)
        application->writeConfigString(listKey, joinEntries(kept));
}
