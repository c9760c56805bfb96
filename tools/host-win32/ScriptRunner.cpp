// Runs quillon-host.exe's script from the message loop, one line a turn.
#include "ScriptRunner.h"

#include "MessageBoxes.h"
#include "Output.h"

#include <fstream>
#include <memory>
#include <sstream>

namespace quillon::host {
namespace {

// Everything the script sequence does happens on the thread that pumps the message loop: a
// message-only window turns posted messages and timers into calls on sequence_. The sequence asks
// for its next turn through scheduleStep or schedulePoll, and windowProc delivers it as step() or
// poll(). Standard input takes a side path, where a blocking reader thread posts each piece to the
// same window. The script source is set up by loadFile or readStandardInput before start() asks
// for the first line.
constexpr UINT WM_STEP = WM_APP + 1;
constexpr UINT WM_INPUT_TEXT = WM_APP + 2;  // lParam: std::string* to take
constexpr UINT WM_INPUT_CLOSED = WM_APP + 3;
constexpr UINT_PTR StepTimer = 1;
constexpr UINT_PTR PollTimer = 2;
constexpr int BoxWaitMs = 5;

}  // namespace

ScriptRunner::ScriptRunner(ScriptTarget& target, std::string sourceName)
    : sequence_(target, *this, std::move(sourceName))
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &ScriptRunner::windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QuillonHostScript";
    RegisterClassExW(&wc);
    // Under HWND_MESSAGE the window is never shown and gets no broadcasts. The last argument
    // travels to windowProc in WM_NCCREATE, which is how the static procedure finds its runner.
    window_.reset(CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, this));
}

ScriptRunner::~ScriptRunner() = default;

// A false result has two meanings: with unreadable set the file could not be opened, otherwise
// loadText refused its contents.
bool ScriptRunner::loadFile(const std::string& path, bool& unreadable)
{
    unreadable = false;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        printError("cannot read the script " + path + ": no such file or not readable");
        unreadable = true;
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return sequence_.loadText(text.str());
}

void ScriptRunner::readStandardInput(bool interactive)
{
    sequence_.setInteractive(interactive);
    reader_.reset(CreateThread(nullptr, 0, &ScriptRunner::readerMain, this, 0, nullptr));
}

// Reads standard input and hands each piece to the runner's window; never
// touches anything else.
DWORD WINAPI ScriptRunner::readerMain(void* self)
{
    const HWND window = static_cast<ScriptRunner*>(self)->window_.get();
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[4096];
    for (;;) {
        DWORD n = 0;
        // A failed read and a read of zero bytes both count as the end of input, since a closed
        // pipe reports the first and a file at its end the second.
        if (!ReadFile(input, buffer, sizeof buffer, &n, nullptr) || n == 0) {
            break;
        }
        // A piece is whatever one read returned, so a line may be split over two of them.
        // Ownership goes to windowProc with the message; if the post fails, nobody else will free
        // the string.
        auto* text = new std::string(buffer, n);
        if (!PostMessageW(window, WM_INPUT_TEXT, 0, reinterpret_cast<LPARAM>(text))) {
            delete text;
            return 0;
        }
    }
    PostMessageW(window, WM_INPUT_CLOSED, 0, 0);
    return 0;
}

void ScriptRunner::start() { sequence_.start("Ctrl-Z"); }

void ScriptRunner::scheduleStep(int delayMs)
{
    // Even without a delay the step goes through the queue, so the loop gets control between two
    // lines and steps do not nest.
    if (delayMs <= 0) {
        PostMessageW(window_.get(), WM_STEP, 0, 0);
    } else {
        SetTimer(window_.get(), StepTimer, static_cast<UINT>(delayMs), nullptr);
    }
}

void ScriptRunner::schedulePoll(int delayMs)
{
    SetTimer(window_.get(), PollTimer, static_cast<UINT>(delayMs), nullptr);
}

std::int64_t ScriptRunner::nowMs() { return static_cast<std::int64_t>(GetTickCount64()); }

void ScriptRunner::exit(int code) { PostQuitMessage(code); }

// A message box of the plugin's is answered before the next line runs.
int ScriptRunner::holdMs() { return messageBoxOpen() ? BoxWaitMs : 0; }

LRESULT CALLBACK ScriptRunner::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Messages that arrive before this one find no runner and get the default handling.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<ScriptRunner*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) {
        if (message == WM_INPUT_TEXT) {
            delete reinterpret_cast<std::string*>(lParam);
        }
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    switch (message) {
    case WM_STEP: self->sequence_.step(); return 0;
    case WM_TIMER:
        // Window timers repeat, so each is stopped at its first tick. This must come before step()
        // or poll(), which may set the same timer again; a later KillTimer would cancel that new
        // one.
        KillTimer(hwnd, wParam);
        if (wParam == StepTimer) {
            self->sequence_.step();
        } else if (wParam == PollTimer) {
            self->sequence_.poll();
        }
        return 0;
    case WM_INPUT_TEXT: {
        std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(lParam));
        self->sequence_.addInput(*text);
        return 0;
    }
    case WM_INPUT_CLOSED: self->sequence_.closeInput(); return 0;
    default: break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace quillon::host
