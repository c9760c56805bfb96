// Loads a plugin file through its entry points, by path or by ProgID through
// the per-user component registry.
#include "PluginLoader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <dlfcn.h>

namespace quillon::host {
namespace {

// Finds a plugin and brings it to life in stages: readRegistryEntry turns a ProgID into a library
// path and class id, load opens the library and looks up its four entry points, and createDriver
// asks the class factory for a driver. The registry is one small text file per ProgID below the
// user's data directory, where a relative XDG_DATA_HOME is ignored like an empty one. Unloading is
// up to the plugin, which is asked first whether it can go. Failures are reported as text in why,
// and plugin result codes are put into words by describeResult.
QString dataHome()
{
    const QString value = qEnvironmentVariable("XDG_DATA_HOME");
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) {
        return value;
    }
    return QDir::homePath() + QStringLiteral("/.local/share");
}

// Expects the braced form with groups of 8, 4, 4, 4 and 12 hex digits. A complete match gives 12
// conversions: three numbers, eight bytes and the closing brace, which is read as a character
// because sscanf does not report a mismatch in literal text after its last conversion. Without the
// brace the count stops at 11 and the text is refused.
bool parseGuid(const std::string& text, QuillonGuid& guid)
{
    unsigned d1 = 0, d2 = 0, d3 = 0, b[8] = {};
    char end = 0;
    const int n = std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d1, &d2, &d3, &b[0], &b[1],
                              &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &end);
    if (n != 12 || end != '}') {
        return false;
    }
    guid.data1 = d1;
    guid.data2 = static_cast<std::uint16_t>(d2);
    guid.data3 = static_cast<std::uint16_t>(d3);
    for (int i = 0; i < 8; ++i) {
        guid.data4[i] = static_cast<std::uint8_t>(b[i]);
    }
    return true;
}

}  // namespace

std::string registryEntryPath(const std::string& progId)
{
    return (dataHome() + QStringLiteral("/quillon/registry/") + QString::fromStdString(progId)).toStdString();
}

// The ProgID becomes the last part of a file path, so a slash or a leading dot is refused; "../x"
// could otherwise lead out of the registry directory.
std::optional<RegistryEntry> readRegistryEntry(const std::string& progId, std::string& why)
{
    // A ProgID is a name, never a path.
    if (progId.empty() || progId.find('/') != std::string::npos || progId[0] == '.') {
        why = "\"" + progId + "\" is not a ProgID";
        return std::nullopt;
    }
    const std::string path = registryEntryPath(progId);
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        why = "no component is registered as " + progId + " (" + path + " " +
              (file.exists() ? "cannot be read" : "does not exist") + ")";
        return std::nullopt;
    }
    RegistryEntry entry;
    entry.progId = progId;
    bool haveClsid = false;
    while (!file.atEnd()) {
        // Trimming removes the line end and outer blanks but not blanks around the equals sign:
        // "library = x" yields the key "library " and is ignored.
        const std::string line = file.readLine().trimmed().toStdString();
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        // The split is at the first equals sign, so a library path may contain further ones.
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "library") {
            entry.library = value;
        } else if (key == "clsid") {
            // If the key occurs twice the last line counts, even when it is malformed and the
            // earlier one was good.
            haveClsid = parseGuid(value, entry.clsid);
        }
    }
    if (entry.library.empty() || !haveClsid) {
        why = "the registry entry " + path + " names no library or class id";
        return std::nullopt;
    }
    return entry;
}

PluginLoader::~PluginLoader() { unload(); }

bool PluginLoader::load(const std::string& path, std::string& why)
{
    // dlopen searches the system's library directories for a name without a slash; an absolute
    // path ties it to this very file.
    path_ = QFileInfo(QString::fromStdString(path)).absoluteFilePath().toStdString();
    if (!QFileInfo::exists(QString::fromStdString(path_))) {
        why = "cannot load the plugin file " + path_ + ": no such file";
        return false;
    }
    dlerror();
    // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a later call, and
    // RTLD_LOCAL keeps the plugin's symbols out of the lookup for libraries loaded afterwards.
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* error = dlerror();
        why = "cannot load the plugin file " + path_ + ": " + (error != nullptr ? error : "unknown error");
        return false;
    }
    const auto find = [&](const char* name) -> void* {
        void* symbol = dlsym(handle_, name);
        if (symbol == nullptr && why.empty()) {
            why = "the plugin file " + path_ + " does not export " + name;
        }
        return symbol;
    };
    // From here on why doubles as the failure flag for the four lookups, so text left by the
    // caller would make a good plugin fail. Only the first missing name is reported.
    why.clear();
    getClassObject_ = reinterpret_cast<QuillonDllGetClassObject>(find("DllGetClassObject"));
    canUnloadNow_ = reinterpret_cast<QuillonDllCanUnloadNow>(find("DllCanUnloadNow"));
    register_ = reinterpret_cast<QuillonDllRegisterServer>(find("DllRegisterServer"));
    unregister_ = reinterpret_cast<QuillonDllUnregisterServer>(find("DllUnregisterServer"));
    if (!why.empty()) {
        dlclose(handle_);
        handle_ = nullptr;
        return false;
    }
    return true;
}

