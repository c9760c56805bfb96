// Runs a script from the Qt event loop: each line is one turn of the loop
// (QTimer::singleShot); the order of the lines is ScriptSequence's.
#pragma once

#include "Script.h"
#include "ScriptSequence.h"

#include <QObject>

#include <memory>
#include <string>

class QSocketNotifier;

namespace quillon::host {

class ScriptRunner final : private StepLoop {
public:
    ScriptRunner(ScriptTarget& target, std::string sourceName);
    ~ScriptRunner() override;

    // A whole script file, every line checked before anything runs. False
    // (with the message printed) when a line cannot be parsed or the file
    // cannot be read.
    bool loadFile(const std::string& path, bool& unreadable);
    // Lines from standard input as they come; a terminal gets a prompt and
    // keeps going after a line it cannot parse.
    void readStandardInput(bool interactive);

    // Schedules the first line; the application's loop exits when the script
    // ends, with 0 or 2 (a line that cannot be parsed).
    void start();

private:
    void scheduleStep(int delayMs) override;
    void schedulePoll(int delayMs) override;
    std::int64_t nowMs() override;
    void exit(int code) override;
    void onInput();

    ScriptSequence sequence_;
    QObject context_;  // owns the pending timers
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace quillon::host
