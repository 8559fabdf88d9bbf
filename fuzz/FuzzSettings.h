/*
 * Keeps settings as text in one map, whatever type they were written with. Typed writers turn
 * their value into a string and end in writeConfigString; typed readers look the string up and
 * parse it back as a number. Nothing is locked, so threads that share an object must not write
 * while others use it.
 */
#pragma once

#include <map>

#include <wx/string.h>

#include "core/Application.h"

// The application's settings in memory, for the targets that need an
// application: every key reads as its default until written.
class SettingsInMemory : public Application {
public:
    void clear() { values.clear(); }

    bool writeConfigString(const wxString& key, const wxString& value) override
    {
        values[key] = value;
        return true;
    }
    // Stored as a digit because readConfigBool parses a number: true is kept as "1" and reads back
    // as 1 != 0.
    bool writeConfigBool(const wxString& key, bool value) override { return writeConfigString(key, value ? "1" : "0"); }
    bool writeConfigInt(const wxString& key, int value, bool) override
    {
        return writeConfigString(key, wxString::Format("%d", value));
    }
    // A missing key leaves *out untouched; the overloads with a default rely on the false returned
    // here.
    bool readConfigString(const wxString& key, wxString* out) override
    {
        auto it = values.find(key);
        if (it == values.end())
            return false;
        *out = it->second;
        return true;
    }
    bool readConfigString(const wxString& key, wxString* out, const wxString& defaultValue) override
    {
        if (readConfigString(key, out))
            return true;
        *out = defaultValue;
        return false;
    }
    wxString readConfigString(const wxString& key, const wxString& defaultValue) override
    {
        wxString value;
        // The result can be ignored, since value is filled either way.
        readConfigString(key, &value, defaultValue);
        return value;
    }
    bool readConfigLong(const wxString& key, long* out, long defaultValue) override
    {
        wxString text;
        *out = defaultValue;
        // The default is already in *out, so a missing key returns false with it in place, and
        // ToLong is not reached.
        return readConfigString(key, &text) && text.ToLong(out);
    }
    long readConfigLong(const wxString& key, long defaultValue) override
    {
        long value = defaultValue;
        readConfigLong(key, &value, defaultValue);
        return value;
    }
    int readConfigInt(const wxString& key, int defaultValue) override { return int(readConfigLong(key, defaultValue)); }
    bool readConfigBool(const wxString& key, bool defaultValue) override
    {
        // Any nonzero number counts as true, so a stored "7" does too.
        return readConfigLong(key, defaultValue ? 1 : 0) != 0;
    }
    // True only when the key was present.
    bool deleteConfigEntry(const wxString& key) override { return values.erase(key) != 0; }
    bool deleteConfigGroup(const wxString&) override { return true; }
    wxString getConnectionIpAsString(uint16_t) override { return wxString(); }
    wxString getSSLPeerInfoString(uint16_t) override { return wxString(); }
    wxString getLogPath() override { return wxString(); }
    bool hasCmdlineArg(const wxString&) override { return false; }

private:
    std::map<wxString, wxString> values;
};
