/*
 * Reads a driver file whole into memory and passes the image to the kernel through the platform
 * object. Failures go to the console and the log as they occur. A file that cannot be read yields
 * two reports, the specific cause from the reader and then a closing line from loadModule, which
 * takes the error code the reader handed back.
 */
#include "usb/ModuleLoader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <wx/log.h>

#include "core/ErrorText.h"
#include "usb/KernelPlatform.h"

namespace {

// Said to the console first, then logged.
void report(const ConsoleTell& tell, const wxString& text)
{
    // An empty tell would throw std::bad_function_call here, before the log entry is made.
    tell(text);
    // The text travels as an argument, so a percent sign in a path is not taken for a format.
    wxLogError("%s", text);
}

// Reads the whole file into a buffer from the C allocator; null after a
// failure, which has been reported. Not camelCase: its log records carry this
// function name.
void* grab_file(const wxString& path, long& size, int& error, const ConsoleTell& tell)
{
    error = 0;
    wxScopedCharBuffer name = path.fn_str();
    FILE* file = std::fopen(name.data(), "rb");
    if (file == nullptr) {
        error = errno;
        report(tell, wxString::Format("Failed to load driver %s, %d (%s)", path, error, systemErrorText(error)));
        return nullptr;
    }
    void* buffer = nullptr;
    size = 0;
    if (std::fseek(file, 0, SEEK_END) == 0)
        size = std::ftell(file);
    // Also catches a failed seek, which leaves size at 0, and a failed ftell, which gives -1.
    if (size <= 0) {
        error = EINVAL;
        report(tell, wxString::Format("Error, zero byte %s, its probably corrupt", path));
    } else if (std::fseek(file, 0, SEEK_SET) != 0 || (buffer = std::calloc(1, size_t(size))) == nullptr) {
        error = ENOMEM;
        report(tell, wxString::Format("Failed to allocate memory to load driver %s", path));
    } else {
        // A short read need not set errno, and a stale value would then be reported as its cause.
        errno = 0;
        if (std::fread(buffer, 1, size_t(size), file) != size_t(size)) {
            error = errno;
            report(tell, wxString::Format("Failed to read entire driver %s, %d (%s)", path, error,
                                                 systemErrorText(error)));
            std::free(buffer);
            buffer = nullptr;
        }
    }
    std::fclose(file);
    return buffer;
}

// init_module gives these errno values meanings of its own; the rest keep the system's text.
wxString initModuleReason(int err)
{
    switch (err) {
    case ENOENT:
        return "Unknown symbol in module";
    case ESRCH:
        return "Module has wrong symbol version";
    case ENOEXEC:
        return "Invalid module format";
    case EINVAL:
        return "Invalid parameters";
    default:
        return systemErrorText(err);
    }
}

} // namespace

bool loadModule(const wxString& path, const ConsoleTell& tell, KernelPlatform& platform)
{
    long size = 0;
    int error = 0;
    void* image = grab_file(path, size, error, tell);
    if (image == nullptr) {
        report(tell, wxString::Format("Cannot read '%s': %s", path, systemErrorText(error)));
        return false;
    }
    errno = 0;
    long result = platform.initModule(image, size_t(size), "");
    // Saved at once, since freeing the image and reporting may both change errno.
    int err = errno;
    std::free(image);
    if (result == 0)
        return true;
    report(tell, wxString::Format("init_module error inserting '%s': %d %s. Your kernel probably was not "
                                         "compiled with dynamic module loading functionality",
                                         path, int(result), initModuleReason(err)));
    return false;
}
