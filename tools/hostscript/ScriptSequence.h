// The order in which a script runs, whatever the event loop: each line is one
// turn of the loop, so the plugin's serial events and timers flow between the
// calls, and also during a call that runs a loop of its own (a modal dialog
// or message box): the next line is scheduled before a call starts.
#pragma once

#include "Script.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace quillon::host {

// What the sequence needs from the host's event loop.
class StepLoop {
public:
    virtual ~StepLoop() = default;
    // Calls ScriptSequence::step once from the loop after `delayMs`.
    virtual void scheduleStep(int delayMs) = 0;
    // Calls ScriptSequence::poll once from the loop after `delayMs`.
    virtual void schedulePoll(int delayMs) = 0;
    // A clock in milliseconds that does not go back.
    virtual std::int64_t nowMs() = 0;
    // Leaves every loop, a modal one included, with `code`.
    virtual void exit(int code) = 0;
    // How long to hold the next line back (while something of the host's own
    // must be answered first), or 0.
    virtual int holdMs() { return 0; }
};

class ScriptSequence {
public:
    ScriptSequence(ScriptTarget& target, StepLoop& loop, std::string sourceName);

    // A whole script, every line checked before anything runs. False (with
    // the message printed) when a line cannot be parsed.
    bool loadText(const std::string& text);
    // Lines that come as they are typed: a terminal gets a prompt and keeps
    // going after a line it cannot parse.
    void setInteractive(bool interactive) { interactive_ = interactive; }
    void addInput(const std::string& text);
    // End of input: a last line without a newline still counts.
    void closeInput();

    // Schedules the first line; `endKey` is named in a terminal's greeting.
    // The loop exits when the script ends, with 0, 2 (a line that cannot be
    // parsed) or 4 (it ran to its end, but a wait for a condition timed out).
    void start(const std::string& endKey);

    void step();
    void poll();

private:
    void addText(const std::string& text);
    void wakeOnInput();
    void finish(int code);
    void prompt();

    struct Line {
        int number;
        std::string text;
    };

    ScriptTarget& target_;
    StepLoop& loop_;
    std::string sourceName_;
    std::deque<Line> lines_;
    std::string partial_;
    int lineCount_ = 0;
    bool inputClosed_ = false;
    bool interactive_ = false;
    bool waitingForInput_ = false;
    bool finished_ = false;
    bool timedOut_ = false;
    std::shared_ptr<Step> polling_;
    std::int64_t deadline_ = 0;
};

}  // namespace quillon::host
