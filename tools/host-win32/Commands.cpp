// The command table of quillon-host.exe: the same commands, usage lines,
// checks and output lines as quillon-host, calling the plugin through
// IDispatch.
#include "DispatchDriver.h"
#include "HelperObject.h"
#include "Output.h"
#include "Script.h"

#include <oleauto.h>

#include <charconv>
#include <climits>
#include <cstdint>

namespace quillon::host {
namespace {

// ---------------------------------------------------------------------------
// Words and numbers

bool toInt(const std::string& text, long long min, long long max, long long& out)
{
    // Parsed into a local, so `out` is untouched on failure. The text must be used up entirely:
    // "5x", "+5" and an empty text are refused. The 64-bit type lets a number just beyond the
    // 32-bit range be parsed and then refused by the range test.
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        return false;
    }
    out = value;
    return true;
}

// The parse functions return their error as text, and an empty text means success; this builds the
// one for numbers. For CH, "0", 1 and 512 it reads: CH must be a whole number from 1 to 512, not
// "0".
std::string badNumber(const char* what, const std::string& text, long long min, long long max)
{
    return std::string(what) + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
           ", not \"" + text + "\"";
}

// ---------------------------------------------------------------------------
// Calling the plugin

std::string textOf(const VARIANT& value)
{
    // Initialised before anything else, so VariantClear below has a valid variant to work on even
    // when the conversion failed.
    VARIANT converted;
    VariantInit(&converted);
    // Booleans are spelled out here because VariantChangeType, with no flags, would turn true into
    // "-1".
    if (V_VT(&value) == VT_BOOL) {
        return V_BOOL(&value) != VARIANT_FALSE ? "true" : "false";
    }
    std::string text;
    // A null BSTR is a legal empty string, so it leaves the text empty, as a failed conversion
    // does. The cast only satisfies the signature: source and target differ, so `value` is not
    // changed.
    if (SUCCEEDED(VariantChangeType(&converted, const_cast<VARIANT*>(&value), 0, VT_BSTR)) &&
        V_BSTR(&converted) != nullptr) {
        const BSTR b = V_BSTR(&converted);
        // The first call measures and the second converts. Passing the BSTR's own length keeps
        // embedded nulls and leaves the terminator out of the count.
        const int n = WideCharToMultiByte(CP_UTF8, 0, b, static_cast<int>(SysStringLen(b)), nullptr, 0, nullptr, nullptr);
        text.assign(static_cast<std::size_t>(n), '\0');
        WideCharToMultiByte(CP_UTF8, 0, b, static_cast<int>(SysStringLen(b)), text.data(), n, nullptr, nullptr);
    }
    VariantClear(&converted);
    return text;
}

// Prints "<command> -> <result>" or "<command> -> error: <text>".
void report(const char* command, const DispatchDriver::Outcome& outcome, const std::string& extra = {})
{
    // `extra` follows the result directly, so the caller supplies the leading space; after an
    // error it is left out.
    if (outcome.failed) {
        printLine(std::string(command) + " -> error: " + outcome.error);
    } else {
        printLine(std::string(command) + " -> " + textOf(outcome.result) + extra);
    }
}

using BoolMethod = DispatchDriver::Outcome (DispatchDriver::*)();

// The shared parser for driver methods without arguments. The method is a template argument, so
// each table entry names its own. `command` is kept as a pointer in the step and must outlive it,
// which the literals in the table do.
template <BoolMethod Method>
std::string noArgs(const char* command, Session& session, const Args& args, Step& step)
{
    if (!args.empty()) {
        return std::string("usage: ") + command;
    }
    // The session is held by reference and its driver is looked up when the step runs, not when
    // the line is parsed. The session must therefore outlive the step.
    step.run = [&session, command] { report(command, (session.driver->*Method)()); };
    return {};
}

// ---------------------------------------------------------------------------
// The commands

std::string parseInit(Session& session, const Args& args, Step& step)
{
    if (args.size() > 2) {
        return "usage: init [TITLE [FILE]]";
    }
    // Absent and empty are kept apart: plain init uses the default title, while init "" passes an
    // empty one.
    const std::optional<std::string> title = args.empty() ? std::nullopt : std::optional(args[0]);
    const std::optional<std::string> file = args.size() < 2 ? std::nullopt : std::optional(args[1]);
    step.run = [&session, title, file] {
        report("init",
               session.driver->init(title.value_or("Velomar"), file.value_or(session.pluginFileName), session.helper));
    };
    return {};
}

// The numbers are held to 32 bits, the width of a long on Windows, and not to DMX ranges, so set 0
// 300 still reaches the plugin.
std::string parseSet(Session& session, const Args& args, Step& step)
{
    if (args.size() != 2) {
        return "usage: set CH VAL";
    }
    long long channel = 0;
    long long value = 0;
    if (!toInt(args[0], INT32_MIN, INT32_MAX, channel)) {
        return badNumber("CH", args[0], INT32_MIN, INT32_MAX);
    }
    if (!toInt(args[1], INT32_MIN, INT32_MAX, value)) {
        return badNumber("VAL", args[1], INT32_MIN, INT32_MAX);
    }
    step.run = [&session, channel, value] {
        // Captured values are const inside the lambda, so the call gets locals. What is printed is
        // what `val` holds once the call has returned.
        long ch = static_cast<long>(channel);
        long val = static_cast<long>(value);
        const DispatchDriver::Outcome outcome = session.driver->SetChannel(ch, val);
        report("set", outcome, " " + std::to_string(val));
    };
    return {};
}

std::string parseName(Session& session, const Args& args, Step& step)
{
    if (!args.empty()) {
        return "usage: name";
    }
    step.run = [&session] { report("name", session.driver->PluginName()); };
    return {};
}

std::string parseWait(Session&, const Args& args, Step& step)
{
    // A day is 86,400,000 ms, well inside an int, so the cast to delayMs below loses nothing.
    constexpr long long MaxWait = 24LL * 3600 * 1000;
    long long ms = 0;
    if (args.size() != 1) {
        return "usage: wait MS";
    }
    if (!toInt(args[0], 0, MaxWait, ms)) {
        return badNumber("MS", args[0], 0, MaxWait);
    }
    // The waiting is all in delayMs; the action is a function that does nothing rather than none
    // at all.
    step.run = [] {};
    step.delayMs = static_cast<int>(ms);
    return {};
}

std::string parseAwait(Session& session, const Args& args, Step& step)
{
    constexpr long long MaxWait = 24LL * 3600 * 1000;
    long long channel = 0;
    long long value = 0;
    // Stands when MS is not given. The other two numbers have no default, so their words are
    // required.
    long long timeout = 5000;
    if (args.size() < 3 || args.size() > 4 || args[0] != "dmxin") {
        return "usage: await dmxin CH VAL [MS]";
    }
    if (!toInt(args[1], 1, 512, channel)) {
        return badNumber("CH", args[1], 1, 512);
    }
    if (!toInt(args[2], 0, 255, value)) {
        return badNumber("VAL", args[2], 0, 255);
    }
    if (args.size() == 4 && !toInt(args[3], 0, MaxWait, timeout)) {
        return badNumber("MS", args[3], 0, MaxWait);
    }
    step.run = [] {};
    // Tests the value held, not a fresh arrival, so a channel that already holds VAL satisfies it.
    // seen() comes first, so lastValue() is not consulted for a channel that has had no value.
    step.until = [&session, channel, value] {
        const int ch = static_cast<int>(channel);
        return session.helper->seen(ch) && session.helper->lastValue(ch) == value;
    };
    step.timeoutMs = static_cast<int>(timeout);
    // Captures copies, since this runs long after the parser's locals are gone.
    step.onTimeout = [channel, value, timeout] {
        printLine("await -> timeout after " + std::to_string(timeout) + " ms waiting for dmxin " +
                  std::to_string(channel) + " " + std::to_string(value));
    };
    return {};
}

std::string parseEcho(Session&, const Args& args, Step& step)
{
    std::string text;
    for (const std::string& word : args) {
        // The words are joined with single spaces, so extra spaces between them are lost unless
        // quoted. An unquoted word that starts with # never arrives here: splitWords ends the line
        // there.
        text += (text.empty() ? "" : " ") + word;
    }
    step.run = [text] { printLine("# " + text); };
    return {};
}

// Refuses while parsing, so no step is made. Its place in the table keeps it in the help and gives
// a clearer answer than "unknown command".
std::string parseEmu(Session&, const Args&, Step&)
{
    return "emu needs the built-in emulator (start quillon-host with --emulate)";
}

std::string parseHelp(Session&, const Args&, Step& step)
{
    step.run = [] {
        // The table is asked for when the step runs. By then it is complete, although it contains
        // this very command.
        for (const CommandSpec& spec : commandTable()) {
            printLine(std::string("help -> ") + spec.usage + ": " + spec.help);
        }
    };
    return {};
}

std::string parseQuit(Session&, const Args& args, Step& step)
{
    if (!args.empty()) {
        return "usage: quit";
    }
    step.run = [] {};
    step.quit = true;
    return {};
}

}  // namespace

