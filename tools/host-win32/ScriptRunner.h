// Runs a script from the message loop: each line is one turn of the loop (a
// message to the runner's window), so the plugin's serial events and timers
// flow between the calls, and also during a call that runs a loop of its own
// (a modal dialog or message box): the next line is scheduled before a call
// starts. The end of the script posts WM_QUIT, which leaves every loop.
#pragma once

#include "Script.h"

#include <windows.h>

#include <deque>
#include <memory>
#include <string>

namespace quillon::host {

class ScriptRunner {
public:
    ScriptRunner(Session& session, std::string sourceName);
    ~ScriptRunner();
    ScriptRunner(const ScriptRunner&) = delete;
    ScriptRunner& operator=(const ScriptRunner&) = delete;

    // A whole script file, every line checked before anything runs.
    bool loadFile(const std::string& path, bool& unreadable);
    // Lines from standard input as they come (read by a thread of its own).
    void readStandardInput(bool interactive);

    // Schedules the first line; the loop ends with 0, or 2 for a line that
    // cannot be parsed.
    void start();

private:
    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    static DWORD WINAPI readerMain(void* self);
    void scheduleNext(int delayMs);
    void step();
    void poll();
    void addText(const std::string& text);
    void finish(int code);
    void prompt();

    struct Line {
        int number;
        std::string text;
    };

    Session& session_;
    std::string sourceName_;
    HWND window_ = nullptr;
    HANDLE reader_ = nullptr;
    std::deque<Line> lines_;
    std::string partial_;
    int lineCount_ = 0;
    bool inputClosed_ = false;
    bool interactive_ = false;
    bool waitingForInput_ = false;
    bool finished_ = false;
    std::shared_ptr<Step> polling_;
    ULONGLONG deadline_ = 0;
};

}  // namespace quillon::host
