// An interface that comes and goes under Wine: the Windows plugin reopens a
// port that was lost by itself and puts back the host's newest values.
#include "WineTestSupport.h"

#include <array>
#include <filesystem>

namespace quillon::wine {
namespace {

class WineComesAndGoes : public WineTest {};

TEST_F(WineComesAndGoes, UnpluggedAndPluggedBackTheUniverseIsTheHostsNewest)
{
    emulator->setLoopback(false);
    namespace fs = std::filesystem;
    const fs::path logFile = wineEnv().pluginFolder() / "Quillon.log";
    const std::size_t logStart = readFile(logFile).size();
    const auto logNow = [&] { return readFile(logFile).substr(std::min(logStart, readFile(logFile).size())); };
    startHost();
    initAndEnable();
    call("set 1 10", "set -> true 10");
    call("set 300 30", "set -> true 30");
    ASSERT_TRUE(eventually([&] { return emulator->universe()[299] == 30; }, 20s));

    // The link goes with the device, so no freed pseudo-terminal is opened.
    fs::remove(wineEnv().prefix() / "dosdevices" / ("com" + std::to_string(com)));
    emulator->unplug();
    const std::string lost = "DMXError=Lost HW at port " + std::to_string(com) + ": ";
    ASSERT_TRUE(eventually([&] { return count(logNow(), lost) == 1; }, 20s)) << logTail();
    call("set 1 11", "set -> true 11");
    call("set 512 99", "set -> true 99");
    wineEnv().linkComPort(com, emulator->plug());

    std::array<std::uint8_t, 512> wanted{};
    wanted[0] = 11;
    wanted[299] = 30;
    wanted[511] = 99;
    EXPECT_TRUE(eventually([&] { return emulator->universe() == wanted; }, 20s)) << logTail();
    const std::string log = logNow();
    EXPECT_EQ(count(log, lost), 1u) << logTail();
    EXPECT_EQ(count(log, "DMXDebug=Opened HW at port " + std::to_string(com)), 2u) << logTail();
    EXPECT_EQ(count(log, "[HWInterface] retry: COM" + std::to_string(com) + " is "), 1u) << logTail();
    call("term", "term -> false");
    EXPECT_EQ(finish(), 0) << host->errorText();
}

}  // namespace
}  // namespace quillon::wine
