#pragma once

#include <functional>

#include <wx/string.h>

class KernelPlatform;

// Says one text to the person at the console.
using ConsoleTell = std::function<void(const wxString& text)>;

// Inserts a kernel module from a file, as the classic insmod does. Every
// failure is given to tell and logged; true when the kernel took the module.
bool loadModule(const wxString& path, const ConsoleTell& tell, KernelPlatform& platform);
