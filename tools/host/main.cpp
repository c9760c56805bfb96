// quillon-host: a host that loads the plugin file through its entry points
// only, hands it a helper object, and runs a script of host calls from a file
// or standard input, printing one line per call and one per DMX-In value.
//
// Exit codes: 0 the script ran; 1 a wrong command line or another failure of
// the host itself; 2 a script line that cannot be parsed; 3 a plugin that
// cannot be loaded or created; 4 the script ran to its end, but an await
// (or dialog close) timed out.
#include "ExitSignals.h"
#include "HelperObject.h"
#include "Output.h"
#include "PluginLoader.h"
#include "Probe.h"
#include "Script.h"
#include "ScriptRunner.h"
#include "Session.h"

#include "backends/qt/QtSettingsStore.h"
#include "backends/qt/UserFolders.h"
#include "platform/PlatformError.h"
#include "quillon/Version.h"

#ifdef QUILLON_HOST_WITH_EMULATOR
#include "Emulator.h"
#endif

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unistd.h>

using namespace quillon::host;

namespace {

// The defaults named in this text are written by hand: COM number 1, a probe wait of 500 and the
// ProgID repeat the initial values in Options. Change both places together.
const char* const Usage = "usage: quillon-host [options] [SCRIPT]\n"
                          "       quillon-host --probe [DEVICE...]\n"
                          "Loads the plugin through its entry points and runs host calls, one per line,\n"
                          "from SCRIPT or from standard input (a terminal gets a prompt).\n"
                          "\n"
                          "  --plugin PATH     the plugin file to load (default: the one registered under the ProgID)\n"
                          "  --progid NAME     the plugin registered under NAME (default: Quillon.clsOutputDriver)\n"
                          "  --register        register the plugin (DllRegisterServer) and end; without --plugin,\n"
                          "                    the Quillon.so beside this program (or in the build folder above it,\n"
                          "                    or installed in ../lib/quillon)\n"
                          "  --unregister      unregister it (DllUnregisterServer) and end\n"
                          "  --emulate         run the built-in interface emulator on a pseudo-terminal, mapped to\n"
                          "                    COM<N> in a temporary ports folder of its own; the plugin keeps its\n"
                          "                    settings in a temporary folder too, where the host sets ComPort=N\n"
                          "                    before each init, so your own settings are neither read nor changed\n"
                          "  --com N           the COM number for --emulate (default 1, the plugin's default)\n"
                          "  --user-settings   with --emulate: the plugin reads and writes your own settings\n"
                          "                    (${XDG_CONFIG_HOME:-~/.config}/quillon/settings) and uses the port\n"
                          "                    they name\n"
                          "  --ports-dir DIR   the ports folder the plugin resolves COM<N> in (with --emulate:\n"
                          "                    link the emulator there instead of in a temporary folder)\n"
                          "  --emu-trace       print each command the emulator receives on standard error\n"
                          "  --probe           find the interface: tries COM1 to COM9, /dev/serial/by-id/*,\n"
                          "                    /dev/ttyUSB*, /dev/ttyACM* and each DEVICE with the version query\n"
                          "                    (and nothing else), prints one line per device, then the link\n"
                          "                    that makes a found interface COM<N>\n"
                          "  --probe-wait MS   how long --probe waits for each answer (default 500)\n"
                          "  --probe-lock-dir DIR\n"
                          "                    a folder where serial programs keep their LCK..<device> files,\n"
                          "                    whose devices --probe leaves alone; may be repeated (default\n"
                          "                    /var/lock and /run/lock)\n"
                          "  --version         the version of this program and the plugin it goes with\n"
                          "  -h, --help        this text\n"
                          "\n"
                          "Script lines (blank lines and # comments are skipped; `help` explains each):\n"
                          "  init [TITLE [FILE]]   enable   disable   set CH VAL   name   configure   term\n"
                          "  release [dmxin]   create   (the plugin object itself)\n"
                          "  wait MS   await dmxin CH VAL [MS]   echo TEXT   dialog ...   emu LINE   help   quit\n"
                          "Output: \"<command> -> <result>\" per call, \"dmxin <channel> <value>\" per DMX-In value\n"
                          "the plugin hands to the host. init and term answer false when all went well. Lines on\n"
                          "standard error that start with \"Brenmark: \" are the plugin's message boxes (its log\n"
                          "level 1, one per DMX-In value among others), printed there when there is no display.\n"
                          "Exit codes: 0 done, 1 usage, 2 a script line that cannot be parsed, 3 a plugin that\n"
                          "cannot be loaded, 4 an await (or dialog close) that timed out.\n";

// The upper limit for --probe-wait, in milliseconds: one minute. Zero is accepted as the lower
// end.
constexpr int MaxProbeWaitMs = 60000;

// The initial values are the defaults of a run without options. The optional members tell an
// option that was not given from one given with an empty value.
struct Options {
    std::optional<std::string> plugin;
    std::string progId = QUILLON_PROGID;
    bool registerServer = false;
    bool unregisterServer = false;
    bool emulate = false;
    int com = 1;
    bool userSettings = false;
    std::optional<std::string> portsDir;
    bool emuTrace = false;
    bool probe = false;
    int probeWaitMs = 500;
    std::vector<std::string> probeLockDirs;
    std::vector<std::string> positional;  // the script, or --probe's devices
    // Set by checkOptions, not while the words are read. It stays empty without a positional word
    // and for "-", and both mean standard input.
    std::optional<std::string> script;
};

// ---------------------------------------------------------------------------
// Step 1: the command line

std::optional<int> parseNumber(const std::string& option, const std::string& text, int min, int max, int& out)
{
    // The number is parsed into a local, so a refused value leaves the default in `out` untouched.
    int n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character it cannot use, so the end must be checked too: "12x"
    // gives 12 with "x" left over and is refused. For --com, "300" parses whole but lies above
    // 255, and a number too large for int sets ec.
    if (ec != std::errc() || end != text.data() + text.size() || n < min || n > max) {
        return usageError(option + " needs a number from " + std::to_string(min) + " to " + std::to_string(max) +
                          ", not \"" + text + "\"");
    }
    out = n;
    return std::nullopt;
}

// An option that takes a value.
std::optional<int> takeValue(const std::string& option, const std::string& value, Options& options)
{
    if (option == "--plugin") {
        options.plugin = value;
    } else if (option == "--progid") {
        options.progId = value;
    } else if (option == "--ports-dir") {
        options.portsDir = value;
    } else if (option == "--probe-lock-dir") {
        // Each use adds a folder, while the other options here keep only the last value given.
        options.probeLockDirs.push_back(value);
    } else if (option == "--com") {
        return parseNumber(option, value, 1, 255, options.com);
    } else {
        // Whatever is not named above lands here, which works because parseOptions passes just six
        // names and --probe-wait is the one left. A new option with a value needs its own branch,
        // or its value would be taken as the probe's wait.
        return parseNumber(option, value, 0, MaxProbeWaitMs, options.probeWaitMs);
    }
    return std::nullopt;
}

// A flag; false for an unknown option.
bool takeFlag(const std::string& option, Options& options)
{
    // Picks the member to set by its address, so one assignment serves all the flags. Null stands
    // for an unknown name, and giving a flag twice changes nothing.
    bool* const flag = option == "--register"        ? &options.registerServer
                       : option == "--unregister"    ? &options.unregisterServer
                       : option == "--emulate"       ? &options.emulate
                       : option == "--user-settings" ? &options.userSettings
                       : option == "--emu-trace"     ? &options.emuTrace
                       : option == "--probe"         ? &options.probe
                                                     : nullptr;
    if (flag != nullptr) {
        *flag = true;
    }
    return flag != nullptr;
}

// Runs after the last word was read, so conflicts are found whatever the order of the options.
// Like the other steps, it returns nullopt to go on, or the exit code to end with.
std::optional<int> checkOptions(Options& options)
{
    if (options.registerServer && options.unregisterServer) {
        return usageError("--register and --unregister do not go together");
    }
    // The probe case returns before the test for a single script, because its positional words are
    // devices: two of them are fine with --probe and an error without it.
    if (options.probe) {
        if (options.registerServer || options.unregisterServer || options.emulate) {
            return usageError(
                "--probe goes alone (with --probe-wait, --probe-lock-dir and the devices to try as well)");
        }
        return std::nullopt;
    }
    if (options.positional.size() > 1) {
        return usageError("only one script, please (" + options.positional[0] + " and " + options.positional[1] + ")");
    }
    if (!options.positional.empty() && options.positional[0] != "-") {
        options.script = options.positional[0];
    }
#ifndef QUILLON_HOST_WITH_EMULATOR
    if (options.emulate) {
        return usageError("this quillon-host was built without the emulator");
    }
#endif
    return std::nullopt;
}

// Returns nullopt when the run should go on, or the exit code for main: 0 after --help or
// --version, otherwise that of a usage error. Words are handled from left to right, so --help ends
// the run before a mistake behind it is noticed, but not before one in front of it.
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
        if (arg == "--plugin" || arg == "--progid" || arg == "--com" || arg == "--ports-dir" || arg == "--probe-wait" ||
            arg == "--probe-lock-dir") {
            if (i + 1 >= argc) {
                return usageError(arg + " needs a value");
            }
            // The next word is taken as the value whatever it looks like, and ++i keeps the loop
            // from reading it again: "--plugin --emulate" names a plugin file called "--emulate".
            if (const std::optional<int> failed = takeValue(arg, argv[++i], options)) {
                return failed;
            }
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            if (!takeFlag(arg, options)) {
                return usageError("unknown option " + arg);
            }
        } else {
            // Besides ordinary words, a lone "-" and an empty word end up here instead of being
            // refused as unknown options.
            options.positional.push_back(arg);
        }
    }
    return checkOptions(options);
}

