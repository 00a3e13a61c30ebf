// kernel32's functions on the disks' files and folders, the folder search, short and long
// names, delayed operations and private profile files, over the simulated disks
// (sim/files.h).
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/sim/registry.h"
#include "platform/win32/sim/system.h"

using sim::win32::CurrentSystem;
using sim::win32::FileNode;
using sim::win32::FileSystem;

namespace {

// The label search handles are inserted under; FindNextFileA and FindClose must look them up with
// the same one.
constexpr const char* kFindKind = "find";

FileSystem& Files() { return CurrentSystem().files(); }

// Sets the last error in both cases, so a success reported through here clears an earlier error.
BOOL Result(DWORD error) {
  SetLastError(error);
  return error == ERROR_SUCCESS;
}

// A search: the entries found when it began, handed out one by one.
struct Search {
  // The four vectors run in parallel: an index means the same entry in each, so whoever adds an
  // entry must push to all of them.
  std::vector<std::string> names;
  std::vector<std::string> short_names;
  std::vector<DWORD> attributes;
  std::vector<size_t> sizes;
  // Index of the entry FindNextFileA hands out next; equal to the number of names once the search
  // is used up.
  size_t next = 0;
};

// The index must be below the number of entries, as it is not checked here. Clearing the structure
// first supplies the closing NULs that strncpy leaves out when it cuts a name, and zeroes the
// fields not set below.
void Fill(const Search& search, size_t index, LPWIN32_FIND_DATAA data) {
  std::memset(data, 0, sizeof(*data));
  data->dwFileAttributes = search.attributes[index];
  data->nFileSizeLow = (DWORD)search.sizes[index];
  std::strncpy(data->cFileName, search.names[index].c_str(), MAX_PATH - 1);
  // The short name is given only when it differs from the name.
  if (search.short_names[index] != search.names[index])
    std::strncpy(data->cAlternateFileName, search.short_names[index].c_str(), 13);
}

// Follows the kernel32 convention for path lengths: on success the length without the NUL,
// otherwise the size needed with it, and the buffer is left alone. For "C:\A" a buffer of 4
// returns 5 and one of 5 returns 4, so a caller tells the cases apart by comparing the result with
// its size.
DWORD CopyPath(const std::string& path, LPSTR buffer, DWORD size) {
  if (buffer == nullptr || size <= path.size()) return (DWORD)path.size() + 1;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return (DWORD)path.size();
}

// S-1-5-32-544 is the well-known SID of the built-in Administrators group. Membership alone
// decides.
bool IsAdministrator() {
  for (const auto& group : CurrentSystem().token.groups)
    if (group.sid == "S-1-5-32-544") return true;
  return false;
}

// A profile file's lines, without their line ends.
std::vector<std::string> Lines(const std::string& text) {
  // Takes both CRLF and bare LF as line ends. Empty lines inside the text are kept, so a rewritten
  // profile keeps its spacing; a last line without a line end still counts, but no empty line is
  // added after a final LF.
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Strips blanks and tabs from both ends only; text made of nothing else gives an empty string.
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // The casts matter: toupper is undefined for negative values, which a plain char above 127 can
  // hold.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper((unsigned char)a[i]) != std::toupper((unsigned char)b[i])) return false;
  return true;
}

// The section a line opens ("[name]"), or false.
bool SectionName(const std::string& line, std::string* name) {
  // Blanks around the brackets and inside them are ignored, and so is what follows the first
  // closing bracket: " [ Ports ] x" opens "Ports". The name is written only when the result is
  // true.
  std::string t = Trim(line);
  if (t.size() < 2 || t[0] != '[') return false;
  size_t close = t.find(']');
  if (close == std::string::npos) return false;
  *name = Trim(t.substr(1, close - 1));
  return true;
}

// Writes a profile file's lines; its folder must exist and the file be writable.
BOOL WriteProfile(FileSystem& fs, LPCSTR file, const std::vector<std::string>& lines) {
  // Each line gets CRLF, so a file that had bare LFs, or no line end on its last line, comes out
  // with CRLF throughout.
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  std::string folder(file);
  size_t slash = folder.find_last_of("\\/");
  // A file name without a folder is refused here too, as there is no slash to split at.
  if (slash == std::string::npos || !fs.IsFolder(folder.substr(0, slash)))
    return Result(ERROR_PATH_NOT_FOUND);
  if (FileNode* node = fs.Find(file); node && (node->denied || node->IsFolder()))
    return Result(ERROR_ACCESS_DENIED);
  fs.WriteFile(file, text);
  return Result(ERROR_SUCCESS);
}

}  // namespace

