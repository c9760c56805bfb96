// The diagnostic log: the line's exact form, the box for level 1, and that a
// log that cannot be written never breaks the call that logs.
#include "driver/clsOutputDriver.h"
#include "log/Log.h"
#include "support/TestPlatform.h"
#include "support/Text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace quillon::test {
namespace {

TEST(LogTest, LineFormAndLevels)
{
    TestPlatform backend;
    WriteLog(3, "[HWInterface] SendCommand: Command=38");
    WriteLog(1, "shown first");
    const std::string text = readFile(backend.folder / "Quillon.log");
    const std::regex expected(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: \[HWInterface\] SendCommand: Command=38 \(Debuglevel 3\)\r\n)"
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: shown first \(Debuglevel 1\)\r\n)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    ASSERT_EQ(backend.boxes.size(), 1U);
    EXPECT_EQ(backend.boxes[0].title, "Brenmark");
    EXPECT_EQ(backend.boxes[0].text, "shown first");
}

TEST(LogTest, LogIsAppendedAcrossCalls)
{
    TestPlatform backend;
    {
        std::ofstream(backend.folder / "Quillon.log", std::ios::binary) << "earlier line\r\n";
    }
    WriteLog(2, "next");
    EXPECT_THAT(backend.logLines(), ::testing::ElementsAre("earlier line", "next (Debuglevel 2)"));
}

// A folder that cannot hold the log (missing, or a file in its place): every
// call goes on and returns as usual, the line is dropped.
TEST(LogTest, UnwritableLogNeverBreaksACall)
{
    for (const bool fileInPlace : {false, true}) {
        TestPlatform backend;
        const auto folder = backend.folder;
        if (fileInPlace) {
            backend.folder = folder / "not-a-folder";
            std::ofstream(backend.folder) << "x";
        } else {
            backend.folder = folder / "missing" / "deeper";
        }
        clsOutputDriver driver;
        EXPECT_FALSE(driver.init("Velomar", "Quillon.dll", nullptr));
        EXPECT_TRUE(driver.Enable());
        std::int32_t channel = 1;
        std::int32_t value = 9;
        EXPECT_TRUE(driver.SetChannel(channel, value));
        EXPECT_EQ(backend.serial->written(), (Bytes{0x26, 0x22, 0x44, 0x64, 0x48, 0x00, 0x09}));
        EXPECT_FALSE(driver.Term());
        EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
        backend.folder = folder;
    }
}

}  // namespace
}  // namespace quillon::test
