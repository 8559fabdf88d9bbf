#include "app/ConfigurationStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include <wx/convauto.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/stdpaths.h>

#include "app/PrivateFileSave.h"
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

// Leaves the file readable by its owner only. A save leaves it so; this
// narrows a wider file that no save has replaced yet (once: from then on it
// stays as it is).
void narrowPrivately(const wxString& path)
{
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

// The encoding the framework detects when it reads the file: the same bytes
// through the same detection.
std::unique_ptr<wxMBConv> encodingOf(const wxString& path)
{
    auto encoding = std::make_unique<wxConvAuto>();
    std::ifstream in(std::string(path.fn_str()), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!bytes.empty())
        (void)wxString(bytes.data(), *encoding, bytes.size());
    return encoding;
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
    made(new wxFileConfig("", "", localFile, "", wxCONFIG_USE_LOCAL_FILE, wxConvAuto()));
}

void ConfigurationStore::made(wxFileConfig* created)
{
    config.reset(created);
    keepPrivateAndAsWritten(*config);
    encoding = encodingOf(filePath);
    unsaved = false;
}

// The framework's own save would leave its copy behind, with the old file's
// mode, whenever the copy cannot take the file's place: the settings are
// saved here instead, through a copy that is private from the start.
void ConfigurationStore::save()
{
    if (unsaved) {
        wxMemoryOutputStream text;
        if (config->Save(text, *encoding)) {
            std::string bytes(text.GetSize(), '\0');
            text.CopyTo(&bytes[0], bytes.size());
            if (saveFilePrivately(filePath, bytes.data(), bytes.size()))
                unsaved = false;
        } else {
            wxLogError("Configuration file %s cannot be saved: its settings cannot be written in the file's "
                       "encoding, the change is kept in memory only",
                       filePath);
        }
    }
    narrowPrivately(filePath);
}

// The framework's DeleteAll frees its settings before it removes the file
// and, when the removal fails, leaves them freed: its destructor would use
// them again. So the file is removed here first; DeleteAll then finds none
// to remove and only empties the settings.
void ConfigurationStore::deleteEverything()
{
    if (unlink(filePath.fn_str()) != 0 && errno != ENOENT) {
        int err = errno;
        wxLogError("Configuration file %s couldn't be removed, error %lu (%s)", filePath, (unsigned long)err,
                   systemErrorText(err));
        return;
    }
    unsaved = false;
    if (!config->DeleteAll()) {
        // The file came back since and could not be removed either: what
        // the object holds is freed, so it is left as it is, never touched
        // or destroyed again; the process is ending.
        (void)config.release();
    }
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
    filePath = wxFileConfig::GetLocalFile("qbui").GetFullPath();
    made(new wxFileConfig("qbui", "", "", "", wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE, wxConvAuto()));
    wxLogMessage("Using config at %s", filePath);
}

void ConfigurationStore::close()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!config)
        return;
    save();
    if (deleteAtClose)
        deleteEverything();
    config.reset();
}

bool ConfigurationStore::writeString(const wxString& key, const wxString& value)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!config || !config->Write(key, value))
        return false;
    unsaved = true;
    save();
    return true;
}

bool ConfigurationStore::writeBool(const wxString& key, bool value)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!config || !config->Write(key, value))
        return false;
    unsaved = true;
    save();
    return true;
}

bool ConfigurationStore::writeInt(const wxString& key, int value, bool flush)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!config || !config->Write(key, long(value)))
        return false;
    unsaved = true;
    if (flush)
        save();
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
    if (!config || !config->DeleteEntry(key, true))
        return false;
    unsaved = true;
    return true;
}

bool ConfigurationStore::deleteGroup(const wxString& group)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!config)
        return false;
    const bool deleted = config->DeleteGroup(group);
    unsaved = unsaved || deleted;
    save();
    return deleted;
}
