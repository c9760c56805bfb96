/*
 * Runs a real olad as a child process on a throwaway configuration and talks to it over its client
 * API, so that tests can send, fetch and time DMX frames. The constructor settles the port and
 * writes the configuration, start() launches olad and polls that port, and stop() or the
 * destructor ends it. A client owns one connection and a select server that turns only while
 * send(), fetch() or listen() waits, so its callbacks run on the caller's thread.
 * enterOwnNetwork() comes before addVethPair(), which changes whatever network the process is in.
 */
#include "OlaDaemon.h"

#include <ola/Callback.h>
#include <ola/DmxBuffer.h>
#include <ola/client/OlaClient.h>
#include <ola/io/SelectServer.h>
#include <ola/network/IPV4Address.h>
#include <ola/network/SocketAddress.h>
#include <ola/network/TCPSocket.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillon::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every plugin olad 0.10 knows; those not asked for are switched off.
constexpr const char* KnownPlugins[] = {
    "artnet",  "dummy",   "e131",    "espnet",           "ftdidmx", "gpio",     "karate",
    "kinet",   "milinst", "opendmx", "openpixelcontrol", "osc",     "pathport", "renard",
    "sandnet", "shownet", "spi",     "stageprofi",       "uartdmx", "usbdmx",   "usbserial"};

// Bounds the wait for olad's port to open and, in stop(), the wait for its exit.
constexpr auto StartLimit = 15s;
constexpr auto AnswerLimit = 5s;

// The user olad runs as when this process is root.
const passwd* unprivilegedUser()
{
    // The entry lives in storage that the next getpwnam() call may overwrite, so callers take the
    // ids from it at once.
    for (const char* name : {"olad", "nobody"}) {
        if (const passwd* user = ::getpwnam(name)) {
            return user;
        }
    }
    return nullptr;
}

