// quillon-ola: drives the interface from the Open Lighting Architecture. It
// loads the plugin file through its entry points as a host does, calls init
// and Enable on the stored port, registers with olad for one universe and
// turns each frame into SetChannel calls for the channels that changed;
// DMX-In goes back to olad in a universe of its own. SIGINT or SIGTERM ends
// it with Disable and Term, the interface's switch-off.
//
// Exit codes: 0 ended by a signal, 1 a wrong command line or another failure
// of the bridge itself, 3 a plugin that cannot be loaded, created or
// initialised, 4 olad cannot be reached or refuses the universe.
#include "Bridge.h"
#include "BoxLines.h"
#include "HelperObject.h"
#include "OlaLink.h"
#include "Output.h"
#include "PluginLoader.h"

#include "backends/qt/QtSettingsStore.h"
#include "backends/qt/UserFolders.h"
#include "platform/PlatformError.h"
#include "quillon/Version.h"

#ifdef QUILLON_OLA_WITH_EMULATOR
#include "Emulator.h"
#endif

#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

using namespace quillon::bridge;
using quillon::host::HelperObject;
using quillon::host::PluginLoader;

namespace {

const char* const Usage =
    "usage: quillon-ola [options]\n"
    "Drives the interface from olad (the Open Lighting Architecture): every frame of a universe\n"
    "goes to the interface as the channels that changed; DMX-In goes back to olad.\n"
    "\n"
    "  --universe N          the universe to send to the interface (default 1)\n"
    "  --dmx-in-universe M   the universe that DMX-In from the interface goes to, at most\n"
    "                        44 frames a second (default: DMX-In goes nowhere)\n"
    "  --ola-port PORT       olad's RPC port on this machine (default 9010)\n"
    "  --com N               the interface's COM number, stored in the plugin's settings\n"
    "                        (default: the stored one, else COM1)\n"
    "  --title TITLE         the host title the plugin keeps its settings under\n"
    "                        (default quillon-ola)\n"
    "  --plugin PATH         the plugin file (default: the one registered, else the Quillon.so\n"
    "                        beside this program or installed in ../lib/quillon)\n"
    "  --timing FILE         for measuring: appends a line per frame taken to FILE: channel 1's\n"
    "                        value; the CLOCK_MONOTONIC nanoseconds when olad handed the frame\n"
    "                        over, when the plugin's thread took it and when its SetChannel calls\n"
    "                        had returned; the number of calls\n"
    "  --emulate             a built-in interface emulator instead of the real interface, as COM1\n"
    "                        (or --com's number); the plugin's settings are then temporary\n"
    "  --version             the version\n"
    "  -h, --help            this text\n"
    "On a terminal one status line shows frames in, commands out, the line's use and DMX-In\n"
    "values a second. Ctrl-C (or SIGTERM) switches the output off and ends.\n"
    "Exit codes: 0 ended by a signal, 1 usage, 3 the plugin cannot be used, 4 olad cannot be\n"
    "reached or refuses the universe.\n";

constexpr int ExitOk = 0;
constexpr int ExitUsage = 1;
constexpr int ExitPlugin = 3;
constexpr int ExitOlad = 4;
// The largest value of a 32-bit int: dmxInUniverse is an int whose -1 means none, so a universe
// number must fit in one.
constexpr int MaxUniverse = 0x7fffffff;

// main puts standard error behind BoxLines, which holds text back until its newline, so each line
// ends with one. The prefix keeps it from matching the box line that is dropped there.
void say(const std::string& line)
{
    const std::string text = "quillon-ola: " + quillon::host::escapeControls(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

int usageError(const std::string& message)
{
    say(message);
    std::fputs("(quillon-ola --help shows the options)\n", stderr);
    return ExitUsage;
}

struct Options {
    OlaLinkOptions link;
    std::optional<int> com;
    std::string title = "quillon-ola";
    std::optional<std::string> plugin;
    std::optional<std::string> timing;
    bool emulate = false;
};

// The whole text must be the number: "12a", "+5", " 5" and an empty text fail, as does one too
// large for an int. On failure out keeps its value, which storedPort() relies on for its default
// of 1.
bool parseNumber(const std::string& text, int min, int max, int& out)
{
    int n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < min || n > max) {
        return false;
    }
    out = n;
    return true;
}

// Empty when the value was taken, otherwise the exit code. After a refused number the field is
// still written, but parseOptions() returns at once and main ends, so it is not used.
std::optional<int> takeValue(const std::string& option, const std::string& value, Options& options)
{
    int n = 0;
    const auto number = [&](int min, int max) -> std::optional<int> {
        if (!parseNumber(value, min, max, n)) {
            return usageError(option + " needs a number from " + std::to_string(min) + " to " + std::to_string(max) +
                              ", not \"" + value + "\"");
        }
        return std::nullopt;
    };
    std::optional<int> failed;
    if (option == "--universe") {
        failed = number(0, MaxUniverse);
        options.link.universe = static_cast<unsigned>(n);
    } else if (option == "--dmx-in-universe") {
        failed = number(0, MaxUniverse);
        options.link.dmxInUniverse = n;
    } else if (option == "--ola-port") {
        failed = number(1, 65535);
        options.link.port = static_cast<std::uint16_t>(n);
    } else if (option == "--com") {
        failed = number(1, 255);
        options.com = n;
    } else if (option == "--title") {
        options.title = value;
    } else if (option == "--timing") {
        options.timing = value;
    } else {
        // Only --plugin gets this far, because parseOptions() passes on just the options it lists.
        // A new option needs a branch above as well, or its value would end up as the plugin path.
        options.plugin = value;
    }
    return failed;
}

// A returned code ends the program, 0 after --help or --version; empty means go on. Words are
// taken from left to right, so --help before a wrong option still succeeds, and of a repeated
// option the last value counts.
std::optional<int> parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(Usage, stdout);
            return ExitOk;
        }
        if (arg == "--version") {
            std::fputs("quillon-ola " QUILLON_VERSION "\n", stdout);
            return ExitOk;
        }
        if (arg == "--emulate") {
            options.emulate = true;
        } else if (arg == "--universe" || arg == "--dmx-in-universe" || arg == "--ola-port" || arg == "--com" ||
                   arg == "--title" || arg == "--plugin" || arg == "--timing") {
            if (i + 1 >= argc) {
                return usageError(arg + " needs a value");
            }
            // The next word is the value whatever it looks like: "--title --emulate" sets the
            // title to "--emulate" and does not start the emulator.
            if (const std::optional<int> failed = takeValue(arg, argv[++i], options)) {
                return failed;
            }
        } else {
            return usageError("unknown option " + arg);
        }
    }
    // Checked after the loop, since the two options can come in either order. The default counts
    // too: "--dmx-in-universe 1" alone is refused, because universe is 1 already. The test for -1
    // comes before the cast, which would make it a large number.
    if (options.link.dmxInUniverse >= 0 && static_cast<unsigned>(options.link.dmxInUniverse) == options.link.universe) {
        return usageError("--dmx-in-universe must differ from --universe (DMX-In would come straight back)");
    }
