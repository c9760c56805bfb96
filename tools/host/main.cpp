// quillon-host: a host that loads the plugin file through its entry points
// only, hands it a helper object, and runs a script of host calls from a file
// or standard input, printing one line per call and one per DMX-In value.
//
// Exit codes: 0 the script ran; 1 a wrong command line or another failure of
// the host itself; 2 a script line that cannot be parsed; 3 a plugin that
// cannot be loaded or created; 4 the script ran to its end, but an await
// (or dialog close) timed out.
#include "HelperObject.h"
#include "Output.h"
#include "PluginLoader.h"
#include "Script.h"
#include "ScriptRunner.h"
#include "Session.h"

#ifdef QUILLON_HOST_WITH_EMULATOR
#include "Emulator.h"
#endif

#include <QApplication>
#include <QFileInfo>
#include <QTemporaryDir>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unistd.h>

using namespace quillon::host;

namespace {

const char* const Usage = "usage: quillon-host [options] [SCRIPT]\n"
                          "Loads the plugin through its entry points and runs host calls, one per line,\n"
                          "from SCRIPT or from standard input (a terminal gets a prompt).\n"
                          "\n"
                          "  --plugin PATH     the plugin file to load\n"
                          "  --progid NAME     the plugin registered under NAME (default: Quillon.clsOutputDriver)\n"
                          "  --register        register the plugin (DllRegisterServer) and end\n"
                          "  --unregister      unregister it (DllUnregisterServer) and end\n"
                          "  --emulate         run the built-in interface emulator on a pseudo-terminal,\n"
                          "                    mapped to COM<N> in a temporary ports folder of its own\n"
                          "  --com N           the COM number for --emulate (default 1, the plugin's default)\n"
                          "  --ports-dir DIR   the ports folder the plugin resolves COM<N> in (with --emulate:\n"
                          "                    link the emulator there instead of in a temporary folder)\n"
                          "  --emu-trace       print each command the emulator receives on standard error\n"
                          "  -h, --help        this text\n"
                          "\n"
                          "Script lines (blank lines and # comments are skipped):\n"
                          "  init [TITLE [FILE]]   enable   disable   set CH VAL   name   configure   term\n"
                          "  wait MS   await dmxin CH VAL [MS]   echo TEXT   emu LINE   help   quit\n"
                          "Output: \"<command> -> <result>\" per call, \"dmxin <channel> <value>\" per DMX-In value.\n"
                          "Exit codes: 0 done, 1 usage, 2 a script line that cannot be parsed, 3 a plugin that\n"
                          "cannot be loaded, 4 an await (or dialog close) that timed out.\n";

struct Options {
    std::optional<std::string> plugin;
    std::string progId = QUILLON_PROGID;
    bool registerServer = false;
    bool unregisterServer = false;
    bool emulate = false;
    int com = 1;
    std::optional<std::string> portsDir;
    bool emuTrace = false;
    std::optional<std::string> script;
};

std::optional<int> parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) {
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (arg == "--plugin" || arg == "--progid" || arg == "--com" || arg == "--ports-dir") {
            const std::optional<std::string> v = value();
            if (!v) {
                return usageError(arg + " needs a value");
            }
            if (arg == "--plugin") {
                options.plugin = *v;
            } else if (arg == "--progid") {
                options.progId = *v;
            } else if (arg == "--ports-dir") {
                options.portsDir = *v;
            } else {
                int n = 0;
                const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
                if (ec != std::errc() || end != v->data() + v->size() || n < 1 || n > 255) {
                    return usageError("--com needs a number from 1 to 255, not \"" + *v + "\"");
                }
                options.com = n;
            }
        } else if (arg == "--register") {
            options.registerServer = true;
        } else if (arg == "--unregister") {
            options.unregisterServer = true;
        } else if (arg == "--emulate") {
            options.emulate = true;
        } else if (arg == "--emu-trace") {
            options.emuTrace = true;
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            return usageError("unknown option " + arg);
        } else if (options.script) {
            return usageError("only one script, please (" + *options.script + " and " + arg + ")");
        } else if (arg != "-") {
            options.script = arg;
        }
    }
    if (options.registerServer && options.unregisterServer) {
        return usageError("--register and --unregister do not go together");
    }
#ifndef QUILLON_HOST_WITH_EMULATOR
    if (options.emulate) {
        return usageError("this quillon-host was built without the emulator");
    }
#endif
    return std::nullopt;
}

