// The command table of quillon-host. A new command is one more entry in
// commandTable() below: its name, usage, help text and a parse function that
// checks the words and fills the Step to run (commands of their own module,
// such as the dialog's, can live in a file of their own and be added to the
// table here).
#include "Output.h"
#include "Script.h"

#include <charconv>
#include <climits>

namespace quillon::host {
namespace {

// ---------------------------------------------------------------------------
// Words and numbers

bool toInt(const std::string& text, long long min, long long max, long long& out)
{
    // std::from_chars takes a leading minus but neither a plus sign nor leading blanks, and
    // ignores the locale. It stops at the first character that is not a digit, so success alone
    // does not prove that the whole word was a number.
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // Three kinds of bad input end here: no digits or a number too big for long long (ec is set),
    // leftover characters ("12x" stops at the x, so end is short of the text's end), and a value
    // outside min to max, both of which are allowed. out keeps its old value in these cases.
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        return false;
    }
    out = value;
    return true;
}

std::string badNumber(const char* what, const std::string& text, long long min, long long max)
{
    // For CH with the limits 1 and 512 and the word 600 this gives: CH must be a whole number from
    // 1 to 512, not "600".
    return std::string(what) + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
           ", not \"" + text + "\"";
}

std::string joinWords(const Args& args)
{
    // The words come back with one blank between them, whatever stood in the script line. The
    // words a and b, written three blanks apart, become "a b"; blanks inside a quoted word stay,
    // but its quotes are gone.
    std::string text;
    for (const std::string& word : args) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

// Prints "<command> -> <result>" or "<command> -> error: <text>".
void report(const char* command, const CallResult& result, const std::string& extra = {})
{
    // extra is dropped on failure, so a value that belongs to a successful result never trails an
    // error text.
    if (result.failed) {
        printLine(std::string(command) + " -> error: " + result.text);
    } else {
        printLine(std::string(command) + " -> " + result.text + extra);
    }
}

// ---------------------------------------------------------------------------
// The commands

// enable, disable, configure, term: no arguments, a boolean result.
template <BoolCall Which>
std::string noArgs(const char* command, ScriptTarget& target, const Args& args, Step& step)
{
    if (!args.empty()) {
        return std::string("usage: ") + command;
    }
    // The step runs after this function has returned, so it holds a reference to the plugin calls
    // object itself and not to target; that object must outlive the step. command is kept as a
    // bare pointer, which is fine for the string literals that commandTable() passes.
    step.run = [&plugin = target.plugin, command] {
        // The next lines run while configure waits in its window; another
        // configure among them would open a second window over the first,
        // which no dialog line could tell apart.
        static bool configuring = false;
        if (Which == BoolCall::Configure) {
            // The refused call is reported as a failed result without reaching the plugin, and the
            // flag stays set, because the outer configure is still waiting and clears it itself.
            if (configuring) {
                report(command, {true, "the configuration dialog is already open (dialog close ends it)"});
                return;
            }
            // The flag is cleared by a destructor, so it also falls back when the call leaves by
            // an exception. Without that, each later configure would be refused. open lives until
            // the return below, thus across the whole modal call.
            struct Open {
                Open() { configuring = true; }
                ~Open() { configuring = false; }
            } open;
            report(command, plugin.call(Which));
            return;
        }
        report(command, plugin.call(Which));
    };
    return {};
}

std::string parseInit(ScriptTarget& target, const Args& args, Step& step)
{
    if (args.size() > 2) {
        return "usage: init [TITLE [FILE]]";
    }
    // A word left out and an empty word differ: init "" passes an empty title, while a bare init
    // leaves title unset and gets the default when the step runs.
    const std::optional<std::string> title = args.empty() ? std::nullopt : std::optional(args[0]);
    const std::optional<std::string> file = args.size() < 2 ? std::nullopt : std::optional(args[1]);
    step.run = [&plugin = target.plugin, title, file] {
        // The plugin's file name is asked for here and not while parsing, since a script can be
        // parsed before the plugin is there.
        report("init", plugin.init(title.value_or("Velomar"), file.value_or(plugin.pluginFileName())));
    };
    return {};
}

std::string parseSet(ScriptTarget& target, const Args& args, Step& step)
{
    if (args.size() != 2) {
        return "usage: set CH VAL";
    }
    long long channel = 0;
    long long value = 0;
    // The whole 32-bit range is let through, not just valid DMX channels and values, so a script
    // can also try how the plugin treats numbers out of range. The check makes the narrowing casts
    // below lossless.
    if (!toInt(args[0], INT32_MIN, INT32_MAX, channel)) {
        return badNumber("CH", args[0], INT32_MIN, INT32_MAX);
    }
    if (!toInt(args[1], INT32_MIN, INT32_MAX, value)) {
        return badNumber("VAL", args[1], INT32_MIN, INT32_MAX);
    }
    step.run = [&plugin = target.plugin, channel, value] {
        // setChannel takes both by reference and may change them, so the call gets fresh local
        // variables; the captured numbers are const inside the lambda.
        auto ch = static_cast<std::int32_t>(channel);
        auto val = static_cast<std::int32_t>(value);
        const CallResult result = plugin.setChannel(ch, val);
        // shown is built after the call, so it carries the value the plugin left in val. If set 5
        // 300 is clamped to 255 and the call returns true, the line reads "set -> true 255".
        std::string shown(1, ' ');
        shown += std::to_string(val);
        report("set", result, shown);
    };
    return {};
}

std::string parseName(ScriptTarget& target, const Args& args, Step& step)
{
    if (!args.empty()) {
        return "usage: name";
    }
    step.run = [&plugin = target.plugin] { report("name", plugin.pluginName()); };
    return {};
}

std::string parseRelease(ScriptTarget& target, const Args& args, Step& step)
{
    if (args.size() > 1 || (args.size() == 1 && args[0] != "dmxin")) {
        return "usage: release [dmxin]";
    }
    // The check above lets no word but dmxin pass, so the presence of a word is enough to decide.
    const bool onNextDmxIn = !args.empty();
    step.run = [&plugin = target.plugin, onNextDmxIn] { report("release", plugin.releaseObject(onNextDmxIn)); };
    return {};
}

std::string parseCreate(ScriptTarget& target, const Args& args, Step& step)
{
    if (!args.empty()) {
        return "usage: create";
    }
    step.run = [&plugin = target.plugin] { report("create", plugin.createObject()); };
    return {};
}

// 24 hours are 86,400,000 ms, which fits an int; the casts to delayMs and timeoutMs rely on this
// limit.
constexpr long long MaxWait = 24LL * 3600 * 1000;

std::string parseWait(ScriptTarget&, const Args& args, Step& step)
{
    long long ms = 0;
    if (args.size() != 1) {
        return "usage: wait MS";
    }
    if (!toInt(args[0], 0, MaxWait, ms)) {
        return badNumber("MS", args[0], 0, MaxWait);
    }
    // The waiting is done through delayMs by whoever runs the step. run still gets an empty body,
    // because calling a std::function that holds nothing throws.
    step.run = [] {};
    step.delayMs = static_cast<int>(ms);
    return {};
}

std::string parseDmxInWork(ScriptTarget& target, const Args& args, Step& step)
{
    long long ms = 0;
    if (args.size() != 1) {
        return "usage: dmxin-work MS";
    }
    if (!toInt(args[0], 0, 1000, ms)) {
        return badNumber("MS", args[0], 0, 1000);
    }
    // The delay changes when the step runs, not when the line is parsed, so lines before this one
    // keep the earlier delay. It stays in force until another dmxin-work line.
    step.run = [&plugin = target.plugin, ms] {
        plugin.setDmxInWork(std::chrono::milliseconds(ms));
        printLine("dmxin-work -> " + std::to_string(ms) + " ms");
    };
    return {};
}

std::string parseAwait(ScriptTarget& target, const Args& args, Step& step)
{
    long long channel = 0;
    long long value = 0;
    long long timeout = 5000;
    // The count is tested first, so args[0] is not read from an empty list. With MS there are four
    // words, counting dmxin itself.
    if (args.size() < 3 || args.size() > 4 || args[0] != "dmxin") {
        return "usage: await dmxin CH VAL [MS]";
    }
    if (!toInt(args[1], 1, 512, channel)) {
        return badNumber("CH", args[1], 1, 512);
    }
    if (!toInt(args[2], 0, 255, value)) {
        return badNumber("VAL", args[2], 0, 255);
    }
    // timeout keeps its 5000 unless a fourth word is given. A timeout of 0 is accepted.
    if (args.size() == 4 && !toInt(args[3], 0, MaxWait, timeout)) {
        return badNumber("MS", args[3], 0, MaxWait);
    }
    step.run = [] {};
    // The condition asks for the state and not for a change: a channel that already holds VAL
    // satisfies it at the first test. Nothing is printed on success, only on a timeout.
    step.until = [&plugin = target.plugin, channel, value] {
        return plugin.dmxInHolds(static_cast<int>(channel), static_cast<int>(value));
    };
    step.timeoutMs = static_cast<int>(timeout);
    step.onTimeout = [channel, value, timeout] {
        printLine("await -> timeout after " + std::to_string(timeout) + " ms waiting for dmxin " +
                  std::to_string(channel) + " " + std::to_string(value));
    };
    return {};
}

std::string parseEcho(ScriptTarget&, const Args& args, Step& step)
{
    // splitWords() has already cut off a comment, so echo a #b prints "# a". To print a word that
    // starts with #, the script must quote it.
    step.run = [text = joinWords(args)] { printLine("# " + text); };
    return {};
}

std::string parseEmu(ScriptTarget& target, const Args& args, Step& step)
{
    // help is handled before the emulator check, so it can be used on a host without an emulator
    // and then says so in one line.
    if (args.size() == 1 && args[0] == "help") {
        step.run = [&plugin = target.plugin] {
            const std::vector<std::string> lines = plugin.emulatorHelp();
            if (lines.empty()) {
                printLine("emu -> this host has no built-in emulator");
            }
            for (const std::string& line : lines) {
                printLine("emu -> " + line);
            }
        };
        return {};
    }
    // This is asked while parsing, unlike the plugin calls, so a script that needs the emulator is
    // refused at its emu line before that line runs.
    if (!target.plugin.hasEmulator()) {
        return "emu needs the built-in emulator (start quillon-host with --emulate)";
    }
    if (args.empty()) {
        return "usage: emu LINE (a control line of the emulator, e.g. emu dmxin 5 128; emu help lists them)";
    }
    step.run = [&plugin = target.plugin, line = joinWords(args)] {
        for (const std::string& reply : plugin.emulate(line)) {
            printLine("emu -> " + reply);
        }
    };
    return {};
}

std::string parseHelp(ScriptTarget& target, const Args& args, Step& step)
{
    if (!args.empty()) {
        return "usage: help";
    }
    step.run = [&plugin = target.plugin] {
        // The table is read when the step runs, so a new entry shows up in help without any change
        // here.
        for (const CommandSpec& spec : commandTable()) {
            printLine(std::string("help -> ") + spec.usage + ": " + spec.help);
        }
        printLine("help -> The dialog's controls, for the dialog lines while configure waits in the dialog:");
        for (const std::string& line : dialogHelp()) {
            printLine("help ->   " + line);
        }
        const std::vector<std::string> emuLines = plugin.emulatorHelp();
        if (!emuLines.empty()) {
            printLine("help -> The emulator's control lines (emu LINE, with --emulate):");
            for (const std::string& line : emuLines) {
                printLine("help ->   " + line);
            }
        }
    };
    return {};
}

std::string parseQuit(ScriptTarget&, const Args& args, Step& step)
{
    if (!args.empty()) {
        return "usage: quit";
    }
    // As with wait, run is an empty body; the quit flag tells the runner to stop.
    step.run = [] {};
    step.quit = true;
    return {};
}

}  // namespace

const std::vector<CommandSpec>& commandTable()
{
    // Built once, on the first call, and kept for the whole run, so the returned reference stays
    // valid. The order of the entries is the order in help and in the list of known commands. The
    // small lambdas adapt functions whose parameters differ from parse: noArgs also needs the
    // command's name, and parseDialog takes the dialog instead of the target.
    static const std::vector<CommandSpec> table = {
        {"init", "init [TITLE [FILE]]", "init(TITLE, FILE, helper); defaults Velomar and the plugin file's name",
         parseInit},
        {"enable", "enable", "Enable: opens the port and switches the interface on",
         [](ScriptTarget& t, const Args& a, Step& st) { return noArgs<BoolCall::Enable>("enable", t, a, st); }},
        {"disable", "disable", "Disable: switches the interface off and closes the port",
         [](ScriptTarget& t, const Args& a, Step& st) { return noArgs<BoolCall::Disable>("disable", t, a, st); }},
        {"set", "set CH VAL", "SetChannel(CH, VAL); prints the value after the call", parseSet},
        {"name", "name", "PluginName", parseName},
        {"configure", "configure", "Configure: the configuration dialog, modal",
         [](ScriptTarget& t, const Args& a, Step& st) { return noArgs<BoolCall::Configure>("configure", t, a, st); }},
        {"term", "term", "Term: saves the settings and releases the link",
         [](ScriptTarget& t, const Args& a, Step& st) { return noArgs<BoolCall::Term>("term", t, a, st); }},
        {"release", "release [dmxin]",
         "lets go of the plugin object (release -> ok); with dmxin from inside the helper's next DMX-In call "
         "(release -> armed, then release -> ok in dmxin CH VAL)",
         parseRelease},
        {"create", "create", "creates a new plugin object, releasing the current one first", parseCreate},
        {"dialog",
         "dialog select CONTROL ENTRY | check CONTROL on|off | text CONTROL | await CONTROL TEXT [MS] | close | "
         "grab FILE.png",
         "acts on the open configuration dialog as a user would, while configure waits in it",
         [](ScriptTarget& t, const Args& a, Step& st) { return parseDialog(t.dialog, a, st); }},
        {"wait", "wait MS", "runs the event loop MS milliseconds", parseWait},
        {"await", "await dmxin CH VAL [MS]",
         "runs the event loop until DMX-In channel CH holds VAL (at most MS ms, default 5000)", parseAwait},
        {"dmxin-work", "dmxin-work MS",
         "the host's DMX-In handler takes MS ms per value from now on, as a host busy with its own screen",
         parseDmxInWork},
        {"echo", "echo TEXT", "prints # TEXT", parseEcho},
        {"emu", "emu LINE",
         "a control line for the built-in emulator (--emulate), e.g. emu dmxin 5 128; emu help lists them", parseEmu},
        {"help", "help", "lists the commands, the dialog's controls and the emulator's lines", parseHelp},
        {"quit", "quit", "ends the script", parseQuit},
    };
    return table;
}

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
        // This is reached only at the start of a word, so a#b stays one word, and a # inside
        // quotes is ordinary text.
        if (c == '#') {
            break;
        }
        std::string word;
        // A quote opens a quoted word only as the first character; further on it is plain text, so
        // ab"c d" gives the two words ab"c and d". A pair of quotes with nothing between them
        // gives an empty word.
        if (c == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                const char d = line[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                // A backslash escapes just a quote or another backslash and otherwise stands for
                // itself, so "C:\dir" needs no doubling. A quoted path that ends in a backslash
                // does need it doubled, or the closing quote is taken as text.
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
            // Outside quotes a backslash has no special meaning and is copied as it is.
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '\n') {
                word += line[i++];
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

std::optional<Step> parseLine(ScriptTarget& target, const std::string& line, std::string& error)
{
    // A blank line and a bad line both return nullopt; the caller tells them apart by error alone,
    // so text from an earlier line must not linger.
    error.clear();
    const std::optional<Args> words = splitWords(line, error);
    if (!words || words->empty()) {
        return std::nullopt;
    }
    const std::string& name = words->front();
    for (const CommandSpec& spec : commandTable()) {
        if (name == spec.name) {
            // Each line starts from a fresh Step, so delays, conditions and the quit flag do not
            // carry over. A step whose parse function reports an error is thrown away, even if
            // partly filled.
            Step step;
            error = spec.parse(target, Args(words->begin() + 1, words->end()), step);
            if (!error.empty()) {
                return std::nullopt;
            }
            return step;
        }
    }
    // The list is built from the table, so the message keeps up with new commands. Names match
    // exactly, case included: Init lands here.
    std::string known;
    for (const CommandSpec& spec : commandTable()) {
        known += (known.empty() ? "" : ", ") + std::string(spec.name);
    }
    error = "unknown command \"" + name + "\" (commands: " + known + ")";
    return std::nullopt;
}

}  // namespace quillon::host
