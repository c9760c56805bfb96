// Per-user settings in the registry: HKEY_CURRENT_USER\Software\<application>
// \<section>, one value per key. The plugin stores texts; a REG_DWORD or
// REG_QWORD another program stored reads as its decimal text and stays a
// number of its type when the plugin saves a number in its place. The
// application name and the section come from the host, so each key name
// along the way is escaped: a backslash in the section nests keys as the
// driver asks ("Plugins\<file>"), but no name, however odd, can reach a key
// outside Software\<application>.
#pragma once

#include "platform/SettingsStore.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillon::win32 {

class RegistrySettings : public SettingsStore {
public:
    std::optional<std::string> getSetting(const std::string& application, const std::string& section,
                                          const std::string& key) override;
    void saveSetting(const std::string& application, const std::string& section, const std::string& key,
                     const std::string& value) override;

    // The path below HKEY_CURRENT_USER for an application and section.
    static std::wstring keyPath(const std::string& application, const std::string& section);
    // One key name: '%', '\' and control characters become %XX; an empty
    // name, "." and ".." are escaped as well, so every part names a key of
    // its own. A name longer than a key name can be is shortened with a
    // stable hash of the whole name.
    static std::wstring escapeKeyName(const std::string& name);

private:
    static std::wstring shortened(std::wstring keyName, const std::string& name);
};

}  // namespace quillon::win32
