#include "backends/win32/Win32Serial.h"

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

Win32Serial::Win32Serial(const std::wstring& caption)
    : window_([this](UINT message, WPARAM wParam, LPARAM) { return onMessage(message, wParam); }, caption.c_str())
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
    UniqueFileHandle port(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr));
    if (!port) {
        throw PlatformError(PlatformError::Kind::Device,
                            portName(port_) + " could not be opened: " + systemMessage(GetLastError()));
    }

    const HANDLE handle = port.get();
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
        throw PlatformError(PlatformError::Kind::Device,
                            portName(port_) + " could not be set up: " + systemMessage(error));
    }
    PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR);

    stopEvent_ = makeEvent();
    handle_ = std::move(port);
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
    const UniqueKernelHandle done = makeEvent();
    if (!done) {
        throw PlatformError(PlatformError::Kind::Device, portName(port_) + " could not be written to");
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.get();
    DWORD written = 0;
    BOOL ok = WriteFile(handle_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(handle_.get(), &overlapped, &written, TRUE);
    }
    if (!ok) {
        const DWORD error = GetLastError();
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
    const UniqueKernelHandle done = makeEvent();
    if (!done) {
        PostMessageW(window_.handle(), WM_LOST, session, 0);
        return;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.get();
    std::vector<std::uint8_t> chunk(ReadChunk);
    bool lost = false;
    for (;;) {
        ResetEvent(overlapped.hEvent);
        DWORD got = 0;
        BOOL ok = ReadFile(handle_.get(), chunk.data(), ReadChunk, &got, &overlapped);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            const HANDLE waits[] = {stopEvent_.get(), overlapped.hEvent};
            const DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            if (which == WAIT_OBJECT_0) {
                CancelIoEx(handle_.get(), &overlapped);
                GetOverlappedResult(handle_.get(), &overlapped, &got, TRUE);
                break;
            }
            ok = GetOverlappedResult(handle_.get(), &overlapped, &got, FALSE);
        }
        if (!ok) {
            lost = WaitForSingleObject(stopEvent_.get(), 0) != WAIT_OBJECT_0;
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
        if (WaitForSingleObject(stopEvent_.get(), 0) == WAIT_OBJECT_0) {
            break;
        }
    }
    if (lost) {
        PostMessageW(window_.handle(), WM_LOST, session, 0);
    }
}

}  // namespace quillon::win32
