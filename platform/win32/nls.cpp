// kernel32's text conversion: the simulated ANSI code page maps each byte to the UTF-16 unit of
// the same value; units above 0xFF have no ANSI form and become the default character.
#include <windows.h>

#include <string>

#include "platform/win32/handles.h"
#include "platform/win32/sim/system.h"

namespace {

// Copies `text` (and, when `terminated`, its NUL) into `out` of `capacity` units; the units
// written, the units needed when capacity is 0, or 0 with ERROR_INSUFFICIENT_BUFFER.
template <class Out, class Text>
int Deliver(const Text& text, Out* out, int capacity) {
  int needed = (int)text.size();
  if (capacity == 0) return needed;
  if (capacity < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  for (int i = 0; i < needed; ++i) out[i] = (Out)text[i];
  return needed;
}

}  // namespace

extern "C" {

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr,
                               int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                               LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
  (void)dwFlags;
  if (CodePage != CP_ACP || lpWideCharStr == nullptr || cchWideChar == 0 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && lpMultiByteStr == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string wide = cchWideChar < 0
                            ? sim::win32::FromWide(lpWideCharStr) + u'\0'
                            : std::u16string((const char16_t*)lpWideCharStr, (size_t)cchWideChar);
  char fallback = lpDefaultChar ? *lpDefaultChar : '?';
  std::string ansi;
  bool used_default = false;
  for (char16_t c : wide) {
    if (c <= 0xFF) {
      ansi.push_back((char)c);
    } else {
      ansi.push_back(fallback);
      used_default = true;
    }
  }
  if (lpUsedDefaultChar) *lpUsedDefaultChar = used_default;
  return Deliver(ansi, lpMultiByteStr, cbMultiByte);
}

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr,
                               int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar) {
  (void)dwFlags;
  if (CodePage != CP_ACP || lpMultiByteStr == nullptr || cbMultiByte == 0 || cchWideChar < 0 ||
      (cchWideChar > 0 && lpWideCharStr == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string ansi = cbMultiByte < 0 ? std::string(lpMultiByteStr) + '\0'
                                     : std::string(lpMultiByteStr, (size_t)cbMultiByte);
  return Deliver(sim::win32::Widen(ansi), lpWideCharStr, cchWideChar);
}

}  // extern "C"
