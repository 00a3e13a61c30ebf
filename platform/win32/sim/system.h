// The simulated Windows that programs see through Win32: the system's identity (version,
// platform, native processor architecture, which optional exports exist), its folders and
// environment, the token programs run with, the named-object namespace, the programs installed
// and the running one, and the user at the screen: every message box, dialog and restart prompt
// is answered from a script the test (or ze88sim) gives and recorded with its texts.
//
// One System per machine: machine.Get<sim::win32::System>(). A System made alone (System sys;)
// carries its own registry and handle table, for tests that need no machine. Win32 calls go to
// the System made last that still exists; made on a thread that runs none of its programs, they
// act as the system's own "test" program.
//
// This is the simulation's own C++ interface (platform, tests, tools); programs use Win32 only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/sim/machine.h"
#include "platform/win32/sim/files.h"
#include "platform/win32/sim/heap.h"

namespace sim {
class Registry;
class HandleTable;
}  // namespace sim

namespace sim::win32 {

// What GetVersionExA reports.
struct Version {
  DWORD platform = VER_PLATFORM_WIN32_NT;
  DWORD major = 6;
  DWORD minor = 1;
  DWORD build = 7601;
  std::string csd = "Service Pack 1";
};

// Any system: its platform, version, build and service-pack text.
Version MakeVersion(DWORD platform, DWORD major, DWORD minor, DWORD build, std::string csd);

// Ready-made systems.
Version Windows7();
Version WindowsVista();
Version WindowsXp();
Version Windows2000();
Version Windows2003();
Version Windows8();  // NT 6.2
Version Windows98();
Version Windows98Se();
Version WindowsMe();
Version Windows95();

// A group of the program's token: a SID text ("S-1-5-32-544") and its attributes.
struct TokenGroup {
  std::string sid;
  DWORD attributes = SE_GROUP_ENABLED | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_MANDATORY;
};

// The token programs start with.
struct TokenConfig {
  std::vector<TokenGroup> groups = {{"S-1-1-0"}, {"S-1-5-32-544"}, {"S-1-5-32-545"},
                                    {"S-1-5-4"}, {"S-1-5-11"}};
  // Privileges held (disabled until a program enables them), by name.
  std::vector<std::string> privileges = {"SeShutdownPrivilege", "SeChangeNotifyPrivilege"};
  bool open_fails = false;  // OpenProcessToken fails with ERROR_ACCESS_DENIED
};

// A dialog template resource of a program.
struct DialogControl {
  int id = 0;
  std::string window_class;  // "BUTTON", "STATIC"
  std::string text;
  DWORD style = 0;
};
struct DialogTemplate {
  WORD id = 0;
  std::string caption;
  DWORD style = 0;
  std::vector<DialogControl> controls;
};

// A program the system can run: its file name, entry point and resources.
struct ProgramImage {
  std::string file_name;  // "ZE88Uninstall.exe"
  int(WINAPI* win_main)(HINSTANCE, HINSTANCE, LPSTR, int) = nullptr;
  std::vector<DialogTemplate> dialogs;
};

// One thing the user was shown, in order.
struct Shown {
  enum Kind { kMessageBox, kDialog, kRebootPrompt };
  Kind kind = kMessageBox;
  std::string program;  // the file name of the program that showed it
  // Message box: text, caption and type; dialog: the window text as the user saw it, the
  // controls' texts and the window style after WM_INITDIALOG, and the text control's text and
  // the hidden controls when it ended.
  std::string text;
  std::string caption;
  UINT type = 0;
  DWORD style = 0;
  std::map<int, std::string> controls;
  std::map<int, std::string> final_controls;
  std::vector<int> hidden;
  INT_PTR answer = 0;  // the button / EndDialog value / prompt result
};

// What the user does with the next dialog.
struct DialogAction {
  enum Kind { kClick, kClose, kFailCreate };
  Kind kind = kClick;
  int control = 0;
  static DialogAction Click(int id) { return {kClick, id}; }
  static DialogAction Close() { return {kClose, 0}; }
  static DialogAction FailCreate() { return {kFailCreate, 0}; }
};

// A message-box answer: a button, or a routine that decides (and may act, e.g. start another
// program while the box is up).
using MessageBoxAnswer = std::function<int(const Shown&)>;

// Module handles are load addresses: the program's, and the system libraries' that programs
// look routines up in.
inline constexpr ULONG_PTR kProgramBase = 0x140000000ull;
inline constexpr ULONG_PTR kKernel32Base = 0x7FFA10000000ull;
inline constexpr ULONG_PTR kAdvapi32Base = 0x7FFA20000000ull;
inline constexpr ULONG_PTR kUser32Base = 0x7FFA30000000ull;
inline constexpr ULONG_PTR kSetupApiBase = 0x7FFA40000000ull;

// A driver package in the driver store: the INF as the INF folder holds it ("oem3.inf", with
// its "oem3.pnf"), the name it was installed from, and the IDs it put into the PnP manager's
// install table (taken out again when the package is removed).
struct DriverPackage {
  std::string oem_name;
  std::string original_name;
  std::vector<std::u16string> install_ids;
};

// A class installer that fails: SetupDiCallClassInstaller(function) on the device whose
// instance ID is `instance` (case-insensitive; empty: any device) fails with `error`.
struct ClassInstallerFault {
  DWORD function = 0;
  std::string instance;
  DWORD error = ERROR_GEN_FAILURE;
};

class Process;

class System : public Component {
 public:
  explicit System(Machine& machine);
  System();
  ~System() override;
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  // ---- The system ------------------------------------------------------------------------
  Version version = Windows7();
  bool version_fails = false;  // GetVersionExA fails
  WORD native_architecture = PROCESSOR_ARCHITECTURE_AMD64;
  // Optional exports, looked up with GetProcAddress: "kernel32.dll!GetNativeSystemInfo",
  // "setupapi.dll!SetupUninstallOEMInfA". Absent when listed here.
  std::vector<std::string> missing_exports;
  std::string windows_folder = "C:\\Windows";
  // Empty: the family's usual folder below the Windows folder ("System32", or "SYSTEM" on 9x).
  std::string system_folder;
  std::map<std::string, std::string> environment;  // names compared case-insensitively
  TokenConfig token;
  bool fail_create_mutex = false;  // CreateMutexA answers NULL, ERROR_ACCESS_DENIED

