// Win32Timer: the platform timer as WM_TIMER on a hidden window.
#include "backends/win32/Win32Timer.h"

#include "platform/EventDepth.h"

namespace quillon::win32 {
namespace {
constexpr UINT_PTR TimerId = 1;
}

Win32Timer::Win32Timer()
    : window_([this](UINT message, WPARAM wParam, LPARAM) {
          if (message == WM_TIMER && wParam == TimerId) {
              const EventScope scope;
              if (enabled_) {
                  tick();
              }
              return true;
          }
          return false;
      })
{}

Win32Timer::~Win32Timer() { KillTimer(window_.handle(), TimerId); }

void Win32Timer::setInterval(int milliseconds)
{
    interval_ = milliseconds;
    arm();
}

void Win32Timer::setEnabled(bool enabled)
{
    enabled_ = enabled;
    arm();
}

// A timer with interval 0 does not run, as with the toolkit's own timers.
void Win32Timer::arm()
{
    if (enabled_ && interval_ > 0) {
        SetTimer(window_.handle(), TimerId, static_cast<UINT>(interval_), nullptr);
    } else {
        KillTimer(window_.handle(), TimerId);
    }
}

}  // namespace quillon::win32
