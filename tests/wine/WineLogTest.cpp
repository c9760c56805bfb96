// The log's bound as Windows meets it: several processes that log into one
// folder, and a previous log that a viewer holds open.
#include "WineEnvironment.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quillon::wine {
namespace {

namespace fs = std::filesystem;

// A fresh folder on the prefix's C: drive: its Windows path.
std::string freshFolder(const std::string& name)
{
    const fs::path folder = wineEnv().prefix() / "drive_c" / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return "C:\\" + name;
}

// Writers that start together and reach the bound together, over and over:
// one of them moves the log aside each time, so the previous log is a full
// one whenever any of them looks.
TEST(WineLog, ProcessesSharingTheFolderKeepAFullPreviousLog)
{
    QUILLON_REQUIRE_WINE();
    const std::string folder = freshFolder("LogShared");
    std::vector<std::unique_ptr<ChildProcess>> writers;
    for (int i = 0; i < 4; ++i) {
        writers.push_back(wineEnv().start({QUILLON_WIN32_LOGWRITER, "write", folder, "3000", "1500"}));
    }
    for (auto& writer : writers) {
        ASSERT_TRUE(writer->expectLine("ready", StartLimit)) << writer->errorText();
    }
    for (auto& writer : writers) {
        writer->send("go");
    }
    for (auto& writer : writers) {
        const auto result = writer->nextLine(StartLimit);
        EXPECT_EQ(result, "small 0") << writer->errorText();
        EXPECT_EQ(writer->waitExit(WaitLimit), 0) << writer->errorText();
    }
}

// A previous log held open without delete sharing cannot be replaced: the
// log keeps its bound (lines are dropped instead), and once the viewer has
// let go the log moves aside at the next try.
TEST(WineLog, PreviousLogHeldOpenKeepsTheBound)
{
    QUILLON_REQUIRE_WINE();
    const std::string folder = freshFolder("LogHeld");
    const RunResult result = wineEnv().run({QUILLON_WIN32_LOGWRITER, "held", folder, "1000", "200"});
    ASSERT_EQ(result.exitCode, 0) << result.errorText;
    ASSERT_EQ(result.lines.size(), 2U) << result.errorText;
    ASSERT_EQ(result.lines[0].rfind("largest ", 0), 0U);
    EXPECT_LE(std::stoull(result.lines[0].substr(8)), 1000U);
    EXPECT_EQ(result.lines[1], "moved yes");
}

}  // namespace
}  // namespace quillon::wine
