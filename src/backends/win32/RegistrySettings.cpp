#include "backends/win32/RegistrySettings.h"

#include "settings/IniText.h"
#include "platform/PlatformError.h"
#include "backends/win32/Text.h"

#include <windows.h>

namespace quillon::win32 {
namespace {

class Key {
public:
    Key() = default;
    ~Key()
    {
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

std::string where(const std::wstring& path) { return "HKEY_CURRENT_USER\\" + narrow(path); }

}  // namespace

std::wstring RegistrySettings::escapeKeyName(const std::string& name)
{
    std::string escaped;
    if (name.empty()) {
        return L"%";
    }
    const auto hex = [&escaped](unsigned char c) {
        static const char digits[] = "0123456789ABCDEF";
        escaped += '%';
        escaped += digits[c >> 4];
        escaped += digits[c & 0x0F];
    };
    if (name == "." || name == "..") {
        for (const char c : name) {
            hex(static_cast<unsigned char>(c));
        }
        return widen(escaped);
    }
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '%' || c == '\\' || u < 0x20 || u == 0x7F) {
            hex(u);
        } else {
            escaped += c;
        }
    }
    return shortened(widen(escaped), name);
}

std::wstring RegistrySettings::shortened(std::wstring keyName, const std::string& name)
{
    // A key name holds at most 255 characters; a longer one keeps its first
    // 200 (never cutting a %XX or a surrogate pair) and gains "%~" and a
    // stable hash of the whole name. "%~" never comes out of the escaping
    // above, so a shortened name never meets a plain one.
    constexpr std::size_t MaxKeyName = 255;
    constexpr std::size_t KeptPart = 200;
    if (keyName.size() <= MaxKeyName) {
        return keyName;
    }
    std::size_t cut = KeptPart;
    for (std::size_t i = cut - 2; i < cut; ++i) {
        if (keyName[i] == L'%') {
            cut = i;
        }
    }
    if (keyName[cut - 1] >= 0xD800 && keyName[cut - 1] <= 0xDBFF) {
        --cut;
    }
    keyName.resize(cut);
    static const wchar_t digits[] = L"0123456789ABCDEF";
    const std::uint64_t hash = stableNameHash(name);
    keyName += L"%~";
    for (int shift = 60; shift >= 0; shift -= 4) {
        keyName += digits[(hash >> shift) & 0x0F];
    }
    return keyName;
}

std::wstring RegistrySettings::keyPath(const std::string& application, const std::string& section)
{
    std::wstring path = L"Software\\" + escapeKeyName(application);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = section.find('\\', start);
        path += L'\\';
        path += escapeKeyName(section.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return path;
        }
        start = end + 1;
    }
}

std::optional<std::string> RegistrySettings::getSetting(const std::string& application, const std::string& section,
                                                        const std::string& key)
{
    const std::wstring path = keyPath(application, section);
    Key handle;
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, handle.out());
    if (status == ERROR_FILE_NOT_FOUND) {
        return std::nullopt;
    }
    if (status != ERROR_SUCCESS) {
        throw PlatformError(PlatformError::Kind::Settings,
                            "Settings under " + where(path) + " cannot be read: " + systemMessage(status));
    }
    const std::wstring name = widen(key);
    DWORD type = 0;
    DWORD size = 0;
    status = RegQueryValueExW(handle.get(), name.c_str(), nullptr, &type, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND) {
        return std::nullopt;
    }
    if (status == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) {
        throw PlatformError(PlatformError::Kind::TypeMismatch,
                            "Type mismatch: setting \"" + key + "\" under " + where(path) + " is not a text");
    }
    std::wstring text;
    while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
        text.assign(size / sizeof(wchar_t) + 1, L'\0');
        size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        status =
            RegQueryValueExW(handle.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
        if (status == ERROR_SUCCESS) {
            text.resize(size / sizeof(wchar_t));
            while (!text.empty() && text.back() == L'\0') {
                text.pop_back();
            }
            return narrow(text);
        }
    }
    throw PlatformError(PlatformError::Kind::Settings,
                        "Setting \"" + key + "\" under " + where(path) + " cannot be read: " + systemMessage(status));
}

void RegistrySettings::saveSetting(const std::string& application, const std::string& section, const std::string& key,
                                   const std::string& value)
{
    const std::wstring path = keyPath(application, section);
    Key handle;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE, nullptr, handle.out(), nullptr);
    if (status == ERROR_SUCCESS) {
        const std::wstring name = widen(key);
        const std::wstring text = widen(value);
        status = RegSetValueExW(handle.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    if (status != ERROR_SUCCESS) {
        throw PlatformError(PlatformError::Kind::Settings, "Setting \"" + key + "\" under " + where(path) +
                                                               " cannot be saved: " + systemMessage(status));
    }
}

}  // namespace quillon::win32
