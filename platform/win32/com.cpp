// ole32 on the simulated system: apartment initialisation counted per program, object creation
// for the classes the system has, and the task allocator.
#include "platform/win32/sim/com.h"

#include <cstdlib>
#include <cstring>

#include "platform/kernel/sim/verifier.h"
#include "platform/win32/sim/netcfg.h"
#include "platform/win32/sim/system.h"

namespace sim::win32 {

ComRuntime::ComRuntime(Machine& machine) : machine_(machine) {}

// A program not in the map counts as 0. The lookup uses find because operator[] would add an
// entry, which a const method cannot do.
int ComRuntime::Initialised(const std::string& program) const {
  auto it = initialised_.find(program);
  return it == initialised_.end() ? 0 : it->second;
}

HRESULT ComRuntime::Initialise(const std::string& program) {
  // A new program starts at 0 and the test sees the count before the increment: the first call
  // gives S_OK, the second S_FALSE with the count at 2. Both need their own Uninitialise.
  return initialised_[program]++ == 0 ? S_OK : S_FALSE;
}

bool ComRuntime::Uninitialise(const std::string& program) {
  auto it = initialised_.find(program);
  // An entry stays in the map after its count returns to 0, so both tests are needed to keep the
  // count from going negative.
  if (it == initialised_.end() || it->second == 0) return false;
  --it->second;
  return true;
}

void* ComRuntime::Alloc(size_t size) {
  // malloc(0) may return null, which a caller would take for failure, so one byte is asked for;
  // the recorded size stays 0.
  void* block = std::malloc(size ? size : 1);
  if (block != nullptr) task_blocks_[block] = size;
  return block;
}

void ComRuntime::Free(void* block) {
  if (block == nullptr) return;
  auto it = task_blocks_.find(block);
  // A pointer that is not in the map, such as one already freed, is reported and must not reach
  // std::free.
  if (it == task_blocks_.end()) {
    machine_.verifier().Report("com-bad-free", "CoTaskMemFree of a block CoTaskMemAlloc did not give");
    return;
  }
  task_blocks_.erase(it);
  std::free(block);
}

void ComRuntime::ReportLeaks() {
  for (const auto& [program, count] : initialised_) {
    if (count != 0)
      machine_.verifier().Report("com-leak", program + " left COM initialised " +
                                                 std::to_string(count) + " time(s)");
  }
  if (live_objects_ != 0)
    machine_.verifier().Report("com-leak", std::to_string(live_objects_) + " COM object(s) not released");
  if (!task_blocks_.empty())
    machine_.verifier().Report("com-leak", std::to_string(task_blocks_.size()) +
                                               " CoTaskMemAlloc block(s) not freed");
  // The leaked blocks are freed after they are counted, and the map is cleared so that no freed
  // pointer stays in it.
  for (auto& [block, size] : task_blocks_) std::free(block);
  task_blocks_.clear();
}

// Null when no machine is current; the exported functions test for that before they use the
// result.
ComRuntime* CurrentCom() {
  Machine* machine = Machine::Current();
  return machine ? &machine->Get<ComRuntime>() : nullptr;
}

}  // namespace sim::win32

namespace {

// The key of the initialisation counts: two processes with the same file name share one count.
std::string Program() { return sim::win32::CurrentSystem().CurrentProcess().FileName(); }

}  // namespace

extern "C" {

HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  (void)dwCoInit;
  if (pvReserved != nullptr) return E_INVALIDARG;
  sim::win32::ComRuntime* com = sim::win32::CurrentCom();
  if (com == nullptr) return E_UNEXPECTED;
  // A failure handed back here returns before the count is raised, so a failed call needs no
  // CoUninitialize.
  if (auto* net = sim::win32::CurrentNetworkConfiguration())
    if (auto failure = net->Call("CoInitialize")) return *failure;
  return com->Initialise(Program());
}

HRESULT WINAPI CoInitialize(LPVOID pvReserved) {
  return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

void WINAPI CoUninitialize(void) {
  sim::win32::ComRuntime* com = sim::win32::CurrentCom();
  if (com == nullptr) return;
  if (!com->Uninitialise(Program()))
    sim::win32::CurrentSystem().Report("com-unbalanced",
                                       Program() + " called CoUninitialize without CoInitialize");
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext,
                                REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  sim::win32::ComRuntime* com = sim::win32::CurrentCom();
  // The count is tested first, so a program that has not initialised COM gets this error whatever
  // class it asks for.
  if (com == nullptr || com->Initialised(Program()) == 0) return CO_E_NOTINITIALIZED;
  if (auto* net = sim::win32::CurrentNetworkConfiguration())
    if (auto failure = net->Call("CoCreateInstance")) return *failure;
  // The in-process bit must be among the requested contexts; other bits may be set beside it.
  if (!IsEqualCLSID(rclsid, CLSID_CNetCfg) || (dwClsContext & CLSCTX_INPROC_SERVER) == 0)
    return REGDB_E_CLASSNOTREG;
  if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
  return sim::win32::CreateNetCfg(riid, ppv);
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) {
  sim::win32::ComRuntime* com = sim::win32::CurrentCom();
  return com ? com->Alloc(cb) : nullptr;
}

void WINAPI CoTaskMemFree(LPVOID pv) {
  if (sim::win32::ComRuntime* com = sim::win32::CurrentCom()) com->Free(pv);
}

}  // extern "C"
