#include "WineEnvironment.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace quillon::wine {
namespace fs = std::filesystem;
namespace {

bool onPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// The keys the harness copies below HKEY_LOCAL_MACHINE: Wine 8 does not
// merge HKEY_CURRENT_USER\Software\Classes into HKEY_CLASSES_ROOT, so a
// per-user registration is invisible to CoCreateInstance there. The copy is
// the test's own step; the plugin writes only per-user keys.
std::vector<std::string> copiedClassKeys() { return {std::string("CLSID\\") + ClassId, ProgId}; }

pid_t spawn(const std::vector<std::string>& args, int keepFd)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (keepFd >= 0) {
            ::fcntl(keepFd, F_SETFD, 0);
        }
        std::vector<char*> argv;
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

void stop(pid_t& pid, int signal)
{
    if (pid <= 0) {
        return;
    }
    ::kill(pid, signal);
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
    static auto* environment = new WineEnvironment;
    return *environment;
}

void WineEnvironment::SetUp()
{
#ifdef QUILLON_WINE_MISSING
    missing_ = std::string("Wine tests skipped: ") + QUILLON_WINE_MISSING;
#else
    if (!onPath("wine") || !onPath("wineserver")) {
        missing_ = "Wine tests skipped: wine is not installed (scripts/setup.sh installs wine64)";
    } else if (!fs::exists(QUILLON_WIN32_DLL) || !fs::exists(QUILLON_WIN32_HOST) || !fs::exists(QUILLON_WIN32_PROBE)) {
        missing_ = std::string("Wine tests skipped: the cross build is missing (") + QUILLON_WIN32_DLL + ")";
    }
#endif
    if (missing_) {
        std::printf("%s\n", missing_->c_str());
        return;
    }
    std::string why;
    if (!setUpPrefix(why)) {
        setUpError_ = why;
    }
}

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
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
                  fds[1]);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
        char c = 0;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') {
            break;
        }
        number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
        std::printf("Wine tests: Xvfb did not start; windows and message boxes are not tested\n");
        stop(xvfb_, SIGTERM);
        return;
    }
    display_ = ":" + number;
}

