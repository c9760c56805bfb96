// Setting up the suite's Wine installation: the display, the wineserver, the prefix, the template.
#include "WineEnvironment.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillon::wine {
namespace fs = std::filesystem;
namespace {

// Brings up one private Wine installation, runs programs and registry queries in it, and takes it
// down again. SetUp asks whyMissing, then setUpPrefix goes through the temporary folder, the
// template copy, the display, the server, a boot if nothing was copied, and the registration. That
// order matters: environment() is built anew for a call from root_, prefix_ and display_ as they
// stand then. TearDown unregisters while Wine still works, then stops the server and the display
// and drops the folder last. makeTemplate is a separate path that boots a prefix for suites to
// copy.
bool onPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry, which a shell takes as the current folder, is passed over here.
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// The keys the harness copies below HKEY_LOCAL_MACHINE (copyClassKeys).
std::vector<std::string> copiedClassKeys() { return {std::string("CLSID\\") + ClassId, ProgId}; }

// Starts a program in the background with its three standard streams on /dev/null and returns at
// once. A failed fork gives -1, which stop() ignores; a program that cannot be executed shows only
// as a child that ends with 127. The child gets a process group of its own, so an interrupt typed
// at the terminal does not reach it directly.
pid_t spawn(const std::vector<std::string>& args, int keepFd)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // The descriptor was opened close-on-exec; clearing the flag here, after the fork, lets
        // this one program inherit it and no other child.
        if (keepFd >= 0) {
            ::fcntl(keepFd, F_SETFD, 0);
        }
        std::vector<char*> argv;
        // execvp wants writable char pointers, so they point into a copy of the arguments. The
        // copy must not grow once argv is filled, or the pointers would dangle.
        std::vector<std::string> copy = args;
        for (std::string& a : copy) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::setpgid(0, 0);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Sends the signal, waits for the child to end and reaps it. The pid becomes -1, so a second call
// does nothing and cannot hit a stranger that got the same number later.
void stop(pid_t& pid, int signal)
{
    if (pid <= 0) {
        return;
    }
    ::kill(pid, signal);
    // 200 rounds of 50 ms give the process about 10 seconds to leave by itself before SIGKILL.
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        ::usleep(50 * 1000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

}  // namespace

WineEnvironment& wineEnv()
{
    // Made with new and not deleted here: googletest deletes an environment registered with it,
    // and a plain static object would then be destroyed twice.
    static auto* environment = new WineEnvironment;
    return *environment;
}

// Checks from cheap to dear: a reason fixed at build time, then the installed programs, then the
// suite's files, and only for the x86 suite a real start of the 32-bit loader.
std::optional<std::string> WineEnvironment::whyMissing() const
{
#ifdef QUILLON_WINE_MISSING
    return std::string("Wine tests skipped: ") + QUILLON_WINE_MISSING;
#else
    if (!fs::exists(QUILLON_WINE64) || !onPath("wineserver")) {
        return std::string("Wine tests skipped: wine64 is not installed (scripts/setup.sh installs it)");
    }
    std::vector<std::string> files = {build_.dll, build_.host, build_.probe, build_.otherDll};
    files.insert(files.end(), build_.others.begin(), build_.others.end());
    for (const std::string& file : files) {
        // An empty name means that the suite has no such file, for instance no probe, and does not
        // count as missing.
        if (!file.empty() && !fs::exists(file)) {
            return "Wine tests skipped: the cross build is missing (" + file + ")";
        }
    }
    if (build_.x86) {
        return x86Missing();
    }
    return std::nullopt;
#endif
}

// Whether 32-bit programs run is found out by running one; the files under /proc and /usr/bin are
// looked at only afterwards, to word the reason.
std::optional<std::string> WineEnvironment::x86Missing() const
{
#ifdef QUILLON_WINE64
    // Debian's 32-bit loader sits beside the 64-bit one.
    const fs::path loader = fs::path(QUILLON_WINE64).parent_path() / "wine";
    if (!fs::exists(loader)) {
        return std::string(
            "Wine tests skipped: 32-bit Wine is not installed (wine32:i386; scripts/setup.sh installs it)");
    }
    test::ChildOptions options = wineOptions();
    // Runs with the plain process environment, not environment(): whyMissing comes before the
    // temporary folder and the prefix exist.
    ChildProcess check({loader.string(), "--version"}, test::currentEnvironment(), options);
    check.closeInput();
    if (check.waitExit(std::chrono::seconds(120)) == 0) {
        return std::nullopt;
    }
    std::string reason;
    if (!fs::exists("/proc/sys/fs/binfmt_misc/status")) {
        reason = "binfmt_misc is not mounted on /proc/sys/fs/binfmt_misc";
    } else if (!fs::exists("/usr/bin/qemu-i386-static")) {
        reason = "qemu-user-static is not installed";
    } else if (!fs::exists("/proc/sys/fs/binfmt_misc/qemu-i386")) {
        reason = "no binfmt_misc rule hands i386 programs to /usr/bin/qemu-i386-static";
    } else {
        reason = loader.string() + " --version failed: " + check.errorText();
    }
    return "Wine tests skipped: this machine does not run 32-bit x86 programs (" + reason +
           "); scripts/setup.sh sets that up where it may";
#else
    return std::nullopt;
#endif
}

// Keeps two outcomes apart: missing_ makes QUILLON_REQUIRE_WINE skip a test, setUpError_ makes it
// fail.
void WineEnvironment::SetUp()
{
    missing_ = whyMissing();
    if (missing_) {
        std::printf("%s\n", missing_->c_str());
        return;
    }
    std::string why;
    if (!setUpPrefix(why)) {
        setUpError_ = why;
    }
}

// Lets Xvfb choose a free display and report its number through a pipe, so suites running side by
// side do not clash. A failure is not an error of the set-up: display_ stays empty and
// hasDisplay() is false.
void WineEnvironment::startDisplay()
{
    if (!onPath("Xvfb")) {
        std::printf("Wine tests: Xvfb is not installed; windows and message boxes are not tested\n");
        return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    // The number of the pipe's write end goes on the command line, so the same descriptor has to
    // stay open across the exec. The parent closes its own copy right after; otherwise the read
    // end would see no end of file if Xvfb died.
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
                  fds[1]);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // Reads byte by byte up to the newline: "99\n" gives "99" and display_ becomes ":99". The 60
    // seconds of WaitLimit count anew for each byte, and an end of file leaves the loop through
    // the read.
    while (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(WaitLimit).count())) > 0) {
        char c = 0;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') {
            break;
        }
        number += c;
    }
    ::close(fds[0]);
    // No digits covers both a timeout and an Xvfb that ended at once; stop() reaps the child
    // either way.
    if (number.empty()) {
        std::printf("Wine tests: Xvfb did not start; windows and message boxes are not tested\n");
        stop(xvfb_, SIGTERM);
        return;
    }
    display_ = ":" + number;
}

