// Owners for the Win32 objects this plugin makes: each one releases what it
// holds exactly once, when it goes or is given something else, so an early
// return or an exception leaks nothing.
#pragma once

#include <windows.h>

#include <utility>

namespace quillon::win32 {

template <typename Handle, typename Traits>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(Handle handle) : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != Traits::none(); }

    Handle release() { return std::exchange(handle_, Traits::none()); }
    void reset(Handle handle = Traits::none())
    {
        const Handle old = std::exchange(handle_, handle);
        if (old != Traits::none()) {
            Traits::free(old);
        }
    }

private:
    Handle handle_ = Traits::none();
};

namespace handle_traits {

// Events, threads: "none" is null.
struct Kernel {
    static HANDLE none() { return nullptr; }
    static void free(HANDLE handle) { CloseHandle(handle); }
};

// Files and devices: "none" is INVALID_HANDLE_VALUE.
struct File {
    static HANDLE none() { return INVALID_HANDLE_VALUE; }
    static void free(HANDLE handle) { CloseHandle(handle); }
};

// A window whose window procedure finds its owner object in GWLP_USERDATA:
// the link is cut first, so the messages of the teardown never reach an
// object that is itself being taken apart.
struct Window {
    static HWND none() { return nullptr; }
    static void free(HWND window)
    {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        DestroyWindow(window);
    }
};

template <typename Gdi>
struct GdiObject {
    static Gdi none() { return nullptr; }
    static void free(Gdi object) { DeleteObject(object); }
};

struct MemoryDc {
    static HDC none() { return nullptr; }
    static void free(HDC dc) { DeleteDC(dc); }
};

}  // namespace handle_traits

using UniqueKernelHandle = UniqueHandle<HANDLE, handle_traits::Kernel>;
using UniqueFileHandle = UniqueHandle<HANDLE, handle_traits::File>;
using UniqueWindow = UniqueHandle<HWND, handle_traits::Window>;
using UniqueFont = UniqueHandle<HFONT, handle_traits::GdiObject<HFONT>>;
using UniqueBitmap = UniqueHandle<HBITMAP, handle_traits::GdiObject<HBITMAP>>;
using UniqueMemoryDc = UniqueHandle<HDC, handle_traits::MemoryDc>;

// A new manual-reset event, not signalled; empty when the system has none to give.
inline UniqueKernelHandle makeEvent() { return UniqueKernelHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

// The screen's device context for as long as this lives.
class ScreenDc {
public:
    ScreenDc() : dc_(GetDC(nullptr)) {}
    ~ScreenDc()
    {
        if (dc_ != nullptr) {
            ReleaseDC(nullptr, dc_);
        }
    }
    ScreenDc(const ScreenDc&) = delete;
    ScreenDc& operator=(const ScreenDc&) = delete;

    HDC get() const { return dc_; }

private:
    HDC dc_;
};

// Selects an object into a device context and puts the previous one back.
class SelectedObject {
public:
    SelectedObject(HDC dc, HGDIOBJ object) : dc_(dc), previous_(SelectObject(dc, object)) {}
    ~SelectedObject()
    {
        if (previous_ != nullptr && previous_ != HGDI_ERROR) {
            SelectObject(dc_, previous_);
        }
    }
    SelectedObject(const SelectedObject&) = delete;
    SelectedObject& operator=(const SelectedObject&) = delete;

private:
    HDC dc_;
    HGDIOBJ previous_;
};

}  // namespace quillon::win32
