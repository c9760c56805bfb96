#include "backends/win32/Win32Serial.h"

#include "driver/frmMain.h"
#include "link/Protocol.h"
#include "platform/PlatformError.h"
#include "backends/win32/Text.h"

#include <string>

namespace quillon::win32 {
namespace {

constexpr UINT WM_RECEIVED = WM_APP + 1;  // bytes are waiting
constexpr UINT WM_LOST = WM_APP + 2;      // the reader gave up: the device is gone

constexpr DWORD ReadChunk = 4096;
// A pending read waits for the first byte however long it takes (closing
// cancels it), then returns once the line has been quiet this long. The
// usual "return at once with what is there" setting (MAXDWORD, MAXDWORD, n)
// never completes under Wine, and a plain total timeout only returns when it
// runs out; this one behaves the same on both.
constexpr DWORD ReadIntervalMs = 1;
constexpr DWORD WriteTimeoutMs = 2000;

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

}  // namespace

Win32Serial::Win32Serial()
    : window_([this](UINT message, WPARAM wParam, LPARAM) { return onMessage(message, wParam); },
              widen(frmMain::Caption).c_str())
{
    InitializeCriticalSection(&lock_);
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
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw PlatformError(PlatformError::Kind::Device,
                            portName(port_) + " could not be opened: " + systemMessage(GetLastError()));
    }

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    bool configured = GetCommState(handle, &dcb) != FALSE;
    if (configured) {
        dcb.BaudRate = BaudRate;
        dcb.ByteSize = DataBits;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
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
    configured = configured && SetCommTimeouts(handle, &timeouts) != FALSE;
    if (!configured) {
        const DWORD error = GetLastError();
        CloseHandle(handle);
        throw PlatformError(PlatformError::Kind::Device,
                            portName(port_) + " could not be set up: " + systemMessage(error));
    }
    PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR);

    stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    handle_ = handle;
    ++session_;
    reader_ = stopEvent_ != nullptr ? CreateThread(nullptr, 0, &Win32Serial::readerMain, this, 0, nullptr) : nullptr;
    if (reader_ == nullptr) {
        close();
        throw PlatformError(PlatformError::Kind::Device, portName(port_) + " could not be read from");
    }
}

void Win32Serial::close()
{
    if (reader_ != nullptr) {
        SetEvent(stopEvent_);
        WaitForSingleObject(reader_, INFINITE);
        CloseHandle(reader_);
        reader_ = nullptr;
    }
    if (stopEvent_ != nullptr) {
        CloseHandle(stopEvent_);
        stopEvent_ = nullptr;
    }
    if (handle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
    // Closing a port discards what it had received.
    ScopedLock hold(lock_);
    received_.clear();
}

void Win32Serial::output(std::span<const std::uint8_t> bytes)
{
    if (!portOpen() || bytes.empty()) {
        return;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) {
        throw PlatformError(PlatformError::Kind::Device, portName(port_) + " could not be written to");
    }
    DWORD written = 0;
    BOOL ok = WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(handle_, &overlapped, &written, TRUE);
    }
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    CloseHandle(overlapped.hEvent);
    if (!ok) {
        throw PlatformError(PlatformError::Kind::Device, portName(port_) + " write failed: " + systemMessage(error));
    }
}

std::vector<std::uint8_t> Win32Serial::input()
{
    ScopedLock hold(lock_);
    std::vector<std::uint8_t> bytes;
    bytes.swap(received_);
    return bytes;
}

bool Win32Serial::onMessage(UINT message, WPARAM session)
{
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
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) {
        PostMessageW(window_.handle(), WM_LOST, session, 0);
        return;
    }
    std::vector<std::uint8_t> chunk(ReadChunk);
    bool lost = false;
    for (;;) {
        ResetEvent(overlapped.hEvent);
        DWORD got = 0;
        BOOL ok = ReadFile(handle_, chunk.data(), ReadChunk, &got, &overlapped);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            const HANDLE waits[] = {stopEvent_, overlapped.hEvent};
            const DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            if (which == WAIT_OBJECT_0) {
                CancelIoEx(handle_, &overlapped);
                GetOverlappedResult(handle_, &overlapped, &got, TRUE);
                break;
            }
            ok = GetOverlappedResult(handle_, &overlapped, &got, FALSE);
        }
        if (!ok) {
            lost = WaitForSingleObject(stopEvent_, 0) != WAIT_OBJECT_0;
            break;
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
        if (WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0) {
            break;
        }
    }
    CloseHandle(overlapped.hEvent);
    if (lost) {
        PostMessageW(window_.handle(), WM_LOST, session, 0);
    }
}

}  // namespace quillon::win32
