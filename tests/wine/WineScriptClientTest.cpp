// Real automation clients: VBScript and JScript run by Wine's cscript create
// the plugin by its ProgID and call it late-bound. VBScript passes its
// variables as variants by reference and its literals by value; JScript
// passes everything by value. Values convert as the hosting runtime converts
// them, and SetChannel's clamped value goes back into a VBScript variable in
// that variable's own type.
#include "WineTestSupport.h"

namespace quillon::wine {
namespace {

class WineScriptClient : public WineTest {
protected:
    std::string initLine() const { return "title = \"" + app + "\" : file = \"Quillon.dll\"\n"; }
};

TEST_F(WineScriptClient, VBScriptVariablesAndLiteralsConvertAndTakeTheClampedValueBack)
{
    const std::string script =
        "Set d = CreateObject(\"Quillon.clsOutputDriver\")\n" + initLine() +
        "Set helper = Nothing\n"
        "WScript.Echo \"init \" & d.init(title, file, helper)\n"
        "WScript.Echo \"enable \" & d.Enable()\n"
        // A variable by reference: clamped, and an Integer stays one.
        "ch = 5 : v = 300\n"
        "r = d.SetChannel(ch, v)\n"
        "WScript.Echo \"set \" & r & \" \" & TypeName(ch) & \" \" & ch & \" \" & TypeName(v) & \" \" & v\n"
        // Numeric text and a double: rounded half to even, the types kept.
        "ch = \"300\" : v = 17.5\n"
        "r = d.SetChannel(ch, v)\n"
        "WScript.Echo \"set \" & TypeName(ch) & \" \" & ch & \" \" & TypeName(v) & \" \" & v\n"
        "v = 2.5 : r = d.SetChannel(6, v)\n"
        "WScript.Echo \"half down \" & TypeName(v) & \" \" & v\n"
        "v = 3.5 : r = d.SetChannel(9, v)\n"
        "WScript.Echo \"half up \" & TypeName(v) & \" \" & v\n"
        // True is -1: clamped to 0, and back as a Boolean.
        "v = True : r = d.SetChannel(10, v)\n"
        "WScript.Echo \"boolean \" & TypeName(v) & \" \" & v\n"
        // Literals by value.
        "WScript.Echo \"literal \" & d.SetChannel(7, 1)\n"
        "On Error Resume Next\n"
        "r = d.SetChannel(8, \"abc\")\n"
        "WScript.Echo \"error \" & Err.Number & \" \" & Err.Description\n"
        "Err.Clear\n"
        "On Error GoTo 0\n"
        "WScript.Echo \"name \" & d.PluginName\n"
        "WScript.Echo \"disable \" & d.Disable()\n"
        "WScript.Echo \"term \" & d.Term()\n";
    const RunResult result = runScript("values.vbs", script);
    const std::vector<std::string> expected = {
        "init False",
        "enable True",
        "set True Integer 5 Integer 255",
        "set String 300 Double 18",
        "half down Double 2",
        "half up Double 4",
        "boolean Boolean False",
        "literal True",
        // VBScript numbers the runtime's errors as the runtime does: 13.
        "error 13 Type mismatch: argument 2 of SetChannel is not a number",
        "name Quillon - USB DMX Interface",
        "disable True",
        "term False",
    };
    EXPECT_EQ(result.lines, expected) << result.errorText << logTail();
    EXPECT_EQ(result.exitCode, 0) << result.errorText;
    std::vector<std::string> wire = EnableAllOn;
    // True clamps to 0, which goes out once after Enable's Reset like any
    // first value of a channel (the emulator already holds 0).
    wire.insert(wire.end(),
                {"cmd 48 04 ff set 5 255", "cmd 49 2b 12 set 300 18", "cmd 48 05 02 set 6 2", "cmd 48 08 04 set 9 4",
                 "cmd 48 09 00 set 10 0 unchanged", "cmd 48 06 01 set 7 1", "cmd 46 tx off", "cmd 66 rx off"});
    EXPECT_EQ(traceFrom(0, wire.size()), wire);
}

TEST_F(WineScriptClient, JScriptPassesValuesAndNullIsNoHelper)
{
    const std::string script = "var d = new ActiveXObject(\"Quillon.clsOutputDriver\");\n"
                               "WScript.Echo(\"init \" + d.init(\"" +
                               app +
                               "\", \"Quillon.dll\", null));\n"
                               "WScript.Echo(\"enable \" + d.Enable());\n"
                               "var v = 300;\n"
                               "WScript.Echo(\"set \" + d.SetChannel(5, v) + \" \" + v);\n"
                               "WScript.Echo(\"text \" + d.SetChannel(\"300\", \"17\"));\n"
                               "try { d.SetChannel({}, 1); } catch (e) {\n"
                               "  WScript.Echo(\"error \" + (e.number >>> 0).toString(16) + \" \" + e.description);\n"
                               "}\n"
                               "WScript.Echo(\"disable \" + d.Disable());\n"
                               "WScript.Echo(\"term \" + d.Term());\n";
    const RunResult result = runScript("values.js", script);
    const std::vector<std::string> expected = {
        "init false",
        "enable true",
        "set true 300",
        "text true",
        "error 800a000d Type mismatch: argument 1 of SetChannel is not a number",
        "disable true",
        "term false",
    };
    EXPECT_EQ(result.lines, expected) << result.errorText << logTail();
    std::vector<std::string> wire = EnableAllOn;
    wire.insert(wire.end(), {"cmd 48 04 ff set 5 255", "cmd 49 2b 11 set 300 17", "cmd 46 tx off", "cmd 66 rx off"});
    EXPECT_EQ(traceFrom(0, wire.size()), wire);
}

// A failing call that the script does not handle stops it. (Wine 8's cscript
// neither prints the error nor sets the exit code; the handled error's text
// is checked above.)
TEST_F(WineScriptClient, AnUnhandledFailureStopsTheScript)
{
    const RunResult result = runScript("unhandled.vbs", "Set d = CreateObject(\"Quillon.clsOutputDriver\")\n"
                                                        "WScript.Echo \"created\"\n"
                                                        "ch = 1 : v = 1\n"
                                                        "r = d.SetChannel(ch, v)\n"
                                                        "WScript.Echo \"not reached\"\n");
    EXPECT_EQ(result.lines, std::vector<std::string>{"created"}) << result.errorText;
}

}  // namespace
}  // namespace quillon::wine
