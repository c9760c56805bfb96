// Registry: writing and removing Quillon.so's ProgIDs in the per-user
// registry (DllRegisterServer, DllUnregisterServer).
#include "plugins/so/Registry.h"

#include "backends/qt/UserFolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cstdio>
#include <dlfcn.h>

namespace quillon::so {
namespace {

// Keeps one text file that tells a host where the plugin's library lies. Registering asks the
// dynamic loader for the library's own path, then replaces the file as a whole; unregistering
// deletes the same file, found through entryPath.
QString entryPath() { return qt::registryFolder() + QStringLiteral("/") + QStringLiteral(QUILLON_PROGID); }

std::string guidText(const QuillonGuid& g)
{
    // The braced form shown in Registry.h has 38 characters, so 40 bytes hold it with its
    // terminating null.
    char text[40];
    std::snprintf(text, sizeof text, QUILLON_GUID_FORMAT, g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2],
                  g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return text;
}

}  // namespace

std::string pluginFilePath()
{
    Dl_info info{};
    // Looks up the loaded file that contains this very function. dladdr returns 0 on failure,
    // unlike most C calls.
    if (dladdr(reinterpret_cast<const void*>(&pluginFilePath), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absoluteFilePath().toStdString();
}

QuillonResult registerServer()
{
    const std::string library = pluginFilePath();
    // One entry per line: a path that could break a line is refused.
    if (library.empty() || library.find_first_of("\r\n") != std::string::npos) {
        return QUILLON_E_REGISTRY;
    }
    if (!QDir().mkpath(qt::registryFolder())) {
        return QUILLON_E_REGISTRY;
    }
    const std::string content = std::string("progid=") + QUILLON_PROGID + "\n" +
                                "clsid=" + guidText(QUILLON_CLSID_clsOutputDriver) + "\n" + "library=" + library +
                                "\n" + "threading=apartment\n";
    QSaveFile file(entryPath());
    if (!file.open(QIODevice::WriteOnly)) {
        return QUILLON_E_REGISTRY;
    }
    // The result needs no check here: QSaveFile remembers a failed write, and commit then returns
    // false and leaves the old entry in place.
    file.write(content.data(), static_cast<qint64>(content.size()));
    return file.commit() ? QUILLON_OK : QUILLON_E_REGISTRY;
}

QuillonResult unregisterServer()
{
    const QString path = entryPath();
    const QFileInfo info(path);
    // exists follows links and is false for a dangling one, so isSymLink is asked too and such a
    // link is still removed.
    if (!info.exists() && !info.isSymLink()) {
        return QUILLON_OK;
    }
    return QFile::remove(path) ? QUILLON_OK : QUILLON_E_REGISTRY;
}

}  // namespace quillon::so
