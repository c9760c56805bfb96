// QtSettingsStore: reading and writing one application's settings file.
#include "backends/qt/QtSettingsStore.h"

#include "settings/IniText.h"
#include "platform/PlatformError.h"
#include "backends/qt/UserFolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace quillon::qt {
namespace {

PlatformError settingsError(const std::string& what, const QString& file, const std::string& why)
{
    return PlatformError(PlatformError::Kind::Settings,
                         what + " " + QDir::toNativeSeparators(file).toStdString() + ": " + why);
}

void requireApplication(const std::string& application)
{
    if (application.empty()) {
        throw PlatformError(PlatformError::Kind::Settings, "Invalid procedure call: settings need an application name");
    }
}

// The file's settings, or nothing when there is no file yet. A file that
// cannot be read as settings is an error, never an empty store: Term would
// then replace the user's file with three lines. The size is checked before
// anything is read, and no more than the bound is ever read.
std::optional<IniText> load(const QString& file)
{
    const QFileInfo info(file);
    if (!info.exists() && !info.isSymLink()) {
        return std::nullopt;
    }
    if (!info.isFile()) {
        throw settingsError("Cannot read the settings file", file, "not a readable file");
    }
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        throw settingsError("Cannot read the settings file", file, in.errorString().toStdString());
    }
    const auto tooLarge = [&file](qint64 size) {
        return settingsError("Cannot read the settings file", file,
                             "the file is too large for a settings file (" + std::to_string(size) + " bytes; at most " +
                                 std::to_string(IniText::MaxFileBytes) + ")");
    };
    if (in.size() > static_cast<qint64>(IniText::MaxFileBytes)) {
        throw tooLarge(in.size());
    }
    const QByteArray bytes = in.read(static_cast<qint64>(IniText::MaxFileBytes) + 1);
    if (in.error() != QFileDevice::NoError) {
        throw settingsError("Cannot read the settings file", file, in.errorString().toStdString());
    }
    if (bytes.size() > static_cast<qsizetype>(IniText::MaxFileBytes)) {
        throw tooLarge(bytes.size());
    }
    auto parsed = IniText::parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (auto* problem = std::get_if<std::string>(&parsed)) {
        throw settingsError("Cannot read the settings file", file, *problem);
    }
    return std::get<IniText>(std::move(parsed));
}

}  // namespace

QString QtSettingsStore::fileFor(const std::string& application)
{
    return settingsFolder() + QLatin1Char('/') + settingsFileName(application);
}

std::optional<std::string> QtSettingsStore::getSetting(const std::string& application, const std::string& section,
                                                       const std::string& key)
{
    requireApplication(application);
    const std::optional<IniText> ini = load(fileFor(application));
    if (!ini) {
        return std::nullopt;
    }
    return ini->value(section, key);
}

void QtSettingsStore::saveSetting(const std::string& application, const std::string& section, const std::string& key,
                                  const std::string& value)
{
    requireApplication(application);
    const QString file = fileFor(application);
    if (!QDir().mkpath(settingsFolder())) {
        throw settingsError("Cannot create the settings folder for", file, "mkdir failed");
    }
    // A file that cannot be read is not written over: it throws here.
    IniText ini = load(file).value_or(IniText());
    ini.setValue(section, key, value);
    const std::string text = ini.text();
    // Written beside and then renamed over the old file, so a full disk or a
    // crash leaves the previous file whole.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) ||
        out.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) || !out.commit()) {
        throw settingsError("Cannot write the settings file", file, out.errorString().toStdString());
    }
}

}  // namespace quillon::qt
