// Win32 base types built on the NT types: handles, errors, SECURITY_ATTRIBUTES, FILETIME,
// OVERLAPPED, and the thread's last error.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"
#include "winerror.h"

ZE88_BEGIN_C

typedef HANDLE *LPHANDLE;
typedef BOOL *LPBOOL;
typedef LONG *LPLONG;
typedef WORD *LPWORD;

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFF

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

#ifndef _FILETIME_
#define _FILETIME_
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;
#endif

typedef struct _OVERLAPPED {
  ULONG_PTR Internal;      // the request's NTSTATUS while pending and after
  ULONG_PTR InternalHigh;  // bytes transferred
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

#ifdef __cplusplus
static_assert(sizeof(OVERLAPPED) == 32, "OVERLAPPED is 32 bytes on x64");
#endif

// The calling thread's last error.
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD dwErrCode);

// The Win32 error an NTSTATUS becomes (as ntdll's RtlNtStatusToDosError maps it).
ULONG WINAPI RtlNtStatusToDosError(NTSTATUS Status);

ZE88_END_C
