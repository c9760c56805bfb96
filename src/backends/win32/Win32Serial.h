// The serial control on the Win32 communications API: \\.\COM<N> set up with
// the link's line settings, no parity, no handshake.
//
// Receiving: a reader thread keeps one overlapped read pending and hands what
// arrives to a buffer, then posts a notice to the hidden window "Transmitter"
// that this control owns. The window belongs to the thread that created the
// control (the host's thread), so the receive event, and every call into the
// core, happens on that thread and nowhere else. A read that fails (the cable
// pulled) ends the reader and the port is closed on the host's thread.
//
// Writing never waits for the line: output() queues the bytes and keeps one
// overlapped write going; the reader thread sees its completion and posts a
// notice to the same window, where the next write starts. A write that fails
// there (the device went away) closes the port and is reported through the
// write-failed handler, never to the caller of output(). bytesToWrite()
// counts what waits here, what the driver holds (COMSTAT.cbOutQue) and what
// the line cannot have carried yet at the line's rate (LineClock), whichever is
// most (the driver's count includes the write in flight); a drain request is
// answered from a window timer. Closing first gives queued bytes their line
// time plus CloseWaitMargin to reach the driver, at most CloseWaitCap, and
// logs what it had to drop. Each message of ours is one backend event
// (EventScope).
#pragma once

#include "platform/LineClock.h"
#include "platform/SerialControl.h"
#include "backends/win32/Handles.h"
#include "backends/win32/HiddenWindow.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quillon::win32 {

class Win32Serial : public SerialControl {
public:
    // The hidden window carries `caption`, so tools can find it by name.
    explicit Win32Serial(const std::wstring& caption);
    ~Win32Serial() override;

    void setCommPort(int port) override;
    int commPort() const override { return port_; }
    void setPortOpen(bool open) override;
    bool portOpen() const override { return static_cast<bool>(handle_); }
    void output(std::span<const std::uint8_t> bytes) override;
    std::vector<std::uint8_t> input() override;
    std::size_t bytesToWrite() const override;
    void requestDrained(std::size_t bytes) override;

    Failure lastFailure() const override { return failure_; }

    HWND window() const { return window_.handle(); }

private:
    void open();
    void close();
    static DWORD WINAPI readerMain(void* self);
    void readLoop();
    bool onMessage(UINT message, WPARAM session, LPARAM detail);
    void startWrite();
    void onWritten();
    void failWrite(DWORD error);
    void finishWrites();
    void armDrainCheck();
    void checkDrained();

    HiddenWindow window_;
    int port_ = 1;
    UniqueFileHandle handle_;
    UniqueKernelHandle stopEvent_;
    UniqueKernelHandle reader_;
    WPARAM session_ = 0;  // counts the opens, so a late notice finds its port
    Failure failure_;     // why the port last failed to open or was lost

    // Writing, on the host's thread. writeEvent_ is auto-reset: the reader
    // thread's wait takes the completion and posts the notice.
    UniqueKernelHandle writeEvent_;
    OVERLAPPED writeOverlapped_{};
    std::vector<std::uint8_t> inFlight_;
    std::vector<std::uint8_t> outQueue_;
    bool writing_ = false;
    LineClock line_;  // what the line has been handed and when it will have carried it
    std::size_t drainMark_ = 0;
    bool drainWanted_ = false;

    // Shared with the reader thread, under lock_.
    CRITICAL_SECTION lock_;
    std::vector<std::uint8_t> received_;
    bool noticePosted_ = false;
};

}  // namespace quillon::win32
