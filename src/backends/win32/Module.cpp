// Module: the DLL's module handle and the path of its file.
#include "backends/win32/Module.h"

#include <string>

namespace quillon::win32 {

// Looks up the module that holds this code's own address, so handle and path are the DLL's, not
// the host program's.
HINSTANCE moduleHandle()
{
    HMODULE module = nullptr;
    // No reference is taken, so callers must not free the handle.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&moduleHandle), &module);
    return module;
}

std::filesystem::path modulePath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(moduleHandle(), path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) {
            return {};
        }
        // A count equal to the buffer size means a truncated path: 260 characters double to 520
        // and the read repeats.
        if (n < path.size()) {
            path.resize(n);
            return std::filesystem::path(path);
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace quillon::win32
