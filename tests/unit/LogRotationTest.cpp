// The log's bound and its one report when it cannot be written: a small
// size is set so that the files move aside within a few lines.
#include "log/Log.h"
#include "support/TestPlatform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace quillon::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> linesOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << path << " ends inside a line";
    return lines;
}

// A line's local time stamp ("2026-12-17 09:41:07") as the clock's seconds.
std::time_t secondsOf(const std::string& stamp)
{
    std::tm local{};
    local.tm_isdst = -1;
    std::istringstream in(stamp);
    in >> std::get_time(&local, "%Y-%m-%d %H:%M:%S");
    EXPECT_FALSE(in.fail()) << stamp;
    return std::mktime(&local);
}

// The stamp of `line` is the clock between `before` and `after`, give or take
// a second for a clock that is set while the test runs.
void expectStampWithin(const std::string& line, std::time_t before, std::time_t after)
{
    const std::time_t written = secondsOf(line.substr(0, line.find(": ")));
    EXPECT_GE(written, before - 1) << line << " is older than the clock when it was written";
    EXPECT_LE(written, after + 1) << line << " is newer than the clock when it was written";
}

class LogRotationTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        setLogMaxBytes(LogMaxBytes);
        setLogMoveRetry(LogMoveRetry);
    }
    TestPlatform backend;
};

TEST_F(LogRotationTest, LogMovesAsideAtItsBoundAndKeepsWholeLines)
{
    constexpr std::uintmax_t Bound = 400;
    setLogMaxBytes(Bound);
    const std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: \[HWInterface\] line (\d+) (\.*) \(Debuglevel 3\))");
    const std::time_t start = std::time(nullptr);
    for (int i = 0; i < 100; ++i) {
        WriteLog(3,
                 "[HWInterface] line " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 7), '.'));
        ASSERT_LE(fs::file_size(backend.folder / "Quillon.log"), Bound) << "after line " << i;
    }
    const std::time_t end = std::time(nullptr);
    std::vector<std::string> lines = linesOf(backend.folder / "Quillon.old.log");
    ASSERT_FALSE(lines.empty());
    const std::vector<std::string> current = linesOf(backend.folder / "Quillon.log");
    lines.insert(lines.end(), current.begin(), current.end());
    // The two files hold the latest lines, in order, with none missing at the
    // point where the log moved aside.
    int expected = 100 - static_cast<int>(lines.size());
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        EXPECT_EQ(std::stoi(m[1]), expected++) << line;
        expectStampWithin(line, start, end);
    }
    EXPECT_EQ(expected, 100);
    EXPECT_GT(fs::file_size(backend.folder / "Quillon.old.log") + fs::file_size(backend.folder / "Quillon.log"), Bound)
        << "the previous file is full up to the bound";

    // Only these two files: an older previous file is replaced.
    int files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(backend.folder)) {
        ++files;
    }
    EXPECT_EQ(files, 2);

    // A single line longer than the bound still goes whole into a new file.
    const std::string longMessage(2 * Bound, 'x');
    WriteLog(2, longMessage);
    ASSERT_EQ(linesOf(backend.folder / "Quillon.log").size(), 1U);
    EXPECT_NE(linesOf(backend.folder / "Quillon.log")[0].find(longMessage), std::string::npos);
    WriteLog(2, "after it");
    EXPECT_EQ(linesOf(backend.folder / "Quillon.log").size(), 1U);
    EXPECT_EQ(linesOf(backend.folder / "Quillon.old.log").size(), 1U);
}

// Each line carries the local time it was written, also after the second it
// was first formatted in has passed.
TEST_F(LogRotationTest, StampIsTheClockWhenTheLineIsWritten)
{
    for (int round = 0; round < 2; ++round) {
        const std::time_t before = std::time(nullptr);
        WriteLog(3, "[HWInterface] round " + std::to_string(round));
        const std::time_t after = std::time(nullptr);
        const std::vector<std::string> lines = linesOf(backend.folder / "Quillon.log");
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(round + 1));
        expectStampWithin(lines.back(), before, after);
        // The next round writes two seconds later at least, past the slack.
        while (round == 0 && std::time(nullptr) <= after + 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

// A log that cannot be written is said once on standard error, not once per
// line, and said again only after it had worked in between. A plugin folder
// that is not known writes nothing into the current folder.
TEST_F(LogRotationTest, UnwritableLogIsReportedOnceNotPerLine)
{
    const fs::path good = backend.folder;
    WriteLog(2, "written");
    ::testing::internal::CaptureStderr();
    backend.folder = good / "missing";
    for (int i = 0; i < 50; ++i) {
        WriteLog(3, "lost");
    }
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "Quillon: cannot write its log " + (good / "missing" / "Quillon.log").string() +
                        " (No such file or directory); lines are dropped until it can\n");

    ::testing::internal::CaptureStderr();
    backend.folder = good;
    WriteLog(2, "back");
    backend.folder = fs::path();
    const fs::path here = fs::current_path();
    for (int i = 0; i < 50; ++i) {
        WriteLog(3, "lost again");
    }
    said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "Quillon: cannot write its log Quillon.log (the plugin's folder is not known); lines are dropped "
                    "until it can\n");
    EXPECT_FALSE(fs::exists(here / "Quillon.log"));
    backend.folder = good;
    WriteLog(2, "back again");
    const std::vector<std::string> lines = linesOf(good / "Quillon.log");
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_NE(lines[1].find(": back (Debuglevel 2)"), std::string::npos);
}

