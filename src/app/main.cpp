#include <clocale>
#include <cstdlib>
#include <ctime>

#include <wx/app.h>
#include <wx/init.h>

#include "app/ConsoleApplication.h"
#include "core/ProgramGlobals.h"

// Our own entry around the framework's, so that the process ends with the
// status start-up decided (the framework's own entry ends with 255 when
// start-up declines to run).
static wxAppInitializer applicationInitializer(createApplication);

int main(int argc, char** argv)
{
    // In the "C" locale the framework turns every non-ASCII text it converts
    // (server and device names) into an empty string.
    std::setlocale(LC_ALL, "");
    wxSetAssertHandler(handleAssertFailure);
    std::srand(unsigned(std::time(nullptr)));
    initPlatformPaths();
    appCreationAllowed = true;
    wxEntry(argc, argv);
    return programGlobals.exitCode;
}
