// A plugin file opened as a host opens it: dlopen, then only its five
// exported entry points. It stays loaded until the process ends: objects of
// its Qt backend may outlive the calls that made them.
#pragma once

#include "quillon/Quillon.h"

#include <filesystem>
#include <string>

namespace quillon::test {

class PluginFile {
public:
    // Opens the file and finds the five entry points; false with `why`.
    bool load(const std::filesystem::path& file, std::string& why);

    QuillonDllGetClassObject getClassObject = nullptr;
    QuillonDllCanUnloadNow canUnloadNow = nullptr;
    QuillonDllRegisterServer registerServer = nullptr;
    QuillonDllUnregisterServer unregisterServer = nullptr;
    QuillonVersionFunction version = nullptr;

private:
    void* handle_ = nullptr;
};

}  // namespace quillon::test
