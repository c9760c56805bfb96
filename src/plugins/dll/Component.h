// The in-process server: the four exports, the class factory, per-user
// registration, and the life of the backend while objects exist.
#pragma once

#include <oaidl.h>

namespace quillon::dll {

inline constexpr const wchar_t* ProgId = L"Quillon.clsOutputDriver";

// The type library embedded in this DLL (resource 1).
HRESULT loadTypeLibrary(ITypeLib** library);

// The first object installs the Win32 backend; once the last object and
// lock are gone, the plugin-wide state is put back as after loading and the
// backend removed. Never while an event of the backend is on the stack (the
// host may release the last object from the helper's DMX-In call): then it
// happens as soon as that event has unwound.
void objectCreated();
void objectDestroyed();

}  // namespace quillon::dll
