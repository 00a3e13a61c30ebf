// The Win32 interface that applications (tests acting as programs, ze88sim) and the uninstaller
// compile against. Split by area below win/ for reading; code includes only this header (and
// the SDK's other named headers where the SDK has them, e.g. setupapi.h).
#pragma once

#include "win/base.h"     // Win32 types, handles, errors, SECURITY_ATTRIBUTES, OVERLAPPED
#include "win/heap.h"     // the process heap, local memory
#include "win/sync.h"     // events, waits, mutexes, CloseHandle
#include "win/file.h"     // CreateFile, ReadFile, WriteFile, DeviceIoControl, CancelIo, GetOverlappedResult
#include "win/comm.h"     // the comm functions over IOCTL_SERIAL
#include "win/reg.h"      // the registry (ANSI)
#include "win/process.h"  // processes, modules, version and system queries, command line, tokens
#include "win/security.h" // access rights, SIDs, tokens, privileges, security descriptors
#include "win/ui.h"       // message boxes, dialogs
#include "win/nls.h"      // ANSI / UTF-16 conversion
