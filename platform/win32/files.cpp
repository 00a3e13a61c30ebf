// The simulated disks: folders, files, short names, links and the rules of deletion
// (sim/files.h).
#include "platform/win32/sim/files.h"

#include <cctype>
#include <cstdio>
#include <functional>

namespace sim::win32 {
namespace {

// Keeps one in-memory tree of FileNode entries for each drive letter and answers Win32-style file
// operations on it. A path goes through Split, which turns it into a drive root and clean parts.
// Find or ParentOf then walks the tree with Child, following links on the way. A folder owns its
// children and each child points back to its parent, so a FileNode pointer stays valid until that
// entry or a folder above it is removed. Names are stored as given but compared without regard to
// case. The operations that return a DWORD give the error code itself and leave the last error
// alone.
char UpperChar(char c) { return (char)std::toupper((unsigned char)c); }

std::string Upper(std::string text) {
  for (char& c : text) c = UpperChar(c);
  return text;
}

bool SameName(const std::string& a, const std::string& b) { return Upper(a) == Upper(b); }

// Characters an 8.3 name may hold besides letters and digits.
bool ShortNameChar(char c) {
  if (std::isalnum((unsigned char)c)) return true;
  static const char kExtra[] = "!#$%&'()-@^_`{}~";
  for (const char* p = kExtra; *p; ++p)
    if (*p == c) return true;
  // Bytes from 0x80 up pass, so the parts of a multi-byte character are kept and not turned into
  // underscores.
  return (unsigned char)c >= 0x80;
}

}  // namespace

FileSystem::FileSystem() { AddDrive('C'); }

// Adding a letter twice, in either case, keeps the existing tree. The root is named "C:" without a
// backslash and gets no parent, which is how PathOf, RemoveTree and RemoveFolder recognise it.
void FileSystem::AddDrive(char letter) {
  letter = UpperChar(letter);
  if (drives_.count(letter)) return;
  auto root = std::make_unique<FileNode>();
  root->name = std::string(1, letter) + ":";
  root->short_name = root->name;
  root->attributes = FILE_ATTRIBUTE_DIRECTORY;
  drives_[letter] = std::move(root);
}

// Accepts a base of 1 to 8 characters and, after at most one dot, an extension of 1 to 3.
// "readme.txt" passes, "index.html" fails on its four-letter extension and "notes." on its empty
// one. Lower case is allowed.
bool FileSystem::IsValidShortName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  size_t dot = name.find('.');
  if (dot != std::string::npos && name.find('.', dot + 1) != std::string::npos) return false;
  // Without a dot, npos makes substr take the whole name as the base.
  std::string base = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  if (dot != std::string::npos && ext.empty()) return false;
  for (char c : base + ext)
    if (!ShortNameChar(c)) return false;
  return true;
}

// Drops spaces and inner dots, replaces other unfit characters with '_', and numbers the result
// until no sibling has it. "My long file.html" gives base MYLONGFILE and extension HTM, so the
// first candidate is "MYLONG~1.HTM" and the next "MYLONG~2.HTM".
std::string FileSystem::MakeShortName(const FileNode* folder, const std::string& name) const {
  if (IsValidShortName(name)) return name;  // an 8.3 name is its own short name
  size_t dot = name.find_last_of('.');
  if (dot == 0) dot = std::string::npos;  // ".profile": no extension
  std::string base, ext;
  for (size_t i = 0; i < name.size() && i < (dot == std::string::npos ? name.size() : dot); ++i) {
    char c = name[i];
    if (c == ' ' || c == '.') continue;
    base.push_back(ShortNameChar(c) ? UpperChar(c) : '_');
  }
  if (dot != std::string::npos) {
    for (size_t i = dot + 1; i < name.size() && ext.size() < 3; ++i) {
      char c = name[i];
      if (c == ' ' || c == '.') continue;
      ext.push_back(ShortNameChar(c) ? UpperChar(c) : '_');
    }
  }
  if (base.empty()) base = "_";
  for (int n = 1;; ++n) {
    std::string number = "~" + std::to_string(n);
    // Keeps base and number within eight characters: "~1" leaves six for the base, "~10" only
    // five.
    std::string candidate = base.substr(0, 8 - number.size() < 6 ? 8 - number.size() : 6) + number;
    if (!ext.empty()) candidate += "." + ext;
    bool taken = false;
    for (const auto& child : folder->children) {
      // The long names of siblings count too, otherwise a lookup of the new short name would find
      // the wrong entry.
      if (SameName(child->short_name, candidate) || SameName(child->name, candidate)) taken = true;
    }
    if (!taken) return candidate;
  }
}

