#pragma once

#include <wx/string.h>

class LocalApplication;
class KernelPlatform;

// Inserts a kernel module from a file, as the classic insmod does. Every
// failure is told to the person at the console and logged; true when the
// kernel took the module.
bool loadModule(const wxString& path, LocalApplication& application);
bool loadModule(const wxString& path, LocalApplication& application, KernelPlatform& platform);
