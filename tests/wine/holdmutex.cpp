// A second program for the Wine test: holds the named mutex the uninstaller guards its single
// instance with, runs the given program while holding it, and exits with that program's exit code.
//   holdmutex.exe <mutex name> <program> [arguments...]
#include <windows.h>

#include <stdio.h>

#include <string>

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: holdmutex <mutex name> <program> [arguments...]\n");
    return 100;
  }
  HANDLE mutex = CreateMutexA(NULL, TRUE, argv[1]);
  if (mutex == NULL) {
    fprintf(stderr, "holdmutex: CreateMutexA failed (%u)\n", (unsigned)GetLastError());
    return 101;
  }
  std::string commandLine = std::string("\"") + argv[2] + "\"";
  for (int i = 3; i < argc; ++i) commandLine += std::string(" ") + argv[i];
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(argv[2], &commandLine[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup,
                      &process)) {
    fprintf(stderr, "holdmutex: CreateProcessA failed (%u)\n", (unsigned)GetLastError());
    CloseHandle(mutex);
    return 102;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 103;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  return (int)code;
}