#ifndef QUILLON_OLA_WITH_EMULATOR
    if (options.emulate) {
        return usageError("this quillon-ola was built without the emulator");
    }
#endif
    return std::nullopt;
}

// unique_ptr does not call its deleter for a null pointer, so a run without --timing closes
// nothing.
struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// SIGINT and SIGTERM end the event loop; the bridge then switches off.
int signalPipe[2] = {-1, -1};

// A signal can arrive in the middle of other code, so the handler does only what is allowed there:
// it writes a byte, and the event loop does the rest when the notifier sees it. errno is put back
// because the interrupted code may be about to read it.
void onSignal(int signal)
{
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

std::unique_ptr<QSocketNotifier> quitOnSignals()
{
    // Non-blocking, so the handler cannot hang on a full pipe; a byte lost then does not matter,
    // as those already in it make the notifier fire.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return nullptr;
    }
    auto notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [] { QCoreApplication::quit(); });
    struct sigaction action {};
    action.sa_handler = onSignal;
    // System calls that the signal interrupts are taken up again where the system allows it,
    // rather than failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    // SIGHUP is among them, so closing the terminal also leads to the switch-off.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
    return notifier;
}

// Looks at --plugin first, then the registry entry, then beside the program. Only the registry
// entry changes clsid; the other two leave the caller's default.
std::optional<std::string> choosePlugin(const Options& options, QuillonGuid& clsid)
{
    if (options.plugin) {
        return options.plugin;
    }
    std::string why;
    if (const std::optional<quillon::host::RegistryEntry> entry =
            quillon::host::readRegistryEntry(QUILLON_PROGID, why)) {
        clsid = entry->clsid;
        return entry->library;
    }
    if (std::optional<std::string> beside = quillon::host::pluginBesideProgram()) {
        return beside;
    }
    say(why + "; no Quillon.so beside " + QCoreApplication::applicationDirPath().toStdString() +
        " either: give --plugin PATH");
    return std::nullopt;
}

