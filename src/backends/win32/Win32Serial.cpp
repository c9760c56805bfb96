// Win32Serial: opening, writing, reading (on a reader thread) and closing a
// COM port through the Win32 communications API.
#include "backends/win32/Win32Serial.h"

#include "platform/CloseDrain.h"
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
// How long a cancelled read or write may take to end, and the reader
// thread to stop after its read ended. A driver answers a cancel at once;
// one that does not is not waited for longer.
constexpr DWORD CancelWaitMs = 500;
constexpr DWORD ReaderStopMs = CancelWaitMs + 500;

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

std::string millisecondsText(std::chrono::steady_clock::duration duration)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) + " ms";
}

// A copy of `handle` for the reader thread, which may outlive the control's.
HANDLE duplicate(HANDLE handle)
{
    HANDLE copy = nullptr;
    const HANDLE process = GetCurrentProcess();
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(process, handle, process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return copy;
}

}  // namespace

// What the reader thread works with: handles of its own and the bytes it
// hands to the host's thread. The control and the thread each hold it.
struct Win32Serial::Reader {
    Reader() { InitializeCriticalSection(&lock); }
    ~Reader() { DeleteCriticalSection(&lock); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    UniqueKernelHandle port;  // a duplicate of the control's handle
    UniqueKernelHandle stop;
    UniqueKernelHandle written;  // a duplicate of the control's write event, or none
    HWND window = nullptr;
    WPARAM session = 0;

    // Shared with the host's thread, under `lock`.
    CRITICAL_SECTION lock;
    std::vector<std::uint8_t> received;
    bool noticePosted = false;
};

// One overlapped write and its bytes.
struct Win32Serial::WriteSlot {
    OVERLAPPED overlapped{};
    std::vector<std::uint8_t> bytes;
};

Win32Serial::Win32Serial(const std::wstring& caption)
    : window_([this](UINT message, WPARAM wParam, LPARAM lParam) { return onMessage(message, wParam, lParam); },
              caption.c_str()),
      write_(std::make_unique<WriteSlot>())
{
    writeEvent_ = UniqueKernelHandle(CreateEventW(nullptr, FALSE, FALSE, nullptr));
}

Win32Serial::~Win32Serial() { close(); }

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
    handle_ = std::move(port);
    writing_ = false;
    outQueue_.clear();
    line_ = LineClock(line);
    if (writeEvent_) {
        ResetEvent(writeEvent_.get());
    }
    ++session_;
    auto reader = std::make_shared<Reader>();
    reader->port.reset(duplicate(handle_.get()));
    reader->stop = makeEvent();
    reader->written.reset(duplicate(writeEvent_.get()));
    reader->window = window_.handle();
    reader->session = session_;
    if (reader->port && reader->stop) {
        // The thread's own reference, which it lets go of when it ends.
        auto* held = new std::shared_ptr<Reader>(reader);
        readerThread_.reset(CreateThread(nullptr, 0, &Win32Serial::readerMain, held, 0, nullptr));
        if (!readerThread_) {
            delete held;
        }
    }
    reader_ = std::move(reader);
    if (!readerThread_) {
        close();
        throw PlatformError(PlatformError::Kind::Device, portName(port_) + " could not be read from");
    }
}

// Carries what was handed over (every write ended, the driver's queue
// empty, the adapter's margin), all within CloseWaitCap, before the handle
// goes; the port's settings are left as they are.
void Win32Serial::close()
{
    stopReader();
    if (handle_) {
        const Clock::time_point start = Clock::now();
        const Clock::time_point cap = start + CloseWaitCap;
        finishWrites(cap);
        drainDriver(start, cap);
    }
    drainWanted_ = false;
    KillTimer(window_.handle(), DrainTimer);
    KillTimer(window_.handle(), WriteCheckTimer);
    handle_.reset();
}

// The reader's read is cancelled and the thread ends within a bounded time;
// one that does not is left to end by itself with what it holds.
void Win32Serial::stopReader()
{
    if (reader_) {
        SetEvent(reader_->stop.get());
    }
    if (readerThread_ && WaitForSingleObject(readerThread_.get(), ReaderStopMs) != WAIT_OBJECT_0) {
        WriteLog(2, "[Win32Serial] close: the reader of " + portName(port_) + " did not stop within " +
                        std::to_string(ReaderStopMs) + " ms; it ends by itself");
    }
    readerThread_.reset();
    // Closing a port discards what it had received.
    reader_.reset();
}