// ---------------------------------------------------------------------------
// Step 2: Qt, quiet on a normal run

// Without a display, Qt would refuse to start; message boxes then go to
// standard error as single lines.
void chooseQtPlatform()
{
    // Has to run before the QApplication is built, which reads these variables. A platform the
    // user chose is kept, and either kind of display is enough to leave Qt's own choice alone.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
}

// Qt wants a private runtime folder and complains on every run without one
// (a login shell over ssh, a container); this run gets one of its own.
std::unique_ptr<QTemporaryDir> provideRuntimeFolder()
{
    // Null means that there is nothing to clean up, either because the session has a folder
    // already or because none could be made. Otherwise the caller must hold the result for the
    // whole run, since QTemporaryDir deletes the folder when it is destroyed.
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        return nullptr;
    }
    auto folder = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/quillon-host-runtime-XXXXXX"));
    if (!folder->isValid()) {
        // Not a reason to stop: the variable stays unset, and Qt is left to deal with that as it
        // would have anyway.
        return nullptr;
    }
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder->path()));
    return folder;
}

// The handler that was in place before the filter below. Messages the filter does not drop are
// passed on to it.
QtMessageHandler qtDefaultHandler = nullptr;

// The windowless platforms say on every call that they cannot raise or
// activate a window, which is what a windowless run expects. The plugin's
// own messages do not come this way.
void quietWindowlessWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Both the type and the beginning of the text must match, so other warnings still get through.
    if (type == QtWarningMsg && message.startsWith(QLatin1String("This plugin does not support"))) {
        return;
    }
    qtDefaultHandler(type, context, message);
}

