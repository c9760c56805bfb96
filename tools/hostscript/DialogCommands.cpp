// The dialog commands of quillon-host: they act on the plugin's open
// configuration window as a user would, from the event loop, while the
// configure call waits inside the window's own loop.
//
//   dialog select CONTROL ENTRY     the user picks ENTRY in the list
//   dialog check CONTROL on|off     the user clicks the box, if it is not so already
//   dialog text CONTROL             prints "dialog CONTROL = TEXT"
//   dialog await CONTROL TEXT [MS]  runs the loop until CONTROL shows TEXT (default 5000 ms)
//   dialog close                    closes the window and waits until configure is back
//   dialog grab FILE.png            saves a picture of the window
//
// How a window and its controls are found and worked is each host's own
// (DialogActions); the words, the waiting and the lines are here.
#include "Output.h"
#include "Script.h"

#include <charconv>
#include <memory>

namespace quillon::host {
namespace {

constexpr int CloseTimeoutMs = 10000;

const char* const Usage =
    "usage: dialog select CONTROL ENTRY | check CONTROL on|off | text CONTROL | await CONTROL TEXT [MS] | close | "
    "grab FILE.png";

std::string parseAwait(DialogActions& dialog, const Args& args, Step& step)
{
    constexpr long long MaxWait = 24LL * 3600 * 1000;
    long long timeout = 5000;
    if (args.size() < 3 || args.size() > 4) {
        return "usage: dialog await CONTROL TEXT [MS]";
    }
    if (args.size() == 4) {
        const std::string& ms = args[3];
        const auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), timeout);
        if (ec != std::errc() || end != ms.data() + ms.size() || timeout < 0 || timeout > MaxWait) {
            return "MS must be a whole number from 0 to " + std::to_string(MaxWait) + ", not \"" + ms + "\"";
        }
    }
    const std::string name = args[1];
    const std::string wanted = args[2];
    // The last text seen, for the timeout line; none until the window is there.
    auto seen = std::make_shared<std::optional<std::string>>();
    step.run = [] {};
    step.until = [&dialog, name, wanted, seen] {
        *seen = dialog.shownText(name);
        if (*seen == wanted) {
            printLine("dialog " + name + " = " + wanted);
            return true;
        }
        return false;
    };
    step.timeoutMs = static_cast<int>(timeout);
    step.onTimeout = [name, wanted, timeout, seen] {
        printLine("dialog -> timeout after " + std::to_string(timeout) + " ms waiting for " + name + " = " + wanted +
                  (*seen ? " (it shows " + **seen + ")" : " (no dialog shows it)"));
    };
    return {};
}

}  // namespace

const std::vector<std::string>& dialogHelp()
{
    static const std::vector<std::string> lines = {
        "cmbCOM: the port, COM1 to COM9 (dialog select cmbCOM COM3; the plugin asks the interface at once)",
        "chkDMXOutActive, chkDMXInActive: DMX-Out and DMX-In on or off (dialog check chkDMXInActive off; "
        "sent to the interface when the dialog closes)",
        "lblInterfaceVersion: \"Version 1.2 - ...\" once the interface answered, else \"No Interface found\"",
        "lblLastStartCode, lblHighestChannel, lblRefreshRate: the DMX-In statistics, refreshed every 100 ms "
        "(\"No DMX in\" until DMX-In brings a value)",
        "frmCommunication, frmDMXOut, frmDMXIn, Label1 to Label6: the frames and captions (dialog text)",
    };
    return lines;
}

void dialogFail(const std::string& why) { printLine("dialog -> error: " + why); }

std::string parseDialog(DialogActions& dialog, const Args& args, Step& step)
{
    if (args.empty()) {
        return Usage;
    }
    const std::string& what = args[0];
    if (what == "select" && args.size() == 3) {
        step.run = [&dialog, name = args[1], entry = args[2]] { dialog.select(name, entry); };
    } else if (what == "check" && args.size() == 3 && (args[2] == "on" || args[2] == "off")) {
        step.run = [&dialog, name = args[1], on = args[2] == "on"] { dialog.check(name, on); };
    } else if (what == "text" && args.size() == 2) {
        step.run = [&dialog, name = args[1]] { dialog.text(name); };
    } else if (what == "await") {
        return parseAwait(dialog, args, step);
    } else if (what == "close" && args.size() == 1) {
        step.run = [&dialog] {
            if (!dialog.close()) {
                dialogFail("no dialog is open");
                return;
            }
            printLine("dialog -> ok");
        };
        // The next line waits until the window is gone: the plugin deletes it
        // inside Configure, which then returns without running the loop again,
        // so the next line sees what Configure sent after closing.
        step.until = [&dialog] { return dialog.gone(); };
        step.timeoutMs = CloseTimeoutMs;
        step.onTimeout = [] { dialogFail("the dialog did not go within " + std::to_string(CloseTimeoutMs) + " ms"); };
    } else if (what == "grab" && args.size() == 2) {
        step.run = [&dialog, file = args[1]] { dialog.grab(file); };
    } else {
        return Usage;
    }
    return {};
}

}  // namespace quillon::host
