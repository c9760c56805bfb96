// The plugin file's binary interface, called as a host calls it: the built
// Quillon.so opened with dlopen and reached only through its entry points.
// Each test runs in a process of its own (ctest), so the plugin is freshly
// loaded and the QApplication, where there is one, belongs to the test.
#include "quillon/Quillon.h"
#include "quillon/ReferenceCount.h"
#include "support/PluginFile.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <poll.h>
#include <set>
#include <string>
#include <utility>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Fixture whose tests work on their own copy of the plugin, with settings, data and ports folders
// all below one temporary root. Tests that need a driver call makeApplication() first; the others
// leave `app` empty on purpose.
class Component : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The copy and the environment come before load(), so whatever the plugin reads while
        // loading or later already points into the temporary root.
        fs::copy_file(QUILLON_PLUGIN_PATH, root / "Quillon.so");
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("QUILLON_PORTS_DIR", (root / "ports").c_str(), 1);
        std::string why;
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test calls through
        // entry points that were not resolved.
        ASSERT_TRUE(plugin.load(root / "Quillon.so", why)) << why;
    }

    void makeApplication()
    {
        // QApplication keeps a reference to argc and uses argv for as long as it lives. `app`
        // outlives this function, so plain locals would dangle; static storage prevents that. The
        // name is an array because argv needs writable characters.
        static int argc = 1;
        static char name[] = "quillon_component_tests";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QApplication>(argc, argv);
    }

    // Hands the caller one reference, which the caller must Release or canUnload() stays false. A
    // failed expectation does not stop the test, so the result can be null.
    QuillonClassFactory* factory()
    {
        void* object = nullptr;
        EXPECT_EQ(plugin.getClassObject(&QUILLON_CLSID_clsOutputDriver, &QUILLON_IID_IClassFactory, &object),
                  QUILLON_OK);
        return static_cast<QuillonClassFactory*>(object);
    }

    // Returns a driver holding one reference for the caller. Without a QApplication the creation
    // fails with QUILLON_E_NOAPPLICATION and the result is null.
    QuillonOutputDriver* driver()
    {
        QuillonClassFactory* f = factory();
        void* object = nullptr;
        EXPECT_EQ(f->vtbl->CreateInstance(f, nullptr, &QUILLON_IID__clsOutputDriver, &object), QUILLON_OK);
        // The driver does not need the factory any more. Letting go of it here means a later
        // canUnload() answers for the driver and not for a forgotten factory.
        f->vtbl->Release(f);
        return static_cast<QuillonOutputDriver*>(object);
    }

    bool canUnload() { return plugin.canUnloadNow() == QUILLON_OK; }

    // Members are destroyed in reverse order: the application first, then the plugin, then the
    // folder. The application therefore ends before the plugin object that its Qt objects came
    // from, and `root` needs `temp` to be set up before it.
    quillon::test::TempFolder temp{"component"};
    const fs::path root = temp.path();
    quillon::test::PluginFile plugin;
    std::unique_ptr<QApplication> app;
};

// Copies by length and maps null data to an empty string. It does not release the text, so the
// caller still owes quillon_text_release for one the plugin made.
std::string text(const QuillonText& t) { return t.data != nullptr ? std::string(t.data, t.length) : std::string(); }

// A helper that counts the references the plugin holds.
struct CountingHelper {
    // Must stay the first member: the functions below cast the interface pointer straight back to
    // the whole helper.
    QuillonHostHelper iface;
    // The test's own reference counts as 1, so 2 means the plugin holds one and 1 means it holds
    // none.
    quillon::ReferenceCount<std::uint32_t> refs;
};

std::uint32_t helperAddRef(QuillonHostHelper* self) { return reinterpret_cast<CountingHelper*>(self)->refs.add(); }
std::uint32_t helperRelease(QuillonHostHelper* self) { return reinterpret_cast<CountingHelper*>(self)->refs.release(); }
QuillonResult helperQuery(QuillonHostHelper*, const QuillonGuid*, void** out)
{
    *out = nullptr;
    return QUILLON_E_NOINTERFACE;
}
QuillonResult helperInvoke(QuillonHostHelper*, const QuillonText*, const QuillonArg*, std::uint32_t)
{
    return QUILLON_OK;
}
const QuillonHostHelperVtbl helperVtable = {&helperQuery, &helperAddRef, &helperRelease, &helperInvoke};