// The emulated interface: COM1 (or --com's) in a ports folder of its own, the
// plugin's settings in a temporary folder, so the user's are neither read nor
// changed.
struct Emulation {
    // Members are destroyed in reverse order: the controller, then the emulator it was built on,
    // then the folder, whose destructor deletes the files.
    std::unique_ptr<QTemporaryDir> folder;
#ifdef QUILLON_OLA_WITH_EMULATOR
    std::unique_ptr<quillon::emu::Emulator> emulator;
    std::unique_ptr<quillon::emu::Controller> control;
#endif
};

bool startEmulation([[maybe_unused]] Emulation& emulation, [[maybe_unused]] int com)
{
#ifdef QUILLON_OLA_WITH_EMULATOR
    emulation.folder = std::make_unique<QTemporaryDir>();
    if (!emulation.folder->isValid()) {
        say("cannot make a temporary folder: " + emulation.folder->errorString().toStdString());
        return false;
    }
    const std::string root = emulation.folder->path().toStdString();
    emulation.emulator = std::make_unique<quillon::emu::Emulator>();
    emulation.control =
        std::make_unique<quillon::emu::Controller>(*emulation.emulator, quillon::emu::ComLink{root + "/ports", com});
    try {
        emulation.control->announceDevice(emulation.emulator->start());
    } catch (const std::exception& e) {
        say(std::string("cannot start the emulator: ") + e.what());
        return false;
    }
    // Set before main loads the plugin and opens the settings store, so that both find the
    // temporary folders. The ports folder must be the one given to the controller above.
    qputenv("QUILLON_PORTS_DIR", QByteArray::fromStdString(root + "/ports"));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(root + "/config"));
    return true;
#else
    return false;
#endif
}

// The stored port (after --com has stored its own), as the plugin reads it.
int storedPort(const Options& options, const std::string& section)
{
    quillon::qt::QtSettingsStore store;
    try {
        // Stored before it is read, so --com holds for this run and for later ones that use the
        // same settings.
        if (options.com) {
            store.saveSetting(options.title, section, "ComPort", std::to_string(*options.com));
        }
        int port = 1;
        if (const std::optional<std::string> text = store.getSetting(options.title, section, "ComPort")) {
            // Text that is no number from 1 to 255 leaves port at 1: "300" gives COM1.
            parseNumber(*text, 1, 255, port);
        }
        return port;
    } catch (const quillon::PlatformError& e) {
        say(std::string("the plugin's settings: ") + e.what());
        return options.com.value_or(1);
    }
}

// A boolean call into the plugin; false with the plugin's text when it fails.
bool call(QuillonOutputDriver* driver, QuillonResult (*method)(QuillonOutputDriver*, QuillonBool*, QuillonText*),
          QuillonBool& result, std::string& why)
{
    QuillonText error{nullptr, 0, nullptr};
    // Enable, Disable and Term share this signature, so the method comes in as a pointer from the
    // vtbl. Only a negative return counts as failure; what the method answered is left in result.
    const QuillonResult rc = method(driver, &result, &error);
    const std::string text = quillon::host::takeErrorText(rc, error);
    if (rc < 0) {
        why = text;
    }
    return rc >= 0;
}

// init and Enable; false with the reason.
bool switchOn(QuillonOutputDriver* driver, HelperObject& helper, const Options& options, const std::string& file,
              std::string& why)
{
    // Both texts only borrow the strings' memory, so the strings must outlive the call to init.
    const QuillonText title = quillon_text_borrow(options.title.c_str(), options.title.size());
    const QuillonText fileText = quillon_text_borrow(file.c_str(), file.size());
    QuillonHostHelper* iface = helper.iface();
    QuillonBool failed = QUILLON_FALSE;
    QuillonText error{nullptr, 0, nullptr};
    const QuillonResult rc = driver->vtbl->init(driver, &title, &fileText, &iface, &failed, &error);
    const std::string text = quillon::host::takeErrorText(rc, error);
    // init can fail in two ways: a negative return, or a normal return with failed set. The second
    // may come without a text, hence the fixed wording.
    if (rc < 0 || failed != QUILLON_FALSE) {
        why = text.empty() ? "init answered true (failed)" : text;
        return false;
    }
    QuillonBool enabled = QUILLON_FALSE;
    if (!call(driver, driver->vtbl->Enable, enabled, why)) {
        why = "Enable failed: " + why;
        return false;
    }
    return true;
}

// Disable and Term: the switch-off on the wire.
void switchOff(QuillonOutputDriver* driver)
{
    QuillonBool result = QUILLON_FALSE;
    std::string why;
    if (!call(driver, driver->vtbl->Disable, result, why)) {
        say("Disable failed: " + why);
    }
    // Called even when Disable failed; both failures are only reported, and the exit code stays as
    // it was.
    if (!call(driver, driver->vtbl->Term, result, why)) {
        say("Term failed: " + why);
    }
}

