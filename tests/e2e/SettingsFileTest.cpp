// The Qt backend's settings store on real files in a temporary folder: a file
// it cannot read is reported by name and problem and left as it was, any host
// title saves, and the user's own lines and spelling survive the plugin's
// writes.
#include "settings/IniText.h"
#include "platform/PlatformError.h"
#include "backends/qt/QtSettingsStore.h"
#include "backends/qt/UserFolders.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace quillon::qt {
namespace {

namespace fs = std::filesystem;

const std::string Section = "Plugins\\Quillon.so";

class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
        fs::create_directories(folder());
    }
    fs::path folder() const { return fs::path(home.path().toStdString()) / "quillon" / "settings"; }
    fs::path file() const { return folder() / "Velomar.ini"; }
    static std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void write(const fs::path& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    QTemporaryDir home;
    QtSettingsStore store;
};

TEST_F(SettingsFileTest, UnreadableFileIsAnErrorNamingItAndIsNeverRewritten)
{
    struct Case {
        const char* name;
        std::string text;
        std::string problem;
    };
    const Case cases[] = {
        {"one byte that is not UTF-8", "[Plugins%5CQuillon.so]\nComPort=2\nnote=\xA1\n",
         "the file is not UTF-8 text (line 3)"},
        {"damaged", "[Plugins%5CQuillon.so\nComPort=2\n",
         "the file is damaged (not a valid INI file: line 1 has a section name without its closing bracket)"},
        {"binary",
         std::string("\x7F"
                     "ELF\0\0",
                     6),
         "the file is damaged (not a valid INI file: line 1 holds a control character)"},
        {"too large", "[Plugins%5CQuillon.so]\nComPort=2\n" + std::string(IniText::MaxFileBytes, ';'),
         "the file is too large for a settings file (262177 bytes; at most 262144)"},
    };
    for (const Case& c : cases) {
        write(file(), c.text);
        const std::string expected = "Cannot read the settings file " + file().string() + ": " + c.problem;
        try {
            store.getSetting("Velomar", Section, "ComPort");
            ADD_FAILURE() << c.name << ": read as if it were settings";
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.kind(), PlatformError::Kind::Settings) << c.name;
            EXPECT_EQ(e.what(), expected) << c.name;
        }
        try {
            store.saveSetting("Velomar", Section, "ComPort", "1");
            ADD_FAILURE() << c.name << ": written over";
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.what(), expected) << c.name;
        }
        EXPECT_EQ(read(file()), c.text) << c.name << ": the user's file is untouched";
    }
}

// A file far beyond the bound is refused from its size: it is not read into
// memory first (a sparse file of 2 GiB costs no disk).
TEST_F(SettingsFileTest, HugeFileIsRefusedWithoutReadingIt)
{
    write(file(), "[Plugins%5CQuillon.so]\n");
    fs::resize_file(file(), std::uintmax_t{2} << 30);
    try {
        store.getSetting("Velomar", Section, "ComPort");
        ADD_FAILURE() << "read as if it were settings";
    } catch (const PlatformError& e) {
        EXPECT_NE(std::string(e.what()).find("too large for a settings file (2147483648 bytes"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(fs::file_size(file()), std::uintmax_t{2} << 30);
}

TEST_F(SettingsFileTest, AnyHostTitleSavesToItsOwnFile)
{
    std::string accents;
    for (int i = 0; i < 42; ++i) {
        accents += "\xC3\xA9";  // é: six bytes once encoded
    }
    const std::string titles[] = {
        accents,
        accents + "2",
        std::string(300, 'V'),
        std::string(300, 'V') + "x",
        std::string(250, 'V'),
        std::string(251, 'V'),
        std::string(199, 'V') + "\xC3\xA9" + std::string(100, 'x'),  // the cut would fall inside a %XX
        "Velomar",
    };
    std::set<QString> names;
    for (const std::string& title : titles) {
        const QString name = QFileInfo(QtSettingsStore::fileFor(title)).fileName();
        EXPECT_LE(name.toUtf8().size(), 255) << name.toStdString();
        EXPECT_TRUE(names.insert(name).second) << "two titles share " << name.toStdString();
        ASSERT_NO_THROW(store.saveSetting(title, Section, "ComPort", std::to_string(title.size() % 200)))
            << name.toStdString();
    }
    for (const std::string& title : titles) {
        EXPECT_EQ(store.getSetting(title, Section, "ComPort"), std::to_string(title.size() % 200));
    }
    EXPECT_EQ(QDir(QString::fromStdString(folder().string())).entryList(QDir::Files).size(), std::size(titles));
    // The shortened name is stable from run to run.
    EXPECT_EQ(QFileInfo(QtSettingsStore::fileFor(std::string(300, 'V'))).fileName().toStdString(),
              std::string(200, 'V') + "~A01409CCC49EFBD5.ini");
}

TEST_F(SettingsFileTest, UsersLinesAndLetterCaseSurviveThePluginsWrites)
{
    const std::string before = "; my notes on the rig\n"
                               "[plugins%5cquillon.so]\n"
                               "comport=3\n"
                               "remember: COM3 is the left desk\n"
                               "\n"
                               "[Other]\n"
                               "Key=value\n";
    write(file(), before);
    EXPECT_EQ(store.getSetting("Velomar", Section, "ComPort"), "3");
    store.saveSetting("Velomar", Section, "DMXOutActive", "False");
    store.saveSetting("Velomar", Section, "DMXInActive", "True");
    store.saveSetting("Velomar", Section, "ComPort", "5");
    EXPECT_EQ(read(file()), "; my notes on the rig\n"
                            "[plugins%5cquillon.so]\n"
                            "comport=5\n"
                            "DMXOutActive=False\n"
                            "DMXInActive=True\n"
                            "remember: COM3 is the left desk\n"
                            "\n"
                            "[Other]\n"
                            "Key=value\n");
    EXPECT_EQ(store.getSetting("velomar", Section, "COMPORT"), std::nullopt)
        << "a title is a file name: its case counts";
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(QDir(QString::fromStdString(folder().string())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{"Velomar.ini"});
}

// As a Windows editor saves it: a byte-order mark before the section line and
// CRLF line ends. The user's section is the one read and written, and the
// mark stays.
TEST_F(SettingsFileTest, FileWithAByteOrderMarkIsReadAndKeepsIt)
{
    const std::string mark = "\xEF\xBB\xBF";
    write(file(), mark + "[Plugins%5CQuillon.so]\r\nComPort=3\r\n");
    EXPECT_EQ(store.getSetting("Velomar", Section, "ComPort"), "3");
    store.saveSetting("Velomar", Section, "ComPort", "4");
    store.saveSetting("Velomar", Section, "DMXOutActive", "True");
    EXPECT_EQ(read(file()), mark + "[Plugins%5CQuillon.so]\r\nComPort=4\r\nDMXOutActive=True\r\n");
}

}  // namespace
}  // namespace quillon::qt