// Built on the first call and kept, so references to its entries stay valid. Its order is the
// order of the help and of the list in the unknown-command message.
const std::vector<CommandSpec>& commandTable()
{
    static const std::vector<CommandSpec> table = {
        {"init", "init [TITLE [FILE]]", "init(TITLE, FILE, helper); defaults Velomar and the plugin file's name",
         parseInit},
        {"enable", "enable", "Enable: opens the port and switches the interface on",
         [](Session& s, const Args& a, Step& st) { return noArgs<&DispatchDriver::Enable>("enable", s, a, st); }},
        {"disable", "disable", "Disable: switches the interface off and closes the port",
         [](Session& s, const Args& a, Step& st) { return noArgs<&DispatchDriver::Disable>("disable", s, a, st); }},
        {"set", "set CH VAL", "SetChannel(CH, VAL); prints the value after the call", parseSet},
        {"name", "name", "PluginName", parseName},
        {"configure", "configure", "Configure: the configuration dialog, modal",
         [](Session& s, const Args& a, Step& st) {
             return noArgs<&DispatchDriver::Configure>("configure", s, a, st);
         }},
        {"term", "term", "Term: saves the settings and releases the link",
         [](Session& s, const Args& a, Step& st) { return noArgs<&DispatchDriver::Term>("term", s, a, st); }},
        {"dialog",
         "dialog select CONTROL ENTRY | check CONTROL on|off | text CONTROL | await CONTROL TEXT [MS] | close | "
         "grab FILE.png",
         "acts on the open configuration dialog as a user would, while configure waits in it", parseDialog},
        {"wait", "wait MS", "runs the event loop MS milliseconds", parseWait},
        {"await", "await dmxin CH VAL [MS]",
         "runs the event loop until DMX-In channel CH holds VAL (at most MS ms, default 5000)", parseAwait},
        {"echo", "echo TEXT", "prints # TEXT", parseEcho},
        {"emu", "emu LINE", "a control line for the built-in emulator (--emulate), e.g. emu dmxin 5 128", parseEmu},
        {"help", "help", "lists the commands", parseHelp},
        {"quit", "quit", "ends the script", parseQuit},
    };
    return table;
}

