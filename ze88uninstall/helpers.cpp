// The shared small pieces: the string and value lists of the context, the registry helpers every
// key walk and string read goes through, the GUID parser and a few ASCII text routines.
#include "ze88uninstall/uninstall.h"

#include <string.h>

// Failed allocations since the program started (the program runs on one thread).
static LONG g_failedAllocations;

void *ZOLVIR_Alloc(size_t size) {
  void *block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
  if (block == NULL) ++g_failedAllocations;
  return block;
}

void *ZOLVIR_ReAlloc(void *block, size_t size) {
  if (block == NULL) return ZOLVIR_Alloc(size);
  void *moved = HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, block, size);
  if (moved == NULL) ++g_failedAllocations;
  return moved;
}

void ZOLVIR_Free(void *block) {
  if (block != NULL) HeapFree(GetProcessHeap(), 0, block);
}

LONG ZOLVIR_FailedAllocations(void) { return g_failedAllocations; }

HDEVINFO ZOLVIR_GetClassDevs(const GUID *classGuid, DWORD flags) {
  HDEVINFO set = SetupDiGetClassDevsA(classGuid, NULL, NULL, flags);
  if (set == INVALID_HANDLE_VALUE && GetLastError() == ERROR_NOT_ENOUGH_MEMORY)
    ++g_failedAllocations;
  return set;
}

static char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

int ZOLVIR_StrNICmp(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char ca = LowerAscii(a[i]);
    char cb = LowerAscii(b[i]);
    if (ca != cb) return (unsigned char)ca - (unsigned char)cb;
    if (ca == '\0') return 0;
  }
  return 0;
}

int ZOLVIR_StrICmp(const char *a, const char *b) { return ZOLVIR_StrNICmp(a, b, (size_t)-1); }

void ZOLVIR_StrLower(char *text) {
  for (; *text; ++text) *text = LowerAscii(*text);
}

// Copies at most destSize - 1 characters and always terminates.
void ZOLVIR_StrCopy(char *dest, size_t destSize, const char *src) {
  if (destSize == 0) return;
  size_t n = strlen(src);
  if (n >= destSize) n = destSize - 1;
  memcpy(dest, src, n);
  dest[n] = '\0';
}

void ZOLVIR_StrAppend(char *dest, size_t destSize, const char *src) {
  size_t used = strnlen(dest, destSize);
  if (used >= destSize) return;
  ZOLVIR_StrCopy(dest + used, destSize - used, src);
}

// Nodes are zero-filled, so the bytes behind a text read as empty.
ZOLVIR_STRING_NODE *ZOLVIR_PushString(ZOLVIR_STRING_NODE **head, const char *text) {
  ZOLVIR_STRING_NODE *node = (ZOLVIR_STRING_NODE *)ZOLVIR_Alloc(sizeof(*node));
  if (node == NULL) return NULL;
  ZOLVIR_StrCopy(node->Text, sizeof(node->Text), text);
  node->Next = *head;
  *head = node;
  return node;
}

ZOLVIR_VALUE_NODE *ZOLVIR_PushValue(ZOLVIR_VALUE_NODE **head, const char *keyPath,
                                    const char *valueName) {
  ZOLVIR_VALUE_NODE *node = (ZOLVIR_VALUE_NODE *)ZOLVIR_Alloc(sizeof(*node));
  if (node == NULL) return NULL;
  ZOLVIR_StrCopy(node->KeyPath, sizeof(node->KeyPath), keyPath);
  ZOLVIR_StrCopy(node->ValueName, sizeof(node->ValueName), valueName);
  node->Next = *head;
  *head = node;
  return node;
}

void ZOLVIR_FreeStringList(ZOLVIR_STRING_NODE **head) {
  while (*head) {
    ZOLVIR_STRING_NODE *next = (*head)->Next;
    ZOLVIR_Free(*head);
    *head = next;
  }
}