int runBridge(const Options& options, PluginLoader& loader, const QuillonGuid& clsid, const std::string& devicePath,
              int port, std::FILE* timing)
{
    std::string why;
    HelperObject helper;
    // Once the driver exists, each way out passes through Release and the unload below, so a later
    // failure sets code instead of returning.
    QuillonOutputDriver* driver = loader.createDriver(clsid, why);
    if (driver == nullptr) {
        say("the plugin " + loader.path() + " cannot be used: " + why);
        return ExitPlugin;
    }
    const std::string file = QFileInfo(QString::fromStdString(loader.path())).fileName().toStdString();
    int code = ExitOk;
    {
        BridgeOptions bridgeOptions;
        bridgeOptions.dmxIn = options.link.dmxInUniverse >= 0;
        // The status line uses terminal control sequences, so output to a file or pipe goes
        // without it.
        bridgeOptions.statusLine = ::isatty(STDOUT_FILENO) == 1;
        bridgeOptions.portName = "COM" + std::to_string(port);
        bridgeOptions.devicePath = devicePath;
        bridgeOptions.timing = timing;
        Bridge bridge(driver, helper, bridgeOptions, [](const std::string& line) { say(line); });
        // The bridge and the link need each other: the link's callbacks refer to the bridge, so
        // the bridge is built first and gets the link through attach(). Being declared later, the
        // link is also destroyed first.
        OlaLink link(
            options.link, [&bridge](const Frame& frame) { bridge.applyFrame(frame); },
            [&bridge](const std::string& line) { bridge.sayFromLink(line); });
        bridge.attach(link);
        // olad first: without it the interface is left alone. A frame that
        // comes before Enable waits in the link's slot until the event loop
        // runs.
        if (!link.start(why)) {
            say(why);
            code = ExitOlad;
        } else if (!switchOn(driver, helper, options, file, why)) {
            say("the plugin cannot start: " + why);
            code = ExitPlugin;
            link.stop();
        } else {
            const std::unique_ptr<QSocketNotifier> exitSignals = quitOnSignals();
            bridge.begin();
            QCoreApplication::exec();
            // exec() returns once a signal has made the notifier call quit(). The link stops first
            // so that no new frame can come, then the bridge's timers and callback, so no
            // SetChannel call from here follows the switch-off.
            link.stop();
            bridge.stop();
            switchOff(driver);
        }
    }
    driver->vtbl->Release(driver);
    // The plugin frees its shared state from the event loop once the last
    // object went.
    QCoreApplication::processEvents();
    if (!loader.unload()) {
        QCoreApplication::processEvents();
        loader.unload();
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
    const std::unique_ptr<std::FILE, CloseFile> timing(options.timing ? std::fopen(options.timing->c_str(), "ae")
                                                                      : nullptr);
    if (options.timing && !timing) {
        say("cannot open " + *options.timing + " for the timing lines: " + std::strerror(errno));
        return ExitUsage;
    }
    options.link.stampFrames = timing != nullptr;
    // Made before the plugin is loaded and destroyed after the loader, so the plugin's boxes are
    // filtered for as long as it is there.
    const BoxLines boxLines;
    int qtArgc = 1;
    // Qt sees only the program's name, not the options. QCoreApplication keeps references to argc
    // and argv, so these two variables have to live as long as app.
    char* qtArgv[] = {argv[0], nullptr};
    const QCoreApplication app(qtArgc, qtArgv);

    // Declared before the loader and so destroyed after it: the emulated port is still there while
    // the plugin switches off.
    Emulation emulation;
    if (options.emulate && !startEmulation(emulation, options.com.value_or(1))) {
        return ExitUsage;
    }
    QuillonGuid clsid = QUILLON_CLSID_clsOutputDriver;
    const std::optional<std::string> pluginPath = choosePlugin(options, clsid);
    if (!pluginPath) {
        return ExitPlugin;
    }
    PluginLoader loader;
    std::string why;
    if (!loader.load(*pluginPath, why)) {
        say(why);
        return ExitPlugin;
    }
    const std::string file = QFileInfo(QString::fromStdString(loader.path())).fileName().toStdString();
    // The section is named after the file alone: a plugin at lib/Quillon.so uses
    // "Plugins\Quillon.so". runBridge() gives init the same file name.
    const int port = storedPort(options, "Plugins\\" + file);
    const std::string devicePath = quillon::qt::devicePathForPort(port).toStdString();
    return runBridge(options, loader, clsid, devicePath, port, timing.get());
}
