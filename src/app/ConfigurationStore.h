#pragma once

#include <memory>
#include <mutex>

#include <wx/fileconf.h>
#include <wx/string.h>

// The settings file: where it is, reading and writing its values, and
// closing it. Any thread may call these; each call holds the store's lock.
// Before open and after close every read yields its default and every write
// fails.
class ConfigurationStore {
public:
    ConfigurationStore();
    ~ConfigurationStore();

    // The file the command line named; open makes it absolute.
    void setPath(const wxString& path);
    wxString path();
    // Opens the named file, else qbui.ini beside the executable when there is
    // one, else the user's own settings file.
    void open();
    // Flushes, deletes every setting when asked to, and drops the file.
    void close();
    void deleteEverythingAtClose();
    bool deletesEverythingAtClose();

    bool writeString(const wxString& key, const wxString& value);
    bool writeBool(const wxString& key, bool value);
    bool writeInt(const wxString& key, int value, bool flush);
    bool readString(const wxString& key, wxString* out);
    bool readString(const wxString& key, wxString* out, const wxString& defaultValue);
    wxString readString(const wxString& key, const wxString& defaultValue);
    bool readLong(const wxString& key, long* out, long defaultValue);
    bool readBool(const wxString& key, bool defaultValue);
    bool deleteEntry(const wxString& key);
    bool deleteGroup(const wxString& group);

private:
    void openFile(const wxString& localFile);
    void made(wxFileConfig* created);
    // Writes the settings out when they changed, and leaves the file
    // readable by its owner only.
    void save();
    // Removes the file and every setting; the exit goes on when it cannot.
    void deleteEverything();

    std::mutex mutex;
    std::unique_ptr<wxFileConfig> config;
    // The file's text encoding as the framework found it when it read the
    // file; saves write it back the same way.
    std::unique_ptr<wxMBConv> encoding;
    // Settings changed since the last save that reached the file.
    bool unsaved = false;
    wxString filePath;
    bool deleteAtClose = false;
};