// Runs init under the host title "Velomar", the name under which the settings file is looked up.
// Pass a null helper for none and a null error when no text is wanted. The code is returned
// unchecked because some tests expect a failure.
QuillonResult callInit(QuillonOutputDriver* d, QuillonHostHelper* helper, QuillonText* error)
{
    // Borrowed texts point at the literals and need no release. The lengths are given by hand and
    // must match: 7 for "Velomar", 10 for "Quillon.so".
    const QuillonText title = quillon_text_borrow("Velomar", 7);
    const QuillonText file = quillon_text_borrow("Quillon.so", 10);
    // Starts as the opposite of what init should answer, so the check below also proves that init
    // wrote it.
    QuillonBool result = QUILLON_TRUE;
    const QuillonResult rc = d->vtbl->init(d, &title, &file, &helper, &result, error);
    if (rc == QUILLON_OK) {
        EXPECT_EQ(result, QUILLON_FALSE);
    }
    return rc;
}

// ---------------------------------------------------------------------------

TEST_F(Component, OnlyTheEntryPointsAreExported)
{
    const std::string command = "nm -D --defined-only " + (root / "Quillon.so").string();
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        // Each width in the sscanf format is one less than its buffer, for example 63 for 64,
        // which leaves room for the terminating zero.
        char address[64], kind[8], name[900];
        // Lines without all three fields are passed over, and so are absolute symbols (kind A),
        // which are neither functions nor data.
        if (std::sscanf(line, "%63s %7s %899s", address, kind, name) == 3 && std::string(kind) != "A") {
            exported.insert(name);
        }
    }
    // A failed nm shows up here as a failed command instead of as a puzzling empty set below.
    ASSERT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(exported, (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                               "DllUnregisterServer", "QuillonVersion"}));
}

// The version the build's project() gives, as the plugin file says it.
TEST_F(Component, SaysTheProjectVersion)
{
    ASSERT_NE(plugin.version, nullptr);
    EXPECT_STREQ(plugin.version(), QUILLON_PROJECT_VERSION);
}