extern "C" {

DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName) {
  // A null name is reported like a file that does not exist, unlike the functions below, which
  // answer ERROR_INVALID_PARAMETER.
  FileNode* node = lpFileName ? Files().Find(lpFileName, false) : nullptr;
  if (node == nullptr) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  return node->attributes;
}

BOOL WINAPI SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes) {
  if (lpFileName == nullptr) return Result(ERROR_INVALID_PARAMETER);
  return Result(Files().SetAttributes(lpFileName, dwFileAttributes));
}

BOOL WINAPI DeleteFileA(LPCSTR lpFileName) {
  if (lpFileName == nullptr) return Result(ERROR_INVALID_PARAMETER);
  return Result(Files().DeleteFile(lpFileName));
}

BOOL WINAPI CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  if (lpPathName == nullptr) return Result(ERROR_INVALID_PARAMETER);
  return Result(Files().CreateFolder(lpPathName));
}

BOOL WINAPI RemoveDirectoryA(LPCSTR lpPathName) {
  if (lpPathName == nullptr) return Result(ERROR_INVALID_PARAMETER);
  return Result(Files().RemoveFolder(lpPathName));
}

HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
  if (lpFileName == nullptr || lpFindFileData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string text(lpFileName);
  // Splits at the last slash of either kind: "C:\logs\*.txt" lists folder "C:\logs" with the
  // pattern "*.txt". A path without a slash, or with nothing after it, is answered as not found.
  size_t slash = text.find_last_of("\\/");
  if (slash == std::string::npos || slash + 1 == text.size()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<const FileNode*> found;
  bool dots = false;
  DWORD error = Files().List(text.substr(0, slash), text.substr(slash + 1), &found, &dots);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  // The entries are copied out of the nodes, so the search holds no node pointers and later calls
  // do not depend on the files still being there.
  auto search = std::make_shared<Search>();
  // The two dot entries come first and have no node behind them, so their attributes and sizes are
  // made up here. Their short names equal their names, which keeps the alternate name empty.
  if (dots) {
    for (const char* name : {".", ".."}) {
      search->names.push_back(name);
      search->short_names.push_back(name);
      search->attributes.push_back(FILE_ATTRIBUTE_DIRECTORY);
      search->sizes.push_back(0);
    }
  }
  for (const FileNode* node : found) {
    search->names.push_back(node->name);
    search->short_names.push_back(node->short_name);
    search->attributes.push_back(node->attributes);
    search->sizes.push_back(node->data.size());
  }
  // The first entry is handed out by this call, so the search goes on from index 1.
  Fill(*search, 0, lpFindFileData);
  search->next = 1;
  SetLastError(ERROR_SUCCESS);
  return CurrentSystem().handles().Insert(kFindKind, search, "search " + text);
}

BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData) {
  std::shared_ptr<Search> search = CurrentSystem().handles().Lookup<Search>(hFindFile, kFindKind);
  if (!search) return Result(ERROR_INVALID_HANDLE);
  if (lpFindFileData == nullptr) return Result(ERROR_INVALID_PARAMETER);
  // The search stays open at its end: further calls give the same error until FindClose.
  if (search->next >= search->names.size()) return Result(ERROR_NO_MORE_FILES);
  Fill(*search, search->next++, lpFindFileData);
  return TRUE;
}

BOOL WINAPI FindClose(HANDLE hFindFile) {
  // The lookup by kind comes before the close, so that a handle it does not find as a search is
  // refused instead of being closed.
  if (!CurrentSystem().handles().Lookup<Search>(hFindFile, kFindKind))
    return Result(ERROR_INVALID_HANDLE);
  CurrentSystem().handles().Close(hFindFile);
  return TRUE;
}

