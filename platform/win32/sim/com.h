// COM on the simulated machine: each program's apartment initialisations, the task allocator's
// blocks and the COM objects alive, checked when the machine ends like handles are (a program
// that leaves COM initialised, a block unfreed or an object unreleased is a verifier finding
// "com-leak"). The classes CoCreateInstance knows: CLSID_CNetCfg (netcfg.h).
//
// This is the simulation's own C++ interface (platform, tests); programs use COM only.
#pragma once

#include <objbase.h>

#include <map>
#include <string>

#include "platform/kernel/sim/machine.h"

namespace sim::win32 {

class ComRuntime : public Component {
 public:
  explicit ComRuntime(Machine& machine);
  // CoInitialize(Ex) calls not yet balanced by CoUninitialize, by program file name.
  int Initialised(const std::string& program) const;
  int live_objects() const { return live_objects_; }
  size_t task_blocks() const { return task_blocks_.size(); }
  void ReportLeaks() override;

  // For the platform's COM code.
  HRESULT Initialise(const std::string& program);
  bool Uninitialise(const std::string& program);  // false: not initialised
  void ObjectCreated() { ++live_objects_; }
  void ObjectDestroyed() { --live_objects_; }
  void* Alloc(size_t size);
  void Free(void* block);

 private:
  Machine& machine_;
  std::map<std::string, int> initialised_;
  std::map<void*, size_t> task_blocks_;
  int live_objects_ = 0;
};

// The COM runtime of the calling thread's machine (nullptr outside a machine: there, COM is not
// available).
ComRuntime* CurrentCom();

}  // namespace sim::win32
