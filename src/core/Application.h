#pragma once

#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

// What components of other subsystems may ask of the application: settings,
// a few facts about connections, and the log path. Any thread may call these.
class Application : public wxObject {
public:
    virtual bool writeConfigString(const wxString& key, const wxString& value) = 0;
    virtual bool writeConfigBool(const wxString& key, bool value) = 0;
    virtual bool writeConfigInt(const wxString& key, int value, bool flush) = 0;
    virtual bool readConfigString(const wxString& key, wxString* out) = 0;
    virtual bool readConfigString(const wxString& key, wxString* out, const wxString& defaultValue) = 0;
    virtual wxString readConfigString(const wxString& key, const wxString& defaultValue) = 0;
    virtual bool readConfigLong(const wxString& key, long* out, long defaultValue) = 0;
    virtual long readConfigLong(const wxString& key, long defaultValue) = 0;
    virtual int readConfigInt(const wxString& key, int defaultValue) = 0;
    virtual bool readConfigBool(const wxString& key, bool defaultValue) = 0;
    // Removes the entry, and its group once that is empty; the file changes
    // at the next flush. False when there was no such entry.
    virtual bool deleteConfigEntry(const wxString& key) = 0;
    // Deletes a whole group of settings and writes the file at once.
    virtual bool deleteConfigGroup(const wxString& group) = 0;
    virtual wxString getConnectionIpAsString(uint16_t connectionId) = 0;
    virtual wxString getSSLPeerInfoString(uint16_t connectionId) = 0;
    virtual wxString getLogPath() = 0;
    virtual bool hasCmdlineArg(const wxString& arg) = 0;
    // Choices of the command line that the lookups follow.
    virtual bool prefersIPv6() { return false; }
    virtual bool startsWithAutoFind() { return true; }
};
