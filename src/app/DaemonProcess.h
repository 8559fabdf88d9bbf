#pragma once

#include <string>

#include <wx/string.h>

// Running in the background: leaving the console's session, the pid file
// below /var/run, and removing it again when the daemon ends.
class DaemonProcess {
public:
    // Forks (the parent ends here), starts a session, writes the pid file
    // named after the program and puts /dev/null on descriptors 0 to 2. False
    // when the daemon could not go on; standard error says why.
    bool become(const wxString& programName);
    // Once written (tests name one of their own).
    const std::string& pidFilePath() const { return pidFile; }
    void setPidFilePath(const std::string& path) { pidFile = path; }
    // Removes the pid file once; nothing when none was written.
    void removePidFile();

private:
    std::string pidFile;
};
