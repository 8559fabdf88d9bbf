#pragma once

// Moved to the shared test support; kept for includes beside the server tests.
#include "support/LogCapture.h"
