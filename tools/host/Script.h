// The host's script language: one host call per line.
//
//   init [TITLE [FILE]]   init(TITLE, FILE, helper)    init -> false
//   enable | disable      Enable | Disable             enable -> true
//   set CH VAL            SetChannel(CH, VAL)          set -> true VAL2
//   name                  PluginName                   name -> Quillon - USB DMX Interface
//   configure             Configure                    configure -> false
//   term                  Term                         term -> false
//   wait MS               runs the event loop MS ms    (nothing)
//
// and the host's own lines: await, dialog (on the open configuration dialog,
// DialogCommands.cpp), echo, emu (with --emulate), help, quit.
// A failing call prints "<command> -> error: <text>". Words are separated by
// blanks; "double quotes" keep blanks in one word; a word that starts with
// # begins a comment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

struct QuillonOutputDriver;

namespace quillon::emu {
class Emulator;
class Controller;
}  // namespace quillon::emu

namespace quillon::host {

class HelperObject;

// What the commands act on. Filled in by main before the first line runs.
struct Session {
    QuillonOutputDriver* driver = nullptr;
    HelperObject* helper = nullptr;
    std::string pluginFileName;
    emu::Emulator* emulator = nullptr;
    emu::Controller* emulatorControl = nullptr;
    bool hasEmulator = false;  // known before the plugin is loaded
};

// One script line, parsed and ready to run.
struct Step {
    std::function<void()> run;
    int delayMs = 0;  // let the event loop run this long afterwards
    // Run the loop until this holds, at most timeoutMs; then onTimeout.
    std::function<bool()> until;
    int timeoutMs = 0;
    std::function<void()> onTimeout;
    bool quit = false;
};

using Args = std::vector<std::string>;

// One entry of the command table.
struct CommandSpec {
    const char* name;
    const char* usage;
    const char* help;
    // Fills `step` from the words after the command name; returns an error
    // text, or "" when the line is good.
    std::function<std::string(Session&, const Args&, Step&)> parse;
};

const std::vector<CommandSpec>& commandTable();

// The dialog commands (DialogCommands.cpp).
std::string parseDialog(Session& session, const Args& args, Step& step);

// Splits a line into words; nullopt with `error` for an open quote. An empty
// result is a blank or comment line.
std::optional<Args> splitWords(const std::string& line, std::string& error);

// Parses one line: nullopt for a blank or comment line; `error` is set when
// the line cannot be parsed.
std::optional<Step> parseLine(Session& session, const std::string& line, std::string& error);

}  // namespace quillon::host