// Needs an existing prefix_, and display_ already settled. Returns once the server's socket is
// there, or silently after WaitLimit.
void WineEnvironment::startServer()
{
    // One wineserver for every call; its stderr goes nowhere, as it dumps
    // its state there each time a pseudo-terminal's far end closes.
    std::vector<std::string> serverArgs = {"env"};
    // env sets the variables and then replaces itself with wineserver, so the pid from spawn is
    // the server's own.
    for (const auto& [key, value] : environment()) {
        serverArgs.push_back(key + "=" + value);
    }
    // -f keeps the server in the foreground, as a child that stop() can wait for; -p keeps it
    // alive between two programs, when no client is connected.
    serverArgs.insert(serverArgs.end(), {"wineserver", "-f", "-p"});
    wineserver_ = spawn(serverArgs, -1);
    // The first program must find it listening, or it starts a server of its
    // own and the two race for the prefix.
    struct stat folder {};
    if (::stat(prefix_.c_str(), &folder) != 0) {
        return;
    }
    // Wine names the server's folder after the device and inode of the prefix, in hex: device 2051
    // and inode 1000 give "server-803-3e8". The name therefore belongs to this very folder, and a
    // prefix deleted and made again would have another.
    char name[64];
    std::snprintf(name, sizeof name, "server-%llx-%llx", static_cast<unsigned long long>(folder.st_dev),
                  static_cast<unsigned long long>(folder.st_ino));
    // Debian's Wine keeps it in a folder of its own below TMPDIR.
    const auto listening = [&] {
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(root_->path(), error)) {
            if (entry.path().filename().string().rfind("wine", 0) == 0 &&
                fs::exists(entry.path() / name / "socket", error)) {
                return true;
            }
        }
        return fs::exists(fs::path("/tmp") / (".wine-" + std::to_string(::getuid())) / name / "socket", error);
    };
    const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
    while (!listening() && std::chrono::steady_clock::now() < deadline) {
        ::usleep(50 * 1000);
    }
}

