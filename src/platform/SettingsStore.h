// Per-user settings: texts addressed by application name, section and key.
#pragma once

#include <optional>
#include <string>

namespace quillon {

class SettingsStore {
public:
    virtual ~SettingsStore() = default;

    // The stored text, or nothing when the key is absent. May throw
    // PlatformError when the store cannot be read at all.
    virtual std::optional<std::string> getSetting(const std::string& application, const std::string& section,
                                                  const std::string& key) = 0;
    // Stores the text. A store that cannot be written throws PlatformError.
    virtual void saveSetting(const std::string& application, const std::string& section, const std::string& key,
                             const std::string& value) = 0;
};

}  // namespace quillon
