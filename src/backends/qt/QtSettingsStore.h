// Per-user settings in INI files (settings/IniText.h): one file per
// application name (encoded into a safe file name) in the settings folder,
// the section as the INI section, every value a text.
//
// A file that exists but cannot be read as settings (not UTF-8, damaged, too
// large) is an error naming the file and the problem, not an empty store:
// reading defaults from it would make Term overwrite the user's file. Lines
// the plugin did not write are kept when it writes.
#pragma once

#include "platform/SettingsStore.h"

#include <QString>

namespace quillon::qt {

class QtSettingsStore : public SettingsStore {
public:
    std::optional<std::string> getSetting(const std::string& application, const std::string& section,
                                          const std::string& key) override;
    void saveSetting(const std::string& application, const std::string& section, const std::string& key,
                     const std::string& value) override;

    // The file that holds `application`'s settings.
    static QString fileFor(const std::string& application);
};

}  // namespace quillon::qt
