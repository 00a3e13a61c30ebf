// The disks of the simulated Windows: drives holding folders and files, as the Win32 file
// functions see them (GetFileAttributes, FindFirstFile, DeleteFile, MoveFileEx ...).
//
// Model:
//  - Paths are "X:\folder\file"; names are compared case-insensitively and keep their case.
//    '/' counts as a separator; "." and ".." components are resolved.
//  - Every name has an 8.3 short name: the name itself when it is a valid 8.3 name, otherwise
//    the first six characters, '~' and the lowest free number, and the first three of the
//    extension, upper-cased (PROGRA~1 for the first "Program Files" folder made on the drive).
//    A path may use short names for any component.
//  - A folder can be a link (a junction) to another folder: paths through it resolve to the
//    target; it carries FILE_ATTRIBUTE_REPARSE_POINT.
//  - Files in use (the running program, a loaded driver) cannot be deleted
//    (ERROR_SHARING_VIOLATION); denied files and folders refuse every change
//    (ERROR_ACCESS_DENIED); a read-only file refuses deletion until its attribute is cleared.
//  - Delayed operations (MoveFileEx with MOVEFILE_DELAY_UNTIL_REBOOT) go, as on Windows, into
//    the registry's PendingFileRenameOperations; System::Restart carries them out.
//
// This is the simulation's own C++ interface (platform, tests, tools); programs use Win32 only.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim::win32 {

struct FileNode {
  std::string name;        // long name, case preserved ("X:" for a drive's root)
  std::string short_name;  // 8.3 name
  DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
  std::string data;        // a file's bytes
  std::string link;        // a junction's target folder (full path), empty otherwise
  bool in_use = false;
  bool denied = false;
  FileNode* parent = nullptr;
  std::vector<std::unique_ptr<FileNode>> children;  // in creation order
  bool IsFolder() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

class FileSystem {
 public:
  FileSystem();

  // ---- Building the disks (tests, the system's set-up, install steps) ------------------
  void AddDrive(char letter);
  // Creates the folder and every missing parent; false when a file stands in the way or the
  // drive does not exist.
  bool MakeFolder(const std::string& path);
  // Creates or replaces a file (the parent folders are made); false as MakeFolder.
  bool WriteFile(const std::string& path, std::string data,
                 DWORD attributes = FILE_ATTRIBUTE_ARCHIVE);
  // A junction at `path` (a new folder entry) that resolves to the folder `target`.
  bool MakeLink(const std::string& path, const std::string& target);
  std::optional<std::string> ReadFile(const std::string& path) const;
  bool Exists(const std::string& path) const { return Find(path) != nullptr; }
  bool IsFolder(const std::string& path) const;
  void SetInUse(const std::string& path, bool in_use);
  void SetDenied(const std::string& path, bool denied);
  // Removes a file or a folder with everything in it, ignoring every rule.
  bool RemoveTree(const std::string& path);

  // The entry a path names, links followed (and the last component too, unless
  // `follow_last` is false); nullptr when there is none.
  FileNode* Find(const std::string& path, bool follow_last = true) const;
  // The long and short forms of an existing path; empty when it does not exist.
  std::string LongPath(const std::string& path) const;
  std::string ShortPath(const std::string& path) const;
  std::string PathOf(const FileNode* node) const;

  // Every file and folder below the drive roots as "path" -> "attributes:data" (links as
  // "link:target"), for comparing a system before and after.
  std::map<std::string, std::string> Snapshot() const;

  // Asked, besides a node's own flag, whether a file is in use (its long path given); the
  // driver install step answers for loaded drivers.
  std::function<bool(const std::string& path)> in_use_check;
  bool InUse(const FileNode* node) const;

  // ---- Operations (what the Win32 functions call): a Win32 error, 0 on success -----------
  DWORD DeleteFile(const std::string& path);
  DWORD RemoveFolder(const std::string& path);
  DWORD CreateFolder(const std::string& path);
  DWORD SetAttributes(const std::string& path, DWORD attributes);
  DWORD Rename(const std::string& from, const std::string& to);
  // The entries of a folder whose long or short name matches the pattern ("*", "*.*", "a?.inf"),
  // with "." and ".." first for a folder that is not a drive root.
  DWORD List(const std::string& folder, const std::string& pattern,
             std::vector<const FileNode*>* out, bool* dots) const;

  static bool MatchPattern(const std::string& pattern, const std::string& name);
  static bool IsValidShortName(const std::string& name);

 private:
  FileNode* Child(const FileNode* folder, const std::string& name) const;
  FileNode* AddChild(FileNode* folder, const std::string& name, DWORD attributes);
  std::string MakeShortName(const FileNode* folder, const std::string& name) const;
  // Splits "X:\a\b" into its drive root and components (".", ".." resolved); false for a
  // path that is not absolute.
  bool Split(const std::string& path, FileNode** root, std::vector<std::string>* parts) const;
  // Resolves a path to its parent folder and last name; nullptr when the parent is missing.
  FileNode* ParentOf(const std::string& path, std::string* name) const;
  std::map<char, std::unique_ptr<FileNode>> drives_;
};

}  // namespace sim::win32