DWORD WINAPI GetShortPathNameA(LPCSTR lpszLongPath, LPSTR lpszShortPath, DWORD cchBuffer) {
  // An empty path stands for failure; the argument then tells a null name from one that was not
  // found.
  std::string path = lpszLongPath ? Files().ShortPath(lpszLongPath) : std::string();
  if (path.empty()) {
    SetLastError(lpszLongPath ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return 0;
  }
  return CopyPath(path, lpszShortPath, cchBuffer);
}

DWORD WINAPI GetLongPathNameA(LPCSTR lpszShortPath, LPSTR lpszLongPath, DWORD cchBuffer) {
  std::string path = lpszShortPath ? Files().LongPath(lpszShortPath) : std::string();
  if (path.empty()) {
    SetLastError(lpszShortPath ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return 0;
  }
  return CopyPath(path, lpszLongPath, cchBuffer);
}

BOOL WINAPI MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
  if (lpExistingFileName == nullptr) return Result(ERROR_INVALID_PARAMETER);
  // Without the delay flag the move happens now and needs a target. With it, nothing on the disk
  // changes here: the operation is only added to a registry list, and a null target then means
  // deletion.
  if (!(dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT)) {
    if (lpNewFileName == nullptr) return Result(ERROR_INVALID_PARAMETER);
    if ((dwFlags & MOVEFILE_REPLACE_EXISTING) && Files().Exists(lpNewFileName))
      Files().DeleteFile(lpNewFileName);
    return Result(Files().Rename(lpExistingFileName, lpNewFileName));
  }
  if (!IsAdministrator()) return Result(ERROR_ACCESS_DENIED);
  static const std::u16string kSessionManager =
      u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  sim::Registry& registry = CurrentSystem().registry();
  // The raw list: pairs of NUL-terminated "\??\path" texts, then the closing NUL.
  std::u16string list;
  if (auto value = registry.Get(kSessionManager, u"PendingFileRenameOperations")) {
    list.assign(reinterpret_cast<const char16_t*>(value->data.data()), value->data.size() / 2);
    // Drop the list's closing NUL; the pairs' own empty targets stay.
    if (list.size() >= 2 && list[list.size() - 1] == 0 && list[list.size() - 2] == 0)
      list.pop_back();
    // A stored list of just two NULs is down to one by now; clearing it keeps the new pair from
    // following an empty text.
    if (list.size() == 1 && list[0] == 0) list.clear();
  }
  list += u"\\??\\" + sim::win32::Widen(lpExistingFileName) + u'\0';
  if (lpNewFileName != nullptr) list += u"\\??\\" + sim::win32::Widen(lpNewFileName);
  list += u'\0';
  list += u'\0';
  std::vector<uint8_t> bytes(list.size() * 2);
  std::memcpy(bytes.data(), list.data(), bytes.size());
  registry.Seed(kSessionManager, u"PendingFileRenameOperations", REG_MULTI_SZ, std::move(bytes));
  return Result(ERROR_SUCCESS);
}

BOOL WINAPI WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString,
                                       LPCSTR lpFileName) {
  if (lpAppName == nullptr || lpFileName == nullptr) return Result(ERROR_INVALID_PARAMETER);
  FileSystem& fs = Files();
  // A file that cannot be read counts as empty, so the section and key are then written as new
  // ones.
  std::vector<std::string> lines = Lines(fs.ReadFile(lpFileName).value_or(""));
  std::vector<std::string> out;
  // The flags follow the walk: in_section for the line at hand, found_section once a matching
  // header was seen, done once the key was replaced, removed or added.
  bool in_section = false, found_section = false, done = false;
  for (const std::string& line : lines) {
    std::string name;
    if (SectionName(line, &name)) {
      // The wanted section ends at this header without having held the key, so the key is added as
      // its last line, before the next header goes out.
      if (in_section && !done && lpKeyName && lpString) {
        out.push_back(std::string(lpKeyName) + "=" + lpString);
        done = true;
      }
      in_section = SameText(name, lpAppName);
      found_section |= in_section;
      // With no key name, the header is skipped here and the section's lines below, for each
      // section of that name.
      if (in_section && lpKeyName == nullptr) continue;  // the section goes
      out.push_back(line);
      continue;
    }
    if (in_section) {
      if (lpKeyName == nullptr) continue;
      size_t eq = line.find('=');
      if (!done && eq != std::string::npos && SameText(Trim(line.substr(0, eq)), lpKeyName)) {
        // The key keeps the spelling it has in the file.
        if (lpString) out.push_back(Trim(line.substr(0, eq)) + "=" + lpString);
        // Set for a removal as well, where nothing was pushed. Only the first match is touched; a
        // later line with the same key is copied as it is.
        done = true;
        continue;
      }
    }
    out.push_back(line);
  }
  // Reached with the key still to add in two cases: the section is the last one in the file, so no
  // later header triggered the insertion, or it does not exist and needs its header first.
  // Removing a key that is not there adds nothing.
  if (lpKeyName && lpString && !done) {
    if (!found_section) out.push_back("[" + std::string(lpAppName) + "]");
    if (in_section || !found_section) {
      out.push_back(std::string(lpKeyName) + "=" + lpString);
    }
  }
  return WriteProfile(fs, lpFileName, out);
}