// Long names are tried on all children before any short name, so an entry's real name wins over
// another entry's generated alias.
FileNode* FileSystem::Child(const FileNode* folder, const std::string& name) const {
  for (const auto& child : folder->children) {
    if (SameName(child->name, name)) return child.get();
  }
  for (const auto& child : folder->children) {
    if (SameName(child->short_name, name)) return child.get();
  }
  return nullptr;
}

// Does not look for duplicates, so callers check with Child first. The returned pointer survives
// later additions because the list holds owning pointers, not the nodes themselves.
FileNode* FileSystem::AddChild(FileNode* folder, const std::string& name, DWORD attributes) {
  auto node = std::make_unique<FileNode>();
  node->name = name;
  // Must come before the node joins the folder, or the name would be compared with the new entry
  // itself.
  node->short_name = MakeShortName(folder, name);
  node->attributes = attributes;
  node->parent = folder;
  folder->children.push_back(std::move(node));
  return folder->children.back().get();
}

// Accepts absolute paths on a known drive only, with either slash. Dot parts are resolved on the
// text alone, before any link is looked at: "C:\a\.\b\..\c" gives the parts a and c. "C:" and
// "C:\" both give the root with no parts. On failure the outputs are left untouched.
bool FileSystem::Split(const std::string& path, FileNode** root,
                       std::vector<std::string>* parts) const {
  if (path.size() < 2 || path[1] != ':' || !std::isalpha((unsigned char)path[0])) return false;
  auto drive = drives_.find(UpperChar(path[0]));
  if (drive == drives_.end()) return false;
  if (path.size() > 2 && path[2] != '\\' && path[2] != '/') return false;  // "C:relative"
  *root = drive->second.get();
  parts->clear();
  std::string part;
  auto flush = [&] {
    // Doubled and trailing separators produce empty parts, which vanish here.
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // ".." at the root stays at the root.
      if (!parts->empty()) parts->pop_back();
    } else {
      parts->push_back(part);
    }
    part.clear();
  };
  for (size_t i = 2; i < path.size(); ++i) {
    if (path[i] == '\\' || path[i] == '/')
      flush();
    else
      part.push_back(path[i]);
  }
  // The last part has no separator behind it, so it is still pending here.
  flush();
  return true;
}

// Links in the middle of a path are always followed. follow_last decides only about the last part:
// false returns the link entry itself, which deleting and renaming need so that they do not touch
// its target.
FileNode* FileSystem::Find(const std::string& path, bool follow_last) const {
  FileNode* node = nullptr;
  std::vector<std::string> parts;
  if (!Split(path, &node, &parts)) return nullptr;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!node->IsFolder()) return nullptr;
    node = Child(node, parts[i]);
    if (node == nullptr) return nullptr;
    bool last = i + 1 == parts.size();
    // A target may be a link too. Asking for it with follow_last false returns that next link
    // unresolved, so this loop counts the chain: nine hops are allowed and a tenth gives nullptr.
    for (int depth = 0; !node->link.empty() && (!last || follow_last); ++depth) {
      if (depth > 8) return nullptr;
      FileNode* target = Find(node->link, false);
      if (target == nullptr) return nullptr;
      node = target;
    }
  }
  return node;
}

