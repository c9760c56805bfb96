// The serial control on the Win32 communications API: \\.\COM<N> set up with
// the link's line settings, no parity, no handshake.
//
// Receiving: a reader thread keeps one overlapped read pending and hands what
// arrives to a buffer, then posts a notice to the hidden window "Transmitter"
// that this control owns, unless one is still waiting there. The window
// belongs to the thread that created the control (the host's thread), so the
// receive event, and every call into the core, happens on that thread and
// nowhere else. A read that fails (the cable pulled) ends the reader and the
// port is closed on the host's thread. The reader works with handles and a
// buffer of its own (Reader), which it shares with the control, so a reader
// that is slow to stop never touches a control that is gone.
//
// Writing never waits for the line: output() queues the bytes and keeps one
// overlapped write going; the reader thread sees its completion and posts a
// notice to the same window, where the next write starts. A write that fails
// there (the device went away) closes the port and is reported through the
// write-failed handler, never to the caller of output(). bytesToWrite()
// counts what waits here, what the driver holds (COMSTAT.cbOutQue) and what
// the line cannot have carried yet at the line's rate (LineClock), whichever is
// most (the driver's count includes the write in flight); a drain request is
// answered from a window timer.
//
// Closing carries what was handed over before the handle goes: queued bytes
// get their line time plus CloseWaitMargin to reach the driver, then the
// driver's queue must be empty (cbOutQue 0), the line have had the time for
// every byte and the adapter its margin (CloseDrain), all within
// CloseWaitCap; what it had to drop or could not wait for is logged. A write or read cancelled at a close gets a
// bounded wait for its end; one the system never ends keeps its buffer
// (leaked on purpose, logged). The control never restores the settings the
// port had before it opened it. Each message of ours is one backend event
// (EventScope).
#pragma once

#include "platform/LineClock.h"
#include "platform/SerialControl.h"
#include "backends/win32/Handles.h"
#include "backends/win32/HiddenWindow.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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
    struct Reader;
    struct WriteSlot;
    using Clock = std::chrono::steady_clock;

    void open();
    void close();
    void stopReader();
    static DWORD WINAPI readerMain(void* reader);
    static void readLoop(Reader& reader);
    bool onMessage(UINT message, WPARAM session, LPARAM detail);
    void startWrite();
    void onWritten();
    void failWrite(DWORD error);
    void finishWrites(Clock::time_point cap);
    std::optional<DWORD> endWriteInFlight(Clock::time_point deadline);
    void drainDriver(Clock::time_point start, Clock::time_point cap);
    std::optional<std::size_t> driverQueue() const;
    void armDrainCheck();
    void checkDrained();

    HiddenWindow window_;
    int port_ = 1;
    UniqueFileHandle handle_;
    std::shared_ptr<Reader> reader_;  // the open port's reader, shared with its thread
    UniqueKernelHandle readerThread_;
    WPARAM session_ = 0;  // counts the opens, so a late notice finds its port
    Failure failure_;     // why the port last failed to open or was lost

    // Writing, on the host's thread. writeEvent_ is auto-reset: the reader
    // thread's wait takes the completion and posts the notice. The write in
    // flight lives on the heap: a cancelled write the system never ends
    // keeps it.
    UniqueKernelHandle writeEvent_;
    std::unique_ptr<WriteSlot> write_;
    std::vector<std::uint8_t> outQueue_;
    bool writing_ = false;
    LineClock line_;  // what the line has been handed and when it will have carried it
    std::size_t drainMark_ = 0;
    bool drainWanted_ = false;
};

}  // namespace quillon::win32