DWORD WINAPI GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                      LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName) {
  // The default stands unless a matching key is found. A key with nothing after its equals sign
  // does match, and gives an empty string instead of the default.
  std::string result = lpDefault ? lpDefault : "";
  if (lpAppName && lpKeyName && lpFileName) {
    bool in_section = false;
    for (const std::string& line : Lines(Files().ReadFile(lpFileName).value_or(""))) {
      std::string name;
      if (SectionName(line, &name)) {
        in_section = SameText(name, lpAppName);
        continue;
      }
      size_t eq = line.find('=');
      if (in_section && eq != std::string::npos && SameText(Trim(line.substr(0, eq)), lpKeyName)) {
        // Only the first equals sign separates, so "path = a=b" gives "a=b". The search stops at
        // the first match.
        result = Trim(line.substr(eq + 1));
        break;
      }
    }
  }
  // A size of zero must leave before nSize - 1 is computed, as the unsigned value would wrap to a
  // huge one.
  if (lpReturnedString == nullptr || nSize == 0) return 0;
  size_t n = result.size() < nSize - 1 ? result.size() : nSize - 1;
  std::memcpy(lpReturnedString, result.data(), n);
  lpReturnedString[n] = '\0';
  return (DWORD)n;
}

DWORD WINAPI GetPrivateProfileSectionA(LPCSTR lpAppName, LPSTR lpReturnedString, DWORD nSize,
                                       LPCSTR lpFileName) {
  std::string list;
  if (lpAppName && lpFileName) {
    bool in_section = false;
    for (const std::string& line : Lines(Files().ReadFile(lpFileName).value_or(""))) {
      std::string name;
      if (SectionName(line, &name)) {
        in_section = SameText(name, lpAppName);
        continue;
      }
      std::string text = Trim(line);
      // Each entry carries its own NUL, and one more closes the list. Blank lines are left out,
      // because an empty entry would read as the end of the list.
      if (in_section && !text.empty()) list += text + '\0';
    }
  }
  // Two characters are the least that hold an empty list, and the cut below subtracts two from the
  // size.
  if (lpReturnedString == nullptr || nSize < 2) return 0;
  // "a=1" and "b=2" make 8 characters and need 9. With a size of 6, the first 4 are copied, two
  // NULs follow and 4 is returned, which is how a caller sees that the list was cut.
  if (list.size() + 1 > nSize) {
    // Cut: as much as fits, ended by the two NULs.
    std::memcpy(lpReturnedString, list.data(), nSize - 2);
    lpReturnedString[nSize - 2] = '\0';
    lpReturnedString[nSize - 1] = '\0';
    return nSize - 2;
  }
  std::memcpy(lpReturnedString, list.data(), list.size());
  lpReturnedString[list.size()] = '\0';
  // An empty list has no entry to bring the first of the two closing NULs, so the second one is
  // written here.
  if (list.empty() && nSize > 1) lpReturnedString[1] = '\0';
  return (DWORD)list.size();
}

BOOL WINAPI WritePrivateProfileSectionA(LPCSTR lpAppName, LPCSTR lpString, LPCSTR lpFileName) {
  if (lpAppName == nullptr || lpFileName == nullptr) return Result(ERROR_INVALID_PARAMETER);
  std::vector<std::string> section;
  // The input is a run of NUL-terminated texts ended by an empty one, so each step jumps over a
  // text and its NUL. A null or empty input gives no lines, which empties the section but keeps
  // its header.
  for (const char* at = lpString; at && *at; at += std::strlen(at) + 1) section.push_back(at);
  FileSystem& fs = Files();
  std::vector<std::string> out;
  bool in_section = false, written = false;
  for (const std::string& line : Lines(fs.ReadFile(lpFileName).value_or(""))) {
    std::string name;
    if (SectionName(line, &name)) {
      in_section = SameText(name, lpAppName);
      out.push_back(line);
      // The new lines go under the first matching header only. A further section of the same name
      // keeps its header but loses its lines, as the old lines are dropped below for each match.
      if (in_section && !written) {
        out.insert(out.end(), section.begin(), section.end());
        written = true;
      }
      continue;
    }
    if (!in_section) out.push_back(line);
  }
  // No header matched, so the section is added at the end of the file, even when it has no lines.
  if (!written) {
    out.push_back("[" + std::string(lpAppName) + "]");
    out.insert(out.end(), section.begin(), section.end());
  }
  return WriteProfile(fs, lpFileName, out);
}

}  // extern "C"
