// Opening a plugin file with dlopen and finding its entry points.
#include "support/PluginFile.h"

#include <dlfcn.h>

namespace quillon::test {

// Opens a shared library and looks up its five entry points, keeping the handle and the pointers
// in the object. The result is false, with a reason, when the file does not open or a symbol is
// missing.
bool PluginFile::load(const std::filesystem::path& file, std::string& why)
{
    // RTLD_NOW makes unresolved functions fail here instead of at their first call.
    handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* error = ::dlerror();
        why = "cannot load " + file.string() + ": " + (error != nullptr ? error : "unknown error");
        return false;
    }
    why.clear();
    const auto find = [&](const char* name) -> void* {
        void* symbol = ::dlsym(handle_, name);
        // Only the first missing name is kept. The result depends on this text being empty, hence
        // the clear() above.
        if (symbol == nullptr && why.empty()) {
            why = file.string() + " does not export " + name;
        }
        return symbol;
    };
    getClassObject = reinterpret_cast<QuillonDllGetClassObject>(find("DllGetClassObject"));
    canUnloadNow = reinterpret_cast<QuillonDllCanUnloadNow>(find("DllCanUnloadNow"));
    registerServer = reinterpret_cast<QuillonDllRegisterServer>(find("DllRegisterServer"));
    unregisterServer = reinterpret_cast<QuillonDllUnregisterServer>(find("DllUnregisterServer"));
    version = reinterpret_cast<QuillonVersionFunction>(find("QuillonVersion"));
    return why.empty();
}

}  // namespace quillon::test
