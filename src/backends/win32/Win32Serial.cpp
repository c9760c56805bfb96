#include "backends/win32/Win32Serial.h"

#include "platform/EventDepth.h"
#include "log/Log.h"
#include "platform/PlatformError.h"
#include "backends/win32/OutputCount.h"
#include "backends/win32/Text.h"

#include <algorithm>
#include <string>

namespace quillon::win32 {
namespace {

constexpr UINT WM_RECEIVED = WM_APP + 1;      // bytes are waiting
constexpr UINT WM_LOST = WM_APP + 2;          // the reader gave up: the device is gone
constexpr UINT WM_WRITTEN = WM_APP + 3;       // the write in flight has completed
constexpr UINT WM_WRITE_FAILED = WM_APP + 4;  // a write could not be started (lParam: the error)
constexpr UINT_PTR DrainTimer = 1;
constexpr UINT_PTR WriteCheckTimer = 2;  // a completion notice came before the result

using Clock = std::chrono::steady_clock;

constexpr DWORD ReadChunk = 4096;
// A pending read waits for the first byte however long it takes (closing
// cancels it), then returns once the line has been quiet this long. The
// usual "return at once with what is there" setting (MAXDWORD, MAXDWORD, n)
// never completes under Wine, and a plain total timeout only returns when it
// runs out; this one behaves the same on both.
constexpr DWORD ReadIntervalMs = 1;
constexpr DWORD WriteTimeoutMs = 2000;
// A write of many bytes may take their line time; a millisecond a byte is
// far more than the line needs (87 us).
constexpr DWORD WriteTimeoutPerByteMs = 1;

class ScopedLock {
public:
    explicit ScopedLock(CRITICAL_SECTION& section) : section_(section) { EnterCriticalSection(&section_); }
    ~ScopedLock() { LeaveCriticalSection(&section_); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    CRITICAL_SECTION& section_;
};

std::string portName(int port) { return "COM" + std::to_string(port); }

std::string millisecondsText(Clock::duration duration)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) + " ms";
}

}  // namespace

Win32Serial::Win32Serial(const std::wstring& caption)
    : window_([this](UINT message, WPARAM wParam, LPARAM lParam) { return onMessage(message, wParam, lParam); },
              caption.c_str())
{
    InitializeCriticalSection(&lock_);
    writeEvent_ = UniqueKernelHandle(CreateEventW(nullptr, FALSE, FALSE, nullptr));
}

Win32Serial::~Win32Serial()
{
    close();
    DeleteCriticalSection(&lock_);
}

void Win32Serial::setCommPort(int port)
{
    if (port < 1 || port > 255) {
        throw PlatformError(PlatformError::Kind::Device, "Invalid port number " + std::to_string(port));
    }
    if (portOpen()) {
        throw PlatformError(PlatformError::Kind::Device, "Port already open");
    }
    port_ = port;
}

void Win32Serial::setPortOpen(bool open)
{
    if (open == portOpen()) {
        return;
    }
    if (open) {
        this->open();
    } else {
        close();
    }
}

