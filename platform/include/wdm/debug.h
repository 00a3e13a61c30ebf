// Debugging aids of the kit that drivers use routinely, as a free (release) build defines them:
// assertions and KdPrint compile to nothing, DbgPrint goes to a debugger (none here: the text is
// formatted and dropped), PAGED_CODE marks code that runs below DISPATCH_LEVEL.
#pragma once

#include "ntdef.h"

ZE88_BEGIN_C

// The second completion-routine result next to STATUS_MORE_PROCESSING_REQUIRED: let the
// completion go on.
#define STATUS_CONTINUE_COMPLETION STATUS_SUCCESS

#ifndef ASSERT
#define ASSERT(exp) ((void)0)
#endif
#ifndef ASSERTMSG
#define ASSERTMSG(msg, exp) ((void)0)
#endif
#ifndef NT_ASSERT
#define NT_ASSERT(exp) ((void)0)
#endif

NTSYSAPI ULONG DbgPrint(PCSTR Format, ...);
NTSYSAPI ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);

// KdPrint((format, arguments...)): the double parentheses are the kit's.
#define KdPrint(_x_)
#define KdPrintEx(_x_)

#define PAGED_CODE() ((void)0)
#define PAGED_CODE_LOCKED() ((void)0)

ZE88_END_C
