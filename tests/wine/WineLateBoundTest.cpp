// Quillon.dll's late-bound argument conversion, case by case against the
// system's own variant conversion: quillon-latebound-test.exe under Wine.
#include "WineEnvironment.h"

#include <string>

namespace quillon::wine {
namespace {

TEST(WineLateBound, ArgumentsConvertAsTheRuntimeConvertsThem)
{
    QUILLON_REQUIRE_WINE();
    const RunResult result = wineEnv().run({QUILLON_WIN32_LATEBOUND});
    std::string output;
    for (const std::string& line : result.lines) {
        output += line + "\n";
    }
    EXPECT_EQ(result.exitCode, 0) << output << result.errorText;
    ASSERT_FALSE(result.lines.empty()) << result.errorText;
    EXPECT_EQ(result.lines.back().rfind("latebound: ", 0), 0U) << output;
    EXPECT_NE(result.lines.back().find(" cases, 0 failed"), std::string::npos) << output;
}

}  // namespace
}  // namespace quillon::wine