void Win32Serial::open()
{
    const std::wstring path = L"\\\\.\\COM" + std::to_wstring(port_);
    UniqueFileHandle port(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr));
    if (!port) {
        const DWORD error = GetLastError();
        failure_ = {narrow(path), systemMessage(error)};
        throw PlatformError(PlatformError::Kind::Device, portName(port_) + " could not be opened: " + failure_.reason);
    }

    const HANDLE handle = port.get();
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    const LineSettings& line = lineSettings();
    bool configured = GetCommState(handle, &dcb) != FALSE;
    if (configured) {
        dcb.BaudRate = static_cast<DWORD>(line.baudRate);
        dcb.ByteSize = static_cast<BYTE>(line.dataBits);
        dcb.Parity = NOPARITY;
        dcb.StopBits = line.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fErrorChar = FALSE;
        dcb.fNull = FALSE;
        dcb.fAbortOnError = FALSE;
        configured = SetCommState(handle, &dcb) != FALSE;
    }
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = ReadIntervalMs;
    timeouts.WriteTotalTimeoutConstant = WriteTimeoutMs;
    timeouts.WriteTotalTimeoutMultiplier = WriteTimeoutPerByteMs;
    configured = configured && SetCommTimeouts(handle, &timeouts) != FALSE;
    if (!configured) {
        const DWORD error = GetLastError();
        failure_ = {narrow(path), systemMessage(error)};
        throw PlatformError(PlatformError::Kind::Device,
                            portName(port_) + " could not be set up: " + systemMessage(error));
    }
    PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR);

    failure_ = {};
    stopEvent_ = makeEvent();
    handle_ = std::move(port);
    writing_ = false;
    outQueue_.clear();
    line_ = LineClock(line);
    if (writeEvent_) {
        ResetEvent(writeEvent_.get());
    }
    ++session_;
    if (stopEvent_) {
        reader_.reset(CreateThread(nullptr, 0, &Win32Serial::readerMain, this, 0, nullptr));
    }
    if (!reader_) {
        close();
        throw PlatformError(PlatformError::Kind::Device, portName(port_) + " could not be read from");
    }
}

void Win32Serial::close()
{
    if (reader_) {
        SetEvent(stopEvent_.get());
        WaitForSingleObject(reader_.get(), INFINITE);
        reader_.reset();
    }
    finishWrites();
    drainWanted_ = false;
    KillTimer(window_.handle(), DrainTimer);
    KillTimer(window_.handle(), WriteCheckTimer);
    stopEvent_.reset();
    handle_.reset();
    // Closing a port discards what it had received.
    ScopedLock hold(lock_);
    received_.clear();
}

void Win32Serial::output(std::span<const std::uint8_t> bytes)
{
    if (!portOpen() || bytes.empty()) {
        return;
    }
    line_.written(Clock::now(), bytes.size());
    outQueue_.insert(outQueue_.end(), bytes.begin(), bytes.end());
    if (writing_ && HasOverlappedIoCompleted(&writeOverlapped_)) {
        onWritten();
    } else if (!writing_) {
        startWrite();
    }
}

void Win32Serial::startWrite()
{
    if (outQueue_.empty() || !handle_ || !writeEvent_) {
        return;
    }
    inFlight_.swap(outQueue_);
    outQueue_.clear();
    writeOverlapped_ = OVERLAPPED{};
    writeOverlapped_.hEvent = writeEvent_.get();
    const BOOL ok =
        WriteFile(handle_.get(), inFlight_.data(), static_cast<DWORD>(inFlight_.size()), nullptr, &writeOverlapped_);
    if (ok || GetLastError() == ERROR_IO_PENDING) {
        // Done or not, the completion comes back as a notice.
        writing_ = true;
        return;
    }
    // Reported from the event loop, never to the caller of output().
    const DWORD error = GetLastError();
    PostMessageW(window_.handle(), WM_WRITE_FAILED, session_, static_cast<LPARAM>(error));
}

void Win32Serial::onWritten()
{
    if (!writing_) {
        return;
    }
    if (!HasOverlappedIoCompleted(&writeOverlapped_)) {
        // The event can be seen before the result is in: look again shortly.
        SetTimer(window_.handle(), WriteCheckTimer, USER_TIMER_MINIMUM, nullptr);
        return;
    }
    KillTimer(window_.handle(), WriteCheckTimer);
    writing_ = false;
    DWORD written = 0;
    if (!GetOverlappedResult(handle_.get(), &writeOverlapped_, &written, FALSE)) {
        failWrite(GetLastError());
        return;
    }
    if (written < inFlight_.size()) {
        // Timed out part way: the rest goes first next time.
        outQueue_.insert(outQueue_.begin(), inFlight_.begin() + written, inFlight_.end());
    }
    inFlight_.clear();
    startWrite();
    if (drainWanted_) {
        checkDrained();
    }
}

void Win32Serial::failWrite(DWORD error)
{
    const std::string reason = systemMessage(error);
    close();
    writeFailed(reason);
}

