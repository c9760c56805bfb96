// RegistrySettings: reading and writing settings under HKEY_CURRENT_USER.
#include "backends/win32/RegistrySettings.h"

#include "settings/NameHash.h"
#include "platform/PlatformError.h"
#include "backends/win32/Text.h"

#include <windows.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>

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

struct Value {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// The value's type and data, both from one read (a value that grew between
// the size and the read is read again), or nothing when the value is absent.
std::optional<Value> readValue(HKEY handle, const std::wstring& name, const std::string& key, const std::wstring& path)
{
    Value value;
    DWORD size = 0;
    LSTATUS status = RegQueryValueExW(handle, name.c_str(), nullptr, &value.type, nullptr, &size);
    while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
        // Room for a terminator the stored text may lack.
        value.data.assign(size + sizeof(wchar_t), 0);
        size = static_cast<DWORD>(value.data.size());
        status = RegQueryValueExW(handle, name.c_str(), nullptr, &value.type, value.data.data(), &size);
        if (status == ERROR_SUCCESS) {
            value.data.resize(size);
            return value;
        }
    }
    if (status == ERROR_FILE_NOT_FOUND) {
        return std::nullopt;
    }
    throw PlatformError(PlatformError::Kind::Settings,
                        "Setting \"" + key + "\" under " + where(path) + " cannot be read: " + systemMessage(status));
}

template <class Number>
Number number(const std::vector<BYTE>& data)
{
    Number n = 0;
    std::memcpy(&n, data.data(), sizeof n);
    return n;
}

// Plain decimal digits that fit the number: what getSetting makes of one.
template <class Number>
bool decimal(const std::string& text, Number& n)
{
    const char* const end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, n);
    return !text.empty() && error == std::errc() && last == end;
}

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
    const LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, handle.out());
    if (status == ERROR_FILE_NOT_FOUND) {
        return std::nullopt;
    }
    if (status != ERROR_SUCCESS) {
        throw PlatformError(PlatformError::Kind::Settings,
                            "Settings under " + where(path) + " cannot be read: " + systemMessage(status));
    }
    const std::optional<Value> value = readValue(handle.get(), widen(key), key, path);
    if (!value) {
        return std::nullopt;
    }
    const auto mismatch = [&](const std::string& what) {
        return PlatformError(PlatformError::Kind::TypeMismatch,
                             "Type mismatch: setting \"" + key + "\" under " + where(path) + " " + what);
    };
    switch (value->type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
        std::wstring text(value->data.size() / sizeof(wchar_t), L'\0');
        std::memcpy(text.data(), value->data.data(), text.size() * sizeof(wchar_t));
        while (!text.empty() && text.back() == L'\0') {
            text.pop_back();
        }
        return narrow(text);
    }
    // A number another program stored (reg add /t REG_DWORD): the settings
    // are texts, so it becomes its decimal text, unsigned as the registry
    // keeps it.
    case REG_DWORD:
        if (value->data.size() != sizeof(std::uint32_t)) {
            throw mismatch("is a malformed number (" + std::to_string(value->data.size()) + " bytes)");
        }
        return std::to_string(number<std::uint32_t>(value->data));
    case REG_QWORD:
        if (value->data.size() != sizeof(std::uint64_t)) {
            throw mismatch("is a malformed number (" + std::to_string(value->data.size()) + " bytes)");
        }
        return std::to_string(number<std::uint64_t>(value->data));
    default: throw mismatch("is not a text or a number");
    }
}

void RegistrySettings::saveSetting(const std::string& application, const std::string& section, const std::string& key,
                                   const std::string& value)
{
    const std::wstring path = keyPath(application, section);
    Key handle;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, handle.out(), nullptr);
    if (status == ERROR_SUCCESS) {
        const std::wstring name = widen(key);
        // A value stored as a number stays one while what is saved is a
        // number of its size, so the scripts that wrote it can read it back.
        DWORD storedType = REG_NONE;
        if (RegQueryValueExW(handle.get(), name.c_str(), nullptr, &storedType, nullptr, nullptr) != ERROR_SUCCESS) {
            storedType = REG_NONE;
        }
        const auto store = [&](DWORD type, const void* data, std::size_t size) {
            return RegSetValueExW(handle.get(), name.c_str(), 0, type, static_cast<const BYTE*>(data),
                                  static_cast<DWORD>(size));
        };
        std::uint32_t dword = 0;
        std::uint64_t qword = 0;
        if (storedType == REG_DWORD && decimal(value, dword)) {
            status = store(REG_DWORD, &dword, sizeof dword);
        } else if (storedType == REG_QWORD && decimal(value, qword)) {
            status = store(REG_QWORD, &qword, sizeof qword);
        } else {
            const std::wstring text = widen(value);
            status = store(REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
        }
    }
    if (status != ERROR_SUCCESS) {
        throw PlatformError(PlatformError::Kind::Settings, "Setting \"" + key + "\" under " + where(path) +
                                                               " cannot be saved: " + systemMessage(status));
    }
}

}  // namespace quillon::win32