// Call it after the QApplication is built, because the platform's name is known only then. With a
// real display the message handler stays as it was.
void quietWindowlessPlatform()
{
    const QString name = QGuiApplication::platformName();
    if (name == QLatin1String("offscreen") || name == QLatin1String("minimal")) {
        qtDefaultHandler = qInstallMessageHandler(quietWindowlessWarnings);
    }
}

// ---------------------------------------------------------------------------
// Step 3: the script, read and checked before anything runs

std::optional<int> loadScript(const Options& options, ScriptRunner& runner)
{
    if (!options.script) {
        // A prompt appears only on a terminal. Piped lines are parsed as they come in, so unlike a
        // script file they cannot be checked as a whole before the run.
        runner.readStandardInput(::isatty(STDIN_FILENO) == 1);
        return std::nullopt;
    }
    bool unreadable = false;
    if (!runner.loadFile(*options.script, unreadable)) {
        // A file that cannot be opened is a failure of the host, while a line that cannot be
        // parsed has its own exit code; loadFile returns false for both, so `unreadable` tells
        // them apart.
        return unreadable ? ExitUsage : ExitScript;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Step 4: the emulated interface and its temporary settings, before the
// plugin resolves its port

struct Emulation {
    // Each folder is null unless this run made it. Members are destroyed in reverse order: control
    // goes before the emulator it refers to, and the folders go last, once nothing uses them. Keep
    // that order when adding members.
    std::unique_ptr<QTemporaryDir> ownPorts;
    std::unique_ptr<QTemporaryDir> ownSettings;
#ifdef QUILLON_HOST_WITH_EMULATOR
    std::unique_ptr<quillon::emu::Emulator> emulator;
    std::unique_ptr<quillon::emu::Controller> control;
#endif
};

// The caller's pointer keeps the folder alive; the returned path is good only as long as that
// pointer holds it. On failure the message is already printed, so callers just return an exit
// code.
std::optional<std::string> temporaryFolder(std::unique_ptr<QTemporaryDir>& folder, const char* what)
{
    folder = std::make_unique<QTemporaryDir>();
    if (!folder->isValid()) {
        printError(std::string("cannot make a temporary ") + what + ": " + folder->errorString().toStdString());
        return std::nullopt;
    }
    return folder->path().toStdString();
}

// The plugin reads its port from the settings at init: in the temporary
// settings, ComPort is the emulator's number before every init, whatever the
// title and file (the plugin's section is "Plugins\<file>").
std::optional<int> useTemporarySettings(const Options& options, Emulation& emulation, Session& session)
{
    const std::optional<std::string> folder = temporaryFolder(emulation.ownSettings, "settings folder");
    if (!folder) {
        return ExitUsage;
    }
    // The ports folder is pinned first: it lives under the same base.
    qputenv("QUILLON_PORTS_DIR", quillon::qt::portsFolder().toUtf8());
    // The plugin runs in this process and is loaded later, so it sees the changed variable.
    // Setting it before the ports folder was pinned would let portsFolder() look under the new,
    // empty base.
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(*folder));
    // Session::init calls this just before the plugin's init. With --com 3 and the file "show", it
    // writes ComPort "3" into the section "Plugins\show" under the given title. The number is
    // captured as text, so the function does not depend on `options`.
    session.beforeInit = [com = std::to_string(options.com)](const std::string& title, const std::string& file) {
        if (title.empty()) {
            return;  // init refuses it anyway
        }
        try {
            quillon::qt::QtSettingsStore().saveSetting(title, "Plugins\\" + file, "ComPort", com);
        } catch (const quillon::PlatformError& e) {
            // An exception must not leave the script's call, so the failure is only printed and
            // init still runs, with whatever port the settings hold.
            printError(std::string("cannot set the emulator's port in the temporary settings: ") + e.what());
        }
    };
    return std::nullopt;
}

std::optional<int> startEmulation([[maybe_unused]] const Options& options, [[maybe_unused]] Emulation& emulation,
                                  [[maybe_unused]] Session& session)
{
#ifdef QUILLON_HOST_WITH_EMULATOR
    std::string portsDir;
    if (options.portsDir) {
        // With a folder from the user ownPorts stays null, so the cleanup never deletes that
        // folder as if it were a temporary one.
        portsDir = *options.portsDir;
    } else if (const std::optional<std::string> own = temporaryFolder(emulation.ownPorts, "ports folder")) {
        portsDir = *own;
    } else {
        return ExitUsage;
    }
    quillon::emu::EmulatorOptions emulatorOptions;
    if (options.emuTrace) {
        // The trace goes to standard error, which keeps standard output to the host's own result
        // lines.
        emulatorOptions.trace = [](const std::string& line) { std::fprintf(stderr, "emu: %s\n", line.c_str()); };
    }
    // The emulator is built first because the controller takes a reference to it.
    emulation.emulator = std::make_unique<quillon::emu::Emulator>(emulatorOptions);
    emulation.control =
        std::make_unique<quillon::emu::Controller>(*emulation.emulator, quillon::emu::ComLink{portsDir, options.com});
    try {
        // The argument runs first: the emulator starts, then announceDevice gets what start()
        // returned. An exception from either ends in the catch below and becomes an exit code.
        for (const std::string& line : emulation.control->announceDevice(emulation.emulator->start())) {
            printLine("emu -> " + line);
        }
    } catch (const std::exception& e) {
        printError(std::string("cannot start the emulator: ") + e.what());
        return ExitUsage;
    }
    // Set before the plugin is loaded, so it looks for COM<N> in the same folder the controller
    // was given.
    qputenv("QUILLON_PORTS_DIR", QByteArray::fromStdString(portsDir));
    // The session only borrows these two; Emulation owns them and must outlive every script line.
    session.emulator = emulation.emulator.get();
    session.emulatorControl = emulation.control.get();
    if (!options.userSettings) {
        return useTemporarySettings(options, emulation, session);
    }
#endif
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Step 5: the plugin file

// The file to load and the class to create in it; nullopt with the message
// printed.
std::optional<std::string> choosePlugin(const Options& options, QuillonGuid& clsid)
{
    // A file given by path is used without reading the registry. `clsid` then keeps the caller's
    // value, which main sets to the output driver's class.
    if (options.plugin) {
        return options.plugin;
    }
    std::string why;
    // The class and the library come from the same entry and must be used together. This also
    // covers --unregister without --plugin, which then works on the file that is registered.
    if (const std::optional<RegistryEntry> entry = readRegistryEntry(options.progId, why)) {
        clsid = entry->clsid;
        return entry->library;
    }
    // Reached only without a usable registry entry. The search beside the program is limited to
    // registering and unregistering; a normal run ends with the reason from readRegistryEntry
    // instead of silently picking a file.
    if (options.registerServer || options.unregisterServer) {
        if (std::optional<std::string> beside = pluginBesideProgram()) {
            return beside;
        }
        printError("--register needs the plugin file: give --plugin PATH (no Quillon.so beside " +
                   QCoreApplication::applicationDirPath().toStdString() + " nor in the build folder above it)");
        return std::nullopt;
    }
    printError(why + "; give --plugin PATH, or register the plugin first (quillon-host --register)");
    return std::nullopt;
}

int registerPlugin(const Options& options, const PluginLoader& loader)
{
    const char* command = options.registerServer ? "register" : "unregister";
    const QuillonResult result = options.registerServer ? loader.registerServer() : loader.unregisterServer();
    // Only QUILLON_OK itself counts here, unlike the script's calls, where any code that is not
    // negative is a success.
    if (result == QUILLON_OK) {
        printLine(std::string(command) + " -> ok " + registryEntryPath(QUILLON_PROGID));
        return 0;
    }
    printLine(std::string(command) + " -> error: " + describeResult(result) + " " + registryEntryPath(QUILLON_PROGID));
    return ExitUsage;
}

// ---------------------------------------------------------------------------
// Step 6: the script against the plugin, in the event loop

int runScript(Session& session, ScriptRunner& runner, PluginLoader& loader, const QuillonGuid& clsid)
{
    std::string why;
    // The helper lives in this function because the plugin may call it until its last reference is
    // gone, and that happens before the return.
    HelperObject helper;
    QuillonOutputDriver* driver = loader.createDriver(clsid, why);
    if (driver == nullptr) {
        printError("the plugin " + loader.path() + " cannot be used: " + why);
        return ExitPlugin;
    }
    // The session must be complete before the first line runs: the loader and the class are there
    // for create, the helper for init and for values awaited from DMX-In.
    session.driver = driver;
    session.loader = &loader;
    session.clsid = clsid;
    session.helper = &helper;
    // The path of each DMX-In value into the session, where an armed release takes place. The
    // session belongs to main and outlives the helper, so capturing it by reference holds.
    helper.setOnDmxIn([&session](int channel, int value) { session.dmxInArrived(channel, value); });
    session.fileName = QFileInfo(QString::fromStdString(loader.path())).fileName().toStdString();

    // This only queues the first line; nothing runs until exec() below. The code exec() returns is
    // the one ScriptRunner::exit was given.
    runner.start();
    const int code = QApplication::exec();

    // At the top level again: the plugin releases its Qt objects here, while
    // the application object is still alive, and may then be unloaded.
    if (session.driver != nullptr) {
        // Uses session.driver and not the local `driver`, because the script may have released
        // that object or put another in its place with create. Null means that the script has
        // already released it.
        session.driver->vtbl->Release(session.driver);
        session.driver = nullptr;
    }
    if (!loader.unload()) {
        // Only a message: the exit code still tells how the script went.
        printError("the plugin still holds objects (DllCanUnloadNow said no); it stays loaded");
    }
    return code;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (const std::optional<int> done = parseOptions(argc, argv, options)) {
        return *done;
    }
    // The probe runs before any Qt setup, so it needs neither a display nor an application object.
    if (options.probe) {
        ProbeOptions probe;
        probe.extraDevices = options.positional;
        probe.wait = std::chrono::milliseconds(options.probeWaitMs);
        // Without --probe-lock-dir the folders ProbeOptions starts with stay in force; given
        // folders replace them and are not added to them.
        if (!options.probeLockDirs.empty()) {
            probe.lockFolders = options.probeLockDirs;
        }
        return runProbe(probe);
    }

    chooseQtPlatform();
    const std::unique_ptr<QTemporaryDir> runtimeFolder = provideRuntimeFolder();
    // Qt must not see the host's own options (it takes -plugin for itself).
    int qtArgc = 1;
    // QApplication keeps references to the count and the array, so both must live as long as app.
    // The null at the end is what argv promises its readers.
    char* qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);
    // Closing the configuration dialog may close the last window, which would otherwise end the
    // event loop in the middle of the script.
    QApplication::setQuitOnLastWindowClosed(false);
    quietWindowlessPlatform();

    Session session;
    // Set ahead of loadScript, because the lines are parsed before the emulator exists and can
    // only ask whether there will be one.
    session.emulatorOn = options.emulate;
    ScriptTarget target{session, hostDialog()};
    ScriptRunner runner(target, options.script.value_or("<stdin>"));
    const bool runsScript = !options.registerServer && !options.unregisterServer;
    if (runsScript) {
        // The script is checked before the emulator starts or the plugin is loaded, so a mistyped
        // line ends the run without touching either. Registering needs no script and does not read
        // standard input.
        if (const std::optional<int> failed = loadScript(options, runner)) {
            return *failed;
        }
    }

    // Declared after the session and the runner, so it is destroyed before them; no script line
    // runs by then, and the session's borrowed pointers are no longer used.
    Emulation emulation;
    if (options.emulate) {
        if (const std::optional<int> failed = startEmulation(options, emulation, session)) {
            return *failed;
        }
    } else if (options.portsDir) {
        // Without the emulator the folder is just handed to the plugin. With --emulate,
        // startEmulation has dealt with the option.
        qputenv("QUILLON_PORTS_DIR", QByteArray::fromStdString(*options.portsDir));
    }

    // A COM link left behind would later lead the plugin to whatever device
    // took the pseudo-terminal over: on a signal, take the link and the
    // temporary folders away before ending. A normal exit does the same
    // through the destructors.
    const ExitSignals exitSignals([&] {
#ifdef QUILLON_HOST_WITH_EMULATOR
        if (emulation.control) {
            emulation.control->removeLink();
        }
#endif
        // Folders this run did not make are null and skipped. For a plain run with XDG_RUNTIME_DIR
        // set, all three are null. exitSignals is declared after what it captures by reference, so
        // it is destroyed first.
        for (QTemporaryDir* folder : {emulation.ownPorts.get(), emulation.ownSettings.get(), runtimeFolder.get()}) {
            if (folder != nullptr) {
                folder->remove();
            }
        }
    });

    // The class to use with --plugin; choosePlugin replaces it when the file comes from the
    // registry.
    QuillonGuid clsid = QUILLON_CLSID_clsOutputDriver;
    const std::optional<std::string> pluginPath = choosePlugin(options, clsid);
    if (!pluginPath) {
        return ExitPlugin;
    }
    PluginLoader loader;
    std::string why;
    if (!loader.load(*pluginPath, why)) {
        printError(why);
        return ExitPlugin;
    }
    // Registering needs the loaded library but no plugin object, so it ends here without entering
    // the event loop.
    if (!runsScript) {
        return registerPlugin(options, loader);
    }
    return runScript(session, runner, loader, clsid);
}
