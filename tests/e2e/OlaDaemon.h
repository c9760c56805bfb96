// A real olad for the bridge's tests and bench: started with a configuration
// folder of its own in which only the plugins asked for are on (every plugin
// that opens serial devices stays off, so olad never touches a
// pseudo-terminal), as an unprivileged user when this process is root (olad
// refuses root), without its web server. And a small OLA client that sends
// and fetches frames, waiting for olad's answer each time.
#pragma once

#include "support/ChildProcess.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillon::test {

// Why olad cannot run here (not installed, no unprivileged user to run it as
// while root), or nothing.
std::optional<std::string> oladMissing();

// For a root process: a network namespace of its own with only loopback up,
// so olad's ports and sACN's multicast stay inside. Done once per process;
// the reason when it cannot be made.
std::optional<std::string> enterOwnNetwork();
// Two addresses on a veth pair in that namespace (olad's E1.31 plugin does
// not use loopback): 10.77.0.1 and 10.77.0.2, multicast routed to the pair.
std::optional<std::string> addVethPair();

// A TCP port nothing listens on now (in an own namespace: any).
std::uint16_t freePort();

struct OladSettings {
    std::uint16_t port = 0;  // olad's RPC port; 0 picks one
    // The plugin configuration files' contents by plugin name ("e131" ->
    // "ip = ..."); each is switched on, every other known plugin off.
    std::map<std::string, std::string> plugins;
    // ola-port.conf: which device port is patched to which universe.
    std::string ports;
};

class OlaDaemon {
public:
    explicit OlaDaemon(OladSettings settings);
    ~OlaDaemon();
    OlaDaemon(const OlaDaemon&) = delete;
    OlaDaemon& operator=(const OlaDaemon&) = delete;

    // Starts olad and waits until its RPC port answers; false with olad's
    // output in `why`.
    bool start(std::string& why);
    // SIGTERM, and the wait for its end.
    void stop();
    std::uint16_t port() const { return settings_.port; }

private:
    OladSettings settings_;
    std::filesystem::path folder_;
    std::unique_ptr<ChildProcess> process_;
};

// A client of olad's: every call waits for olad's answer (at most a few
// seconds) and says whether it came and succeeded.
class OlaTestClient {
public:
    explicit OlaTestClient(std::uint16_t port);
    ~OlaTestClient();
    OlaTestClient(const OlaTestClient&) = delete;
    OlaTestClient& operator=(const OlaTestClient&) = delete;

    bool connected() const;
    bool send(unsigned universe, const std::vector<std::uint8_t>& values);
    // The universe's current values (empty when olad has none, or failed).
    std::optional<std::vector<std::uint8_t>> fetch(unsigned universe);
    // Registers for the universe and notes when each frame comes, for as
    // long as `window` lasts; nothing when olad refuses.
    std::optional<std::vector<std::chrono::steady_clock::time_point>> listen(unsigned universe,
                                                                             std::chrono::milliseconds window);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::test