// An empty list means a blank line or only a comment; nullopt means an unclosed quote, with
// `error` set.
std::optional<Args> splitWords(const std::string& line, std::string& error)
{
    Args words;
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        // Only a # at the start of a word begins a comment; a#b is one ordinary word.
        if (c == '#') {
            break;
        }
        std::string word;
        // A quote is special only at the start of a word, and the closing one ends the word: "a"b
        // gives the two words a and b.
        if (c == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                const char d = line[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) {
                    word += line[i++];
                } else {
                    word += d;
                }
            }
            if (!closed) {
                error = "a quote is not closed";
                return std::nullopt;
            }
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '\n') {
                word += line[i++];
            }
        }
        // Added even when empty, so "" counts as an argument.
        words.push_back(std::move(word));
    }
    return words;
}

// There are three results: a step to run, nullopt with an empty `error` for a line with nothing to
// do, and nullopt with a message. A caller must look at `error` to tell the last two apart.
std::optional<Step> parseLine(Session& session, const std::string& line, std::string& error)
{
    error.clear();
    const std::optional<Args> words = splitWords(line, error);
    if (!words || words->empty()) {
        return std::nullopt;
    }
    const std::string& name = words->front();
    for (const CommandSpec& spec : commandTable()) {
        if (name == spec.name) {
            Step step;
            // The command's name is cut off, so args[0] is the first argument. A step half filled
            // before an error is thrown away.
            error = spec.parse(session, Args(words->begin() + 1, words->end()), step);
            if (!error.empty()) {
                return std::nullopt;
            }
            return step;
        }
    }
    std::string known;
    for (const CommandSpec& spec : commandTable()) {
        known += (known.empty() ? "" : ", ") + std::string(spec.name);
    }
    error = "unknown command \"" + name + "\" (commands: " + known + ")";
    return std::nullopt;
}

}  // namespace quillon::host
