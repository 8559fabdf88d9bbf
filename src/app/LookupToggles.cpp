/*
 * Turns events from the bus into changed settings and into further events. Lookup switches store
 * the new state first and then post a start or stop for the services concerned, which are never
 * called directly. Text commands are split at their first comma, and the rest is posted on as a
 * driver or user command, so a "USER," text comes back through the bus to the handler here. The
 * configuration, the trace flag and the driver belong to the owner and are reached through the
 * context, whose pointers must outlive the bound handlers. Nothing arrives before bindHandlers has
 * run.
 */
#include "app/LookupToggles.h"

#include "core/Application.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/EventIds.h"
#include "core/LookupStateControlEvent.h"
#include "core/StringPayload.h"
#include "core/ThreadEvents.h"
#include "core/AsciiCase.h"
#include "server/LookupService.h"

namespace {
// Shared by the toggle and the plain switch-off, which must change the same setting.
const char* const autoFindKey = "/General/AutoFind";

// The text after the first ",".
wxString afterComma(const wxString& text)
{
    // Further commas stay in the text: "DRIVER,a,b" gives "a,b".
    const int comma = text.Find(',');
    return comma == wxNOT_FOUND ? wxString() : text.Mid(size_t(comma) + 1);
}
}

LookupToggles::LookupToggles(Context context_) : context(std::move(context_)) {}

LookupToggles::~LookupToggles()
{
    // The bindings hold this object's address, so they must be gone before it is.
    unbindHandlers();
}

void LookupToggles::bindHandlers(wxEvtHandler* target)
{
    // A second call is ignored, even with another target; otherwise each event would be handled
    // twice.
    if (bus != nullptr || target == nullptr)
        return;
    bus = target;
    bindThreadEvent(ID_TOGGLE_AUTO_FIND, &LookupToggles::handleToggleAutoFind, this, bus);
    bindThreadEvent(ID_TOGGLE_REVERSE_LOOKUP, &LookupToggles::handleToggleReverseLookup, this, bus);
    bindThreadEvent(ID_TOGGLE_SSL_REVERSE_LOOKUP, &LookupToggles::handleToggleSSLReverseLookup, this, bus);
    bindThreadEvent(ID_AUTO_FIND_OFF, &LookupToggles::handleAutoFindOff, this, bus);
    bindThreadEvent(ID_CUSTOM_COMMAND, &LookupToggles::handleCustomCommand, this, bus);
    bindThreadEvent(ID_USER_COMMAND, &LookupToggles::handleUserCommand, this, bus);
    bindThreadEvent(ID_CLIENT_DEVICE_EVENT, &LookupToggles::handleClientDeviceEvent, this, bus);
}

void LookupToggles::unbindHandlers()
{
    // A null bus means nothing is bound, so the destructor can call this after an explicit unbind.
    if (bus == nullptr)
        return;
    unbindThreadEvent(ID_TOGGLE_AUTO_FIND, &LookupToggles::handleToggleAutoFind, this, bus);
    unbindThreadEvent(ID_TOGGLE_REVERSE_LOOKUP, &LookupToggles::handleToggleReverseLookup, this, bus);
    unbindThreadEvent(ID_TOGGLE_SSL_REVERSE_LOOKUP, &LookupToggles::handleToggleSSLReverseLookup, this, bus);
    unbindThreadEvent(ID_AUTO_FIND_OFF, &LookupToggles::handleAutoFindOff, this, bus);
    unbindThreadEvent(ID_CUSTOM_COMMAND, &LookupToggles::handleCustomCommand, this, bus);
    unbindThreadEvent(ID_USER_COMMAND, &LookupToggles::handleUserCommand, this, bus);
    unbindThreadEvent(ID_CLIENT_DEVICE_EVENT, &LookupToggles::handleClientDeviceEvent, this, bus);
    // Clearing it also allows a later bindHandlers, to the same or another target.
    bus = nullptr;
}

