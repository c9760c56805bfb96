// The component as the system sees it: what regsvr32 registered, the type
// library's description of _clsOutputDriver, error information on failing
// calls, and the early-bound vtable path (quillon-probe.exe, inside Wine).
#include "WineTestSupport.h"

namespace quillon::wine {
namespace {

// Asks reg.exe inside Wine for a key's unnamed value; the fixture-free lookup regValue covers
// named ones. A failed query, such as a missing key, gives nothing, and so does a default value
// that is not a REG_SZ text.
std::optional<std::string> defaultValue(const std::string& key)
{
    const RunResult result = wineEnv().run({"reg", "query", key, "/ve"});
    if (result.exitCode != 0) {
        return std::nullopt;
    }
    for (const std::string& line : result.lines) {
        const std::size_t at = line.find("REG_SZ    ");
        if (at != std::string::npos) {
            // The marker is 10 characters long, REG_SZ plus four spaces, so the value begins right
            // behind it and keeps any spaces of its own, as in a path.
            return line.substr(at + 10);
        }
    }
    return std::nullopt;
}

TEST(WineRegistration, RegisteredPerUserWithTheTypeLibrary)
{
    QUILLON_REQUIRE_WINE();
    const std::string classes = "HKCU\\Software\\Classes\\";
    const std::string clsid = classes + "CLSID\\" + ClassId;
    struct Case {
        std::string key;
        std::optional<std::string> name;  // nothing: the default value
        std::string value;
    };
    // Together these are the chain COM follows: ProgID to class id, class id to the DLL, with the
    // way back from class id to ProgID and type library. Apartment ties the object to the
    // single-threaded apartment that created it.
    const Case cases[] = {
        {clsid + "\\InprocServer32", std::nullopt, wineEnv().pluginWindowsPath()},
        {clsid + "\\InprocServer32", "ThreadingModel", "Apartment"},
        {clsid + "\\ProgID", std::nullopt, ProgId},
        {clsid + "\\TypeLib", std::nullopt, LibraryId},
        {classes + ProgId + "\\CLSID", std::nullopt, ClassId},
    };
    for (const Case& c : cases) {
        // A missing value compares as "<absent>", so it fails as a readable mismatch and the
        // remaining cases still run.
        const std::optional<std::string> value = c.name ? wineEnv().regValue(c.key, *c.name) : defaultValue(c.key);
        EXPECT_EQ(value.value_or("<absent>"), c.value) << c.key << " " << c.name.value_or("(default)");
    }
    // RegisterTypeLibForUser: per user on Windows, machine-wide in Wine 8.
    const std::string library = std::string("TypeLib\\") + LibraryId + "\\1.0\\0\\win64";
    // The per-user entry wins when it exists, even with a wrong path; the machine-wide one is read
    // only when there is none.
    const std::optional<std::string> path = defaultValue("HKCU\\Software\\Classes\\" + library).has_value()
                                                ? defaultValue("HKCU\\Software\\Classes\\" + library)
                                                : defaultValue("HKLM\\Software\\Classes\\" + library);
    EXPECT_EQ(path.value_or("<absent>"), wineEnv().pluginWindowsPath());
}

// Early-bound callers reach methods by slot number, so reordering or inserting one breaks them
// without any name failing. Seven inherited slots plus methods 7 to 13 make the 14 of the first
// line.
TEST(WineComponent, TheTypeLibraryDescribesTheDualInterfaceInItsOrder)
{
    QUILLON_REQUIRE_WINE();
    const RunResult probe = wineEnv().runProbe({"typeinfo"});
    ASSERT_EQ(probe.exitCode, 0) << probe.errorText;
    // Slots 0..6 are IUnknown's and IDispatch's; every argument by reference.
    const std::vector<std::string> expected = {
        "kind interface dual vtable 14",
        "method 7 Disable([out,retval] VARIANT_BOOL* Result) -> HRESULT",
        "method 8 Enable([out,retval] VARIANT_BOOL* Result) -> HRESULT",
        "method 9 PluginName([out,retval] BSTR* Result) -> HRESULT",
        "method 10 SetChannel([in,out] long* Channel, [in,out] long* Value, [out,retval] VARIANT_BOOL* Result) -> "
        "HRESULT",
        "method 11 Configure([out,retval] VARIANT_BOOL* Result) -> HRESULT",
        "method 12 init([in,out] BSTR* CallingAppTitle, [in,out] BSTR* MyFilename, [in,out] IDispatch* "
        "VLMRPluginHelper, "
        "[out,retval] VARIANT_BOOL* Result) -> HRESULT",
        "method 13 Term([out,retval] VARIANT_BOOL* Result) -> HRESULT",
    };
    EXPECT_EQ(probe.lines, expected);
}

TEST(WineComponent, FailingCallsCarryErrorInformationEarlyAndLateBound)
{
    QUILLON_REQUIRE_WINE();
    const RunResult probe = wineEnv().runProbe({"errors"});
    ASSERT_EQ(probe.exitCode, 0) << probe.errorText;
    // The same failure looks different by route: an early-bound call returns 0x800A005B itself,
    // while IDispatch::Invoke returns DISP_E_EXCEPTION (0x80020009) and carries that code as the
    // scode. Flush is no method of the interface, so it ends as DISP_E_UNKNOWNNAME (0x80020006).
    const std::vector<std::string> expected = {
        "supports error info yes",
        // Clamped before the call failed: the reference still gets it.
        "early SetChannel 0x800A005B value 255 text Object variable not set: SetChannel was called before init",
        "early Disable 0x800A005B text Object variable not set: Disable was called before init",
        "late SetChannel 0x80020009 scode 0x800A005B source Quillon.clsOutputDriver text Object variable not set: "
        "SetChannel was called before init",
        "late Flush 0x80020006",
    };
    EXPECT_EQ(probe.lines, expected);
}

class WineEarlyBound : public WineTest {};

TEST_F(WineEarlyBound, TheVtableDrivesTheInterfaceAndTheHelperIsCalledOnTheHostsThread)
{
    const RunResult probe = wineEnv().runProbe({"early", app});
    ASSERT_EQ(probe.exitCode, 0) << probe.errorText;
    // The helper count of 1 after Term shows that the plugin kept no reference to the host's
    // object.
    const std::vector<std::string> expected = {
        "init 0x00000000 False",
        "window Transmitter there",
        "Enable 0x00000000 True",
        "PluginName 0x00000000 Quillon - USB DMX Interface",
        "SetChannel 0x00000000 True value 200",
        "SetChannel 0x00000000 True value 200",
        "SetChannel 0x00000000 True value 255",
        "dmxin 5 200 on the host's thread",
        "dmxin 300 255 on the host's thread",
        "Disable 0x00000000 True",
        "Term 0x00000000 False",
        "helper references 1",
        "released, window Transmitter absent",
    };
    EXPECT_EQ(probe.lines, expected) << probe.errorText;
    std::vector<std::string> wire = EnableAllOn;
    // Three SetChannel calls leave two commands, since one of the two with value 200 sends
    // nothing. Channels go out zero-based, with 48 for the lower 256 and 49 for the upper: channel
    // 5 is 48 04, and channel 300 is 300 - 1 - 256 = 43, so 49 2b.
    wire.insert(wire.end(), {"cmd 48 04 c8 set 5 200", "cmd 49 2b ff set 300 255", "cmd 46 tx off", "cmd 66 rx off"});
    EXPECT_EQ(traceFrom(0, wire.size()), wire);
}

}  // namespace
}  // namespace quillon::wine
