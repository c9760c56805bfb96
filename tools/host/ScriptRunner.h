// Runs a script from the event loop: each line is one turn of the loop
// (QTimer::singleShot), so the plugin's serial events and timers flow between
// the calls, and also during a call that runs a loop of its own (a modal
// dialog or message box): the next line is scheduled before a call starts.
#pragma once

#include "Script.h"

#include <QObject>

#include <deque>
#include <memory>
#include <string>

class QSocketNotifier;

namespace quillon::host {

class ScriptRunner {
public:
    ScriptRunner(Session& session, std::string sourceName);
    ~ScriptRunner();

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
    void scheduleNext(int delayMs);
    void step();
    void poll(const std::shared_ptr<Step>& step, qint64 deadline);
    void onInput();
    void addText(const std::string& text);
    void finish(int code);
    void prompt();

    struct Line {
        int number;
        std::string text;
    };

    Session& session_;
    std::string sourceName_;
    std::deque<Line> lines_;
    std::string partial_;
    int lineCount_ = 0;
    bool inputClosed_ = false;
    bool interactive_ = false;
    bool waitingForInput_ = false;
    bool finished_ = false;
    QObject context_;  // owns the pending timers
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace quillon::host
