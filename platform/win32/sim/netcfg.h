// The network configuration of the simulated machine: the installed network components
// (services, protocols, clients) and the system-wide write lock, behind the INetCfg objects that
// programs create with CoCreateInstance(CLSID_CNetCfg). A component is removed when a program
// holding the lock calls INetCfgClassSetup::DeInstall and then INetCfg::Apply; Uninitialize
// without Apply drops the change. The lock is held by one INetCfg object at a time, or by
// another program a test names, which gives up the lock after a number of refused attempts.
//
// This is the simulation's own C++ interface (platform, tests); programs use netcfgx.h only.
#pragma once

#include <devguid.h>
#include <netcfgx.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/sim/machine.h"

namespace sim::win32 {

struct NetComponent {
  std::u16string id;  // the INF-defined id, compared case-insensitively
  GUID class_guid = GUID_DEVCLASS_NETSERVICE;
  std::u16string display_name;
  // What DeInstall answers (S_OK, NETCFG_S_REBOOT or a failure); a failure leaves it installed.
  HRESULT deinstall_result = S_OK;
  // Apply answers NETCFG_S_REBOOT when it removes this component.
  bool reboot_on_apply = false;
};

class NetworkConfiguration : public Component {
 public:
  explicit NetworkConfiguration(Machine& machine);

  std::vector<NetComponent> components;
  // The installed component with that id, or nullptr.
  NetComponent* Find(std::u16string_view id);
  // Ids removed by Apply, in order.
  std::vector<std::u16string> removed;

  // Another program holds the write lock under `description`. It gives the lock up after
  // `refusals` refused AcquireWriteLock calls (each of which waited its whole time-out); -1:
  // it keeps it until ReleaseLockElsewhere.
  void HoldLockElsewhere(std::u16string description, int refusals = -1);
  void ReleaseLockElsewhere();
  // The description of whoever holds the lock, if anyone does.
  std::optional<std::u16string> LockHolder() const;

  // A call that fails with the given result, by name: "CoInitialize", "CoCreateInstance",
  // "QueryInterface(INetCfgLock)", "AcquireWriteLock", "Initialize", "FindComponent",
  // "GetClassGuid", "QueryNetCfgClass", "QueryInterface(INetCfgClassSetup)", "DeInstall",
  // "Apply", "Uninitialize", "ReleaseWriteLock". Stays until erased.
  std::map<std::string, HRESULT> fail;
  // Every call programs made on the configuration objects, in order, by the names above.
  std::vector<std::string> calls;
  // The time-out of each AcquireWriteLock call, and the OBO_TOKEN type of each DeInstall.
  std::vector<DWORD> lock_timeouts;
  std::vector<int> deinstall_obo_types;

  // For the platform's object code: a failure injected for `call` (recording the call).
  std::optional<HRESULT> Call(const std::string& call);
  const void* lock_owner = nullptr;  // the INetCfg object holding the lock
  std::optional<std::u16string> lock_owner_description;
  int elsewhere_refusals = 0;
  std::optional<std::u16string> elsewhere;

 private:
  Machine& machine_;
};

// The network configuration of the calling thread's machine, or nullptr outside a machine.
NetworkConfiguration* CurrentNetworkConfiguration();

// CoCreateInstance's CLSID_CNetCfg: a new INetCfg object (its one reference for the caller).
HRESULT CreateNetCfg(REFIID riid, void** ppv);

}  // namespace sim::win32
