#pragma once
// Moved below the subsystems; kept so older includes still build.
#include "core/Application.h"