// Finds the folder that holds, or would hold, the last part; the entry itself need not exist. A
// drive root has no parent and gives nullptr. *name is filled as soon as the path parses, even if
// the folder is then not found.
FileNode* FileSystem::ParentOf(const std::string& path, std::string* name) const {
  FileNode* root = nullptr;
  std::vector<std::string> parts;
  if (!Split(path, &root, &parts) || parts.empty()) return nullptr;
  *name = parts.back();
  // Starting from "C:" is enough for an entry directly under the root, because Split accepts a
  // bare drive.
  std::string parent = root->name;
  for (size_t i = 0; i + 1 < parts.size(); ++i) parent += "\\" + parts[i];
  FileNode* folder = Find(parent);
  return folder != nullptr && folder->IsFolder() ? folder : nullptr;
}

// Builds the path backwards from the stored long names, so short names, other case and links used
// to reach the node do not show in it. The root needs the special case to come out as "C:\" and
// not "C:".
std::string FileSystem::PathOf(const FileNode* node) const {
  std::string path;
  for (; node->parent != nullptr; node = node->parent) path = "\\" + node->name + path;
  return node->name + (path.empty() ? "\\" : path);
}

// Returns an empty string when nothing is there. A link as the last part gives its own path, while
// links before it are replaced by where they lead.
std::string FileSystem::LongPath(const std::string& path) const {
  FileNode* node = Find(path, false);
  return node ? PathOf(node) : std::string();
}

std::string FileSystem::ShortPath(const std::string& path) const {
  FileNode* node = Find(path, false);
  if (node == nullptr) return {};
  std::string out;
  for (; node->parent != nullptr; node = node->parent) out = "\\" + node->short_name + out;
  return node->name + (out.empty() ? "\\" : out);
}

// Creates every missing level and succeeds if the folder already exists. A file in the way or a
// link leading nowhere stops it, and levels made before that stay.
bool FileSystem::MakeFolder(const std::string& path) {
  FileNode* node = nullptr;
  std::vector<std::string> parts;
  if (!Split(path, &node, &parts)) return false;
  for (const std::string& part : parts) {
    FileNode* next = Child(node, part);
    if (next == nullptr) next = AddChild(node, part, FILE_ATTRIBUTE_DIRECTORY);
    // Moves on to the target so that new levels are created there and not under the link entry.
    while (!next->link.empty()) {
      next = Find(next->link);
      if (next == nullptr) return false;
    }
    if (!next->IsFolder()) return false;
    node = next;
  }
  return true;
}

// Creates the parent folders, then adds the file or replaces its contents and attributes. The
// read-only, denied and in-use marks are not consulted, unlike in DeleteFile.
bool FileSystem::WriteFile(const std::string& path, std::string data, DWORD attributes) {
  std::string name;
  size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos || !MakeFolder(path.substr(0, slash))) return false;
  FileNode* folder = ParentOf(path, &name);
  if (folder == nullptr) return false;
  FileNode* node = Child(folder, name);
  if (node == nullptr) node = AddChild(folder, name, attributes);
  if (node->IsFolder()) return false;
  // An existing file stays a file even if the caller passes the directory bit.
  node->attributes = attributes & ~FILE_ATTRIBUTE_DIRECTORY;
  node->data = std::move(data);
  return true;
}