// Needs a successful load first, because getClassObject_ is called unchecked. The returned driver
// carries a reference that the caller must release.
QuillonOutputDriver* PluginLoader::createDriver(const QuillonGuid& clsid, std::string& why)
{
    QuillonClassFactory* factory = nullptr;
    QuillonResult result = getClassObject_(&clsid, &QUILLON_IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (result != QUILLON_OK || factory == nullptr) {
        why = "DllGetClassObject failed: " + describeResult(result);
        return nullptr;
    }
    QuillonOutputDriver* driver = nullptr;
    result = factory->vtbl->CreateInstance(factory, nullptr, &QUILLON_IID__clsOutputDriver,
                                           reinterpret_cast<void**>(&driver));
    // The factory is released before the result is examined, so the failure path drops it too.
    factory->vtbl->Release(factory);
    if (result != QUILLON_OK || driver == nullptr) {
        why = "creating clsOutputDriver failed: " + describeResult(result);
        return nullptr;
    }
    return driver;
}

// True means that nothing is loaded any more, also when nothing was. False means the plugin is
// still in use; the library then stays mapped, since closing it would remove code that live
// objects still call.
bool PluginLoader::unload()
{
    if (handle_ == nullptr) {
        return true;
    }
    if (!canUnloadNow()) {
        return false;
    }
    dlclose(handle_);
    handle_ = nullptr;
    return true;
}

std::string describeResult(QuillonResult result)
{
    const char* meaning = "unknown code";
    switch (result) {
    case QUILLON_OK: meaning = "ok"; break;
    case QUILLON_S_FALSE: meaning = "no"; break;
    case QUILLON_E_FAIL: meaning = "failed"; break;
    case QUILLON_E_NOINTERFACE: meaning = "no such interface"; break;
    case QUILLON_E_POINTER: meaning = "missing pointer"; break;
    case QUILLON_E_OUTOFMEMORY: meaning = "out of memory"; break;
    case QUILLON_E_CLASSNOTAVAILABLE: meaning = "class not available"; break;
    case QUILLON_E_NOAGGREGATION: meaning = "no aggregation"; break;
    case QUILLON_E_UNKNOWNNAME: meaning = "unknown name"; break;
    case QUILLON_E_NOAPPLICATION: meaning = "no QApplication on this thread"; break;
    case QUILLON_E_REGISTRY: meaning = "the registry entry cannot be written"; break;
    case QUILLON_E_OBJECTNOTSET: meaning = "object not set"; break;
    case QUILLON_E_TYPEMISMATCH: meaning = "type mismatch"; break;
    case QUILLON_E_SETTINGS: meaning = "settings error"; break;
    case QUILLON_E_DEVICE: meaning = "device error"; break;
    default: break;
    }
    return "code " + std::to_string(result) + " (" + meaning + ")";
}

// The text is copied before the plugin's buffer is released. An empty text is replaced by a
// description only for negative results, which are the failures; otherwise it stays empty.
std::string takeErrorText(QuillonResult result, QuillonText& error)
{
    std::string text = error.data != nullptr ? std::string(error.data, error.length) : std::string();
    quillon_text_release(&error);
    if (text.empty() && result < 0) {
        text = describeResult(result);
    }
    return text;
}

// The first candidate that is a regular file wins: beside the program, two directories up, then
// the library directory of an installed tree. The canonical path has links and ".." resolved.
std::optional<std::string> pluginBesideProgram()
{
    const QDir here(QCoreApplication::applicationDirPath());
    for (const QString& candidate :
         {here.filePath(QStringLiteral("Quillon.so")), here.filePath(QStringLiteral("../../Quillon.so")),
          here.filePath(QStringLiteral("../" QUILLON_INSTALL_LIBDIR "/quillon/Quillon.so"))}) {
        if (QFileInfo(candidate).isFile()) {
            return QFileInfo(candidate).canonicalFilePath().toStdString();
        }
    }
    return std::nullopt;
}

}  // namespace quillon::host
