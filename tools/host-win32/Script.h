// The host's script language, the same as quillon-host's on the other
// platforms: one host call per line.
//
//   init [TITLE [FILE]]   init(TITLE, FILE, helper)    init -> false
//   enable | disable      Enable | Disable             enable -> true
//   set CH VAL            SetChannel(CH, VAL)          set -> true VAL2
//   name                  PluginName                   name -> Quillon - USB DMX Interface
//   configure             Configure                    configure -> false
//   term                  Term                         term -> false
//   wait MS               runs the message loop MS ms  (nothing)
//
// and the host's own lines: await, dialog (on the open configuration dialog,
// DialogCommands.cpp), echo, emu (not here: no built-in emulator), help, quit. A failing call prints "<command> -> error: <text>".
// Words are separated by blanks; "double quotes" keep blanks in one word; a
// word that starts with # begins a comment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillon::host {

class DispatchDriver;
class HelperObject;

struct Session {
    DispatchDriver* driver = nullptr;
    HelperObject* helper = nullptr;
    std::string pluginFileName;
};

struct Step {
    std::function<void()> run;
    int delayMs = 0;  // let the message loop run this long afterwards
    // Run the loop until this holds, at most timeoutMs; then onTimeout.
    std::function<bool()> until;
    int timeoutMs = 0;
    std::function<void()> onTimeout;
    bool quit = false;
};

using Args = std::vector<std::string>;

struct CommandSpec {
    const char* name;
    const char* usage;
    const char* help;
    std::function<std::string(Session&, const Args&, Step&)> parse;
};

const std::vector<CommandSpec>& commandTable();

std::optional<Args> splitWords(const std::string& line, std::string& error);

std::optional<Step> parseLine(Session& session, const std::string& line, std::string& error);

// The dialog commands (DialogCommands.cpp).
std::string parseDialog(Session& session, const Args& args, Step& step);

}  // namespace quillon::host
