// Named from src/, next to the file, or a system header; a step up inside a
// comment is no include.
#include "server/Connection.h"
#include "Local.h"
#include <wx/string.h>
// #include "../usb/ClientDriver.h"
#include "dotted..name.h"