  // Sets version, architecture and the usual folders and environment of that system.
  void Use(const Version& v, WORD architecture = PROCESSOR_ARCHITECTURE_AMD64);
  std::string SystemFolder() const;
  bool ExportPresent(const std::string& module, const std::string& name) const;

  // ---- Disks, drivers, restart -------------------------------------------------------------
  // The disks. Use() lays out the family's usual folders afresh (the installed programs' files
  // are put back).
  FileSystem& files() { return files_; }
  // The driver store, and the class installers' scripted failures.
  std::vector<DriverPackage> driver_store;
  std::vector<ClassInstallerFault> class_installer_faults;
  // Puts an INF into the INF folder under the next free "oemNN.inf" name with its .pnf and
  // records the package; returns the name.
  std::string AddDriverPackage(const std::string& original_name, const std::string& inf_text,
                               std::vector<std::u16string> install_ids);
  // A restart: the pending file operations (PendingFileRenameOperations) are carried out in
  // order (a deletion of a folder only when it is empty then), then each of restart_steps (a
  // family's own start-up work), then RunOnce. Returns the RunOnce commands run.
  std::vector<std::function<void(System&)>> restart_steps;
  std::vector<std::string> Restart();
  Machine* machine() const { return machine_; }

  // ---- The user --------------------------------------------------------------------------
  void AnswerMessageBox(int button) { message_box_answers.push_back([button](const Shown&) { return button; }); }
  void AnswerMessageBox(MessageBoxAnswer answer) { message_box_answers.push_back(std::move(answer)); }
  void AnswerDialog(DialogAction action) { dialog_actions.push_back(action); }
  std::deque<MessageBoxAnswer> message_box_answers;
  std::deque<DialogAction> dialog_actions;
  int reboot_prompt_answer = 0;  // SetupPromptReboot's result (0: the user declined)
  // Everything shown, in order. A message box or dialog with no scripted answer is recorded, is
  // a verifier finding ("unscripted-ui") and answers 0 (a box) or is closed (a dialog).
  std::vector<Shown> shown;
  std::vector<Shown> MessageBoxes() const;
  // ExitWindowsEx calls, with whether SeShutdownPrivilege was enabled; none is acted on.
  struct ExitWindowsCall {
    UINT flags;
    bool privilege_enabled;
    bool accepted;
  };
  std::vector<ExitWindowsCall> exit_windows_calls;

