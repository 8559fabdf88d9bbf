#include <clocale>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <gtest/gtest.h>

#include "discovery/LiteLookupService.h"
#include "support/TestSupport.h"

namespace {
void countAssertion(const wxString&, int, const wxString&, const wxString&, const wxString&)
{
    ++assertionCount;
}
}

// The framework runs for real in every test program: an application object
// exists, so events queued on any handler can be processed.
int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    ::testing::InitGoogleTest(&argc, argv);
    wxSetAssertHandler(countAssertion);
    wxApp::SetInstance(new wxAppConsole());
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv))
        return 2;
    wxTheApp->CallOnInit();
    // Searches started in the machine's own network would send multicast
    // onto its real network: by default they find no interface here.
    LiteLookupService::interfaceAddressLister = &LiteLookupService::noInterfaceAddresses;
    int result = RUN_ALL_TESTS();
    wxEntryCleanup();
    return result;
}
