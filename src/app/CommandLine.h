#pragma once

#include <wx/cmdline.h>
#include <wx/string.h>

// What one start of the program was asked for on its command line.
struct CommandLineChoices {
    wxString configPath;     // empty: the settings file is looked for
    wxString language;       // upper case; empty: the saved choice
    wxString controlCommand; // non-empty: send it to the running client and end
    wxString redirectFile;   // replies go there instead of the console
    wxString logTarget = "OSEventLog";
    bool helpRequested = false;
    bool adminMode = false;
    bool preferIPv6 = false;
    bool autoFindOff = false;
    bool daemonMode = false;
    bool traceMessages = false;
};

// The program's options: their description for the parser and what a parsed
// command line chose.
class CommandLine {
public:
    static void describe(wxCmdLineParser& parser, const wxString& logo);
    static CommandLineChoices read(wxCmdLineParser& parser);
};
