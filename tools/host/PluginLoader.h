// Loads a plugin file exactly as a host does: through its four exported entry
// points only, by path or by ProgID through the per-user component registry.
#pragma once

#include "quillon/Quillon.h"

#include <optional>
#include <string>

namespace quillon::host {

// What the registry holds for a ProgID.
struct RegistryEntry {
    std::string progId;
    std::string library;
    QuillonGuid clsid{};
};

// ${XDG_DATA_HOME:-$HOME/.local/share}/quillon/registry/<progId>
std::string registryEntryPath(const std::string& progId);
// The entry, or a reason why there is none.
std::optional<RegistryEntry> readRegistryEntry(const std::string& progId, std::string& why);

class PluginLoader {
public:
    PluginLoader() = default;
    ~PluginLoader();
    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;

    // Opens the file and finds the four entry points; false with `why`.
    bool load(const std::string& path, std::string& why);
    // Creates clsOutputDriver through the class factory; the caller owns the
    // reference. nullptr with `why`.
    QuillonOutputDriver* createDriver(const QuillonGuid& clsid, std::string& why);

    QuillonResult registerServer() const { return register_(); }
    QuillonResult unregisterServer() const { return unregister_(); }
    bool canUnloadNow() const { return canUnloadNow_() == QUILLON_OK; }
    // Unloads the file if the plugin says it may; true if it was unloaded.
    bool unload();

    const std::string& path() const { return path_; }

private:
    void* handle_ = nullptr;
    std::string path_;
    QuillonDllGetClassObject getClassObject_ = nullptr;
    QuillonDllCanUnloadNow canUnloadNow_ = nullptr;
    QuillonDllRegisterServer register_ = nullptr;
    QuillonDllUnregisterServer unregister_ = nullptr;
};

// "code -5 (class not available)"
std::string describeResult(QuillonResult result);

// The plugin's error text of a call, released here; for a failed call
// without a text, the result's own (describeResult).
std::string takeErrorText(QuillonResult result, QuillonText& error);

// The Quillon.so beside the running program, in the build folder two levels
// up (build/tools/<tool>/<program> and build/Quillon.so), or where the
// install rules put it (bin/<program> and lib/quillon/Quillon.so).
std::optional<std::string> pluginBesideProgram();

}  // namespace quillon::host