// Gives what was handed over the time the line needs for it, plus
// CloseWaitMargin for a busy machine, and again each time the line has taken
// some of it, but never more than CloseWaitCap in all. The reader thread has
// stopped, so completions are looked at here.
void Win32Serial::finishWrites()
{
    if (!handle_) {
        return;
    }
    const auto start = Clock::now();
    const auto cap = start + CloseWaitCap;
    const auto allowFrom = [&](Clock::time_point now) {
        return std::min(cap, now + line_.lineTime(bytesToWrite()) + CloseWaitMargin);
    };
    auto deadline = allowFrom(start);
    for (;;) {
        if (writing_) {
            while (!HasOverlappedIoCompleted(&writeOverlapped_) && Clock::now() < deadline) {
                Sleep(1);
            }
            if (!HasOverlappedIoCompleted(&writeOverlapped_)) {
                CancelIoEx(handle_.get(), &writeOverlapped_);
                while (!HasOverlappedIoCompleted(&writeOverlapped_)) {
                    Sleep(1);
                }
                writing_ = false;
                break;
            }
            writing_ = false;
            DWORD written = 0;
            if (!GetOverlappedResult(handle_.get(), &writeOverlapped_, &written, FALSE)) {
                break;
            }
            if (written < inFlight_.size()) {
                outQueue_.insert(outQueue_.begin(), inFlight_.begin() + written, inFlight_.end());
            }
            inFlight_.clear();
            if (written > 0) {
                deadline = allowFrom(Clock::now());
            }
        }
        if (outQueue_.empty() || Clock::now() >= deadline) {
            break;
        }
        startWrite();
        if (!writing_) {
            break;
        }
    }
    const std::size_t dropped = inFlight_.size() + outQueue_.size();
    if (dropped > 0) {
        const auto waited = Clock::now() - start;
        WriteLog(2, "[Win32Serial] close: " + std::to_string(dropped) + " bytes not written after " +
                        millisecondsText(waited) +
                        (deadline >= cap ? " (the longest a close waits)" : " (the line stopped taking them)"));
    }
    inFlight_.clear();
    outQueue_.clear();
}

std::size_t Win32Serial::bytesToWrite() const
{
    if (!portOpen()) {
        return 0;
    }
    std::optional<std::size_t> driverCount;
    COMSTAT status{};
    DWORD errors = 0;
    if (ClearCommError(handle_.get(), &errors, &status)) {
        driverCount = status.cbOutQue;
    }
    const std::size_t held = bytesStillToSend(outQueue_.size(), driverCount, writing_ ? inFlight_.size() : 0);
    return std::max(held, line_.queued(Clock::now()));
}

void Win32Serial::requestDrained(std::size_t bytes)
{
    drainMark_ = bytes;
    drainWanted_ = true;
    armDrainCheck();
}

void Win32Serial::armDrainCheck()
{
    // Window timers are coarse (10 to 16 ms): ask a tick early rather than late.
    const std::size_t queued = bytesToWrite();
    std::int64_t waitMs = 0;
    if (queued > drainMark_) {
        waitMs = line_.drainWait(queued, drainMark_).count() - 10;
    }
    SetTimer(window_.handle(), DrainTimer,
             static_cast<UINT>(std::clamp<std::int64_t>(waitMs, USER_TIMER_MINIMUM, 1000)), nullptr);
}

void Win32Serial::checkDrained()
{
    if (!drainWanted_ || !portOpen()) {
        drainWanted_ = false;
        KillTimer(window_.handle(), DrainTimer);
        return;
    }
    if (bytesToWrite() > drainMark_) {
        armDrainCheck();
        return;
    }
    drainWanted_ = false;
    KillTimer(window_.handle(), DrainTimer);
    drained();
}

std::vector<std::uint8_t> Win32Serial::input()
{
    ScopedLock hold(lock_);
    std::vector<std::uint8_t> bytes;
    bytes.swap(received_);
    return bytes;
}

