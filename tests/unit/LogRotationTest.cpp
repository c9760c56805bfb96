// The log's bound and its one report when it cannot be written: a small
// size is set so that the files move aside within a few lines.
#include "platform/Log.h"
#include "support/TestPlatform.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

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

class LogRotationTest : public ::testing::Test {
protected:
    void TearDown() override { setLogMaxBytes(LogMaxBytes); }
    TestPlatform backend;
};

TEST_F(LogRotationTest, LogMovesAsideAtItsBoundAndKeepsWholeLines)
{
    constexpr std::uintmax_t Bound = 400;
    setLogMaxBytes(Bound);
    const std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: \[HWInterface\] line (\d+) (\.*) \(Debuglevel 3\))");
    for (int i = 0; i < 100; ++i) {
        WriteLog(3,
                 "[HWInterface] line " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 7), '.'));
        ASSERT_LE(fs::file_size(backend.folder / "Quillon.log"), Bound) << "after line " << i;
    }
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

}  // namespace
}  // namespace quillon::test
