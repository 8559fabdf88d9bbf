#pragma once

#include <cstdint>

#include <wx/object.h>

// A request to end the program; warnIfInUse asks first when devices are in use.
class AppExitRequestPayload : public wxObject {
public:
    bool warnIfInUse = false;
};