void ZOLVIR_FreeValueList(ZOLVIR_VALUE_NODE **head) {
  while (*head) {
    ZOLVIR_VALUE_NODE *next = (*head)->Next;
    ZOLVIR_Free(*head);
    *head = next;
  }
}

void ZOLVIR_FreeUninstallLists(ZOLVIR_UNINSTALL_CONTEXT *context) {
  ZOLVIR_FreeStringList(&context->VendorProductList);
  ZOLVIR_FreeStringList(&context->HardwareIdPrefixList);
  ZOLVIR_FreeStringList(&context->DriverKeys9x);
  ZOLVIR_FreeStringList(&context->FileList);
  ZOLVIR_FreeStringList(&context->KeyList);
  ZOLVIR_FreeStringList(&context->DriverKeysNt);
  ZOLVIR_FreeValueList(&context->ValueList);
}

// Lists the subkey names of an open key (which it closes) newest-first: the last enumerated name
// is at the head.
int ZOLVIR_EnumSubkeyNames(ZOLVIR_STRING_NODE **head, HKEY key) {
  int listed = 0;
  for (DWORD index = 0;; ++index) {
    char name[1024];
    DWORD length = sizeof(name);
    if (RegEnumKeyExA(key, index, name, &length, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) break;
    if (ZOLVIR_PushString(head, name)) listed = 1;
  }
  RegCloseKey(key);
  return listed;
}

// Reads a string value of an open key (which it closes). REG_EXPAND_SZ stays unexpanded; of a
// REG_MULTI_SZ the first string counts. The text is cut at the returned size minus one: the
// stored terminator, or the last character of a value stored without one.
int ZOLVIR_QueryStringValue(const char *valueName, char *buffer, DWORD bufferSize, HKEY key) {
  DWORD type = REG_NONE;
  DWORD size = bufferSize;
  LSTATUS status = RegQueryValueExA(key, valueName, NULL, &type, (LPBYTE)buffer, &size);
  RegCloseKey(key);
  if (bufferSize == 0) return 0;
  if (status != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) || size > bufferSize) {
    buffer[0] = '\0';
    return 0;
  }
  buffer[size == 0 ? 0 : size - 1] = '\0';
  return 1;
}

int ZOLVIR_SetStringValue(HKEY key, const char *valueName, const char *text) {
  return RegSetValueExA(key, valueName, 0, REG_SZ, (const BYTE *)text,
                        (DWORD)(strlen(text) + 1)) == ERROR_SUCCESS;
}

int ZOLVIR_KeyExists(const char *keyPath) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  RegCloseKey(key);
  return 1;
}

int ZOLVIR_HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 16;
}

// Reads count hexadecimal digits, high digit first; 0 on a character that is no digit.
static int ReadHex(const char *text, int count, ULONG *value) {
  ULONG v = 0;
  for (int i = 0; i < count; ++i) {
    int digit = ZOLVIR_HexDigitValue(text[i]);
    if (digit > 15) return 0;
    v = (v << 4) | (ULONG)digit;
  }
  *value = v;
  return 1;
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" only: 38 characters, braces and dashes in place.
int ZOLVIR_ParseGuidString(const char *text, GUID *guid) {
  if (text == NULL || guid == NULL) return 0;
  if (strlen(text) != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' ||
      text[14] != '-' || text[19] != '-' || text[24] != '-')
    return 0;
  GUID parsed;
  ULONG value;
  if (!ReadHex(text + 1, 8, &value)) return 0;
  parsed.Data1 = value;
  if (!ReadHex(text + 10, 4, &value)) return 0;
  parsed.Data2 = (USHORT)value;
  if (!ReadHex(text + 15, 4, &value)) return 0;
  parsed.Data3 = (USHORT)value;
  static const int kByteOffsets[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(text + kByteOffsets[i], 2, &value)) return 0;
    parsed.Data4[i] = (UCHAR)value;
  }
  *guid = parsed;
  return 1;
}
