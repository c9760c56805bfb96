// quillon-host's script handling through the real program and plugin file:
// what a run prints and how it exits when a wait times out, when configure
// is asked for twice, and when a line holds control characters or bytes that
// are not text.
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quillon::test {
namespace {

namespace fs = std::filesystem;

// Runs the host on a script file instead of standard input. The process id in the folder name
// keeps test programs running side by side apart.
class HostScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path() / ("quillon-hostscript-" + std::to_string(::getpid()));
        // Clears what an earlier process with the same id may have left; copy_file would throw on
        // an existing plugin file.
        fs::remove_all(root);
        fs::create_directories(root / "ports");
        fs::create_directories(root / "plugin");
        // A copy of the plugin, so its log is this test's own.
        fs::copy_file(QUILLON_PLUGIN_PATH, root / "plugin" / "Quillon.so");
    }
    void TearDown() override { fs::remove_all(root); }

    // Holds copies of the results, because the child itself is local to run and gone when it
    // returns.
    struct Run {
        int exitCode;
        std::vector<std::string> lines;
        std::string errorText;
    };
    Run run(const std::string& script)
    {
        // Binary mode and a std::string carry NUL bytes and carriage returns through unchanged.
        // The unnamed stream closes at the end of the statement, so the file is complete before
        // the host opens it.
        std::ofstream(root / "script", std::ios::binary) << script;
        // The offscreen platform lets Qt open the configuration dialog without a display.
        std::map<std::string, std::string> environment = {{"QT_QPA_PLATFORM", "offscreen"},
                                                          {"HOME", root.string()},
                                                          {"XDG_CONFIG_HOME", (root / "config").string()},
                                                          {"XDG_RUNTIME_DIR", root.string()},
                                                          {"QUILLON_PORTS_DIR", (root / "ports").string()}};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                environment[name] = value;
            }
        }
        ChildProcess host(
            {QUILLON_HOST_PATH, "--plugin", (root / "plugin" / "Quillon.so").string(), (root / "script").string()},
            environment);
        // The output is collected after the exit, when no more lines can come.
        const int code = host.waitExit();
        return {code, host.lines(), host.errorText()};
    }

    fs::path root;
};

// All cases run in one test and so share one folder; SetUp is not repeated between them.
TEST_F(HostScript, ExitCodesAndLines)
{
    struct Case {
        const char* name;
        std::string script;
        std::vector<std::string> lines;
        int exitCode;
        std::string error;  // a line standard error must hold
    };
    // The exit codes to tell apart are 4 for an await that timed out, although term still runs,
    // and 2 for an unknown command, after which the valid name line gives no output. The NUL case
    // passes its length, 17, because a plain literal would end after bogus. In the echo case the
    // bytes C3 A9 are valid UTF-8 and stay as they are, while FF and FE are not and come out
    // escaped.
    const Case cases[] = {
        {"an await that times out fails the run, which still goes to its end",
         "init\nawait dmxin 1 1 20\nterm\n",
         {"init -> false", "await -> timeout after 20 ms waiting for dmxin 1 1", "term -> false"},
         4,
         ""},
        {"a second configure fails at once; the first goes on",
         "init\nconfigure\nconfigure\ndialog close\nterm\n",
         {"init -> false", "configure -> error: the configuration dialog is already open (dialog close ends it)",
          "dialog -> ok", "configure -> false", "term -> false"},
         0,
         ""},
        {"a dialog close that finds no dialog is not a timeout",
         "dialog close\n",
         {"dialog -> error: no dialog is open"},
         0,
         ""},
        {"control characters and bytes that are not text are shown escaped",
         "echo \"tab\there\" bell\x07 \xFF\xFE \xC3\xA9\n",
         {"# tab\\there bell\\x07 \\xFF\\xFE \xC3\xA9"},
         0,
         ""},
        {"a NUL byte does not cut an error text short",
         std::string("bogus\0junk\r\nname\n", 17),
         {},
         2,
         "quillon-host: " + (root / "script").string() + ":1: unknown command \"bogus\\x00junk\""},
        {"carriage returns before line feeds, a last line without its line feed",
         "init\r\nname\r\nterm",
         {"init -> false", "name -> Quillon - USB DMX Interface", "term -> false"},
         0,
         ""},
    };
    // The checks are EXPECTs, so one failing case does not hide the ones after it; the name in
    // each message tells which it was.
    for (const Case& c : cases) {
        const Run r = run(c.script);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n" << r.errorText;
        EXPECT_EQ(r.lines, c.lines) << c.name << "\n" << r.errorText;
        // An empty error leaves standard error unchecked; otherwise it need only occur somewhere
        // in the text.
        if (!c.error.empty()) {
            EXPECT_NE(r.errorText.find(c.error), std::string::npos) << c.name << ":\n" << r.errorText;
        }
    }
}

}  // namespace
}  // namespace quillon::test
