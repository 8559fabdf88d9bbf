#include "app/ConfigurationStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <wx/convauto.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/stdpaths.h>

#include "core/ErrorText.h"

namespace {

// The file holds shell hooks that run as root and saved device passwords:
// only its owner may read it, whatever the process's file-creation mask.
// Values hold texts that servers chose (serials in hook commands, names in
// the saved-password list): read back, a "$NAME" in them must stay as it is,
// not become the value of an environment variable, which could end a
// command's quoting or move a saved pair.
void keepPrivateAndAsWritten(wxFileConfig& config)
{
    config.SetUmask(077);
    config.SetExpandEnvVars(false);
}

// Writes the settings out and leaves the file readable by its owner only. The
// framework keeps the mode of a file that was there before, so a wider one
// is narrowed here (once: from then on it stays as it is).
void flushPrivately(wxFileConfig& config, const wxString& path)
{
    config.Flush();
    if (path.empty())
        return;
    int fd = open(path.fn_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
        if (fchmod(fd, 0600) == 0) {
            wxLogMessage("Configuration file %s had mode %04o, now 0600", path, unsigned(st.st_mode & 07777));
        } else {
            int err = errno;
            wxLogError("Configuration file %s cannot be closed to other users, error %lu (%s)", path,
                       (unsigned long)err, systemErrorText(err));
        }
    }
    close(fd);
}

} // namespace

ConfigurationStore::ConfigurationStore() = default;
ConfigurationStore::~ConfigurationStore() = default;

void ConfigurationStore::setPath(const wxString& path)
{
    std::lock_guard<std::mutex> lock(mutex);
    filePath = path;
}

wxString ConfigurationStore::path()
{
    std::lock_guard<std::mutex> lock(mutex);
    return filePath;
}

void ConfigurationStore::deleteEverythingAtClose()
{
    std::lock_guard<std::mutex> lock(mutex);
    deleteAtClose = true;
}

bool ConfigurationStore::deletesEverythingAtClose()
{
    std::lock_guard<std::mutex> lock(mutex);
    return deleteAtClose;
}

void ConfigurationStore::openFile(const wxString& localFile)
{
    config.reset(new wxFileConfig("", "", localFile, "", wxCONFIG_USE_LOCAL_FILE, wxConvAuto()));
    keepPrivateAndAsWritten(*config);
}

void ConfigurationStore::open()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!filePath.empty()) {
        wxFileName name(filePath);
        name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG |
                       wxPATH_NORM_SHORTCUT);
        filePath = name.GetFullPath();
        openFile(filePath);
        wxLogMessage("Using config at %s", filePath);
        return;
    }
    wxFileName beside(wxStandardPaths::Get().GetExecutablePath());
    beside.SetName("qbui");
    beside.SetExt("ini");
    if (wxFileName::Exists(beside.GetFullPath(), wxFILE_EXISTS_ANY | wxFILE_EXISTS_NO_FOLLOW)) {
        filePath = beside.GetFullPath();
        openFile(filePath);
        wxLogMessage("Found config in executable path, using %s", filePath);
        return;
    }
    config.reset(new wxFileConfig("qbui", "", "", "", wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE, wxConvAuto()));
    keepPrivateAndAsWritten(*config);
    filePath = wxFileConfig::GetLocalFile("qbui").GetFullPath();
    wxLogMessage("Using config at %s", filePath);
}

void ConfigurationStore::close()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!config)
        return;
    flushPrivately(*config, filePath);
    if (deleteAtClose)
        config->DeleteAll();
    config.reset();
}

bool ConfigurationStore::writeString(const wxString& key, const wxString& value)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!config || !config->Write(key, value))
        return false;
    flushPrivately(*config, filePath);
    return true;
}

bool ConfigurationStore::writeBool(const wxString& key, bool value)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!config || !config->Write(key, value))
        return false;
    flushPrivately(*config, filePath);
    return true;
}

bool ConfigurationStore::writeInt(const wxString& key, int value, bool flush)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!config || !config->Write(key, long(value)))
        return false;
    if (flush)
        flushPrivately(*config, filePath);
    return true;
}

bool ConfigurationStore::readString(const wxString& key, wxString* out)
{
    std::lock_guard<std::mutex> lock(mutex);
    wxString value;
    if (!config || out == nullptr || !config->Read(key, &value))
        return false;
    *out = value;
    return true;
}

bool ConfigurationStore::readString(const wxString& key, wxString* out, const wxString& defaultValue)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (out == nullptr)
        return false;
    if (!config) {
        *out = defaultValue;
        return false;
    }
    return config->Read(key, out, defaultValue);
}

wxString ConfigurationStore::readString(const wxString& key, const wxString& defaultValue)
{
    std::lock_guard<std::mutex> lock(mutex);
    return config ? config->Read(key, defaultValue) : defaultValue;
}

bool ConfigurationStore::readLong(const wxString& key, long* out, long defaultValue)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (out == nullptr)
        return false;
    if (!config) {
        *out = defaultValue;
        return false;
    }
    wxLogNull quiet; // a value that is not a number just yields the default
    return config->Read(key, out, defaultValue);
}

bool ConfigurationStore::readBool(const wxString& key, bool defaultValue)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!config)
        return defaultValue;
    bool value = defaultValue;
    wxLogNull quiet;
    config->Read(key, &value, defaultValue);
    return value;
}

bool ConfigurationStore::deleteEntry(const wxString& key)
{
    std::lock_guard<std::mutex> lock(mutex);
    return config && config->DeleteEntry(key, true);
}

bool ConfigurationStore::deleteGroup(const wxString& group)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!config)
        return false;
    const bool deleted = config->DeleteGroup(group);
    config->Flush();
    return deleted;
}
