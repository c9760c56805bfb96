// The Windows settings store under Wine: a host title longer than a registry
// key name can be is shortened with a stable hash, and the settings save and
// read back under it.
#include "WineTestSupport.h"

#include "settings/IniText.h"

#include <cstdio>

namespace quillon::wine {
namespace {

class WineSettings : public WineTest {};

TEST_F(WineSettings, TitleLongerThanAKeyNameSavesUnderItsShortenedName)
{
    const std::string title = "Velomar " + std::to_string(com) + " " + std::string(300, 'v');
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llX", static_cast<unsigned long long>(stableNameHash(title)));
    const std::string key = "HKCU\\Software\\" + title.substr(0, 200) + "%~" + hash;

    RunResult run = wineEnv().runHost("init \"" + title + "\"\nterm\n");
    ASSERT_EQ(run.exitCode, 0) << run.errorText;
    EXPECT_EQ(run.lines, (std::vector<std::string>{"init -> false", "term -> false"})) << run.errorText;
    EXPECT_EQ(wineEnv().regValue(key + "\\Plugins\\Quillon.dll", "DMXOutActive").value_or("<absent>"), "True");

    // The next init reads from the same key: a flag turned off there stays off.
    wineEnv().regSet(key + "\\Plugins\\Quillon.dll", "DMXOutActive", "False");
    run = wineEnv().runHost("init \"" + title + "\"\nterm\n");
    ASSERT_EQ(run.exitCode, 0) << run.errorText;
    EXPECT_EQ(wineEnv().regValue(key + "\\Plugins\\Quillon.dll", "DMXOutActive").value_or("<absent>"), "False");
    wineEnv().regDelete(key);
}

}  // namespace
}  // namespace quillon::wine