bool Win32Serial::onMessage(UINT message, WPARAM session, LPARAM detail)
{
    const bool ours = message == WM_WRITTEN || message == WM_WRITE_FAILED || message == WM_RECEIVED ||
                      message == WM_LOST ||
                      (message == WM_TIMER && (session == DrainTimer || session == WriteCheckTimer));
    if (!ours) {
        return false;
    }
    // Each handler may reach the host (a DMX-In value, a message box), which
    // may release the plugin from there.
    const EventScope scope;
    if (message == WM_WRITTEN) {
        if (session == session_) {
            onWritten();
        }
        return true;
    }
    if (message == WM_WRITE_FAILED) {
        if (session == session_ && portOpen()) {
            failWrite(static_cast<DWORD>(detail));
        }
        return true;
    }
    if (message == WM_TIMER && session == DrainTimer) {
        checkDrained();
        return true;
    }
    if (message == WM_TIMER && session == WriteCheckTimer) {
        onWritten();
        return true;
    }
    if (message == WM_RECEIVED) {
        bool waiting = false;
        {
            ScopedLock hold(lock_);
            noticePosted_ = false;
            waiting = !received_.empty();
        }
        if (waiting) {
            dataReceived();
        }
        return true;
    }
    if (message == WM_LOST) {
        // Only if it is about the port as it is now, not one closed since.
        if (session == session_) {
            failure_ = {"\\\\.\\COM" + std::to_string(port_), systemMessage(static_cast<DWORD>(detail))};
            close();
        }
        return true;
    }
    return false;
}

DWORD WINAPI Win32Serial::readerMain(void* self)
{
    static_cast<Win32Serial*>(self)->readLoop();
    return 0;
}

// The reader thread. It touches nothing but the handle, its own events and
// the buffer under lock_; the window gets a notice, never a call.
void Win32Serial::readLoop()
{
    const WPARAM session = session_;
    const UniqueKernelHandle done = makeEvent();
    if (!done) {
        PostMessageW(window_.handle(), WM_LOST, session, static_cast<LPARAM>(GetLastError()));
        return;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.get();
    std::vector<std::uint8_t> chunk(ReadChunk);
    bool lost = false;
    DWORD lostError = ERROR_SUCCESS;
    for (;;) {
        ResetEvent(overlapped.hEvent);
        DWORD got = 0;
        BOOL ok = ReadFile(handle_.get(), chunk.data(), ReadChunk, &got, &overlapped);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            bool stopped = false;
            for (;;) {
                const HANDLE waits[] = {stopEvent_.get(), overlapped.hEvent, writeEvent_.get()};
                const DWORD which = WaitForMultipleObjects(writeEvent_ ? 3 : 2, waits, FALSE, INFINITE);
                if (which == WAIT_OBJECT_0 + 2) {
                    // A write completed: the host's thread looks at it.
                    PostMessageW(window_.handle(), WM_WRITTEN, session, 0);
                    continue;
                }
                stopped = which == WAIT_OBJECT_0;
                break;
            }
            if (stopped) {
                CancelIoEx(handle_.get(), &overlapped);
                GetOverlappedResult(handle_.get(), &overlapped, &got, TRUE);
                break;
            }
            ok = GetOverlappedResult(handle_.get(), &overlapped, &got, FALSE);
        }
        if (!ok) {
            lostError = GetLastError();
            lost = WaitForSingleObject(stopEvent_.get(), 0) != WAIT_OBJECT_0;
            break;
        }
        if (writeEvent_ && WaitForSingleObject(writeEvent_.get(), 0) == WAIT_OBJECT_0) {
            PostMessageW(window_.handle(), WM_WRITTEN, session, 0);
        }
        if (got > 0) {
            bool post = false;
            {
                ScopedLock hold(lock_);
                received_.insert(received_.end(), chunk.begin(), chunk.begin() + got);
                post = !noticePosted_;
                noticePosted_ = true;
            }
            if (post) {
                PostMessageW(window_.handle(), WM_RECEIVED, 0, 0);
            }
        }
        if (WaitForSingleObject(stopEvent_.get(), 0) == WAIT_OBJECT_0) {
            break;
        }
    }
    if (lost) {
        PostMessageW(window_.handle(), WM_LOST, session, static_cast<LPARAM>(lostError));
    }
}

}  // namespace quillon::win32
