// The end-to-end scenarios that Quillon.so runs too, against the DLL of this
// suite's bitness: quillon-host.exe creates it by ProgID and calls it through
// IDispatch, the emulator is behind COM<n> of the prefix.
#include "WineTestSupport.h"

namespace quillon::wine {
namespace {

class WineScenario : public WineTest, public ::testing::WithParamInterface<test::Scenario> {};

TEST_P(WineScenario, Runs) { test::runScenario(GetParam(), scenarioRig()); }

INSTANTIATE_TEST_SUITE_P(Shared, WineScenario, ::testing::ValuesIn(test::EndToEndScenarios),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillon::wine