// Several processes logging into one folder (two hosts, or both bitnesses of
// the plugin) reach the bound together. Only one moves the log aside: the
// previous log, whenever anyone looks, is a full one, never another process's
// brand-new log moved over it.
TEST_F(LogRotationTest, ProcessesSharingTheFolderKeepAFullPreviousLog)
{
    constexpr std::uintmax_t Bound = 2000;
    constexpr int Processes = 8;
    constexpr int Lines = 800;
    setLogMaxBytes(Bound);
    const fs::path previous = backend.folder / "Quillon.old.log";
    const auto message = [](int process, int line) {
        return "[HWInterface] process " + std::to_string(process) + " line " + std::to_string(line);
    };
    const std::size_t longest =
        std::string("2026-12-17 00:00:00: " + message(Processes, Lines) + " (Debuglevel 3)\r\n").size();

    std::vector<pid_t> children;
    for (int p = 0; p < Processes; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int small = 0;
            for (int i = 0; i < Lines; ++i) {
                WriteLog(3, message(p, i));
                std::error_code error;
                const std::uintmax_t size = fs::file_size(previous, error);
                small += !error && size + longest <= Bound ? 1 : 0;
            }
            ::_exit(small > 0 ? 1 : 0);
        }
        children.push_back(pid);
    }
    int sawSmall = 0;
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        sawSmall += WEXITSTATUS(status);
    }
    EXPECT_EQ(sawSmall, 0) << "processes that saw a previous log of less than a full one";
    // A line that was under way when another process moved the file may
    // still land in it: at most one per other process.
    for (const fs::path& file : {previous, backend.folder / "Quillon.log"}) {
        EXPECT_LE(fs::file_size(file), Bound + (Processes - 1) * longest) << file;
        linesOf(file);  // whole lines only
    }
    EXPECT_GT(fs::file_size(previous) + longest, Bound);
}

// A full log that cannot be moved aside (here the previous log's name is
// taken by a folder; on Windows, a viewer that holds it open) is said once,
// and lines are dropped rather than grow the log past its bound. The move is
// tried again now and then, not for every line.
TEST_F(LogRotationTest, FullLogThatCannotMoveIsSaidOnceAndKeepsItsBound)
{
    constexpr std::uintmax_t Bound = 400;
    setLogMaxBytes(Bound);
    setLogMoveRetry(std::chrono::hours(1));
    const fs::path current = backend.folder / "Quillon.log";
    const fs::path obstacle = backend.folder / "Quillon.old.log";
    fs::create_directories(obstacle / "inside");

    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 60; ++i) {
        WriteLog(3, "[HWInterface] line " + std::to_string(i));
        ASSERT_LE(fs::file_size(current), Bound) << "after line " << i;
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "Quillon: cannot write its log " + current.string() +
                        " (it is full and cannot be moved to Quillon.old.log: Is a directory); lines are dropped "
                        "until it can\n");
    const std::vector<std::string> full = linesOf(current);

    fs::remove_all(obstacle);
    WriteLog(3, "[HWInterface] before the next try");
    EXPECT_EQ(linesOf(current), full) << "the move is not tried again for every line";
    EXPECT_FALSE(fs::exists(obstacle));

    setLogMoveRetry(std::chrono::milliseconds(0));
    WriteLog(3, "[HWInterface] after the next try");
    EXPECT_EQ(linesOf(obstacle), full);
    ASSERT_EQ(linesOf(current).size(), 1U);
    EXPECT_NE(linesOf(current)[0].find("after the next try"), std::string::npos);
}

}  // namespace
}  // namespace quillon::test
