// Text conversion between the ANSI code page and UTF-16 (kernel32).
#pragma once

#include "win/base.h"

ZE88_BEGIN_C

#define CP_ACP 0

// cchWideChar / cbMultiByte -1: the text up to and with its NUL. An output size of 0 asks for
// the size needed; a smaller buffer fails with ERROR_INSUFFICIENT_BUFFER.
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr,
                               int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                               LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr,
                               int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar);

ZE88_END_C
