// Two small drivers of the simulated PC's test devices, used by the PnP and power tests and by
// ze88sim: a bus driver whose device reports up to four children, and a function driver that
// records every PnP and power request it is sent, can veto or fail any of them, and acts as its
// device's power policy owner.
#pragma once

#include <wdm.h>

#include <map>
#include <string>
#include <vector>

namespace pnptest {

// One request a test driver saw. `who` is "bus" (the bus FDO), "pdoN" (child PDO N) or the
// function device's name (its PDO's description: "child0", "child1", "modem" ...).
struct Record {
  std::string who;
  std::string what;  // "START", "QUERY_ID device", "SET_POWER S3", "AddDevice", "DriverEntry" ...
};

struct Control {
  bool child_present[4] = {true, true, false, false};
  // who -> PnP minor -> status the device completes the request with at once.
  std::map<std::string, std::map<UCHAR, NTSTATUS>> fail_pnp;
  // who -> status a system QUERY_POWER is refused with.
  std::map<std::string, NTSTATUS> fail_query_power;
  // The function driver turns system SET_POWER into its own D-IRP (power policy owner).
  bool power_policy = true;
  // who -> request a WAIT_WAKE after START.
  std::map<std::string, bool> request_wait_wake;
  PIRP wait_wake_irp = nullptr;            // written by PoRequestPowerIrp
  bool wait_wake_pointer_seen = false;     // the IRP that arrived was the one already stored
  bool wait_wake_done = false;
  NTSTATUS wait_wake_status = STATUS_PENDING;
  // who -> hold device SET_POWER requests (no PoStartNextPowerIrp, no pass-down) until released.
  std::map<std::string, bool> hold_device_power;
  std::vector<PIRP> held_power;
  std::map<std::string, NTSTATUS> d_irp_status;  // who -> status of its last own D-IRP
  // The bus asks for re-enumeration from inside its BusRelations handler when it made a child.
  bool invalidate_from_relations = false;
  // Every child answers the IDs of child 0 (a faulty bus: duplicate instance paths).
  bool children_share_ids = false;
  // who -> bits the function driver adds to QUERY_PNP_DEVICE_STATE.
  std::map<std::string, PNP_DEVICE_STATE> device_state_bits;
};

extern std::vector<Record> log;
extern Control control;

void Reset();
// The records as "who what" lines, only those whose `what` starts with one of the prefixes
// (all when none given).
std::vector<std::string> Lines(const std::vector<std::string>& prefixes = {});
// Releases the held device power IRPs (PoStartNextPowerIrp and pass-down), in order.
void ReleaseHeldPower();

NTSTATUS BusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
NTSTATUS FunctionDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

// The function driver's interface class.
extern const GUID kTestInterface;  // {5A3C6E10-1F2B-4C3D-9E8F-0123456789AB}

}  // namespace pnptest
