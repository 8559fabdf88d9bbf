#pragma once
// Moved below the subsystems; kept so older includes still build.
#include "core/ProgramGlobals.h"
