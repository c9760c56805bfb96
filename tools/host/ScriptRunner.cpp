#include "ScriptRunner.h"

#include "Output.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

namespace quillon::host {

ScriptRunner::ScriptRunner(Session& session, std::string sourceName)
    : session_(session), sourceName_(std::move(sourceName))
{
}

ScriptRunner::~ScriptRunner() = default;

bool ScriptRunner::loadFile(const std::string& path, bool& unreadable)
{
    unreadable = false;
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        printError("cannot read the script " + path + ": " + file.errorString().toStdString());
        unreadable = true;
        return false;
    }
    addText(file.readAll().toStdString());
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
    notifier_ = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, &context_, [this] { onInput(); });
}

void ScriptRunner::start()
{
    if (interactive_) {
        printLine("quillon-host: type help for the commands, quit or Ctrl-D to end");
    }
    scheduleNext(0);
}

void ScriptRunner::addText(const std::string& text)
{
    partial_ += text;
    std::size_t newline = 0;
    while ((newline = partial_.find('\n')) != std::string::npos) {
        lines_.push_back({++lineCount_, partial_.substr(0, newline)});
        partial_.erase(0, newline + 1);
    }
}

void ScriptRunner::onInput()
{
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
        addText(std::string(buffer, static_cast<std::size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of input: a last line without a newline still counts.
        addText("\n");
        inputClosed_ = true;
        notifier_->setEnabled(false);
    }
    if (waitingForInput_ && (!lines_.empty() || inputClosed_)) {
        waitingForInput_ = false;
        scheduleNext(0);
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
    QTimer::singleShot(delayMs, &context_, [this] { step(); });
}

void ScriptRunner::step()
{
    if (finished_) {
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
        const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + current->timeoutMs;
        current->run();
        poll(current, deadline);
        return;
    }
    // Scheduled first, so that the script goes on inside a call that runs a
    // loop of its own.
    scheduleNext(current->delayMs);
    current->run();
}

void ScriptRunner::poll(const std::shared_ptr<Step>& current, qint64 deadline)
{
    if (finished_) {
        return;
    }
    if (current->until()) {
        scheduleNext(0);
        return;
    }
    if (QDateTime::currentMSecsSinceEpoch() >= deadline) {
        current->onTimeout();
        scheduleNext(0);
        return;
    }
    QTimer::singleShot(2, &context_, [this, current, deadline] { poll(current, deadline); });
}

void ScriptRunner::finish(int code)
{
    if (finished_) {
        return;
    }
    finished_ = true;
    if (notifier_) {
        notifier_->setEnabled(false);
    }
    // Leaves every loop, a modal one included, so the objects are released
    // at the top level after exec() returns.
    QCoreApplication::exit(code);
}

}  // namespace quillon::host