bool programOnPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        // The last folder has no colon after it: find() gives npos and min() turns that into the
        // length. "/usr/bin:/bin" gives 0 to 8, then 9 to 13, and start = 14 ends the loop. With
        // npos itself, end + 1 would wrap to 0 and start over.
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        if (::access((folders.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// A completed TCP connect is the whole test; no RPC is spoken. With no listener, loopback refuses
// at once, which keeps the polling in start() quick.
bool answers(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

bool writeSetting(const char* path, const char* value)
{
    std::ofstream file(path);
    file << value << "\n";
    // The stream buffers, so a value the kernel rejects shows up only at the flush; a path that
    // did not open gives false too.
    file.flush();
    return static_cast<bool>(file);
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

std::optional<std::string> oladMissing()
{
    if (!programOnPath("olad")) {
        return "olad is not installed (scripts/setup.sh installs the package ola)";
    }
    // Root needs both a user to switch to and the tool that switches. start() takes the user's ids
    // as given, so a test run as root has to pass this check first.
    if (::geteuid() == 0 && (unprivilegedUser() == nullptr || !programOnPath("setpriv"))) {
        return "olad cannot run here: it refuses root, and there is no olad or nobody user (or no setpriv) to run "
               "it as";
    }
    return std::nullopt;
}

std::optional<std::string> enterOwnNetwork()
{
    // Static, so the process changes namespace once and later calls repeat the first outcome,
    // failure included. A second unshare would leave behind the interfaces already set up.
    static const std::optional<std::string> outcome = []() -> std::optional<std::string> {
        if (::geteuid() != 0) {
            return "needs root (a network namespace of its own)";
        }
        // Moves only the calling thread; threads and child processes it starts afterwards inherit
        // the namespace, which is how olad and the ip commands end up in it.
        if (::unshare(CLONE_NEWNET) != 0) {
            return std::string("needs a network namespace of its own, which cannot be made here (unshare: ") +
                   std::strerror(errno) + ")";
        }
        if (!run("ip link set lo up")) {
            return "needs a network namespace of its own: its loopback cannot be brought up (ip link set lo up)";
        }
        return std::nullopt;
    }();
    return outcome;
}

std::optional<std::string> addVethPair()
{
    // The order matters: the pair must exist before it gets addresses, and qola1 must be up before
    // the route. The route sends multicast out through qola1, so it arrives on qola0. The first
    // failing step ends the chain and earlier ones stay in place, so a second call in the same
    // namespace fails at the first command.
    if (!run("ip link add qola0 type veth peer name qola1") || !run("ip addr add 10.77.0.1/24 dev qola0") ||
        !run("ip addr add 10.77.0.2/24 dev qola1") || !run("ip link set qola0 up") || !run("ip link set qola1 up") ||
        !run("ip route add 239.0.0.0/8 dev qola1") ||
        // The pair's packets come from an address of this namespace's own
        // (/proc/sys/net is the namespace's).
        !writeSetting("/proc/sys/net/ipv4/conf/all/rp_filter", "0") ||
        !writeSetting("/proc/sys/net/ipv4/conf/qola0/rp_filter", "0") ||
        !writeSetting("/proc/sys/net/ipv4/conf/qola0/accept_local", "1")) {
        return "needs a network namespace of its own with a veth pair, which cannot be made here (ip link add ... type "
               "veth)";
    }
    return std::nullopt;
}

// Binding to port 0 lets the kernel choose, and getsockname() reads the choice back. Nothing holds
// the port after the return.
std::uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("no free TCP port on loopback");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

OlaDaemon::OlaDaemon(OladSettings settings) : settings_(std::move(settings))
{
    // A port given by the caller is kept, which lets a restarted olad come back where its clients
    // look for it.
    if (settings_.port == 0) {
        settings_.port = freePort();
    }
    char pattern[] = "/tmp/quillon-olad-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("cannot make olad's configuration folder");
    }
    folder_ = pattern;
    for (const char* name : KnownPlugins) {
        std::ofstream file(folder_ / (std::string("ola-") + name + ".conf"));
        // A plugin asked for gets its own lines after the switch: "input_ports = 1" becomes
        // "enabled = true", then "input_ports = 1". A name that is not in KnownPlugins gets no
        // file.
        const auto own = settings_.plugins.find(name);
        file << (own != settings_.plugins.end() ? "enabled = true\n" + own->second + "\n" : "enabled = false\n");
    }
    std::ofstream(folder_ / "ola-port.conf") << settings_.ports << "\n";
    // mkdtemp() makes the folder for its owner alone, here root, so olad could not enter it as
    // another user. This runs after the files are written, so that they change hands too.
    if (::geteuid() == 0) {
        if (const passwd* user = unprivilegedUser()) {
            for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder_)) {
                [[maybe_unused]] const int ignored = ::chown(entry.path().c_str(), user->pw_uid, user->pw_gid);
            }
            [[maybe_unused]] const int ignored = ::chown(folder_.c_str(), user->pw_uid, user->pw_gid);
        }
    }
}

OlaDaemon::~OlaDaemon()
{
    // olad has to be gone before its folder is removed. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    stop();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

bool OlaDaemon::start(std::string& why)
{
    std::vector<std::string> argv;
    if (::geteuid() == 0) {
        const passwd* user = unprivilegedUser();
        // setpriv replaces itself with olad, so the child's pid is olad's own and the SIGTERM in
        // stop() reaches it.
        argv = {"setpriv", std::string("--reuid=") + std::to_string(user->pw_uid),
                "--regid=" + std::to_string(user->pw_gid), "--clear-groups"};
    }
    for (const std::string& arg :
         {std::string("olad"), std::string("--config-dir"), folder_.string(), std::string("--rpc-port"),
          std::to_string(settings_.port), std::string("--no-http"), std::string("--no-register-with-dns-sd"),
          std::string("--log-level"), std::string("1")}) {
        argv.push_back(arg);
    }
    std::map<std::string, std::string> environment = currentEnvironment();
    environment["HOME"] = folder_.string();
    process_ = std::make_unique<ChildProcess>(argv, environment);
    const auto deadline = std::chrono::steady_clock::now() + StartLimit;
    while (!answers(settings_.port)) {
        if (process_->outputEnded() || std::chrono::steady_clock::now() >= deadline) {
            // The error text is read before stop(), which destroys the process object that holds
            // it.
            why = "olad did not start: " + process_->errorText();
            stop();
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void OlaDaemon::stop()
{
    // Makes stop() harmless when nothing runs, as in the destructor after a failed start.
    if (!process_) {
        return;
    }
    ::kill(process_->pid(), SIGTERM);
    process_->waitExit(std::chrono::milliseconds(StartLimit));
    process_.reset();
}

struct OlaTestClient::Impl {
    ::ola::io::SelectServer server;
    // Declared before the client, which holds a plain pointer to it: members are destroyed in
    // reverse, so the client goes first.
    std::unique_ptr<::ola::network::TCPSocket> socket;
    std::unique_ptr<::ola::client::OlaClient> client;

    // Runs the select server until `done` holds or the limit passes.
    template <class Done>
    bool waitFor(Done done)
    {
        const auto deadline = std::chrono::steady_clock::now() + AnswerLimit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            // Blocks for at most 10 ms when nothing arrives, so `done` and the limit are looked at
            // again at least that often while idle.
            server.RunOnce(::ola::TimeInterval(0, 10000));
        }
        return true;
    }
};

OlaTestClient::OlaTestClient(std::uint16_t port) : impl_(std::make_unique<Impl>())
{
    impl_->socket.reset(::ola::network::TCPSocket::Connect(
        ::ola::network::IPV4SocketAddress(::ola::network::IPV4Address::Loopback(), port)));
    if (!impl_->socket) {
        return;
    }
    impl_->client = std::make_unique<::ola::client::OlaClient>(impl_->socket.get());
    // Without this, RunOnce() would not see olad's replies and each call would run into
    // AnswerLimit.
    impl_->server.AddReadDescriptor(impl_->socket.get());
    if (!impl_->client->Setup()) {
        impl_->client.reset();
    }
}

OlaTestClient::~OlaTestClient()
{
    // The select server must drop the descriptor while the socket still exists.
    if (impl_->socket) {
        impl_->server.RemoveReadDescriptor(impl_->socket.get());
    }
    impl_->client.reset();
}

bool OlaTestClient::connected() const { return impl_->client != nullptr; }

bool OlaTestClient::send(unsigned universe, const std::vector<std::uint8_t>& values)
{
    if (!connected()) {
        return false;
    }
    // Empty until olad answers, which tells a missing answer from a refusal; both return false.
    // True means olad has taken the frame, so frames sent one after another stay in order.
    std::optional<bool> succeeded;
    auto* done = ::ola::NewSingleCallback(
        +[](std::optional<bool>* out, const ::ola::client::Result& result) { *out = result.Success(); }, &succeeded);
    impl_->client->SendDMX(universe, ::ola::DmxBuffer(values.data(), static_cast<unsigned>(values.size())),
                           ::ola::client::SendDMXArgs(done));
    return impl_->waitFor([&] { return succeeded.has_value(); }) && *succeeded;
}

std::optional<std::vector<std::uint8_t>> OlaTestClient::fetch(unsigned universe)
{
    if (!connected()) {
        return std::nullopt;
    }
    bool answered = false;
    std::optional<std::vector<std::uint8_t>> values;
    impl_->client->FetchDMX(
        universe,
        ::ola::NewSingleCallback(
            +[](bool* out, std::optional<std::vector<std::uint8_t>>* into, const ::ola::client::Result& result,
                const ::ola::client::DMXMetadata&, const ::ola::DmxBuffer& buffer) {
                *out = true;
                if (result.Success()) {
                    *into = std::vector<std::uint8_t>(buffer.GetRaw(), buffer.GetRaw() + buffer.Size());
                }
            },
            &answered, &values));
    // A timeout and a failed result both give nullopt; a universe without data gives an empty
    // vector.
    if (!impl_->waitFor([&] { return answered; })) {
        return std::nullopt;
    }
    return values;
}

}  // namespace quillon::test

namespace quillon::test {

std::optional<std::vector<std::chrono::steady_clock::time_point>>
OlaTestClient::listen(unsigned universe, std::chrono::milliseconds window)
{
    if (!connected()) {
        return std::nullopt;
    }
    using Times = std::vector<std::chrono::steady_clock::time_point>;
    Times times;
    // Set before the registration, so that a first frame arriving along with the answer is
    // counted. This callback runs once per frame, unlike the single-use ones, and notes only the
    // arrival time.
    impl_->client->SetDMXCallback(::ola::NewCallback(
        +[](Times* into, unsigned wanted, const ::ola::client::DMXMetadata& metadata, const ::ola::DmxBuffer&) {
            // The client has one DMX callback for all its universes, so frames of others are
            // dropped here.
            if (metadata.universe == wanted) {
                into->push_back(std::chrono::steady_clock::now());
            }
        },
        &times, universe));
    std::optional<bool> registered;
    impl_->client->RegisterUniverse(
        universe, ::ola::client::REGISTER,
        ::ola::NewSingleCallback(
            +[](std::optional<bool>* out, const ::ola::client::Result& result) { *out = result.Success(); },
            &registered));
    if (!impl_->waitFor([&] { return registered.has_value(); }) || !*registered) {
        return std::nullopt;
    }
    // The window opens only once olad has confirmed the registration; frames seen during that wait
    // are already in `times`.
    const auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
        impl_->server.RunOnce(::ola::TimeInterval(0, 10000));
    }
    // The callback points at the local `times`, so it has to go before the return.
    impl_->client->SetDMXCallback(nullptr);
    return times;
}

}  // namespace quillon::test