// Fills the prefix with wineboot and then stores the window setting in its registry. The template
// is made this way too, so a copied prefix already carries the setting.
bool WineEnvironment::bootPrefix(std::string& why)
{
    const auto started = std::chrono::steady_clock::now();
    ChildProcess boot({QUILLON_WINE64, "wineboot", "-i"}, environment(),
                      wineOptions((*root_ / "wineboot.log").string()));
    // A 32-bit half under an emulator takes minutes.
    if (boot.waitExit(std::chrono::seconds(900)) != 0) {
        why = "wineboot -i failed; see " + (*root_ / "wineboot.log").string();
        return false;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("Wine tests: fresh prefix %s ready in %.1f s\n", prefix_.c_str(), seconds);

    // No window manager runs on the test display: Wine draws the window
    // frames itself and does not wait for a manager to confirm each window
    // as it opens and closes (about a second per message box otherwise).
    run({"reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Managed", "/d", "N", "/f"});
    return true;
}

// The ready file is written last, after the server has ended, so copyTemplate does not take a
// half-made folder for a template.
int WineEnvironment::makeTemplate(const fs::path& folder)
{
    // The old folder goes even when Wine is missing, so no stale template stays behind. A missing
    // Wine returns 0, as the suites then skip; only a failed boot returns 1.
    missing_ = whyMissing();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    if (missing_) {
        std::printf("%s\n", missing_->c_str());
        return 0;
    }
    root_ = std::make_unique<test::TempFolder>("wine-template");
    prefix_ = folder;
    fs::create_directories(prefix_);
    startServer();
    std::string why;
    const bool made = bootPrefix(why);
    run({"wineserver", "-k"});
    stop(wineserver_, SIGTERM);
    if (!made) {
        // The boot log that the message names lies in this temporary folder, so the folder has to
        // outlive the failure.
        root_->keepForALook();
        std::printf("%s\n", why.c_str());
        return 1;
    }
    std::ofstream(folder / TemplateReady) << "made by wineboot -i\n";
    root_.reset();
    return 0;
}

// The return value says whether booting can be left out, not whether all went well: false means
// there is no template to copy. A failure is told through a filled why, which setUpPrefix looks at
// first.
bool WineEnvironment::copyTemplate(std::string& why)
{
#ifdef QUILLON_WINE_TEMPLATE
    const fs::path from = QUILLON_WINE_TEMPLATE;
    if (!fs::exists(from / TemplateReady)) {
        return false;
    }
    const auto started = std::chrono::steady_clock::now();
    std::error_code error;
    // Links are copied as links. Those in dosdevices point to whole drives, usually z: to the root
    // folder, and following them would copy the machine's file system.
    fs::copy(from, prefix_, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    // The marker belongs to the template alone; the copy is about to be changed.
    fs::remove(prefix_ / TemplateReady, error);
    if (error) {
        why = "copying the template prefix " + from.string() + " failed: " + error.message();
        return true;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("Wine tests: prefix %s copied from %s in %.1f s\n", prefix_.c_str(), from.c_str(), seconds);
    return true;
#else
    (void)why;
    return false;
#endif
}

// The class keys are copied only after regsvr32 succeeded, since it is what writes them. On
// failure why holds the exit code and the error output.
bool WineEnvironment::registerPlugin(const std::string& windowsPath, bool x86, std::string& why)
{
    const RunResult reg = run({regsvr32(x86), "/s", windowsPath}, {}, std::chrono::seconds(600));
    if (reg.exitCode != 0) {
        why = regsvr32(x86) + " " + windowsPath + " failed with " + std::to_string(reg.exitCode) + ": " + reg.errorText;
        return false;
    }
    copyClassKeys(x86);
    return true;
}

// The view has to match the DLL's bitness: a 32-bit program reads the 32-bit view of
// HKEY_LOCAL_MACHINE and would not find a copy made in the other.
void WineEnvironment::copyClassKeys(bool x86) const
{
    for (const std::string& key : copiedClassKeys()) {
        run({"reg", "copy", "HKCU\\Software\\Classes\\" + key, "HKLM\\Software\\Classes\\" + key, "/s", "/f",
             x86 ? "/reg:32" : "/reg:64"});
    }
}

// Deletes the same list that copyClassKeys copies; a key that is already gone does no harm.
void WineEnvironment::removeClassCopies(bool x86) const
{
    for (const std::string& key : copiedClassKeys()) {
        regDelete("HKLM\\Software\\Classes\\" + key, x86 ? "/reg:32" : "/reg:64");
    }
}

// False always comes with a filled why, which SetUp keeps as setUpError_.
bool WineEnvironment::setUpPrefix(std::string& why)
{
    try {
        root_ = std::make_unique<test::TempFolder>("wine");
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    prefix_ = *root_ / "prefix";
    const bool copied = copyTemplate(why);
    if (!why.empty()) {
        return false;
    }
    // Does nothing after a copy; for a fresh prefix the folder must exist before startServer asks
    // for its inode.
    fs::create_directories(prefix_);
    // The display comes before the server and the boot, as both get DISPLAY from environment().
    startDisplay();
    startServer();
    if (!copied && !bootPrefix(why)) {
        return false;
    }
    if (!display_.empty()) {
        std::printf("Wine tests: on display %s\n", display_.c_str());
    }
    // registered_ stays false on this way out, and so TearDown leaves out the unregistration and
    // its checks.
    if (build_.testsInstall) {
        return true;
    }

    fs::create_directories(pluginFolder());
    fs::copy_file(build_.dll, pluginFolder() / "Quillon.dll", fs::copy_options::overwrite_existing);
    if (!build_.otherDll.empty()) {
        const fs::path other = prefix_ / "drive_c" / "Plugins64";
        fs::create_directories(other);
        fs::copy_file(build_.otherDll, other / "Quillon.dll", fs::copy_options::overwrite_existing);
        // In the x86 suite the 64-bit DLL is registered first and the 32-bit one after it;
        // unregisterAndCheck removes them in the opposite order.
        if (!registerPlugin(otherPluginWindowsPath(), false, why)) {
            return false;
        }
        otherRegistered_ = true;
    }
    if (!registerPlugin(pluginWindowsPath(), build_.x86, why)) {
        return false;
    }
    registered_ = true;
    return true;
}

// Unregisters only after a complete set-up: the plugin registered, the second DLL too where there
// is one, and no error. Otherwise the checks would report follow-up failures.
void WineEnvironment::TearDown()
{
    if (missing_) {
        return;
    }
    if (registered_ && (otherRegistered_ || build_.otherDll.empty()) && !setUpError_) {
        unregisterAndCheck();
    }
    run({"wineserver", "-k"});
    // Waits for the server's end before the folder is removed, since the server writes the
    // registry files into the prefix as it stops. After savedRegistry the pid is already -1 and
    // this returns at once.
    stop(wineserver_, SIGTERM);
    stop(xvfb_, SIGTERM);
    if (std::getenv("QUILLON_KEEP_WINE_PREFIX") != nullptr && root_) {
        root_->keep();
        std::printf("Wine tests: the prefix stays in %s\n", root_->path().c_str());
    }
    root_.reset();
}

// A failing regsvr32 is recorded without ending the function, so the copied class key goes in any
// case. The copied ProgID stays; unregisterAndCheck deletes it once both DLLs are done.
void WineEnvironment::unregister(const std::string& windowsPath, bool x86)
{
    const RunResult reg = run({regsvr32(x86), "/s", "/u", windowsPath}, {}, std::chrono::seconds(600));
    EXPECT_EQ(reg.exitCode, 0) << regsvr32(x86) << " /u " << windowsPath << " failed: " << reg.errorText;
    regDelete("HKLM\\Software\\Classes\\CLSID\\" + std::string(ClassId), x86 ? "/reg:32" : "/reg:64");
}

void WineEnvironment::unregisterAndCheck()
{
    const std::string classes = "Software\\Classes\\";
    if (build_.x86) {
        // The 32-bit DLL goes first: the 64-bit one keeps its own entry of
        // the type library. (Wine 8 keeps one view of the user's classes, so
        // the class key both wrote goes with the first; see WineX86Test.cpp.)
        unregister(pluginWindowsPath(), true);
        const std::string library = std::string("TypeLib\\") + LibraryId + "\\1.0\\0\\";
        // Either hive counts, because Wine may put the type library's entry in the machine-wide
        // one.
        const auto libraryEntry = [&](const std::string& kind) {
            return regKeyExists("HKCU\\" + classes + library + kind) ||
                   regKeyExists("HKLM\\" + classes + library + kind);
        };
        EXPECT_TRUE(libraryEntry("win64"));
        EXPECT_FALSE(libraryEntry("win32"));
        unregister(otherPluginWindowsPath(), false);
    } else {
        unregister(pluginWindowsPath(), false);
    }
    regDelete("HKLM\\" + classes + ProgId, "/reg:32");
    regDelete("HKLM\\" + classes + ProgId, "/reg:64");
    expectNothingRegistered();
}

// Two hives, two views and four keys make 16 queries. They come before savedRegistry, which stops
// the server that answers them.
void WineEnvironment::expectNothingRegistered()
{
    const std::string classes = "Software\\Classes\\";
    // Wine registers a type library for the user machine-wide, so both hives
    // are looked at, in both views.
    for (const char* hive : {"HKCU", "HKLM"}) {
        for (const char* view : {"/reg:32", "/reg:64"}) {
            for (const std::string& key :
                 {std::string("CLSID\\") + ClassId, std::string(ProgId), std::string("TypeLib\\") + LibraryId,
                  std::string("Interface\\") + InterfaceId}) {
                const std::string full = std::string(hive) + "\\" + classes + key;
                EXPECT_FALSE(regKeyExists(full, view))
                    << full << " (" << view << ") is still there after unregistration";
            }
        }
    }
    // Everything Wine keeps, written out: no trace of the identifiers.
    const std::string registry = savedRegistry();
    // Characters 1 to 36 are the identifier without its braces, so it is found in either notation.
    // Both sides are lowered, as hex digits may be written in either case.
    for (const std::string& id : {std::string(ClassId).substr(1, 36), std::string(LibraryId).substr(1, 36),
                                  std::string(InterfaceId).substr(1, 36), std::string(ProgId)}) {
        std::string lower = id;
        for (char& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::string haystack = registry;
        for (char& c : haystack) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        EXPECT_EQ(haystack.find(lower), std::string::npos) << id << " is still in the registry after unregistration";
    }
}

// The files are complete only once the server has ended, hence the wait in stop() before reading.
// A file that cannot be opened adds nothing to the text.
std::string WineEnvironment::savedRegistry()
{
    run({"wineserver", "-k"});
    stop(wineserver_, SIGTERM);
    std::string text;
    for (const char* file : {"system.reg", "user.reg", "userdef.reg"}) {
        std::ifstream in(prefix_ / file, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        text += content.str();
    }
    return text;
}

// Starts from the test process's own variables and overrides what Wine must not take from the
// user. TMPDIR has to be the same for the server and its clients, as the socket may lie below it.
std::map<std::string, std::string> WineEnvironment::environment() const
{
    std::map<std::string, std::string> env = test::currentEnvironment();
    env["WINEPREFIX"] = prefix_.string();
    env["WINEDEBUG"] = "-all";
    // The 64-bit loader, from which Wine finds the 32-bit one for 32-bit
    // programs.
    env["WINELOADER"] = QUILLON_WINE64;
    // No Mono or Gecko: their install dialogs would wait for an answer.
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
    // One temporary folder for every call of the run.
    env["TMPDIR"] = root_ ? root_->path().string() : std::string();
    // Without these two variables a program cannot open windows on the desktop of whoever runs the
    // tests; DISPLAY comes back only as the suite's own Xvfb.
    env.erase("WAYLAND_DISPLAY");
    if (display_.empty()) {
        env.erase("DISPLAY");
    } else {
        env["DISPLAY"] = display_;
    }
    return env;
}

// Needs at least one argument. Output is gathered after the wait for the exit, so the lines are
// those of the whole run.
RunResult WineEnvironment::run(const std::vector<std::string>& args, const std::string& input,
                               std::chrono::milliseconds limit) const
{
    std::vector<std::string> argv = args;
    // wineserver is a native program; everything else is a Windows program, or one built into
    // Wine, and needs the loader in front.
    if (argv.front() != "wineserver") {
        argv.insert(argv.begin(), QUILLON_WINE64);
    }
    ChildProcess process(argv, environment(), wineOptions());
    if (!input.empty()) {
        process.send(input);
    }
    // Closing the input gives the program an end of file, without which one that reads to the end
    // would wait until the limit.
    process.closeInput();
    RunResult result;
    result.exitCode = process.waitExit(limit);
    result.lines = process.lines();
    result.errorText = process.errorText();
    return result;
}

// Unlike runHost it leaves standard input open, so the caller can send a line, wait for the answer
// and send the next.
std::unique_ptr<ChildProcess> WineEnvironment::startHost() const
{
    return std::make_unique<ChildProcess>(std::vector<std::string>{QUILLON_WINE64, build_.host, "--auto-ok"},
                                          environment(), wineOptions());
}

std::unique_ptr<ChildProcess> WineEnvironment::start(const std::vector<std::string>& args) const
{
    std::vector<std::string> argv = {QUILLON_WINE64};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(std::move(argv), environment(), wineOptions());
}

RunResult WineEnvironment::runHost(const std::string& script) const { return run({build_.host, "--auto-ok"}, script); }

RunResult WineEnvironment::runProbe(const std::vector<std::string>& args) const
{
    std::vector<std::string> argv = {build_.probe};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

// Finds the value by the column layout of reg's output. Any nonzero exit of the query reads as
// absent.
std::optional<std::string> WineEnvironment::regValue(const std::string& key, const std::string& name,
                                                     const std::string& view) const
{
    std::vector<std::string> args = {"reg", "query", key};
    if (name.empty()) {
        args.push_back("/ve");
    } else {
        args.insert(args.end(), {"/v", name});
    }
    if (!view.empty()) {
        args.push_back(view);
    }
    const RunResult result = run(args);
    if (result.exitCode != 0) {
        return std::nullopt;
    }
    // "    NAME    REG_SZ    VALUE", "    (Default)    REG_SZ    VALUE"
    const std::string shown = name.empty() ? std::string("(Default)") : name;
    for (const std::string& line : result.lines) {
        const std::size_t at = line.find("    " + shown + "    ");
        if (at == std::string::npos) {
            continue;
        }
        // The 8 is the four blanks on each side of the name. For "    Port    REG_SZ    COM3" the
        // match is at 0, the rest from 12 is "REG_SZ    COM3", the gap is at 6, and the value from
        // 10 is "COM3".
        std::string rest = line.substr(at + shown.size() + 8);
        const std::size_t gap = rest.find("    ");
        // A type with no gap after it means an empty value, which is returned as an empty string
        // and so differs from an absent one.
        return gap == std::string::npos ? std::string() : rest.substr(gap + 4);
    }
    return std::nullopt;
}

bool WineEnvironment::regKeyExists(const std::string& key, const std::string& view) const
{
    std::vector<std::string> args = {"reg", "query", key};
    if (!view.empty()) {
        args.push_back(view);
    }
    return run(args).exitCode == 0;
}

// /f overwrites an existing value without asking. A failure is recorded against the running test,
// which goes on.
void WineEnvironment::regSet(const std::string& key, const std::string& name, const std::string& value,
                             const std::string& type) const
{
    const RunResult result = run({"reg", "add", key, "/v", name, "/t", type, "/d", value, "/f"});
    EXPECT_EQ(result.exitCode, 0) << "reg add " << key << " " << name;
}

// The result is not looked at: callers also delete keys that may not be there.
void WineEnvironment::regDelete(const std::string& key, const std::string& view) const
{
    std::vector<std::string> args = {"reg", "delete", key, "/f"};
    if (!view.empty()) {
        args.push_back(view);
    }
    run(args);
}

void WineEnvironment::linkComPort(int n, const std::string& device) const
{
    const fs::path link = prefix_ / "dosdevices" / ("com" + std::to_string(n));
    std::error_code ignored;
    // Removes the link itself, not the device it points to; create_symlink throws when the name is
    // already taken.
    fs::remove(link, ignored);
    fs::create_symlink(device, link);
}

}  // namespace quillon::wine