void LookupToggles::control(const char* service, int command)
{
    LookupStateControlEvent event;
    event.serviceName = service;
    event.command = command;
    // Needs the bus that bindHandlers has set.
    postPayloadEvent(ID_LOOKUP_STATE_CONTROL, event, bus);
}

void LookupToggles::toggle(const wxString& key, bool defaultValue, std::initializer_list<const char*> services)
{
    // The stored setting decides, not what the services are doing: stored true writes false and
    // sends stop, stored false writes true and sends start.
    const bool wasOn = context.configuration->readConfigBool(key, defaultValue);
    context.configuration->writeConfigBool(key, !wasOn);
    for (const char* service : services)
        control(service, wasOn ? LookupService::commandStop : LookupService::commandStart);
}

void LookupToggles::handleToggleAutoFind(wxThreadEvent&)
{
    // The default is read through the pointer at each toggle. Both services follow the one
    // setting.
    toggle(autoFindKey, *context.autoFindOnStart, {"Bonjour", "Bonjour SSL"});
}

void LookupToggles::handleToggleReverseLookup(wxThreadEvent&)
{
    toggle("/General/ReverseLookup", false, {"Reverse"});
}

void LookupToggles::handleToggleSSLReverseLookup(wxThreadEvent&)
{
    toggle("/General/SSLReverseLookup", false, {"SSLReverse"});
}

void LookupToggles::handleAutoFindOff(wxThreadEvent&)
{
    // Writes false whatever was stored, so repeating the event keeps auto-find off where a toggle
    // would turn it on again.
    context.configuration->writeConfigBool(autoFindKey, false);
    control("Bonjour", LookupService::commandStop);
    control("Bonjour SSL", LookupService::commandStop);
}

void LookupToggles::handleCustomCommand(wxThreadEvent& event)
{
    // Other handlers of the custom command see it too.
    event.Skip();
    StringPayload command;
    if (!readPayload(event, command))
        return;
    // The upper-case copy serves to recognise the prefix; the text passed on comes from the
    // original and keeps its case.
    const wxString upper = asciiUpper(command.string);
    if (upper.StartsWith("DRIVER,")) {
        const wxString text = afterComma(command.string);
        if (text.empty())
            return;
        // Comes before the post, so that the driver exists when the command is handled. An empty
        // command has already been dropped and creates no driver.
        context.ensureDriver();
        postStringEvent(ID_DRIVER_COMMAND, text, bus);
    } else if (upper.StartsWith("USER,")) {
        const wxString text = afterComma(command.string);
        if (!text.empty())
            postStringEvent(ID_USER_COMMAND, text, bus);
    }
}

void LookupToggles::handleUserCommand(wxThreadEvent& event)
{
    // Compared exactly, case included; other texts change nothing.
    const wxString text = event.GetString();
    if (text == "traceMsgs=on")
        *context.traceMessages = true;
    else if (text == "traceMsgs=off")
        *context.traceMessages = false;
}

void LookupToggles::handleClientDeviceEvent(wxThreadEvent& event)
{
    AddressConnIdStringPayload entry;
    if (!readPayload(event, entry))
        return;
    // Splits at the first "=", so the value may hold more of them: "a=b=c" sets "a" to "b=c".
    const int equals = entry.string.Find('=');
    if (equals == wxNOT_FOUND)
        return;
    wxString key = entry.string.Left(size_t(equals));
    // The prefix matches in any case, but the key keeps its spelling: "onClientX" becomes
    // "/Events/onClientX". Other keys are used as given.
    if (asciiUpper(key).StartsWith("ONCLIENT"))
        key = "/Events/" + key;
    if (key.empty())
        return;
    const wxString value = entry.string.Mid(size_t(equals) + 1);
    // The word must be in capitals to delete the entry. An empty value, as in "key=", is written
    // as an empty string.
    if (value == "REMOVE")
        context.configuration->deleteConfigEntry(key);
    else
        context.configuration->writeConfigString(key, value);
}