bool WineEnvironment::setUpPrefix(std::string& why)
{
    try {
        root_ = std::make_unique<test::TempFolder>("wine");
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    prefix_ = *root_ / "prefix";
    fs::create_directories(prefix_);
    startDisplay();

    // One wineserver for every call; its stderr goes nowhere, as it dumps
    // its state there each time a pseudo-terminal's far end closes.
    std::vector<std::string> serverArgs = {"env"};
    for (const auto& [key, value] : environment()) {
        serverArgs.push_back(key + "=" + value);
    }
    serverArgs.insert(serverArgs.end(), {"wineserver", "-f", "-p"});
    wineserver_ = spawn(serverArgs, -1);

    const auto started = std::chrono::steady_clock::now();
    ChildProcess boot({"wine", "wineboot", "-i"}, environment(), wineOptions((*root_ / "wineboot.log").string()));
    if (boot.waitExit(std::chrono::seconds(180)) != 0) {
        why = "wineboot -i failed; see " + (*root_ / "wineboot.log").string();
        return false;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("Wine tests: fresh prefix %s ready in %.1f s%s\n", prefix_.c_str(), seconds,
                display_.empty() ? " (no display)" : (" on display " + display_).c_str());

    // No window manager runs on the test display: Wine draws the window
    // frames itself and does not wait for a manager to confirm each window
    // as it opens and closes (about a second per message box otherwise).
    run({"reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Managed", "/d", "N", "/f"});

    fs::create_directories(pluginFolder());
    fs::copy_file(QUILLON_WIN32_DLL, pluginFolder() / "Quillon.dll", fs::copy_options::overwrite_existing);
    const RunResult reg = run({"regsvr32", "/s", pluginWindowsPath()});
    if (reg.exitCode != 0) {
        why = "regsvr32 " + pluginWindowsPath() + " failed with " + std::to_string(reg.exitCode) + ": " + reg.errorText;
        return false;
    }
    registered_ = true;
    for (const std::string& key : copiedClassKeys()) {
        run({"reg", "copy", "HKCU\\Software\\Classes\\" + key, "HKLM\\Software\\Classes\\" + key, "/s", "/f"});
    }
    return true;
}

void WineEnvironment::TearDown()
{
    if (missing_) {
        return;
    }
    if (registered_ && !setUpError_) {
        unregisterAndCheck();
    }
    run({"wineserver", "-k"});
    stop(wineserver_, SIGTERM);
    stop(xvfb_, SIGTERM);
    if (std::getenv("QUILLON_KEEP_WINE_PREFIX") != nullptr && root_) {
        root_->keep();
        std::printf("Wine tests: the prefix stays in %s\n", root_->path().c_str());
    }
    root_.reset();
}

void WineEnvironment::unregisterAndCheck()
{
    const RunResult reg = run({"regsvr32", "/s", "/u", pluginWindowsPath()});
    EXPECT_EQ(reg.exitCode, 0) << "regsvr32 /u failed: " << reg.errorText;
    for (const std::string& key : copiedClassKeys()) {
        regDelete("HKLM\\Software\\Classes\\" + key);
    }
    // Wine registers a type library for the user machine-wide, so both hives
    // are looked at.
    for (const char* hive : {"HKCU", "HKLM"}) {
        for (const std::string& key :
             {std::string("CLSID\\") + ClassId, std::string(ProgId), std::string("TypeLib\\") + LibraryId,
              std::string("Interface\\") + InterfaceId}) {
            const std::string full = std::string(hive) + "\\Software\\Classes\\" + key;
            EXPECT_FALSE(regKeyExists(full)) << full << " is still there after unregistration";
        }
    }
    // Everything Wine keeps, written out: no trace of the identifiers.
    const std::string registry = savedRegistry();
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

std::map<std::string, std::string> WineEnvironment::environment() const
{
    std::map<std::string, std::string> env = test::currentEnvironment();
    env["WINEPREFIX"] = prefix_.string();
    env["WINEDEBUG"] = "-all";
    // No Mono or Gecko: their install dialogs would wait for an answer.
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
    // One temporary folder for every call of the run.
    env["TMPDIR"] = root_ ? root_->path().string() : std::string();
    env.erase("WAYLAND_DISPLAY");
    if (display_.empty()) {
        env.erase("DISPLAY");
    } else {
        env["DISPLAY"] = display_;
    }
    return env;
}

RunResult WineEnvironment::run(const std::vector<std::string>& args, const std::string& input,
                               std::chrono::milliseconds limit) const
{
    std::vector<std::string> argv = args;
    if (argv.front() != "wineserver") {
        argv.insert(argv.begin(), "wine");
    }
    ChildProcess process(argv, environment(), wineOptions());
    if (!input.empty()) {
        process.send(input);
    }
    process.closeInput();
    RunResult result;
    result.exitCode = process.waitExit(limit);
    result.lines = process.lines();
    result.errorText = process.errorText();
    return result;
}

std::unique_ptr<ChildProcess> WineEnvironment::startHost() const
{
    return std::make_unique<ChildProcess>(std::vector<std::string>{"wine", QUILLON_WIN32_HOST, "--auto-ok"},
                                          environment(), wineOptions());
}

RunResult WineEnvironment::runHost(const std::string& script) const
{
    return run({QUILLON_WIN32_HOST, "--auto-ok"}, script);
}

RunResult WineEnvironment::runProbe(const std::vector<std::string>& args) const
{
    std::vector<std::string> argv = {QUILLON_WIN32_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

std::optional<std::string> WineEnvironment::regValue(const std::string& key, const std::string& name) const
{
    const RunResult result = run({"reg", "query", key, "/v", name});
    if (result.exitCode != 0) {
        return std::nullopt;
    }
    // "    NAME    REG_SZ    VALUE"
    for (const std::string& line : result.lines) {
        const std::size_t at = line.find("    " + name + "    ");
        if (at == std::string::npos) {
            continue;
        }
        std::string rest = line.substr(at + name.size() + 8);
        const std::size_t gap = rest.find("    ");
        return gap == std::string::npos ? std::string() : rest.substr(gap + 4);
    }
    return std::nullopt;
}

bool WineEnvironment::regKeyExists(const std::string& key) const { return run({"reg", "query", key}).exitCode == 0; }

void WineEnvironment::regSet(const std::string& key, const std::string& name, const std::string& value,
                             const std::string& type) const
{
    const RunResult result = run({"reg", "add", key, "/v", name, "/t", type, "/d", value, "/f"});
    EXPECT_EQ(result.exitCode, 0) << "reg add " << key << " " << name;
}

void WineEnvironment::regDelete(const std::string& key) const { run({"reg", "delete", key, "/f"}); }

void WineEnvironment::linkComPort(int n, const std::string& device) const
{
    const fs::path link = prefix_ / "dosdevices" / ("com" + std::to_string(n));
    std::error_code ignored;
    fs::remove(link, ignored);
    fs::create_symlink(device, link);
}

}  // namespace quillon::wine
