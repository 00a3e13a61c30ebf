// Synchronisation objects and handles: CloseHandle; the named mutex is in win/process.h.
#pragma once

#include "win/base.h"

ZE88_BEGIN_C

// Closes a handle of any kind the Win32 layer gives out.
BOOL WINAPI CloseHandle(HANDLE hObject);

ZE88_END_C
