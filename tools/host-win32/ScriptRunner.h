// Runs a script from the message loop: each line is one turn of the loop (a
// message to the runner's window); the order of the lines is
// ScriptSequence's. The end of the script posts WM_QUIT, which leaves every
// loop.
#pragma once

#include "Script.h"
#include "ScriptSequence.h"

#include "backends/win32/Handles.h"

#include <windows.h>

#include <string>

namespace quillon::host {

class ScriptRunner final : private StepLoop {
public:
    ScriptRunner(ScriptTarget& target, std::string sourceName);
    ~ScriptRunner() override;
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
    void scheduleStep(int delayMs) override;
    void schedulePoll(int delayMs) override;
    std::int64_t nowMs() override;
    void exit(int code) override;
    int holdMs() override;

    ScriptSequence sequence_;
    quillon::win32::UniqueWindow window_;
    // The reader may sit in a blocking read of standard input; only its
    // handle goes with the runner, the thread ends with the process.
    quillon::win32::UniqueKernelHandle reader_;
};

}  // namespace quillon::host
