// UserFolders: the ports folder, the device a COM number stands for, and the
// settings file's name.
#include "backends/qt/UserFolders.h"

#include "settings/NameHash.h"

#include <QDir>
#include <QFileInfo>

namespace quillon::qt {
namespace {

// A base folder from an XDG variable; relative values are ignored as the
// XDG rules ask.
QString xdgFolder(const char* variable, const char* fallbackUnderHome)
{
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) {
        return QDir::cleanPath(value);
    }
    return QDir::cleanPath(QDir::homePath() + QLatin1Char('/') + QLatin1String(fallbackUnderHome));
}

}  // namespace

QString configHome() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }

QString dataHome() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }

QString portsFolder()
{
    const QString own = qEnvironmentVariable("QUILLON_PORTS_DIR");
    if (!own.isEmpty()) {
        return QDir::cleanPath(QDir(own).absolutePath());
    }
    return configHome() + QStringLiteral("/quillon/ports");
}

QString settingsFolder() { return configHome() + QStringLiteral("/quillon/settings"); }

QString registryFolder() { return dataHome() + QStringLiteral("/quillon/registry"); }

QString devicePathForPort(int port)
{
    const QString entry = portsFolder() + QStringLiteral("/COM") + QString::number(port);
    const QFileInfo info(entry);
    if (info.isSymLink() || info.exists()) {
        return entry;
    }
    return QStringLiteral("/dev/ttyUSB") + QString::number(port - 1);
}

QString encodeFileName(const std::string& name)
{
    static const char hex[] = "0123456789ABCDEF";
    QString out;
    out.reserve(static_cast<qsizetype>(name.size()));
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || (c == '.' && i > 0);
        if (plain) {
            out += QLatin1Char(static_cast<char>(c));
        } else {
            out += QLatin1Char('%');
            out += QLatin1Char(hex[c >> 4]);
            out += QLatin1Char(hex[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace quillon::qt

namespace quillon::qt {

QString settingsFileName(const std::string& application)
{
    // 255 bytes is the limit of the common Linux and macOS file systems.
    constexpr qsizetype MaxName = 255;
    constexpr qsizetype KeptPart = 200;
    const QString suffix = QStringLiteral(".ini");
    QString name = encodeFileName(application);
    if (name.size() + suffix.size() <= MaxName) {
        return name + suffix;
    }
    // Cut before a %XX, never inside one.
    qsizetype cut = KeptPart;
    for (qsizetype i = cut - 2; i < cut; ++i) {
        if (name[i] == QLatin1Char('%')) {
            cut = i;
        }
    }
    name.truncate(cut);
    return name + QLatin1Char('~') +
           QStringLiteral("%1").arg(stableNameHash(application), 16, 16, QLatin1Char('0')).toUpper() + suffix;
}

}  // namespace quillon::qt
