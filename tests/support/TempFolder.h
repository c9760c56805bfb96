// A folder of its own under the system's temporary folder, made fresh and
// removed with the object, unless kept for a look after a failure.
#pragma once

#include <filesystem>
#include <string>

namespace quillon::test {

class TempFolder {
public:
    // Makes <temporary folder>/quillon-<name>-XXXXXX; throws
    // std::runtime_error when it cannot.
    explicit TempFolder(const std::string& name);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& more) const { return path_ / more; }

    // Leaves the folder on disk.
    void keep() { kept_ = true; }
    // Leaves it and says so on standard error: "kept <path> for a look".
    void keepForALook();

private:
    std::filesystem::path path_;
    bool kept_ = false;
};

}  // namespace quillon::test
