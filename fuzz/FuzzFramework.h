#pragma once

#include <wx/init.h>
#include <wx/log.h>

// The framework for a target that makes its objects afresh for every input:
// set up once for the whole run and never torn down, so that nothing of it
// is made or freed while an input runs; its log stays quiet.
inline void startFramework()
{
    static wxInitializer* const framework = new wxInitializer;
    (void)framework;
    wxLog::EnableLogging(false);
}
