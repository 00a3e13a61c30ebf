// The simulated Windows as programs see it: the system's identity, its programs and the user's
// scripted answers. See sim/system.h.
#include "platform/win32/sim/system.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/kernel/sim/registry.h"
#include "platform/kernel/sim/scheduler.h"
#include "platform/kernel/sim/verifier.h"

namespace sim::win32 {
namespace {

sim::ThreadLocal<Process*> t_process;  // the program a simulated thread runs
// The newest living System, which CurrentSystem() hands to the Win32 entry points. The
// constructors extend a chain through previous_ and the destructor steps back along it.
System* g_current = nullptr;

// Folds case for the program table and the export list, since Windows matches both paths and
// module names without regard to case. The cast matters: toupper is undefined for a negative char,
// which a byte above 0x7F may be.
std::string Upper(std::string text) {
  for (char& c : text) c = (char)std::toupper((unsigned char)c);
  return text;
}

}  // namespace

Version MakeVersion(DWORD platform, DWORD major, DWORD minor, DWORD build, std::string csd) {
  Version v;
  v.platform = platform;
  v.major = major;
  v.minor = minor;
  v.build = build;
  v.csd = std::move(csd);
  return v;
}

Version Windows7() { return MakeVersion(VER_PLATFORM_WIN32_NT, 6, 1, 7601, "Service Pack 1"); }
Version WindowsVista() { return MakeVersion(VER_PLATFORM_WIN32_NT, 6, 0, 6002, "Service Pack 2"); }
Version WindowsXp() { return MakeVersion(VER_PLATFORM_WIN32_NT, 5, 1, 2600, "Service Pack 3"); }
Version Windows2000() { return MakeVersion(VER_PLATFORM_WIN32_NT, 5, 0, 2195, "Service Pack 4"); }
Version Windows2003() { return MakeVersion(VER_PLATFORM_WIN32_NT, 5, 2, 3790, "Service Pack 2"); }
Version Windows8() { return MakeVersion(VER_PLATFORM_WIN32_NT, 6, 2, 9200, ""); }
// On the 9x family the build number's high word repeats the version and szCSDVersion holds the
// release letter behind a blank.
Version Windows98() { return MakeVersion(VER_PLATFORM_WIN32_WINDOWS, 4, 10, 0x040A07CE, " "); }
// In 0x040A08AE the bytes 0x04 and 0x0A repeat version 4.10 and the low word 0x08AE is build 2222,
// so a reader of the plain build number must mask off the high word.
Version Windows98Se() { return MakeVersion(VER_PLATFORM_WIN32_WINDOWS, 4, 10, 0x040A08AE, " A "); }
Version WindowsMe() { return MakeVersion(VER_PLATFORM_WIN32_WINDOWS, 4, 90, 0x045A0BB8, " "); }
Version Windows95() { return MakeVersion(VER_PLATFORM_WIN32_WINDOWS, 4, 0, 0x040003B6, " "); }

// Borrows the machine's registry and handle table, so the machine must outlive the system. Having
// a machine also sends Report() to its verifier.
System::System(Machine& machine)
    : machine_(&machine), registry_(&machine.Get<Registry>()), handles_(&machine.Get<HandleTable>()) {
  Use(Windows7());
  previous_ = g_current;
  g_current = this;
}

// Without a machine the system owns its registry and handle table. registry_ and handles_ point
// into those owners, and members initialise in declaration order, so the class must declare the
// owners first.
System::System()
    : own_registry_(std::make_unique<Registry>()),
      own_handles_(std::make_unique<HandleTable>()),
      registry_(own_registry_.get()),
      handles_(own_handles_.get()) {
  Use(Windows7());
  previous_ = g_current;
  g_current = this;
}

System::~System() {
  // Systems have to end in the reverse order of their making, because previous_ is a plain pointer
  // to the one that was current before. A system that is not current leaves the chain alone.
  if (g_current == this) g_current = previous_;
}

// Switches the identity and rebuilds what hangs on it: environment, system folder and disk.
// Variables and files added earlier are lost, except that installed programs get their files back;
// the registry is not touched.
void System::Use(const Version& v, WORD architecture) {
  version = v;
  native_architecture = architecture;
  environment.clear();
  if (v.platform == VER_PLATFORM_WIN32_NT) {
    windows_folder = v.major >= 6 ? "C:\\Windows" : "C:\\WINDOWS";
    system_folder.clear();
    environment["SystemRoot"] = windows_folder;
    environment["windir"] = windows_folder;
    environment["ProgramFiles"] = "C:\\Program Files";
    environment["CommonProgramFiles"] = "C:\\Program Files\\Common Files";
    if (architecture == PROCESSOR_ARCHITECTURE_AMD64) {
      environment["ProgramFiles(x86)"] = "C:\\Program Files (x86)";
      environment["ProgramW6432"] = "C:\\Program Files";
      environment["CommonProgramFiles(x86)"] = "C:\\Program Files (x86)\\Common Files";
    }
    if (v.major >= 6) {
      environment["USERPROFILE"] = "C:\\Users\\user";
      environment["ALLUSERSPROFILE"] = "C:\\ProgramData";
      environment["PUBLIC"] = "C:\\Users\\Public";
    } else {
      environment["USERPROFILE"] = "C:\\Documents and Settings\\user";
      environment["ALLUSERSPROFILE"] = "C:\\Documents and Settings\\All Users";
    }
  } else {
    windows_folder = "C:\\WINDOWS";
    system_folder.clear();
    environment["windir"] = windows_folder;
  }
  // Comes last, since the layout reads version, native_architecture and windows_folder.
  LayOutDisk();
}

// The folders every system of the family has, with the links Windows keeps for older
// programs; the installed programs' files.
void System::LayOutDisk() {
  files_ = FileSystem();
  FileSystem& fs = files_;
  fs.MakeFolder(windows_folder);
  fs.MakeFolder(SystemFolder());
  fs.MakeFolder(windows_folder + "\\inf");
  if (version.platform == VER_PLATFORM_WIN32_NT) {
    fs.MakeFolder(SystemFolder() + "\\Drivers");
    // Made in this order, the short names are those of a real installation: PROGRA~1 for
    // Program Files, PROGRA~2 for Program Files (x86), PROGRA~3 for ProgramData.
    fs.MakeFolder("C:\\Program Files\\Common Files\\System");
    if (native_architecture == PROCESSOR_ARCHITECTURE_AMD64)
      fs.MakeFolder("C:\\Program Files (x86)\\Common Files");
    if (version.major >= 6) {
      fs.MakeFolder("C:\\ProgramData");
      for (const char* folder : {"Desktop", "Documents", "AppData\\Roaming", "AppData\\Local"})
        fs.MakeFolder(std::string("C:\\Users\\user\\") + folder);
      fs.MakeFolder("C:\\Users\\Public");
      fs.MakeLink("C:\\Documents and Settings", "C:\\Users");
      fs.MakeLink("C:\\Users\\All Users", "C:\\ProgramData");
      fs.MakeFolder("C:\\Boot");
      fs.MakeFolder("C:\\Recovery");
    } else {
      for (const char* folder : {"Desktop", "My Documents", "Application Data"})
        fs.MakeFolder(std::string("C:\\Documents and Settings\\user\\") + folder);
      fs.MakeFolder("C:\\Documents and Settings\\All Users");
    }
  }
  // The new disk is empty, so the file of an installed program is written again from its entry in
  // programs_, whose keys are upper case.
  for (const std::string& path : program_files_) {
    auto it = programs_.find(Upper(path));
    if (it != programs_.end()) fs.WriteFile(path, "MZ " + it->second.file_name);
  }
}

// Publishes the INF under the first free name: with oem0.inf and oem1.inf in the inf folder it
// becomes oem2.inf, and a gap left by a deleted file is filled again. Returns the published name
// without its folder, the same name the driver store records beside the original one.
std::string System::AddDriverPackage(const std::string& original_name,
                                     const std::string& inf_text,
                                     std::vector<std::u16string> install_ids) {
  std::string inf_folder = windows_folder + "\\inf\\";
  for (int n = 0;; ++n) {
    std::string stem = "oem" + std::to_string(n);
    if (files_.Exists(inf_folder + stem + ".inf")) continue;
    files_.WriteFile(inf_folder + stem + ".inf", inf_text);
    files_.WriteFile(inf_folder + stem + ".pnf", "PNF " + original_name);
    driver_store.push_back({stem + ".inf", original_name, std::move(install_ids)});
    return stem + ".inf";
  }
}

// A restart carries out the pending file operations, then the restart steps, then the RunOnce
// commands, whose list it returns. The commands therefore find the renames and deletions already
// done.
std::vector<std::string> System::Restart() {
  static const std::u16string kSessionManager =
      u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  Registry& registry = *registry_;
  // The list is read and then removed from the registry before it is carried out, so an operation
  // that fails is not tried again at the next restart.
  std::optional<RegValue> value = registry.Get(kSessionManager, u"PendingFileRenameOperations");
  if (value) {
    RegOpenKey key;
    if (NT_SUCCESS(registry.Open(nullptr, kSessionManager, KEY_ALL_ACCESS, RegCaller::kUser, &key)))
      registry.DeleteValue(key, u"PendingFileRenameOperations");
    // Pairs of "\??\source" and "\??\target" texts, an empty target deleting the source; the
    // empty texts are part of the pairs, so the list is split at every NUL.
    std::vector<std::string> texts;
    std::u16string text;
    // The data are UTF-16 little-endian bytes joined in twos: 0x43 0x00 gives 'C'. An odd last
    // byte is ignored, and so is a text without a closing NUL.
    for (size_t i = 0; i + 1 < value->data.size(); i += 2) {
      char16_t c = (char16_t)(value->data[i] | (value->data[i + 1] << 8));
      if (c != 0) {
        text.push_back(c);
        continue;
      }
      std::string path = Narrow(text);
      if (path.rfind("\\??\\", 0) == 0) path = path.substr(4);
      if (!path.empty() && path[0] == '!') path = path.substr(1);  // "replace existing"
      texts.push_back(path);
      text.clear();
    }
    for (size_t i = 0; i + 1 < texts.size(); i += 2) {
      const std::string& from = texts[i];
      const std::string& to = texts[i + 1];
      if (from.empty()) break;  // the list's closing NUL
      if (!to.empty())
        files_.Rename(from, to);
      else if (files_.IsFolder(from))
        files_.RemoveFolder(from);
      else
        files_.DeleteFile(from);
    }
  }
  // Runs over a copy, so a step may change restart_steps without upsetting the loop; a step added
  // meanwhile waits for the next restart.
  for (auto& step : std::vector<std::function<void(System&)>>(restart_steps)) step(*this);
  return RunOnceAtRestart();
}

std::string System::SystemFolder() const {
  if (!system_folder.empty()) return system_folder;
  return windows_folder + (version.platform == VER_PLATFORM_WIN32_NT ? "\\System32" : "\\SYSTEM");
}

bool System::ExportPresent(const std::string& module, const std::string& name) const {
  std::string wanted = Upper(module + "!" + name);
  for (const std::string& missing : missing_exports) {
    if (Upper(missing) == wanted) return false;
  }
  return true;
}

std::vector<Shown> System::MessageBoxes() const {
  std::vector<Shown> boxes;
  for (const Shown& s : shown) {
    if (s.kind == Shown::kMessageBox) boxes.push_back(s);
  }
  return boxes;
}

// The upper-case key makes a second install at the same path, in whatever case, replace the first
// image. The file has to be written before the move, which may empty image.file_name.
void System::Install(const std::string& path, ProgramImage image) {
  files_.WriteFile(path, "MZ " + image.file_name);
  program_files_.push_back(path);
  programs_[Upper(path)] = std::move(image);
}

// Runs an installed program to its end on the calling thread and returns its exit code. A program
// may call Run itself, so the thread's process and the file's in-use mark are saved and put back.
int System::Run(const std::string& command_line) {
  // The program path: quoted, or up to the first blank.
  std::string path;
  size_t rest = 0;
  // For "C:\a.exe" /s the closing quote is at index 9, the path is the 8 characters between the
  // quotes and rest is 10; skipping the blank leaves /s. Without a closing quote the remainder is
  // all path and there are no arguments.
  if (!command_line.empty() && command_line[0] == '"') {
    size_t close = command_line.find('"', 1);
    path = command_line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    rest = close == std::string::npos ? command_line.size() : close + 1;
  } else {
    size_t blank = command_line.find_first_of(" \t");
    path = command_line.substr(0, blank);
    rest = blank == std::string::npos ? command_line.size() : blank;
  }
  auto it = programs_.find(Upper(path));
  if (it == programs_.end() || it->second.win_main == nullptr) {
    Report("no-such-program", "no program installed at " + path);
    return -1;
  }
  while (rest < command_line.size() && (command_line[rest] == ' ' || command_line[rest] == '\t'))
    ++rest;
  Process process(*this, path, command_line, &it->second);
  // The running program's file cannot be deleted.
  FileNode* image_file = files_.Find(path);
  // Remembered for a program started while it already runs: the inner run must not release the
  // file that the outer run still holds.
  bool was_in_use = image_file != nullptr && image_file->in_use;
  if (image_file != nullptr) image_file->in_use = true;
  std::string arguments = command_line.substr(rest);
  Process* outer = t_process.get();
  t_process.set(&process);
  int code = it->second.win_main(reinterpret_cast<HINSTANCE>(kProgramBase), nullptr,
                                 arguments.data(), SW_SHOW);
  t_process.set(outer);
  size_t leaked_bytes = 0;
  // Done while the process object still exists, since its address identifies the owner of the heap
  // blocks.
  if (size_t leaked = heap_.Release(&process, &leaked_bytes); leaked != 0)
    Report("heap-leak", process.FileName() + " ended with " + std::to_string(leaked) +
                            " heap block(s) of " + std::to_string(leaked_bytes) + " byte(s)");
  // Looked up again because the program may have changed the disk, and the earlier node pointer
  // need not be valid any more.
  image_file = files_.Find(path);
  if (image_file != nullptr) image_file->in_use = was_in_use;
  return code;
}

std::vector<std::string> System::RunOnceAtRestart() {
  static const std::u16string kRunOnce =
      u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
  Registry& registry = *registry_;
  std::vector<std::string> commands;
  // The commands are collected first and run afterwards, so a RunOnce value that one of them
  // writes waits for the next restart.
  for (const std::u16string& name : registry.ValueNames(kRunOnce)) {
    std::optional<std::u16string> command = registry.GetString(kRunOnce, name);
    // Windows deletes a RunOnce value before it runs the command.
    RegOpenKey key;
    if (NT_SUCCESS(registry.Open(nullptr, kRunOnce, KEY_ALL_ACCESS, RegCaller::kUser, &key)))
      registry.DeleteValue(key, name);
    if (command) commands.push_back(Narrow(*command));
  }
  for (const std::string& command : commands) Run(command);
  return commands;
}

// When the thread runs no program of this system, as when a test calls Win32 directly, a test
// process is made on first use and then kept. It has no image, so dialogs find no template in it.
Process& System::CurrentProcess() {
  if (Process* p = t_process.get(); p != nullptr && &p->system() == this) return *p;
  if (!test_process_)
    test_process_ = std::make_unique<Process>(*this, "C:\\test\\test.exe", "\"C:\\test\\test.exe\"",
                                              nullptr);
  return *test_process_;
}

Process::Process(System& system, std::string image_path, std::string command_line,
                 const ProgramImage* image)
    : system_(&system),
      image_path_(std::move(image_path)),
      command_line_(std::move(command_line)),
      image_(image) {
  // The token's privileges are held by the new process but start disabled.
  for (const std::string& name : system.token.privileges) privileges[name] = false;
}

std::string Process::FileName() const {
  size_t slash = image_path_.find_last_of('\\');
  return slash == std::string::npos ? image_path_ : image_path_.substr(slash + 1);
}

// With no machine there is no verifier to take the report, so the run is aborted. Lines after a
// Report call, such as Run's return of -1, are not reached then.
void System::Report(const char* rule, std::string detail) {
  if (machine_ != nullptr) {
    machine_->verifier().Report(rule, std::move(detail));
    return;
  }
  std::fprintf(stderr, "simulated Windows: %s: %s\n", rule, detail.c_str());
  std::abort();
}

System& CurrentSystem() {
  if (g_current == nullptr) {
    std::fprintf(stderr, "Win32 called with no simulated system\n");
    std::abort();
  }
  return *g_current;
}

std::u16string Widen(std::string_view ansi) {
  std::u16string wide;
  wide.reserve(ansi.size());
  // Maps a byte to the character of the same number. Without the unsigned step a signed 0xE9 would
  // become 0xFFE9 instead of 0x00E9.
  for (char c : ansi) wide.push_back((char16_t)(unsigned char)c);
  return wide;
}

// Undoes Widen exactly; a unit above 0xFF becomes '?', so a surrogate pair gives two of them.
std::string Narrow(std::u16string_view wide) {
  std::string ansi;
  ansi.reserve(wide.size());
  for (char16_t c : wide) ansi.push_back(c <= 0xFF ? (char)c : '?');
  return ansi;
}

}  // namespace sim::win32
