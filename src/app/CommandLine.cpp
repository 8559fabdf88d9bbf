/*
 * Defines the options the client accepts and turns a parsed command line into a
 * CommandLineChoices. describe has to run before the parser parses, and read after it, since read
 * only asks what was found. The two are tied together by the short option letters, so a letter
 * changed in one must change in the other.
 */
#include "app/CommandLine.h"

#include "core/ProgramGlobals.h"
#include "core/AsciiCase.h"

void CommandLine::describe(wxCmdLineParser& parser, const wxString& logo)
{
    // The wxCMD_LINE_NONE entry ends the table and must stay last.
    static const wxCmdLineEntryDesc options[] = {
        {wxCMD_LINE_SWITCH, "h", "help", "Display this help", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
        {wxCMD_LINE_OPTION, "c", "config", "configuration file to use", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, "a", "admin", "administrator mode", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_OPTION, "t", "control", "Issue command to running client", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, "p", "preferipv6", "Prefer IPv6/IPv4 dual-stack", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_OPTION, "q", "language",
         "Set language [EN-US, ZH-CN, FR-FR, RU-RU, DE-DE, IT-IT, ES-AR, JP-JP, KO-KO, BG-BG]", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, "e", "autofind-off", "Start with auto-find off", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_OPTION, "r", "redirect", "When used with argument t, redirect output to file instead of console",
         wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_OPTION, "l", "log", "log file to write (\"OSEventLog\"=syslog)", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, "m", nullptr, "", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_SWITCH, "n", "daemon", "run as a daemon", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
    };
    parser.SetDesc(options);
    parser.SetLogo(logo);
    // With only "-" starting an option, an argument such as a path beginning with "/" is not
    // mistaken for one.
    parser.SetSwitchChars("-");
}

CommandLineChoices CommandLine::read(wxCmdLineParser& parser)
{
    CommandLineChoices choices;
    wxString value;
    // Found fills value only when the option is present, so each use of value depends on its
    // result. The language is upper-cased: "fr-fr" becomes "FR-FR".
    choices.language = parser.Found("q", &value) ? asciiUpper(value) : wxString();
    if (parser.Found("c", &value))
        choices.configPath = value;
    else
        choices.configPath = programGlobals.isAndroid ? "/data/data/qbclient.ini" : "";
    choices.controlCommand = parser.Found("t", &value) ? value : wxString();
    choices.redirectFile = parser.Found("r", &value) ? value : wxString();
    choices.helpRequested = parser.Found("h");
    choices.adminMode = parser.Found("a");
    choices.preferIPv6 = parser.Found("p");
    choices.autoFindOff = parser.Found("e");
    choices.daemonMode = parser.Found("n");
    // Without the option, logging goes to the target that the help text describes as syslog.
    choices.logTarget = parser.Found("l", &value) ? value : wxString("OSEventLog");
    choices.traceMessages = parser.Found("m");
    return choices;
}
