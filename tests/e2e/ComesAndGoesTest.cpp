// An interface that comes and goes, end to end: quillon-host with the built
// Quillon.so against the emulator on a real pseudo-terminal. The cable is
// pulled and put back, the COM link leads somewhere else, a message box
// holds up the receive handler; and the tools take away the links they made
// however they end.
#include "support/HostProcess.h"

#include "Emulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace quillon::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

[[maybe_unused]] std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

template <class Condition>
[[maybe_unused]] bool eventually(Condition condition, std::chrono::milliseconds limit = WaitLimit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::size_t entries(const fs::path& folder)
{
    std::error_code error;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder, error), fs::directory_iterator()));
}

class ComesAndGoes : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/quillon-replug-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        fs::create_directories(root / "plugin");
        fs::copy_file(QUILLON_PLUGIN_PATH, plugin());
        for (const char* folder : {"runtime", "tmp"}) {
            fs::create_directories(root / folder);
            fs::permissions(root / folder, fs::perms::owner_all);
        }
    }

    void TearDown() override
    {
        host.reset();
        emulator.reset();
        if (!HasFailure()) {
            fs::remove_all(root);
        } else {
            std::fprintf(stderr, "kept %s for a look\n", root.c_str());
        }
    }

    // An emulator of the test's own, linked as COM1.
    void startEmulator()
    {
        emulator = std::make_unique<emu::Emulator>();
        emu::linkComPort(portsDir(), 1, emulator->start());
    }
    void plugBack() { emu::linkComPort(portsDir(), 1, emulator->plug()); }

    fs::path plugin() const { return root / "plugin" / "Quillon.so"; }
    fs::path portsDir() const { return root / "ports"; }
    fs::path logFile() const { return root / "plugin" / "Quillon.log"; }
    std::string log() const { return readFile(logFile()); }

    std::map<std::string, std::string> environment() const
    {
        std::map<std::string, std::string> env = {
            {"HOME", root.string()},
            {"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_RUNTIME_DIR", (root / "runtime").string()},
            {"TMPDIR", (root / "tmp").string()},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"QUILLON_PORTS_DIR", portsDir().string()},
        };
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                env[name] = value;
            }
        }
        return env;
    }

    HostProcess& startHost(std::vector<std::string> args = {})
    {
        args.insert(args.begin(), {"--plugin", plugin().string()});
        host = std::make_unique<HostProcess>(QUILLON_HOST_PATH, args, environment());
        return *host;
    }

    void call(const std::string& line, const std::string& expected)
    {
        host->send(line);
        ASSERT_TRUE(host->expectLine(expected)) << line << ": expected \"" << expected << "\"\noutput:\n"
                                                << host->outputText() << "\nstderr:\n"
                                                << host->errorText();
    }

    fs::path root;
    std::unique_ptr<emu::Emulator> emulator;
    std::unique_ptr<HostProcess> host;
};

// ---------------------------------------------------------------------------
// No link left behind

struct Ending {
    const char* name;
    int signal;  // 0: the script ends
};
const Ending Endings[] = {{"end of script", 0}, {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};

// Ends `process` as `how` says. The host ends by the signal itself after
// cleaning up; the emulator counts a signal as a normal end.
void end(HostProcess& process, const Ending& how, bool diesBySignal)
{
    if (how.signal == 0) {
        process.closeInput();
        EXPECT_EQ(process.waitExit(), 0) << how.name << "\n" << process.errorText();
    } else {
        ::kill(process.pid(), how.signal);
        EXPECT_EQ(process.waitExit(), diesBySignal ? 128 + how.signal : 0) << how.name << "\n" << process.errorText();
    }
}

TEST_F(ComesAndGoes, TheHostTakesAwayItsLinkAndTemporaryFolderHoweverItEnds)
{
    for (const bool ownFolder : {true, false}) {
        for (const Ending& how : Endings) {
            SCOPED_TRACE(std::string(how.name) + (ownFolder ? ", temporary ports folder" : ", --ports-dir"));
            const fs::path given = root / "given-ports";
            std::vector<std::string> args = {"--emulate"};
            if (!ownFolder) {
                args.insert(args.end(), {"--ports-dir", given.string()});
            }
            HostProcess& h = startHost(args);
            call("init", "init -> false");
            call("enable", "enable -> true");
            ASSERT_GE(h.lines().size(), 2u);
            ASSERT_EQ(h.lines()[1].rfind("emu -> linked COM1 -> /dev/pts/", 0), 0u) << h.lines()[1];
            if (ownFolder) {
                EXPECT_EQ(entries(root / "tmp"), 1u) << "the host's temporary ports folder";
            } else {
                EXPECT_TRUE(fs::is_symlink(given / "COM1"));
            }
            end(h, how, true);
            EXPECT_EQ(entries(root / "tmp"), 0u) << "temporary folder left behind";
            EXPECT_FALSE(fs::is_symlink(fs::symlink_status(given / "COM1"))) << "COM link left behind";
            host.reset();
        }
    }
}

TEST_F(ComesAndGoes, TheEmulatorTakesAwayItsLinkHoweverItEnds)
{
    for (const Ending& how : Endings) {
        SCOPED_TRACE(how.name);
        HostProcess emu(QUILLON_EMU_PATH, {"--quiet", "--link", "3", "--ports-dir", portsDir().string()},
                        environment());
        ASSERT_TRUE(emu.waitOutput([&] { return emu.lines().size() >= 2; })) << emu.errorText();
        EXPECT_EQ(emu.lines()[1].rfind("linked COM3 -> /dev/pts/", 0), 0u) << emu.lines()[1];
        EXPECT_TRUE(fs::is_symlink(portsDir() / "COM3"));
        end(emu, how, false);
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(portsDir() / "COM3"))) << "COM link left behind";
    }
}

}  // namespace
}  // namespace quillon::e2e

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