// The target is stored as text and looked up at each use, so it may be missing now and appear
// later. The parent folder must exist and the name must be free.
bool FileSystem::MakeLink(const std::string& path, const std::string& target) {
  std::string name;
  FileNode* folder = ParentOf(path, &name);
  if (folder == nullptr || Child(folder, name) != nullptr) return false;
  FileNode* node = AddChild(folder, name, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                              FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  node->link = target;
  return true;
}

// An empty file gives an empty string, which callers can tell from nullopt for a missing entry or
// a folder.
std::optional<std::string> FileSystem::ReadFile(const std::string& path) const {
  FileNode* node = Find(path);
  if (node == nullptr || node->IsFolder()) return std::nullopt;
  return node->data;
}

bool FileSystem::IsFolder(const std::string& path) const {
  FileNode* node = Find(path);
  return node != nullptr && node->IsFolder();
}

void FileSystem::SetInUse(const std::string& path, bool in_use) {
  if (FileNode* node = Find(path)) node->in_use = in_use;
}

void FileSystem::SetDenied(const std::string& path, bool denied) {
  // A denial on a link marks the link entry, not what it points at.
  if (FileNode* node = Find(path, false)) node->denied = denied;
}

// Erasing the owning pointer destroys the entry with everything below it, without any check of
// attributes or use; DeleteFile and RemoveFolder check first. Drive roots are refused.
bool FileSystem::RemoveTree(const std::string& path) {
  FileNode* node = Find(path, false);
  if (node == nullptr || node->parent == nullptr) return false;
  auto& siblings = node->parent->children;
  for (auto it = siblings.begin(); it != siblings.end(); ++it) {
    if (it->get() == node) {
      siblings.erase(it);
      return true;
    }
  }
  return false;
}

bool FileSystem::InUse(const FileNode* node) const {
  // The flag is tested first, and the path is built only when a callback is set.
  return node->in_use || (in_use_check && in_use_check(PathOf(node)));
}

// Maps each full path to its attributes in hex, a colon and its data, so two snapshots can be
// compared to find changes. A file with attributes 0x20 holding "hi" becomes "20:hi". Drive roots
// have no entry of their own.
std::map<std::string, std::string> FileSystem::Snapshot() const {
  std::map<std::string, std::string> out;
  std::function<void(const FileNode*)> walk = [&](const FileNode* node) {
    for (const auto& child : node->children) {
      std::string path = PathOf(child.get());
      if (!child->link.empty()) {
        out[path] = "link:" + child->link;
        // Links are not descended into, so their target's contents are listed only under their
        // real path.
        continue;
      }
      char attributes[16];
      std::snprintf(attributes, sizeof(attributes), "%lx:", (unsigned long)child->attributes);
      out[path] = attributes + child->data;
      if (child->IsFolder()) walk(child.get());
    }
  };
  for (const auto& [letter, root] : drives_) walk(root.get());
  return out;
}

// The order of checks decides the code: a file both read-only and in use reports access denied,
// not a sharing violation. A link carries the directory bit, so it is refused here and goes
// through RemoveFolder.
DWORD FileSystem::DeleteFile(const std::string& path) {
  FileNode* node = Find(path, false);
  if (node == nullptr) {
    std::string name;
    // A missing file in an existing folder and a missing folder get different codes.
    return ParentOf(path, &name) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  }
  if (node->IsFolder() || node->denied || (node->attributes & FILE_ATTRIBUTE_READONLY))
    return ERROR_ACCESS_DENIED;
  if (InUse(node)) return ERROR_SHARING_VIOLATION;
  RemoveTree(PathOf(node));
  return ERROR_SUCCESS;
}

DWORD FileSystem::RemoveFolder(const std::string& path) {
  FileNode* node = Find(path, false);
  if (node == nullptr) return ERROR_FILE_NOT_FOUND;
  if (node->parent == nullptr) return ERROR_ACCESS_DENIED;
  if (!node->IsFolder()) return ERROR_DIRECTORY;
  if (node->denied || (node->attributes & FILE_ATTRIBUTE_READONLY)) return ERROR_ACCESS_DENIED;
  // A link can be removed however full its target is, since only the link entry goes.
  if (node->link.empty() && !node->children.empty()) return ERROR_DIR_NOT_EMPTY;
  RemoveTree(PathOf(node));
  return ERROR_SUCCESS;
}

// Unlike MakeFolder, this creates one level only and treats an existing entry as an error.
DWORD FileSystem::CreateFolder(const std::string& path) {
  std::string name;
  FileNode* folder = ParentOf(path, &name);
  if (folder == nullptr) return ERROR_PATH_NOT_FOUND;
  if (Child(folder, name) != nullptr) return ERROR_ALREADY_EXISTS;
  if (folder->denied) return ERROR_ACCESS_DENIED;
  AddChild(folder, name, FILE_ATTRIBUTE_DIRECTORY);
  return ERROR_SUCCESS;
}

DWORD FileSystem::SetAttributes(const std::string& path, DWORD attributes) {
  FileNode* node = Find(path, false);
  if (node == nullptr) return ERROR_FILE_NOT_FOUND;
  if (node->denied) return ERROR_ACCESS_DENIED;
  // FILE_ATTRIBUTE_NORMAL alone clears the others; the kind of entry never changes.
  DWORD kept = node->attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  DWORD settable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                   FILE_ATTRIBUTE_ARCHIVE;
  node->attributes = kept | (attributes & settable);
  // An ordinary file with no bits left, for instance after FILE_ATTRIBUTE_NORMAL alone was passed,
  // reads as NORMAL. A folder cannot get here because its directory bit was kept.
  if (node->attributes == 0) node->attributes = FILE_ATTRIBUTE_NORMAL;
  return ERROR_SUCCESS;
}

// Moves the node itself, so a folder keeps its contents and pointers to the node stay valid, even
// across drives. An existing target is never overwritten.
DWORD FileSystem::Rename(const std::string& from, const std::string& to) {
  FileNode* node = Find(from, false);
  if (node == nullptr) return ERROR_FILE_NOT_FOUND;
  if (node->denied || InUse(node)) return ERROR_ACCESS_DENIED;
  std::string name;
  FileNode* folder = ParentOf(to, &name);
  if (folder == nullptr) return ERROR_PATH_NOT_FOUND;
  if (Child(folder, name) != nullptr) return ERROR_ALREADY_EXISTS;
  // Climbs from the destination to its root. Moving "C:\a" to "C:\a\b\c" would meet a on the way;
  // without this test the folder would end up owning itself, cut off from the tree.
  for (FileNode* up = folder; up != nullptr; up = up->parent)
    if (up == node) return ERROR_ACCESS_DENIED;  // into itself
  auto& siblings = node->parent->children;
  for (auto it = siblings.begin(); it != siblings.end(); ++it) {
    if (it->get() != node) continue;
    // Ownership must be taken out before the erase, which would otherwise destroy the node.
    std::unique_ptr<FileNode> moved = std::move(*it);
    siblings.erase(it);
    moved->name = name;
    // Runs after the erase, so within one folder the entry's old short name no longer counts as
    // taken.
    moved->short_name = MakeShortName(folder, name);
    moved->parent = folder;
    folder->children.push_back(std::move(moved));
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_NOT_FOUND;
}

// Ignores case; '?' stands for exactly one character and '*' for any run, also an empty one. "*.*"
// against "README" first tries the stem "*", which matches.
bool FileSystem::MatchPattern(const std::string& pattern, const std::string& name) {
  std::string p = Upper(pattern);
  std::string n = Upper(name);
  // "*.*" matches every name, also one without a dot; a trailing ".*" likewise.
  if (p.size() >= 2 && p.compare(p.size() - 2, 2, ".*") == 0) {
    std::string stem = p.substr(0, p.size() - 2);
    if (MatchPattern(stem, name)) return true;
  }
  std::function<bool(size_t, size_t)> match = [&](size_t i, size_t j) -> bool {
    if (i == p.size()) return j == n.size();
    if (p[i] == '*') {
      // Tries every possible length for the star, up to and including the whole rest of the name.
      for (size_t k = j; k <= n.size(); ++k)
        if (match(i + 1, k)) return true;
      return false;
    }
    if (j == n.size()) return false;
    if (p[i] == '?' || p[i] == n[j]) return match(i + 1, j + 1);
    return false;
  };
  return match(0, 0);
}

// *dots tells the caller that "." and ".." belong in the listing, which a drive root does not
// have. The pointers in *out still belong to the tree.
DWORD FileSystem::List(const std::string& folder, const std::string& pattern,
                       std::vector<const FileNode*>* out, bool* dots) const {
  FileNode* node = Find(folder);
  if (node == nullptr || !node->IsFolder()) return ERROR_PATH_NOT_FOUND;
  out->clear();
  *dots = node->parent != nullptr && MatchPattern(pattern, ".");
  for (const auto& child : node->children) {
    // Short names count as well, so "*.htm" also finds "index.html" through "INDEX~1.HTM".
    if (MatchPattern(pattern, child->name) || MatchPattern(pattern, child->short_name))
      out->push_back(child.get());
  }
  // An empty subfolder listed with "*" succeeds because of its dots, while an empty root reports
  // file not found.
  return (*dots || !out->empty()) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

}  // namespace sim::win32
