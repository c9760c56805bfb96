// An interface that sends megabytes of noise: the plugin file in
// quillon-host, on a real pseudo-terminal, fed random bytes by the emulator
// as fast as the host reads them. No crash, Term still works, the host's
// memory stays flat, and the host reads every byte.
#include "support/HostEnvironment.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

#include "Emulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace quillon::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool Sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif
#else
constexpr bool Sanitized = false;
#endif

// Noise costs the plugin about six log lines a byte (two per byte, and an
// unknown code is a response and an error, two more each), and each line
// opens, appends to and closes the log: 1 MB takes a minute and a half here.
// QUILLON_NOISE_KB asks for more; the sanitizer build looks for memory
// faults, not volume, and gets a quarter.
std::size_t noiseBytes()
{
    if (const char* kb = std::getenv("QUILLON_NOISE_KB")) {
        return static_cast<std::size_t>(std::max(64L, std::atol(kb))) * 1024;
    }
    return Sanitized ? 256 * 1024 : 1024 * 1024;
}

// Resident memory of a process in kB.
long residentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
        status.ignore(1 << 12, '\n');
    }
    return -1;
}

TEST(Noise, MegabytesOfRandomBytesFromTheInterface)
{
    const test::TempFolder temp("noise");
    const fs::path root = temp.path();
    fs::create_directories(root / "plugin");
    fs::copy_file(QUILLON_PLUGIN_PATH, root / "plugin" / "Quillon.so");
    fs::create_directories(root / "runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all);

    emu::Emulator emulator;  // unpaced: the noise comes as fast as the host reads
    emu::linkComPort(root / "ports", 1, emulator.start());

    std::map<std::string, std::string> env = test::hostEnvironment(root);
    env.erase("TMPDIR");
    ChildProcess host({QUILLON_HOST_PATH, "--plugin", (root / "plugin" / "Quillon.so").string()}, env);
    host.send("init");
    ASSERT_TRUE(host.expectLine("init -> false")) << host.errorText();
    host.send("enable");
    ASSERT_TRUE(host.expectLine("enable -> true")) << host.errorText();
    ASSERT_TRUE(emulator.waitForCommands(4, 20s));

    // Noise in chunks, each handed over once the host has read most of the
    // one before (the emulator keeps at most 1 MB waiting).
    std::mt19937 random(20261216);
    std::size_t injected = 0;
    long memoryAfterFirstChunk = 0;
    const auto hostRead = [&] { return emulator.stats().bytesOut; };
    const std::uint64_t before = hostRead();
    const std::size_t total = noiseBytes();
    while (injected < total) {
        std::vector<std::uint8_t> chunk(64 * 1024);
        for (auto& b : chunk) {
            b = static_cast<std::uint8_t>(random());
        }
        emulator.inject(chunk);
        injected += chunk.size();
        ASSERT_TRUE(host.waitOutput([&] { return hostRead() - before + 64 * 1024 >= injected; }, 300s))
            << "the host stopped reading after " << hostRead() - before << " bytes\n"
            << host.errorText().substr(0, 2000);
        if (memoryAfterFirstChunk == 0 && injected >= 256 * 1024) {
            memoryAfterFirstChunk = residentKb(host.pid());
        }
    }
    ASSERT_TRUE(host.waitOutput([&] { return hostRead() - before >= injected; }, 300s));
    // A call after the noise is answered once the host has worked through it.
    host.send("name");
    ASSERT_TRUE(host.expectLine("name -> Quillon - USB DMX Interface", 300s)) << host.errorText().substr(0, 2000);
    const long memoryAtEnd = residentKb(host.pid());

    host.send("term");
    ASSERT_TRUE(host.expectLine("term -> false")) << host.errorText().substr(0, 2000);
    host.closeInput();
    EXPECT_EQ(host.waitExit(60s), 0);
    EXPECT_EQ(host.errorText().find("Sanitizer"), std::string::npos) << host.errorText().substr(0, 4000);
    EXPECT_EQ(emulator.stats().bytesDropped, 0U) << "noise the host never read";
    if (!Sanitized) {
        // Flat: no growth with the bytes read (a few bytes kept per byte would show).
        EXPECT_LT(memoryAtEnd - memoryAfterFirstChunk, 4 * 1024)
            << "resident memory grew from " << memoryAfterFirstChunk << " kB to " << memoryAtEnd << " kB";
    }
    std::printf("noise: %zu bytes read by the host; resident %ld kB after 256 KB, %ld kB at the end\n", injected,
                memoryAfterFirstChunk, memoryAtEnd);
}

}  // namespace
}  // namespace quillon::e2e
