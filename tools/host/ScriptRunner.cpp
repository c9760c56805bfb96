// Runs quillon-host's script from the Qt event loop, one line a turn.
#include "ScriptRunner.h"

#include "Output.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <unistd.h>

namespace quillon::host {

// sequence_ is the first member, so it receives *this before context_ and notifier_ exist. Nothing
// may be scheduled until this constructor is done.
ScriptRunner::ScriptRunner(ScriptTarget& target, std::string sourceName)
    : sequence_(target, *this, std::move(sourceName))
{}

// Defined here because the header only forward-declares QSocketNotifier, and unique_ptr needs the
// full type to delete it.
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
    return sequence_.loadText(file.readAll().toStdString());
}

void ScriptRunner::readStandardInput(bool interactive)
{
    sequence_.setInteractive(interactive);
    notifier_ = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, &context_, [this] { onInput(); });
}

void ScriptRunner::start() { sequence_.start("Ctrl-D"); }

void ScriptRunner::onInput()
{
    char buffer[4096];
    // One read per activation: longer input comes in pieces of at most 4096 bytes, which can end
    // in the middle of a line.
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
        sequence_.addInput(std::string(buffer, static_cast<std::size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // At end of input the descriptor stays readable, so an enabled notifier would fire without
        // end. EINTR and EAGAIN just wait for the next activation.
        notifier_->setEnabled(false);
        sequence_.closeInput();
    }
}

void ScriptRunner::scheduleStep(int delayMs)
{
    // With context_ as the receiver, a pending timer dies with the runner instead of calling into
    // a destroyed sequence_.
    QTimer::singleShot(delayMs, &context_, [this] { sequence_.step(); });
}

void ScriptRunner::schedulePoll(int delayMs)
{
    QTimer::singleShot(delayMs, &context_, [this] { sequence_.poll(); });
}

std::int64_t ScriptRunner::nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

void ScriptRunner::exit(int code)
{
    if (notifier_) {
        notifier_->setEnabled(false);
    }
    // Leaves every loop, a modal one included, so the objects are released
    // at the top level after exec() returns.
    QCoreApplication::exit(code);
}

}  // namespace quillon::host
