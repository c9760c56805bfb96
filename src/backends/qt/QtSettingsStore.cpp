#include "backends/qt/QtSettingsStore.h"

#include "platform/PlatformError.h"
#include "backends/qt/UserFolders.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

#include <map>

namespace quillon::qt {
namespace {

PlatformError settingsError(const std::string& what, const QString& file, const char* why)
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

QString qtText(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// QSettings parses an unquoted comma list into a QStringList; a hand-edited
// value must still come back as the text that is in the file.
std::string textOf(const QVariant& value)
{
    if (value.typeId() == QMetaType::QStringList) {
        return value.toStringList().join(QStringLiteral(", ")).toStdString();
    }
    return value.toString().toStdString();
}

// QSettings keeps parsed files in a process-wide cache and reports a parse
// failure only to the instance that parsed the file; a later instance on the
// unchanged file reads it as empty, and its first write would replace the
// user's file. So a damaged file is remembered (by size and time) until it
// changes.
struct FileStamp {
    qint64 size = 0;
    qint64 modified = 0;
    bool operator==(const FileStamp&) const = default;
};

std::map<std::string, FileStamp>& damagedFiles()
{
    static std::map<std::string, FileStamp> files;
    return files;
}

FileStamp stampOf(const QString& file)
{
    const QFileInfo info(file);
    return {info.size(), info.lastModified().toMSecsSinceEpoch()};
}

void checkReadable(const QSettings& settings, const QString& file)
{
    const std::string key = file.toStdString();
    switch (settings.status()) {
    case QSettings::NoError: break;
    case QSettings::AccessError: throw settingsError("Cannot read the settings file", file, "access denied");
    case QSettings::FormatError: damagedFiles()[key] = stampOf(file); break;
    }
    const auto damaged = damagedFiles().find(key);
    if (damaged != damagedFiles().end()) {
        if (QFileInfo::exists(file) && damaged->second == stampOf(file)) {
            throw settingsError("Cannot read the settings file", file, "the file is damaged (not a valid INI file)");
        }
        damagedFiles().erase(damaged);
    }
}

}  // namespace

QString QtSettingsStore::fileFor(const std::string& application)
{
    return settingsFolder() + QLatin1Char('/') + encodeFileName(application) + QStringLiteral(".ini");
}

std::optional<std::string> QtSettingsStore::getSetting(const std::string& application, const std::string& section,
                                                       const std::string& key)
{
    requireApplication(application);
    const QString file = fileFor(application);
    const QFileInfo info(file);
    if (!info.exists()) {
        return std::nullopt;
    }
    if (!info.isFile() || !info.isReadable()) {
        throw settingsError("Cannot read the settings file", file, "not a readable file");
    }
    QSettings settings(file, QSettings::IniFormat);
    checkReadable(settings, file);
    settings.beginGroup(qtText(section));
    const QVariant value = settings.value(qtText(key));
    if (!value.isValid()) {
        return std::nullopt;
    }
    return textOf(value);
}

void QtSettingsStore::saveSetting(const std::string& application, const std::string& section, const std::string& key,
                                  const std::string& value)
{
    requireApplication(application);
    const QString file = fileFor(application);
    if (!QDir().mkpath(settingsFolder())) {
        throw settingsError("Cannot create the settings folder for", file, "mkdir failed");
    }
    QSettings settings(file, QSettings::IniFormat);
    // Writing over a damaged file would throw the user's other values away.
    checkReadable(settings, file);
    settings.beginGroup(qtText(section));
    settings.setValue(qtText(key), qtText(value));
    settings.endGroup();
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        throw settingsError("Cannot write the settings file", file, "access denied");
    }
}

}  // namespace quillon::qt