TEST_F(Component, FactoryAndInterfaces)
{
    makeApplication();
    void* object = nullptr;
    // An id that matches no class and no interface, used for both kinds of refusal.
    const QuillonGuid other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(plugin.getClassObject(&other, &QUILLON_IID_IClassFactory, &object), QUILLON_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(plugin.getClassObject(&QUILLON_CLSID_clsOutputDriver, &other, &object), QUILLON_E_NOINTERFACE);
    EXPECT_EQ(plugin.getClassObject(&QUILLON_CLSID_clsOutputDriver, &QUILLON_IID_IClassFactory, nullptr),
              QUILLON_E_POINTER);

    QuillonClassFactory* f = factory();
    ASSERT_NE(f, nullptr);
    // Zeroed, so its vtbl is null: the factory has to refuse on the pointer being set, without
    // calling through it.
    QuillonUnknown outer{};
    EXPECT_EQ(f->vtbl->CreateInstance(f, &outer, &QUILLON_IID__clsOutputDriver, &object), QUILLON_E_NOAGGREGATION);
    EXPECT_EQ(f->vtbl->CreateInstance(f, nullptr, &other, &object), QUILLON_E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(f->vtbl->QueryInterface(f, &QUILLON_IID__clsOutputDriver, &object), QUILLON_E_NOINTERFACE);

    // Creation gives the first reference and QueryInterface the second, so the two releases below
    // return 1 and then 0.
    ASSERT_EQ(f->vtbl->CreateInstance(f, nullptr, &QUILLON_IID_IUnknown, &object), QUILLON_OK);
    auto* unknown = static_cast<QuillonUnknown*>(object);
    void* same = nullptr;
    ASSERT_EQ(unknown->vtbl->QueryInterface(unknown, &QUILLON_IID__clsOutputDriver, &same), QUILLON_OK);
    EXPECT_EQ(same, object) << "one object, one identity";
    EXPECT_EQ(unknown->vtbl->Release(unknown), 1u);
    EXPECT_EQ(unknown->vtbl->Release(unknown), 0u);
    EXPECT_EQ(f->vtbl->Release(f), 0u);
    EXPECT_TRUE(canUnload()) << "nothing leaked by the failed creations";
}

TEST_F(Component, CanUnloadOnlyWhenNoObjectTextOrLockIsAlive)
{
    makeApplication();
    EXPECT_TRUE(canUnload());

    QuillonClassFactory* f = factory();
    EXPECT_FALSE(canUnload()) << "a factory";
    // The lock belongs to the module and not to this factory: it survives the release below, and a
    // different factory takes it off again.
    f->vtbl->LockServer(f, QUILLON_TRUE);
    f->vtbl->Release(f);
    EXPECT_FALSE(canUnload()) << "a lock";
    f = factory();
    f->vtbl->LockServer(f, QUILLON_FALSE);
    f->vtbl->Release(f);
    EXPECT_TRUE(canUnload());

    QuillonOutputDriver* d = driver();
    EXPECT_FALSE(canUnload()) << "a driver";
    QuillonText name{nullptr, 0, nullptr};
    ASSERT_EQ(d->vtbl->PluginName(d, &name, nullptr), QUILLON_OK);
    EXPECT_EQ(text(name), "Quillon - USB DMX Interface");
    // The terminating zero lies just past the counted length.
    EXPECT_EQ(name.data[name.length], '\0');
    d->vtbl->Release(d);
    EXPECT_FALSE(canUnload()) << "a text the plugin made";
    // The text outlives the driver that made it and keeps the plugin from unloading until it is
    // released.
    quillon_text_release(&name);
    EXPECT_TRUE(canUnload());
}

TEST_F(Component, FailuresComeBackAsACodeAndAText)
{
    makeApplication();
    QuillonOutputDriver* d = driver();
    std::int32_t channel = 1;
    // Above the channel range on purpose: the last call in this test must bring it back as 255.
    std::int32_t value = 300;
    QuillonBool result = QUILLON_FALSE;
    QuillonText error{nullptr, 0, nullptr};

    EXPECT_EQ(d->vtbl->SetChannel(d, &channel, &value, &result, &error), QUILLON_E_OBJECTNOTSET);
    EXPECT_EQ(text(error), "Object variable not set: SetChannel was called before init");
    quillon_text_release(&error);
    EXPECT_EQ(d->vtbl->Disable(d, &result, nullptr), QUILLON_E_OBJECTNOTSET) << "no error text wanted";
    // The driver is still not initialised here, yet the answer is the pointer error: arguments are
    // checked before the state.
    EXPECT_EQ(d->vtbl->SetChannel(d, nullptr, &value, &result, &error), QUILLON_E_POINTER);
    EXPECT_EQ(text(error), "Missing argument: Channel");
    quillon_text_release(&error);

    // A bad stored setting fails init, as a type mismatch with its text.
    fs::create_directories(root / "config" / "quillon" / "settings");
    // The path follows from XDG_CONFIG_HOME set in SetUp and from the title callInit passes; a
    // change to either must be made here too.
    std::FILE* ini = std::fopen((root / "config/quillon/settings/Velomar.ini").c_str(), "w");
    // %5C is how an INI file of QSettings writes the backslash in the group name.
    std::fputs("[Plugins%5CQuillon.so]\nComPort=x\n", ini);
    std::fclose(ini);
    EXPECT_EQ(callInit(d, nullptr, &error), QUILLON_E_TYPEMISMATCH);
    EXPECT_EQ(text(error), "Type mismatch: setting \"ComPort\" holds \"x\", which is not a valid value");
    quillon_text_release(&error);

    // Set up all the same: values are clamped and written back to the caller.
    EXPECT_EQ(d->vtbl->SetChannel(d, &channel, &value, &result, &error), QUILLON_OK);
    EXPECT_EQ(value, 255);
    EXPECT_EQ(result, QUILLON_TRUE);
    d->vtbl->Release(d);
    EXPECT_TRUE(canUnload());
}

TEST_F(Component, NoDriverWithoutTheHostsApplication)
{
    QuillonClassFactory* f = factory();
    void* object = nullptr;
    // The factory itself works without an application; only creating the driver is refused, and
    // the refusal leaves nothing alive.
    EXPECT_EQ(f->vtbl->CreateInstance(f, nullptr, &QUILLON_IID__clsOutputDriver, &object), QUILLON_E_NOAPPLICATION);
    EXPECT_EQ(object, nullptr);
    f->vtbl->Release(f);
    EXPECT_TRUE(canUnload());
}

TEST_F(Component, HelperIsHeldFromInitToTerm)
{
    makeApplication();
    CountingHelper helper{{&helperVtable}, {}};
    QuillonOutputDriver* d = driver();
    ASSERT_EQ(callInit(d, &helper.iface, nullptr), QUILLON_OK);
    // One reference is the test's and one the plugin's.
    EXPECT_EQ(helper.refs.count(), 2u);
    QuillonBool result = QUILLON_TRUE;
    ASSERT_EQ(d->vtbl->Term(d, &result, nullptr), QUILLON_OK);
    EXPECT_EQ(result, QUILLON_FALSE);
    EXPECT_EQ(helper.refs.count(), 1u);

    // Released with the object when the host never calls Term.
    ASSERT_EQ(callInit(d, &helper.iface, nullptr), QUILLON_OK);
    EXPECT_EQ(helper.refs.count(), 2u);
    d->vtbl->Release(d);
    EXPECT_EQ(helper.refs.count(), 1u);
}

// The far end of a pseudo-terminal, linked as COM1; tells when the plugin
// has its side open.
class PortWatch {
public:
    explicit PortWatch(const fs::path& portsDir)
    {
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
        // process.
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ::grantpt(master_);
        ::unlockpt(master_);
        fs::create_directories(portsDir);
        // The link has to exist before Enable, which opens COM1 through it.
        fs::create_symlink(::ptsname(master_), portsDir / "COM1");
    }
    ~PortWatch() { ::close(master_); }
    // Bytes from the interface's side, as it sends them.
    void send(std::initializer_list<std::uint8_t> bytes) const
    {
        const std::vector<std::uint8_t> out(bytes);
        EXPECT_EQ(::write(master_, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    }
    // A pty master hangs up while no slave is open.
    bool slaveOpen() const
    {
        // No events are requested because poll reports POLLHUP regardless, and the zero timeout
        // makes this a look at the present state without waiting.
        pollfd fd{master_, 0, 0};
        ::poll(&fd, 1, 0);
        return (fd.revents & POLLHUP) == 0;
    }

private:
    int master_ = -1;
};

TEST_F(Component, SharedStateGoesWithTheLastObject)
{
    makeApplication();
    PortWatch port(root / "ports");
    // The second round shows that everything can be built up again after the first has torn it
    // down.
    for (int round = 0; round < 2; ++round) {
        QuillonOutputDriver* d = driver();
        QuillonBool result = QUILLON_FALSE;
        ASSERT_EQ(callInit(d, nullptr, nullptr), QUILLON_OK);
        ASSERT_EQ(d->vtbl->Enable(d, &result, nullptr), QUILLON_OK);
        EXPECT_TRUE(port.slaveOpen()) << "round " << round;
        // No Term: the serial port still goes with the object.
        d->vtbl->Release(d);
        // Checked without running the event loop in between: outside an event, the port closes
        // within Release itself.
        EXPECT_FALSE(port.slaveOpen()) << "round " << round;
        EXPECT_TRUE(canUnload());
    }
}

// A helper whose DMX-In call releases the host's last driver object, as a
// host may: inside the plugin's receive event.
struct ReleasingHelper {
    QuillonHostHelper iface;
    quillon::ReferenceCount<std::uint32_t> refs;
    // Null until the test arms it; from then on the helper owns the test's only driver reference.
    QuillonOutputDriver* driver = nullptr;
    int calls = 0;
};

QuillonResult releasingInvoke(QuillonHostHelper* self, const QuillonText*, const QuillonArg*, std::uint32_t)
{
    auto* helper = reinterpret_cast<ReleasingHelper*>(self);
    ++helper->calls;
    if (helper->driver != nullptr) {
        // Cleared before Release, so a nested or later call cannot release the driver twice, and
        // the test can tell from the null that it happened.
        QuillonOutputDriver* d = std::exchange(helper->driver, nullptr);
        d->vtbl->Release(d);
    }
    return QUILLON_OK;
}
std::uint32_t releasingAddRef(QuillonHostHelper* self) { return reinterpret_cast<ReleasingHelper*>(self)->refs.add(); }
std::uint32_t releasingRelease(QuillonHostHelper* self)
{
    return reinterpret_cast<ReleasingHelper*>(self)->refs.release();
}
// Only the query function is shared. The counting functions cast to their own helper type, so
// those of CountingHelper would not fit here.
const QuillonHostHelperVtbl releasingVtable = {&helperQuery, &releasingAddRef, &releasingRelease, &releasingInvoke};

// The last object released inside the receive event: the shared state (and
// with it the serial port) goes once the event has unwound, without the
// host asking DllCanUnloadNow, and nothing of it is touched afterwards.
TEST_F(Component, SharedStateGoesAfterTheEventInWhichTheLastObjectWent)
{
    makeApplication();
    PortWatch port(root / "ports");
    ReleasingHelper helper{{&releasingVtable}, {}, nullptr, 0};
    QuillonOutputDriver* d = driver();
    QuillonBool result = QUILLON_FALSE;
    ASSERT_EQ(callInit(d, &helper.iface, nullptr), QUILLON_OK);
    ASSERT_EQ(d->vtbl->Enable(d, &result, nullptr), QUILLON_OK);
    ASSERT_TRUE(port.slaveOpen());
    // Armed only once init and Enable are done, so no earlier call could release the driver under
    // them.
    helper.driver = d;

    // One message from the interface, for which exactly one helper call is expected.
    port.send({0xFE, 0x00, 0x01});
    // Wait for the value (the receive event), then give the loop a few turns.
    for (int turn = 0; turn < 1000 && helper.calls == 0; ++turn) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    ASSERT_EQ(helper.calls, 1);
    ASSERT_EQ(helper.driver, nullptr) << "the object was released inside the event";
    for (int turn = 0; turn < 5; ++turn) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    EXPECT_FALSE(port.slaveOpen()) << "the shared state went once the event had unwound";
    EXPECT_EQ(helper.refs.count(), 1u) << "the plugin let go of the helper";

    // More input finds nothing of the plugin listening.
    port.send({0xFE, 0x00, 0x02});
    // Nothing should happen here, so there is no condition to wait for; a fixed number of turns
    // gives a leftover listener its chance to show.
    for (int turn = 0; turn < 5; ++turn) {
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(helper.calls, 1);
    EXPECT_TRUE(canUnload());
}

TEST_F(Component, ApplicationEndingFirstTakesTheQtObjectsWithIt)
{
    makeApplication();
    PortWatch port(root / "ports");
    QuillonOutputDriver* d = driver();
    QuillonBool result = QUILLON_FALSE;
    ASSERT_EQ(callInit(d, nullptr, nullptr), QUILLON_OK);
    ASSERT_EQ(d->vtbl->Enable(d, &result, nullptr), QUILLON_OK);
    ASSERT_TRUE(port.slaveOpen());

    // The driver is still referenced here: this is the host that destroys its application before
    // letting go of the plugin.
    app.reset();
    EXPECT_FALSE(port.slaveOpen()) << "the serial port closed with the application";
    // The object outlives it harmlessly: no port, nothing written, no crash.
    std::int32_t channel = 1;
    std::int32_t value = 5;
    EXPECT_EQ(d->vtbl->SetChannel(d, &channel, &value, &result, nullptr), QUILLON_OK);
    // The last release runs with no QApplication left and must still bring the plugin to a state
    // where it can be unloaded.
    d->vtbl->Release(d);
    EXPECT_TRUE(canUnload());
}

}  // namespace
