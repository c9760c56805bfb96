// The core speaks UTF-8; Windows speaks UTF-16.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <string>
#include <string_view>

namespace quillon::win32 {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);
// A BSTR may be null, which stands for the empty text.
std::string narrow(BSTR text);
// A window's text, e.g. a control's caption.
std::wstring windowText(HWND window);
// The system's message for an error code, without the trailing line break.
std::string systemMessage(DWORD error);

}  // namespace quillon::win32
