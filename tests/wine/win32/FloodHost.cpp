// quillon-flood-host.exe: a host that does its own work while the interface
// floods DMX-In, and says how much of its thread it kept. It creates the
// plugin by its ProgID, calls init and Enable, and then works on one of two
// rhythms:
//
//   quillon-flood-host timer APP      its work runs on a window timer every
//                                     20 ms (as a form's Timer control does)
//   quillon-flood-host batches APP N  its own message loop does its work after
//                                     every N messages it dispatched
//
// Once DMX-In comes, its work is: 1 s in, SetChannel(7, 99); 2 s in,
// Disable; 3 s in, the report, Term and the end. It prints "calling ..."
// just before each call, then one line per result:
//
//   set 7 99 -> True late MS        (MS: how long after its moment it ran)
//   disable -> True late MS
//   turns N longest-gap MS from MS plugin-share PERCENT
//
// where the gap is the longest time between two turns of its work while
// DMX-In came, and the share is the part of that time the plugin's own
// messages took (the host's work inside the plugin's message boxes not
// counted). Exit code 0 when it ran, 1 otherwise.
#include "HelperObject.h"
#include "MessageBoxes.h"
#include "QuillonTypeLib.h"

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void say(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

double nowMs()
{
    static const LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER count{};
    QueryPerformanceCounter(&count);
    return static_cast<double>(count.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

std::string whole(double ms) { return std::to_string(static_cast<long long>(ms + 0.5)); }

constexpr UINT_PTR WorkTimer = 1;
constexpr UINT WorkIntervalMs = 20;
constexpr double SetAtMs = 1000;
constexpr double DisableAtMs = 2000;
constexpr double EndAtMs = 3000;

class FloodHost {
public:
    explicit FloodHost(_clsOutputDriver* driver) : driver_(driver) {}

    bool start(const std::string& application, IDispatch* helper)
    {
        const std::wstring wide(application.begin(), application.end());
        BSTR title = SysAllocString(wide.c_str());
        BSTR file = SysAllocString(L"Quillon.dll");
        VARIANT_BOOL result = VARIANT_FALSE;
        IDispatch* helperRef = helper;
        const HRESULT initialised = driver_->init(&title, &file, &helperRef, &result);
        SysFreeString(title);
        SysFreeString(file);
        const HRESULT enabled = driver_->Enable(&result);
        say(std::string("enable -> ") + (SUCCEEDED(initialised) && SUCCEEDED(enabled) && result ? "True" : "False"));
        return SUCCEEDED(initialised) && SUCCEEDED(enabled);
    }

    void dmxInArrived()
    {
        if (floodFrom_ == 0) {
            floodFrom_ = nowMs();
            lastTurn_ = floodFrom_;
        }
    }

    // One turn of the host's work; false once it is over.
    bool work()
    {
        ++depth_;
        const double start = nowMs();
        bool going = true;
        if (floodFrom_ != 0) {
            if (start - lastTurn_ > longestGap_) {
                longestGap_ = start - lastTurn_;
                longestAt_ = lastTurn_ - floodFrom_;
            }
            ++turns_;
            going = step(start - floodFrom_);
        }
        lastTurn_ = nowMs();
        workMs_ += lastTurn_ - start;
        --depth_;
        return going;
    }

    // A message of someone else's (the plugin's) dispatched by the host's
    // own loop: its time, without the host's work that ran inside it.
    template <class Dispatch>
    void others(Dispatch dispatch)
    {
        if (floodFrom_ == 0 || depth_ > 0) {
            dispatch();
            return;
        }
        const double workBefore = workMs_;
        const double start = nowMs();
        dispatch();
        pluginMs_ += (nowMs() - start) - (workMs_ - workBefore);
    }

    void finish()
    {
        VARIANT_BOOL result = VARIANT_FALSE;
        driver_->Term(&result);
    }

private:
    bool step(double sinceFlood)
    {
        VARIANT_BOOL result = VARIANT_FALSE;
        if (!set_ && sinceFlood >= SetAtMs) {
            set_ = true;
            say("calling set 7 99");
            LONG channel = 7;
            LONG value = 99;
            driver_->SetChannel(&channel, &value, &result);
            say(std::string("set 7 99 -> ") + (result ? "True" : "False") + " late " + whole(sinceFlood - SetAtMs));
        } else if (!disabled_ && sinceFlood >= DisableAtMs) {
            disabled_ = true;
            say("calling disable");
            driver_->Disable(&result);
            say(std::string("disable -> ") + (result ? "True" : "False") + " late " + whole(sinceFlood - DisableAtMs));
            // DMX-In stops here: the report covers the flood.
            say("turns " + std::to_string(turns_) + " longest-gap " + whole(longestGap_) + " from " +
                whole(longestAt_) + " plugin-share " + whole(100.0 * pluginMs_ / std::max(1.0, nowMs() - floodFrom_)));
        } else if (sinceFlood >= EndAtMs) {
            return false;
        }
        return true;
    }

    _clsOutputDriver* driver_;
    double floodFrom_ = 0;
    double lastTurn_ = 0;
    double longestGap_ = 0;
    double longestAt_ = 0;  // when the longest gap began
    double workMs_ = 0;
    double pluginMs_ = 0;
    long turns_ = 0;
    int depth_ = 0;
    bool set_ = false;
    bool disabled_ = false;
};

FloodHost* host = nullptr;

LRESULT CALLBACK hostWindow(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_TIMER && wParam == WorkTimer) {
        if (!host->work()) {
            KillTimer(hwnd, WorkTimer);
            PostQuitMessage(0);
        }
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// The form's timer: the host's work runs on its ticks, nowhere else.
int runOnTimer()
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &hostWindow;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QuillonFloodHost";
    RegisterClassExW(&wc);
    const HWND window =
        CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    if (window == nullptr || SetTimer(window, WorkTimer, WorkIntervalMs, nullptr) == 0) {
        say("error no timer");
        return 1;
    }
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        if (msg.hwnd == window) {
            DispatchMessageW(&msg);
        } else {
            host->others([&] { DispatchMessageW(&msg); });
        }
    }
    DestroyWindow(window);
    return 0;
}

// The host's own loop: its work after every `batch` messages, and when the
// queue has been empty for a while (it waits for messages no longer than
// that).
int runInBatches(long batch)
{
    long dispatched = 0;
    for (;;) {
        MSG msg{};
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                return 0;
            }
            TranslateMessage(&msg);
            host->others([&] { DispatchMessageW(&msg); });
            if (++dispatched % batch != 0) {
                continue;
            }
        } else {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
            if (PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
                continue;
            }
        }
        if (!host->work()) {
            return 0;
        }
    }
}

_clsOutputDriver* createDriver()
{
    CLSID clsid{};
    _clsOutputDriver* driver = nullptr;
    if (FAILED(CLSIDFromProgID(L"Quillon.clsOutputDriver", &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID__clsOutputDriver,
                                reinterpret_cast<void**>(&driver)))) {
        say("error the plugin could not be created");
        return nullptr;
    }
    return driver;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 2 ? argv[1] : "";
    const long batch = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 0;
    if ((mode != "timer" && mode != "batches") || (mode == "batches" && batch <= 0)) {
        say("usage: quillon-flood-host timer APP | batches APP N");
        return 1;
    }
    quillon::host::answerMessageBoxes();
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        say("error CoInitializeEx");
        return 1;
    }
    int rc = 1;
    if (_clsOutputDriver* driver = createDriver()) {
        FloodHost flood(driver);
        host = &flood;
        auto* helper = new quillon::host::HelperObject([](long, long) { host->dmxInArrived(); });
        if (flood.start(argv[2], helper)) {
            rc = mode == "timer" ? runOnTimer() : runInBatches(batch);
        }
        flood.finish();
        driver->Release();
        helper->Release();
        host = nullptr;
    }
    CoUninitialize();
    return rc;
}