void Win32Serial::output(std::span<const std::uint8_t> bytes)
{
    if (!portOpen() || bytes.empty()) {
        return;
    }
    line_.written(Clock::now(), bytes.size());
    outQueue_.insert(outQueue_.end(), bytes.begin(), bytes.end());
    if (writing_ && HasOverlappedIoCompleted(&write_->overlapped)) {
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
    WriteSlot& slot = *write_;
    slot.bytes.swap(outQueue_);
    outQueue_.clear();
    slot.overlapped = OVERLAPPED{};
    slot.overlapped.hEvent = writeEvent_.get();
    const BOOL ok =
        WriteFile(handle_.get(), slot.bytes.data(), static_cast<DWORD>(slot.bytes.size()), nullptr, &slot.overlapped);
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
    if (!HasOverlappedIoCompleted(&write_->overlapped)) {
        // The event can be seen before the result is in: look again shortly.
        SetTimer(window_.handle(), WriteCheckTimer, USER_TIMER_MINIMUM, nullptr);
        return;
    }
    KillTimer(window_.handle(), WriteCheckTimer);
    writing_ = false;
    DWORD written = 0;
    if (!GetOverlappedResult(handle_.get(), &write_->overlapped, &written, FALSE)) {
        failWrite(GetLastError());
        return;
    }
    std::vector<std::uint8_t>& sent = write_->bytes;
    if (written < sent.size()) {
        // Timed out part way: the rest goes first next time.
        outQueue_.insert(outQueue_.begin(), sent.begin() + written, sent.end());
    }
    sent.clear();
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
// some of it, but never past `cap`. The reader thread has stopped, so
// completions are looked at here.
void Win32Serial::finishWrites(Clock::time_point cap)
{
    const Clock::time_point start = Clock::now();
    const auto allowFrom = [&](Clock::time_point now) {
        return std::min(cap, now + line_.lineTime(bytesToWrite()) + CloseWaitMargin);
    };
    Clock::time_point deadline = allowFrom(start);
    for (;;) {
        if (writing_) {
            const std::optional<DWORD> written = endWriteInFlight(deadline);
            if (!written) {
                break;
            }
            if (*written > 0) {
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
    const std::size_t dropped = write_->bytes.size() + outQueue_.size();
    if (dropped > 0) {
        WriteLog(2, "[Win32Serial] close: " + std::to_string(dropped) + " bytes not written after " +
                        millisecondsText(Clock::now() - start) +
                        (deadline >= cap ? " (the longest a close waits)" : " (the line stopped taking them)"));
    }
    write_->bytes.clear();
    outQueue_.clear();
}

// Waits until `deadline` for the write in flight, cancels it then, and
// gives the cancel a bounded time. What it did not write goes back to the
// front of the queue; how much it wrote, or nothing when it was cancelled or
// failed (its bytes are left in the slot).
std::optional<DWORD> Win32Serial::endWriteInFlight(Clock::time_point deadline)
{
    OVERLAPPED& overlapped = write_->overlapped;
    while (!HasOverlappedIoCompleted(&overlapped) && Clock::now() < deadline) {
        Sleep(1);
    }
    writing_ = false;
    if (!HasOverlappedIoCompleted(&overlapped)) {
        CancelIoEx(handle_.get(), &overlapped);
        const Clock::time_point cancelled = Clock::now() + std::chrono::milliseconds(CancelWaitMs);
        while (!HasOverlappedIoCompleted(&overlapped) && Clock::now() < cancelled) {
            Sleep(1);
        }
        if (!HasOverlappedIoCompleted(&overlapped)) {
            // The system still owns the slot: it keeps it, and the next write
            // gets a new one (and a new event, which the old write may yet set).
            WriteLog(2, "[Win32Serial] close: a cancelled write of " + std::to_string(write_->bytes.size()) +
                            " bytes did not end within " + std::to_string(CancelWaitMs) + " ms");
            const std::size_t lost = write_->bytes.size();
            static_cast<void>(write_.release());
            write_ = std::make_unique<WriteSlot>();
            write_->bytes.resize(lost);  // counted as not written
            writeEvent_ = UniqueKernelHandle(CreateEventW(nullptr, FALSE, FALSE, nullptr));
            return std::nullopt;
        }
    }
    DWORD written = 0;
    if (!GetOverlappedResult(handle_.get(), &overlapped, &written, FALSE)) {
        return std::nullopt;
    }
    std::vector<std::uint8_t>& sent = write_->bytes;
    if (written < sent.size()) {
        outQueue_.insert(outQueue_.begin(), sent.begin() + written, sent.end());
    }
    sent.clear();
    return written;
}

std::optional<std::size_t> Win32Serial::driverQueue() const
{
    COMSTAT status{};
    DWORD errors = 0;
    if (!handle_ || !ClearCommError(handle_.get(), &errors, &status)) {
        return std::nullopt;
    }
    return status.cbOutQue;
}

// Waits until the driver has sent everything it holds (cbOutQue 0), the
// line has had the time for every byte written, and the adapter its margin
// (CloseDrain), never past `cap`; logs when the cap cut the wait short.
void Win32Serial::drainDriver(Clock::time_point start, Clock::time_point cap)
{
    const Clock::time_point now = Clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(cap - now, Clock::duration{}));
    const CloseDrain::Steps steps{
        .now = [] { return Clock::now(); },
        // A driver that cannot be asked holds nothing we could wait for;
        // the line's time still counts.
        .held = [this] { return driverQueue().value_or(0); },
        .wait = [](std::chrono::milliseconds step) { Sleep(static_cast<DWORD>(step.count())); },
    };
    const CloseDrain::Result result = CloseDrain::run(line_, steps, left);
    if (!result.drained) {
        WriteLog(2, "[Win32Serial] close: " + std::to_string(result.left) + " bytes not taken by the device in " +
                        millisecondsText(Clock::now() - start) + " (the longest a close waits)");
    }
}

std::size_t Win32Serial::bytesToWrite() const
{
    if (!portOpen()) {
        return 0;
    }
    const std::size_t held = bytesStillToSend(outQueue_.size(), driverQueue(), writing_ ? write_->bytes.size() : 0);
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
    std::vector<std::uint8_t> bytes;
    if (reader_) {
        ScopedLock hold(reader_->lock);
        bytes.swap(reader_->received);
    }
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
        if (reader_ && session == session_) {
            ScopedLock hold(reader_->lock);
            reader_->noticePosted = false;
            waiting = !reader_->received.empty();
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

DWORD WINAPI Win32Serial::readerMain(void* reader)
{
    const std::unique_ptr<std::shared_ptr<Reader>> held(static_cast<std::shared_ptr<Reader>*>(reader));
    readLoop(**held);
    return 0;
}

// The reader thread. It touches nothing but what `reader` holds; the window
// gets a notice, never a call.
void Win32Serial::readLoop(Reader& reader)
{
    const WPARAM session = reader.session;
    const HWND window = reader.window;
    const HANDLE port = reader.port.get();
    const HANDLE stop = reader.stop.get();
    const HANDLE written = reader.written.get();
    const UniqueKernelHandle done = makeEvent();
    if (!done) {
        PostMessageW(window, WM_LOST, session, static_cast<LPARAM>(GetLastError()));
        return;
    }
    // On the heap: a cancelled read the system never ends keeps it.
    struct ReadSlot {
        OVERLAPPED overlapped{};
        std::vector<std::uint8_t> chunk = std::vector<std::uint8_t>(ReadChunk);
    };
    auto slot = std::make_unique<ReadSlot>();
    OVERLAPPED& overlapped = slot->overlapped;
    overlapped.hEvent = done.get();
    bool lost = false;
    DWORD lostError = ERROR_SUCCESS;
    for (;;) {
        ResetEvent(overlapped.hEvent);
        DWORD got = 0;
        BOOL ok = ReadFile(port, slot->chunk.data(), ReadChunk, &got, &overlapped);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            bool stopped = false;
            for (;;) {
                const HANDLE waits[] = {stop, overlapped.hEvent, written};
                const DWORD which = WaitForMultipleObjects(written != nullptr ? 3 : 2, waits, FALSE, INFINITE);
                if (which == WAIT_OBJECT_0 + 2) {
                    // A write completed: the host's thread looks at it.
                    PostMessageW(window, WM_WRITTEN, session, 0);
                    continue;
                }
                stopped = which == WAIT_OBJECT_0;
                break;
            }
            if (stopped) {
                CancelIoEx(port, &overlapped);
                if (WaitForSingleObject(overlapped.hEvent, CancelWaitMs) != WAIT_OBJECT_0) {
                    static_cast<void>(slot.release());  // still the system's
                }
                break;
            }
            ok = GetOverlappedResult(port, &overlapped, &got, FALSE);
        }
        if (!ok) {
            lostError = GetLastError();
            lost = WaitForSingleObject(stop, 0) != WAIT_OBJECT_0;
            break;
        }
        if (written != nullptr && WaitForSingleObject(written, 0) == WAIT_OBJECT_0) {
            PostMessageW(window, WM_WRITTEN, session, 0);
        }
        if (got > 0) {
            bool post = false;
            {
                ScopedLock hold(reader.lock);
                reader.received.insert(reader.received.end(), slot->chunk.begin(), slot->chunk.begin() + got);
                post = !reader.noticePosted;
                reader.noticePosted = true;
            }
            if (post) {
                PostMessageW(window, WM_RECEIVED, session, 0);
            }
        }
        if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) {
            break;
        }
    }
    if (lost) {
        PostMessageW(window, WM_LOST, session, static_cast<LPARAM>(lostError));
    }
}

}  // namespace quillon::win32
