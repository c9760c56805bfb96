// The DLL itself: its module handle, and the count of objects and locks that
// keeps it loaded (DllCanUnloadNow).
#pragma once

#include <windows.h>

#include <filesystem>

namespace quillon::win32 {

HINSTANCE moduleHandle();
// The full path of the plugin's own file, found from an address inside it.
std::filesystem::path modulePath();

}  // namespace quillon::win32
