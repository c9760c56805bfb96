// The order in which a script's lines run, whatever the event loop.
#include "ScriptSequence.h"

#include "Output.h"

#include <cstdio>

namespace quillon::host {
namespace {

// Gap in milliseconds between two looks at a wait's condition. Each look is a turn of its own, so
// events can arrive in between and make the condition true.
constexpr int PollMs = 2;

}  // namespace

ScriptSequence::ScriptSequence(ScriptTarget& target, StepLoop& loop, std::string sourceName)
    : target_(target),
      loop_(loop),
      sourceName_(std::move(sourceName))
{}

// Parses each line only to find errors: the steps are thrown away, and step() parses the line
// again when its turn comes. It stops at the first bad line.
bool ScriptSequence::loadText(const std::string& text)
{
    addText(text);
    addText("\n");
    inputClosed_ = true;
    for (const Line& line : lines_) {
        std::string error;
        parseLine(target_, line.text, error);
        if (!error.empty()) {
            printError(sourceName_ + ":" + std::to_string(line.number) + ": " + error);
            return false;
        }
    }
    return true;
}

void ScriptSequence::addInput(const std::string& text)
{
    addText(text);
    wakeOnInput();
}

void ScriptSequence::closeInput()
{
    addText("\n");
    inputClosed_ = true;
    wakeOnInput();
}

void ScriptSequence::wakeOnInput()
{
    // Only a sequence that step() left idle is woken. Otherwise a step or poll is due already, or
    // start() has yet to run, and another step would start a line too early. Text without a
    // newline leaves lines_ empty, so it wakes nothing.
    if (waitingForInput_ && (!lines_.empty() || inputClosed_)) {
        waitingForInput_ = false;
        loop_.scheduleStep(0);
    }
}

void ScriptSequence::start(const std::string& endKey)
{
    if (interactive_) {
        printLine("quillon-host: type help for the commands, quit or " + endKey + " to end");
    }
    loop_.scheduleStep(0);
}

// A carriage return before the line feed is dropped; the words would treat
// it as a blank anyway.
// The text is cut into lines in one pass, whatever its length.
void ScriptSequence::addText(const std::string& text)
{
    partial_ += text;
    std::size_t start = 0;
    std::size_t newline = 0;
    // For "a\r\nb" this queues "a" and leaves "b" in partial_ until a later call brings its
    // newline.
    while ((newline = partial_.find('\n', start)) != std::string::npos) {
        std::size_t end = newline;
        if (end > start && partial_[end - 1] == '\r') {
            --end;
        }
        lines_.push_back({++lineCount_, partial_.substr(start, end - start)});
        start = newline + 1;
    }
    partial_.erase(0, start);
}

void ScriptSequence::prompt()
{
    if (interactive_) {
        std::fputs("quillon> ", stdout);
        std::fflush(stdout);
    }
}

void ScriptSequence::step()
{
    if (finished_) {
        return;
    }
    if (const int hold = loop_.holdMs(); hold > 0) {
        loop_.scheduleStep(hold);
        return;
    }
    if (lines_.empty()) {
        if (inputClosed_) {
            finish(timedOut_ ? ExitTimeout : 0);
        } else {
            waitingForInput_ = true;
            prompt();
        }
        return;
    }
    const Line line = lines_.front();
    lines_.pop_front();

    std::string error;
    std::optional<Step> parsed = parseLine(target_, line.text, error);
    if (!error.empty()) {
        if (interactive_) {
            printLine("error: " + error);
            loop_.scheduleStep(0);
        } else {
            printError(sourceName_ + ":" + std::to_string(line.number) + ": " + error);
            finish(ExitScript);
        }
        return;
    }
    if (!parsed) {
        loop_.scheduleStep(0);
        return;
    }
    auto current = std::make_shared<Step>(std::move(*parsed));
    if (current->quit) {
        finish(timedOut_ ? ExitTimeout : 0);
        return;
    }
    if (current->until) {
        // The deadline is set before the call, so time spent inside run() counts: 500 ms from a
        // clock at 2000 ends at 2500. No step is scheduled here; poll() does that once the wait is
        // over.
        deadline_ = loop_.nowMs() + current->timeoutMs;
        current->run();
        polling_ = current;
        poll();
        return;
    }
    // Scheduled first, so that the script goes on inside a call that runs a
    // loop of its own.
    loop_.scheduleStep(current->delayMs);
    current->run();
}

void ScriptSequence::poll()
{
    // This copy keeps the step alive after polling_ is reset, while onTimeout() still runs.
    const std::shared_ptr<Step> current = polling_;
    if (finished_ || !current) {
        return;
    }
    if (current->until()) {
        polling_.reset();
        loop_.scheduleStep(0);
        return;
    }
    // The condition is tested first, so one that is true at a late look still passes. A timeout
    // does not stop the script; it turns an exit code of 0 into ExitTimeout.
    if (loop_.nowMs() >= deadline_) {
        polling_.reset();
        timedOut_ = true;
        current->onTimeout();
        loop_.scheduleStep(0);
        return;
    }
    loop_.schedulePoll(PollMs);
}

void ScriptSequence::finish(int code)
{
    // The first code wins; step() and poll() calls still due return at once.
    if (finished_) {
        return;
    }
    finished_ = true;
    loop_.exit(code);
}

}  // namespace quillon::host
