#include "ScriptRunner.h"

#include "MessageBoxes.h"
#include "Output.h"

#include <fstream>
#include <sstream>

namespace quillon::host {
namespace {

constexpr UINT WM_STEP = WM_APP + 1;
constexpr UINT WM_INPUT_TEXT = WM_APP + 2;    // lParam: std::string* to take
constexpr UINT WM_INPUT_CLOSED = WM_APP + 3;
constexpr UINT_PTR StepTimer = 1;
constexpr UINT_PTR PollTimer = 2;
constexpr UINT PollMs = 2;
constexpr UINT BoxWaitMs = 5;

}  // namespace

ScriptRunner::ScriptRunner(Session& session, std::string sourceName)
    : session_(session), sourceName_(std::move(sourceName))
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &ScriptRunner::windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QuillonHostScript";
    RegisterClassExW(&wc);
    window_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, this);
}

ScriptRunner::~ScriptRunner()
{
    if (reader_ != nullptr) {
        // The reader may sit in a blocking read of standard input; it ends
        // with the process.
        CloseHandle(reader_);
    }
    if (window_ != nullptr) {
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }
}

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
    addText(text.str());
    addText("\n");
    inputClosed_ = true;
    for (const Line& line : lines_) {
        std::string error;
        parseLine(session_, line.text, error);
        if (!error.empty()) {
            printError(sourceName_ + ":" + std::to_string(line.number) + ": " + error);
            return false;
        }
    }
    return true;
}

void ScriptRunner::readStandardInput(bool interactive)
{
    interactive_ = interactive;
    reader_ = CreateThread(nullptr, 0, &ScriptRunner::readerMain, this, 0, nullptr);
}

// Reads standard input and hands each piece to the runner's window; never
// touches anything else.
DWORD WINAPI ScriptRunner::readerMain(void* self)
{
    const HWND window = static_cast<ScriptRunner*>(self)->window_;
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[4096];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(input, buffer, sizeof buffer, &n, nullptr) || n == 0) {
            break;
        }
        auto* text = new std::string(buffer, n);
        if (!PostMessageW(window, WM_INPUT_TEXT, 0, reinterpret_cast<LPARAM>(text))) {
            delete text;
            return 0;
        }
    }
    PostMessageW(window, WM_INPUT_CLOSED, 0, 0);
    return 0;
}

void ScriptRunner::start()
{
    if (interactive_) {
        printLine("quillon-host: type help for the commands, quit or Ctrl-Z to end");
    }
    scheduleNext(0);
}

void ScriptRunner::addText(const std::string& text)
{
    partial_ += text;
    std::size_t newline = 0;
    while ((newline = partial_.find('\n')) != std::string::npos) {
        std::string line = partial_.substr(0, newline);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines_.push_back({++lineCount_, std::move(line)});
        partial_.erase(0, newline + 1);
    }
}

void ScriptRunner::prompt()
{
    if (interactive_) {
        std::fputs("quillon> ", stdout);
        std::fflush(stdout);
    }
}

void ScriptRunner::scheduleNext(int delayMs)
{
    if (delayMs <= 0) {
        PostMessageW(window_, WM_STEP, 0, 0);
    } else {
        SetTimer(window_, StepTimer, static_cast<UINT>(delayMs), nullptr);
    }
}

void ScriptRunner::step()
{
    if (finished_) {
        return;
    }
    if (messageBoxOpen()) {
        SetTimer(window_, StepTimer, BoxWaitMs, nullptr);
        return;
    }
    if (lines_.empty()) {
        if (inputClosed_) {
            finish(0);
        } else {
            waitingForInput_ = true;
            prompt();
        }
        return;
    }
    const Line line = lines_.front();
    lines_.pop_front();

    std::string error;
    std::optional<Step> parsed = parseLine(session_, line.text, error);
    if (!error.empty()) {
        if (interactive_) {
            printLine("error: " + error);
            scheduleNext(0);
        } else {
            printError(sourceName_ + ":" + std::to_string(line.number) + ": " + error);
            finish(2);
        }
        return;
    }
    if (!parsed) {
        scheduleNext(0);
        return;
    }
    auto current = std::make_shared<Step>(std::move(*parsed));
    if (current->quit) {
        finish(0);
        return;
    }
    if (current->until) {
        deadline_ = GetTickCount64() + static_cast<ULONGLONG>(current->timeoutMs);
        current->run();
        polling_ = current;
        poll();
        return;
    }
    // Scheduled first, so that the script goes on inside a call that runs a
    // loop of its own.
    scheduleNext(current->delayMs);
    current->run();
}

void ScriptRunner::poll()
{
    const std::shared_ptr<Step> current = polling_;
    if (finished_ || !current) {
        return;
    }
    if (current->until()) {
        polling_.reset();
        scheduleNext(0);
        return;
    }
    if (GetTickCount64() >= deadline_) {
        polling_.reset();
        current->onTimeout();
        scheduleNext(0);
        return;
    }
    SetTimer(window_, PollTimer, PollMs, nullptr);
}

void ScriptRunner::finish(int code)
{
    if (finished_) {
        return;
    }
    finished_ = true;
    PostQuitMessage(code);
}

LRESULT CALLBACK ScriptRunner::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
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
    case WM_STEP: self->step(); return 0;
    case WM_TIMER:
        KillTimer(hwnd, wParam);
        if (wParam == StepTimer) {
            self->step();
        } else if (wParam == PollTimer) {
            self->poll();
        }
        return 0;
    case WM_INPUT_TEXT:
    case WM_INPUT_CLOSED: {
        if (message == WM_INPUT_TEXT) {
            std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(lParam));
            self->addText(*text);
        } else {
            self->addText("\n");
            self->inputClosed_ = true;
        }
        if (self->waitingForInput_ && (!self->lines_.empty() || self->inputClosed_)) {
            self->waitingForInput_ = false;
            self->scheduleNext(0);
        }
        return 0;
    }
    default: break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace quillon::host