// Without a display, Qt would refuse to start; message boxes then go to
// standard error as single lines.
void chooseQtPlatform()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (const std::optional<int> done = parseOptions(argc, argv, options)) {
        return *done;
    }
    chooseQtPlatform();
    // Qt must not see the host's own options (it takes -plugin for itself).
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);
    QApplication::setQuitOnLastWindowClosed(false);

    Session session;
    session.emulatorOn = options.emulate;
    ScriptTarget target{session, hostDialog()};
    ScriptRunner runner(target, options.script.value_or("<stdin>"));
    const bool runsScript = !options.registerServer && !options.unregisterServer;
    if (runsScript) {
        if (options.script) {
            bool unreadable = false;
            if (!runner.loadFile(*options.script, unreadable)) {
                return unreadable ? ExitUsage : ExitScript;
            }
        } else {
            runner.readStandardInput(::isatty(STDIN_FILENO) == 1);
        }
    }

    // The emulator, before the plugin resolves its port.
#ifdef QUILLON_HOST_WITH_EMULATOR
    std::unique_ptr<QTemporaryDir> ownPorts;
    std::unique_ptr<quillon::emu::Emulator> emulator;
    std::unique_ptr<quillon::emu::Controller> emulatorControl;
    if (options.emulate) {
        std::string portsDir;
        if (options.portsDir) {
            portsDir = *options.portsDir;
        } else {
            ownPorts = std::make_unique<QTemporaryDir>();
            if (!ownPorts->isValid()) {
                printError("cannot make a temporary ports folder: " + ownPorts->errorString().toStdString());
                return ExitUsage;
            }
            portsDir = ownPorts->path().toStdString();
        }
        quillon::emu::EmulatorOptions emulatorOptions;
        if (options.emuTrace) {
            emulatorOptions.trace = [](const std::string& line) { std::fprintf(stderr, "emu: %s\n", line.c_str()); };
        }
        emulator = std::make_unique<quillon::emu::Emulator>(emulatorOptions);
        emulatorControl =
            std::make_unique<quillon::emu::Controller>(*emulator, quillon::emu::ComLink{portsDir, options.com});
        try {
            for (const std::string& line : emulatorControl->announceDevice(emulator->start())) {
                printLine("emu -> " + line);
            }
        } catch (const std::exception& e) {
            printError(std::string("cannot start the emulator: ") + e.what());
            return ExitUsage;
        }
        qputenv("QUILLON_PORTS_DIR", QByteArray::fromStdString(portsDir));
        session.emulator = emulator.get();
        session.emulatorControl = emulatorControl.get();
    } else
#endif
        if (options.portsDir) {
        qputenv("QUILLON_PORTS_DIR", QByteArray::fromStdString(*options.portsDir));
    }

    // The plugin, through its entry points only.
    std::string why;
    std::string pluginPath;
    QuillonGuid clsid = QUILLON_CLSID_clsOutputDriver;
    if (options.plugin) {
        pluginPath = *options.plugin;
    } else {
        const std::optional<RegistryEntry> entry = readRegistryEntry(options.progId, why);
        if (!entry) {
            printError(why);
            return ExitPlugin;
        }
        pluginPath = entry->library;
        clsid = entry->clsid;
    }
    PluginLoader loader;
    if (!loader.load(pluginPath, why)) {
        printError(why);
        return ExitPlugin;
    }

    if (!runsScript) {
        const char* command = options.registerServer ? "register" : "unregister";
        const QuillonResult result = options.registerServer ? loader.registerServer() : loader.unregisterServer();
        if (result == QUILLON_OK) {
            printLine(std::string(command) + " -> ok " + registryEntryPath(QUILLON_PROGID));
            return 0;
        }
        printLine(std::string(command) + " -> error: " + describeResult(result) + " " +
                  registryEntryPath(QUILLON_PROGID));
        return ExitUsage;
    }

    HelperObject helper;
    QuillonOutputDriver* driver = loader.createDriver(clsid, why);
    if (driver == nullptr) {
        printError("the plugin " + loader.path() + " cannot be used: " + why);
        return ExitPlugin;
    }
    session.driver = driver;
    session.helper = &helper;
    session.fileName = QFileInfo(QString::fromStdString(loader.path())).fileName().toStdString();

    runner.start();
    const int code = QApplication::exec();

    // At the top level again: the plugin releases its Qt objects here, while
    // the application object is still alive, and may then be unloaded.
    driver->vtbl->Release(driver);
    session.driver = nullptr;
    if (!loader.unload()) {
        printError("the plugin still holds objects (DllCanUnloadNow said no); it stays loaded");
    }
    return code;
}
