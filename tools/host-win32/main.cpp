// quillon-host.exe: a host that creates the plugin by its ProgID through the
// component runtime and calls it only through IDispatch, as a script host
// would, hands it a helper object, and runs a script of host calls from a
// file or standard input, printing one line per call and one per DMX-In
// value. Script language and output lines are those of quillon-host.
//
// Exit codes: 0 the script ran; 1 a wrong command line or another failure of
// the host itself; 2 a script line that cannot be parsed; 3 a plugin that
// cannot be created; 4 the script ran to its end, but an await
// (or dialog close) timed out.
#include "DispatchCalls.h"
#include "DispatchDriver.h"
#include "HelperObject.h"
#include "MessageBoxes.h"
#include "Output.h"
#include "Script.h"
#include "ScriptRunner.h"
#include "quillon/Version.h"

#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>

using namespace quillon::host;

namespace {

const char* const Usage = "usage: quillon-host [options] [SCRIPT]\n"
                          "Creates the plugin by its ProgID and runs host calls through IDispatch, one per\n"
                          "line, from SCRIPT or from standard input (a console gets a prompt).\n"
                          "\n"
                          "  --progid NAME     the plugin registered under NAME (default: Quillon.clsOutputDriver)\n"
                          "  --auto-ok         answer every message box with OK at once and print it on standard\n"
                          "                    error as \"<title>: <text>\"\n"
                          "  --version         the version of this program and the plugin it goes with\n"
                          "  -h, --help        this text\n"
                          "\n"
                          "Register the plugin with regsvr32 Quillon.dll (per user, no administrator rights).\n"
                          "\n"
                          "Script lines (blank lines and # comments are skipped):\n"
                          "  init [TITLE [FILE]]   enable   disable   set CH VAL   name   configure   term\n"
                          "  release [dmxin]   create   (the plugin object itself)\n"
                          "  dialog select CONTROL ENTRY | check CONTROL on|off | text CONTROL |\n"
                          "         await CONTROL TEXT [MS] | close | grab FILE.png   (on the open dialog)\n"
                          "  wait MS   await dmxin CH VAL [MS]   echo TEXT   help   quit\n"
                          "Output: \"<command> -> <result>\" per call, \"dmxin <channel> <value>\" per DMX-In value.\n"
                          "Exit codes: 0 done, 1 usage, 2 a script line that cannot be parsed, 3 a plugin that\n"
                          "cannot be created, 4 an await (or dialog close) that timed out.\n";

struct Options {
    std::string progId = "Quillon.clsOutputDriver";
    std::optional<std::string> script;
    bool autoOk = false;
};

std::optional<int> parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::fputs("quillon-host " QUILLON_VERSION "\n", stdout);
            return 0;
        }
        if (arg == "--progid") {
            if (i + 1 >= argc) {
                return usageError(arg + " needs a value");
            }
            options.progId = argv[++i];
        } else if (arg == "--auto-ok") {
            options.autoOk = true;
        } else if (arg == "--emulate") {
            return usageError("this quillon-host was built without the emulator");
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            return usageError("unknown option " + arg);
        } else if (options.script) {
            return usageError("only one script, please (" + *options.script + " and " + arg + ")");
        } else if (arg != "-") {
            options.script = arg;
        }
    }
    return std::nullopt;
}

// The runtime, one apartment on this thread, for the life of main.
class Apartment {
public:
    Apartment() : ok_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
    ~Apartment()
    {
        if (ok_) {
            CoUninitialize();
        }
    }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

// Bytes in and out as they are: the script and its output are not text
// for the C runtime to translate.
void useBinaryStreams()
{
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
}

// Reads the script (file or standard input); an exit code when it cannot run.
std::optional<int> loadScript(ScriptRunner& runner, const Options& options)
{
    if (!options.script) {
        runner.readStandardInput(_isatty(_fileno(stdin)) != 0);
        return std::nullopt;
    }
    bool unreadable = false;
    if (!runner.loadFile(*options.script, unreadable)) {
        return unreadable ? ExitUsage : ExitScript;
    }
    return std::nullopt;
}

// The host's message loop, until the script posts WM_QUIT; its exit code.
int runMessageLoop()
{
    MSG msg{};
    for (;;) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            return static_cast<int>(msg.wParam);
        }
        if (got == -1) {
            return ExitUsage;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    useBinaryStreams();
    Options options;
    if (const std::optional<int> done = parseOptions(argc, argv, options)) {
        return *done;
    }
    Apartment apartment;
    if (!apartment.ok()) {
        printError("the component runtime cannot be started on this thread");
        return ExitUsage;
    }
    if (options.autoOk && !answerMessageBoxes()) {
        printError("cannot watch for message boxes");
        return ExitUsage;
    }

    DispatchCalls session;
    ScriptTarget target{session, hostDialog()};
    ScriptRunner runner(target, options.script.value_or("<stdin>"));
    if (const std::optional<int> failed = loadScript(runner, options)) {
        return *failed;
    }
    std::string why;
    std::optional<DispatchDriver> driver = DispatchDriver::create(options.progId, why);
    if (!driver) {
        printError(why);
        return ExitPlugin;
    }
    auto* helper = new HelperObject([&session](long channel, long value) {
        printLine("dmxin " + std::to_string(channel) + " " + std::to_string(value));
        session.dmxInArrived(channel, value);
    });
    session.fileName = driver->fileName().empty() ? "Quillon.dll" : driver->fileName();
    session.driver.emplace(std::move(*driver));
    session.progId = options.progId;
    session.helper = helper;

    runner.start();
    const int code = runMessageLoop();

    // At the top level again: the plugin lets go of its state here.
    session.driver.reset();
    helper->Release();
    CoFreeUnusedLibraries();
    return code;
}
