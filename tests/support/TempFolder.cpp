// A temporary folder made fresh, removed with its object unless kept for a look.
#include "support/TempFolder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace quillon::test {

// Creates a uniquely named folder through mkdtemp and removes it with its contents on destruction,
// unless keep() was called.
TempFolder::TempFolder(const std::string& name)
{
    const std::string pattern = (std::filesystem::temp_directory_path() / ("quillon-" + name + "-XXXXXX")).string();
    // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    path_ = buffer.data();
}

TempFolder::~TempFolder()
{
    if (!kept_) {
        // Passing an error_code keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

void TempFolder::keepForALook()
{
    keep();
    std::fprintf(stderr, "kept %s for a look\n", path_.c_str());
}

}  // namespace quillon::test