  // ---- Programs --------------------------------------------------------------------------
  // Installs a program at a full path ("C:\Program Files\ZOLV\ZE88Uninstall.exe"): its file
  // on the disk too. A running program's file is in use.
  void Install(const std::string& path, ProgramImage image);
  // Runs the program that a command line names (a quoted or bare path, then its arguments) on
  // the calling thread until WinMain returns; its exit code. -1 when no program is installed
  // there (recorded as a verifier finding).
  int Run(const std::string& command_line);
  // The system restart's RunOnce step: each value of HKLM\...\RunOnce is deleted and its
  // command run, in value order. Returns the commands run.
  std::vector<std::string> RunOnceAtRestart();

  // The program running on this thread, or the system's own "test" program.
  Process& CurrentProcess();
  // A finding of the simulated system (an unscripted box, a program that is not installed):
  // a verifier violation of the machine; without a machine, printed and fatal.
  void Report(const char* rule, std::string detail);
  Registry& registry() { return *registry_; }
  HandleTable& handles() { return *handles_; }
  // The programs' heap (HeapAlloc, LocalAlloc), its leak check and its failures (sim/heap.h).
  ProgramHeap& heap() { return heap_; }
  // Programs' registry calls (every Reg* call but RegCloseKey), made to fail in turn with
  // ERROR_OUTOFMEMORY, the error of a registry out of resources (sim/faults.h).
  CallFaults& registry_calls() { return registry_calls_; }

  // Named objects (mutexes): each name's open-handle count.
  std::map<std::string, int> named_objects;
  // Win32 thread ids by simulated thread, given out in steps of 4 as Windows does.
  std::map<const void*, DWORD> thread_ids;
  DWORD next_thread_id = 4;
  DWORD ThreadIdOf(const void* thread) {
    auto [it, added] = thread_ids.emplace(thread, next_thread_id);
    if (added) next_thread_id += 4;
    return it->second;
  }

 private:
  Machine* machine_ = nullptr;
  std::unique_ptr<Registry> own_registry_;
  std::unique_ptr<HandleTable> own_handles_;
  Registry* registry_ = nullptr;
  HandleTable* handles_ = nullptr;
  System* previous_ = nullptr;  // the current System before this one was made
  std::map<std::string, ProgramImage> programs_;  // by upper-cased path
  std::unique_ptr<Process> test_process_;
  std::vector<std::string> program_files_;  // the installed programs' paths, as given
  FileSystem files_;
  ProgramHeap heap_;
  CallFaults registry_calls_;
  void LayOutDisk();
};

// One running program.
class Process {
 public:
  Process(System& system, std::string image_path, std::string command_line,
          const ProgramImage* image);
  System& system() { return *system_; }
  const std::string& image_path() const { return image_path_; }
  std::string& command_line() { return command_line_; }
  const ProgramImage* image() const { return image_; }
  std::string FileName() const;
  // The token's privileges, enabled or not.
  std::map<std::string, bool> privileges;
  // LoadLibraryA counts by module base.
  std::map<ULONG_PTR, int> loaded;

 private:
  System* system_;
  std::string image_path_;
  std::string command_line_;
  const ProgramImage* image_;
};

// The System Win32 calls go to (a fatal error when there is none).
System& CurrentSystem();

// The simulated ANSI code page maps each byte to the code point of the same value and back, so
// every byte a program writes round-trips through the UTF-16 store.
std::u16string Widen(std::string_view ansi);
std::string Narrow(std::u16string_view wide);

}  // namespace sim::win32
