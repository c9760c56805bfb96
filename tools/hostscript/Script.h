// The host's script language, the same on every platform: one host call per
// line.
//
//   init [TITLE [FILE]]   init(TITLE, FILE, helper)    init -> false
//   enable | disable      Enable | Disable             enable -> true
//   set CH VAL            SetChannel(CH, VAL)          set -> true VAL2
//   name                  PluginName                   name -> Quillon - USB DMX Interface
//   configure             Configure                    configure -> false
//   term                  Term                         term -> false
//   release [dmxin]       the host's reference goes    release -> ok
//                         (dmxin: from inside the helper's next DMX-In call)
//   create                a new plugin object          create -> ok
//   wait MS               runs the event loop MS ms    (nothing)
//
// and the host's own lines: await, dialog (on the open configuration dialog),
// echo, emu (with a built-in emulator), help, quit. A failing call prints
// "<command> -> error: <text>". Words are separated by blanks; "double
// quotes" keep blanks in one word; a word that starts with # begins a
// comment.
//
// This part knows no toolkit: each host says how a call reaches the plugin
// (PluginCalls) and how the dialog is worked (DialogActions).
#pragma once

#include <chrono>
#include <thread>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillon::host {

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

// The outcome of one plugin call as the script prints it.
struct CallResult {
    bool failed = false;
    std::string text;  // the result, or why the call failed
};

// The plugin calls without arguments and with a boolean result.
enum class BoolCall { Enable, Disable, Configure, Term };

// How a call reaches the plugin. Called only when a step runs, so a script
// can be checked before the plugin is there.
class PluginCalls {
public:
    virtual ~PluginCalls() = default;
    virtual CallResult init(const std::string& title, const std::string& file) = 0;
    virtual CallResult call(BoolCall which) = 0;
    // Both go by reference: the plugin may clamp the value.
    virtual CallResult setChannel(std::int32_t& channel, std::int32_t& value) = 0;
    virtual CallResult pluginName() = 0;
    // init's default FILE.
    virtual std::string pluginFileName() const = 0;
    // Whether DMX-In channel (1..512) has brought a value and it is `value`.
    virtual bool dmxInHolds(int channel, int value) const = 0;
    // Lets go of the host's reference to the plugin object: at once, or from
    // inside the helper's next VLMR_DMXIn_SetChannel call, as a host that
    // drops the plugin in its DMX-In handler does. Calls fail until create.
    virtual CallResult releaseObject(bool onNextDmxIn) = 0;
    // Creates a new plugin object (the current one, if any, is released first).
    virtual CallResult createObject() = 0;
    // A built-in emulator, known before the plugin is loaded.
    virtual bool hasEmulator() const { return false; }
    // One control line for it; its replies.
    virtual std::vector<std::string> emulate(const std::string&) { return {}; }
    // The emulator's control lines and what they do; empty in a host without one.
    virtual std::vector<std::string> emulatorHelp() const { return {}; }

    // How long the host's DMX-In handler works on each value, as a host
    // that redraws its own screen per value does (0: at once). The host
    // calls workOnDmxIn() from its handler.
    void setDmxInWork(std::chrono::milliseconds work) { dmxInWork_ = work; }

protected:
    void workOnDmxIn() const
    {
        if (dmxInWork_.count() > 0) {
            std::this_thread::sleep_for(dmxInWork_);
        }
    }

private:
    std::chrono::milliseconds dmxInWork_{0};
};

// How the open configuration dialog is worked, as a user would. Each action
// prints its own "dialog -> ..." line.
class DialogActions {
public:
    virtual ~DialogActions() = default;
    virtual void select(const std::string& control, const std::string& entry) = 0;
    virtual void check(const std::string& control, bool on) = 0;
    virtual void text(const std::string& control) = 0;
    virtual void grab(const std::string& file) = 0;
    // Asks the shown window to close; false when none is shown.
    virtual bool close() = 0;
    // No window is left, shown or not: a closed one lingers until the
    // configure call has unwound.
    virtual bool gone() = 0;
    // The text the shown window's control shows, if there is one.
    virtual std::optional<std::string> shownText(const std::string& control) = 0;
};

// The host's own dialog actions (each host defines this).
DialogActions& hostDialog();

// What the commands act on.
struct ScriptTarget {
    PluginCalls& plugin;
    DialogActions& dialog;
};

// One entry of the command table.
struct CommandSpec {
    const char* name;
    const char* usage;
    const char* help;
    // Fills `step` from the words after the command name; returns an error
    // text, or "" when the line is good.
    std::function<std::string(ScriptTarget&, const Args&, Step&)> parse;
};

const std::vector<CommandSpec>& commandTable();

// The dialog commands (DialogCommands.cpp).
std::string parseDialog(DialogActions& dialog, const Args& args, Step& step);

// The dialog's controls and what the dialog commands do with each.
const std::vector<std::string>& dialogHelp();

// Prints "dialog -> error: <why>".
void dialogFail(const std::string& why);

// Splits a line into words; nullopt with `error` for an open quote. An empty
// result is a blank or comment line.
std::optional<Args> splitWords(const std::string& line, std::string& error);

// Parses one line: nullopt for a blank or comment line; `error` is set when
// the line cannot be parsed.
std::optional<Step> parseLine(ScriptTarget& target, const std::string& line, std::string& error);

}  // namespace quillon::host
