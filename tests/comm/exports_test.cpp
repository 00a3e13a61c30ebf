// The outside export drivers as the drivers meet them: the version a machine reports, each
// routine look-up with its failure modes, and ze88cm's registration of serial devices.
#include <wdm.h>
#include <ze88cm.h>
#include <ze88wh.h>

#include <gtest/gtest.h>

#include "platform/kernel/sim/exports.h"
#include "platform/kernel/sim/pnp.h"
#include "tests/support/sim_test.h"

namespace {

using sim::ExportRoutine;
using sim::Exports;
using sim::SerialDeviceCall;

// Each test works from two sides. It sets or reads the machine's Exports object through exports(),
// and calls the ZOLVWH_ and ZOLVCM_ functions as a driver would. The two meet in that shared
// object, so a setting made on one side must show in the next call on the other.
class ExportsTest : public SimTest {
 protected:
  Exports& exports() { return Exports::Of(machine()); }
  // Two stand-ins for device objects: ze88cm keeps the pointers and never follows them.
  PDEVICE_OBJECT Fdo() { return reinterpret_cast<PDEVICE_OBJECT>(&fdo_); }
  PDEVICE_OBJECT Pdo() { return reinterpret_cast<PDEVICE_OBJECT>(&pdo_); }
  long long fdo_ = 0, pdo_ = 0;
};

TEST_F(ExportsTest, SystemVersionIsTheMachinesAndCanFail) {
  // Starts at a value no system version here uses, so the check below can't pass on an unwritten
  // variable.
  LONG code = -1;
  ASSERT_EQ(ZOLVWH_QuerySystemVersion(&code), STATUS_SUCCESS);
  EXPECT_EQ(code, Exports::kDefaultSystemVersion);
  for (LONG wanted : {0, 1, 2, 3, 4, 5, 7, 12, 13}) {
    exports().SetSystemVersion(wanted);
    ASSERT_EQ(ZOLVWH_QuerySystemVersion(&code), STATUS_SUCCESS);
    EXPECT_EQ(code, wanted);
  }
  exports().FailSystemVersion(STATUS_NOT_SUPPORTED);
  // A marker value: a failed query must leave the caller's variable as it was.
  code = 77;
  EXPECT_EQ(ZOLVWH_QuerySystemVersion(&code), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(code, 77);
  // Lifts the forced failure, so that the refusal below can come only from the null pointer.
  exports().FailSystemVersion(STATUS_SUCCESS);
  EXPECT_EQ(ZOLVWH_QuerySystemVersion(nullptr), STATUS_INVALID_PARAMETER);
  // Refused and failed queries count too: 1 for the default, 9 in the loop, 1 forced to fail and 1
  // with a null pointer make 12.
  EXPECT_EQ(exports().version_queries(), 12u);
}

TEST_F(ExportsTest, EmulatingCodeOneAlsoMakesPlugAndPlayLegacy) {
  sim::EmulateSystemVersion(machine(), 1);
  LONG code = 0;
  ASSERT_EQ(ZOLVWH_QuerySystemVersion(&code), STATUS_SUCCESS);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(machine().Get<sim::PnpManager>().legacy_code1());
  // Going back to another code must also clear the Plug and Play flag, not just change the
  // reported version.
  sim::EmulateSystemVersion(machine(), 6);
  ASSERT_EQ(ZOLVWH_QuerySystemVersion(&code), STATUS_SUCCESS);
  EXPECT_EQ(code, 6);
  EXPECT_FALSE(machine().Get<sim::PnpManager>().legacy_code1());
}

TEST_F(ExportsTest, OnlyTheFirstWindows98ReportsGold) {
  // At the default version the answer is a failure status. The test then sets both version 2 and
  // the gold flag before it expects success.
  EXPECT_LT(ZOLVWH_QuerySystem98Gold(), 0);
  exports().SetSystemVersion(2);
  exports().SetWindows98Gold(true);
  EXPECT_GE(ZOLVWH_QuerySystem98Gold(), 0);
}

// Runs one look-up; returns its status and the routine it wrote.
struct Lookup {
  // The key by which Exports is told how this look-up shall behave and by which it counts the
  // calls.
  ExportRoutine routine;
  // The address the look-up must yield while no special behaviour is set.
  void* platform;
  // Hides the differing slot types, so that one loop can run all the look-ups.
  NTSTATUS (*find)(void** slot);
};

// Routine is deduced from the look-up's own parameter, so each typed function can be called
// through a void** slot. The start value 0x1 is neither null nor a routine's address, so a look-up
// that leaves its slot alone fails both kinds of check.
template <class Routine>
NTSTATUS Call(NTSTATUS (*find)(Routine*), void** slot) {
  Routine routine = reinterpret_cast<Routine>(0x1);  // a look-up must always write the slot
  NTSTATUS status = find(&routine);
  *slot = reinterpret_cast<void*>(routine);
  return status;
}

// The lambdas capture nothing and so convert to the plain function pointer in Lookup. A new
// routine needs one row here, and the loop below then takes it through all five steps.
const Lookup kLookups[] = {
    {ExportRoutine::kPoCallDriver, reinterpret_cast<void*>(&PoCallDriver),
     [](void** s) { return Call(ZOLVWH_FindPoCallDriver, s); }},
    {ExportRoutine::kPoStartNextPowerIrp, reinterpret_cast<void*>(&PoStartNextPowerIrp),
     [](void** s) { return Call(ZOLVWH_FindPoStartNextPowerIrp, s); }},
    {ExportRoutine::kPoSetPowerState, reinterpret_cast<void*>(&PoSetPowerState),
     [](void** s) { return Call(ZOLVWH_FindPoSetPowerState, s); }},
    {ExportRoutine::kPoRequestPowerIrp, reinterpret_cast<void*>(&PoRequestPowerIrp),
     [](void** s) { return Call(ZOLVWH_FindPoRequestPowerIrp, s); }},
    {ExportRoutine::kIoRegisterDeviceInterface, reinterpret_cast<void*>(&IoRegisterDeviceInterface),
     [](void** s) { return Call(ZOLVWH_FindIoRegisterDeviceInterface, s); }},
    {ExportRoutine::kIoSetDeviceInterfaceState, reinterpret_cast<void*>(&IoSetDeviceInterfaceState),
     [](void** s) { return Call(ZOLVWH_FindIoSetDeviceInterfaceState, s); }},
    {ExportRoutine::kIoOpenDeviceRegistryKey, reinterpret_cast<void*>(&IoOpenDeviceRegistryKey),
     [](void** s) { return Call(ZOLVWH_FindIoOpenDeviceRegistryKey, s); }},
    {ExportRoutine::kIoGetAttachedDeviceReference,
     reinterpret_cast<void*>(&IoGetAttachedDeviceReference),
     [](void** s) { return Call(ZOLVWH_FindIoGetAttachedDeviceReference, s); }},
};

// Only its address matters: the tests compare it and don't call it.
void Substitute() {}

TEST_F(ExportsTest, EachLookUpYieldsThePlatformRoutineOrFailsAsTold) {
  // Each routine goes through default, missing, failing, substituted and default again. Every
  // setting replaces the one before it, so the order also shows that no earlier setting lingers.
  for (const auto& lookup : kLookups) {
    SCOPED_TRACE(sim::ExportRoutineName(lookup.routine));
    void* found = nullptr;
    EXPECT_EQ(lookup.find(&found), STATUS_SUCCESS);
    EXPECT_EQ(found, lookup.platform);

    exports().MakeMissing(lookup.routine);
    EXPECT_EQ(lookup.find(&found), STATUS_PROCEDURE_NOT_FOUND);
    // On failure the slot must hold null and not a stale address, because drivers may ignore the
    // status and test only the pointer.
    EXPECT_EQ(found, nullptr);

    exports().MakeLookupFail(lookup.routine, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(lookup.find(&found), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(found, nullptr);

    exports().Substitute(lookup.routine, reinterpret_cast<void*>(&Substitute));
    EXPECT_EQ(lookup.find(&found), STATUS_SUCCESS);
    EXPECT_EQ(found, reinterpret_cast<void*>(&Substitute));

    // A default-made ExportLookup brings back the normal behaviour, so the platform routine must
    // return after the substitute.
    exports().SetLookup(lookup.routine, sim::ExportLookup{});
    EXPECT_EQ(lookup.find(&found), STATUS_SUCCESS);
    EXPECT_EQ(found, lookup.platform);
    // The count covers failed look-ups as well: one call for each of the five steps above.
    EXPECT_EQ(exports().lookup_count(lookup.routine), 5u);
  }
}

TEST_F(ExportsTest, ALookUpChangesOnlyItsOwnRoutine) {
  exports().MakeMissing(ExportRoutine::kPoRequestPowerIrp);
  ZOLVWH_PO_CALL_DRIVER call = nullptr;
  ZOLVWH_PO_REQUEST_POWER_IRP request = nullptr;
  EXPECT_EQ(ZOLVWH_FindPoCallDriver(&call), STATUS_SUCCESS);
  EXPECT_NE(call, nullptr);
  // The missing routine fails while its neighbour, looked up just before, still succeeds.
  EXPECT_LT(ZOLVWH_FindPoRequestPowerIrp(&request), 0);
  EXPECT_EQ(request, nullptr);
  EXPECT_EQ(ZOLVWH_FindPoCallDriver(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(ExportsTest, SerialDevicesAreRegisteredRenewedAndRemovedAndTheCallsRecorded) {
  HANDLE first = ZOLVCM_AddSerialDevice(Fdo(), Pdo());
  // The same two pointers in swapped roles: a second registration must still get a handle of its
  // own.
  HANDLE second = ZOLVCM_AddSerialDevice(Pdo(), Fdo());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(exports().registrations().size(), 2u);

  EXPECT_EQ(ZOLVCM_ReestablishSerialConnection(first), STATUS_SUCCESS);
  ZOLVCM_RemoveSerialDevice(first);
  // Exports keeps handles as integers, hence the cast. Removing the first must leave the second
  // registered.
  EXPECT_FALSE(exports().IsRegistered(reinterpret_cast<uintptr_t>(first)));
  EXPECT_TRUE(exports().IsRegistered(reinterpret_cast<uintptr_t>(second)));
  ZOLVCM_RemoveSerialDevice(second);
  EXPECT_TRUE(exports().registrations().empty());

  const auto& calls = exports().serial_calls();
  // Two adds, one renewal and two removals make five. This is an ASSERT because the lines below
  // index the list.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].kind, SerialDeviceCall::Kind::kAdd);
  // The record must keep the argument order: the driver's own device first, then the physical one.
  EXPECT_EQ(calls[0].device, Fdo());
  EXPECT_EQ(calls[0].pdo, Pdo());
  EXPECT_EQ(calls[0].handle, reinterpret_cast<uintptr_t>(first));
  EXPECT_EQ(calls[0].irql, static_cast<unsigned>(PASSIVE_LEVEL));
  EXPECT_EQ(calls[1].kind, SerialDeviceCall::Kind::kAdd);
  EXPECT_EQ(calls[2].kind, SerialDeviceCall::Kind::kReestablish);
  EXPECT_EQ(calls[2].status, STATUS_SUCCESS);
  EXPECT_EQ(calls[3].kind, SerialDeviceCall::Kind::kRemove);
  EXPECT_EQ(calls[3].handle, reinterpret_cast<uintptr_t>(first));
  EXPECT_EQ(calls[4].handle, reinterpret_cast<uintptr_t>(second));
}

TEST_F(ExportsTest, ReestablishFailsForNoHandleAndWhenTold) {
  EXPECT_LT(ZOLVCM_ReestablishSerialConnection(nullptr), 0);
  HANDLE handle = ZOLVCM_AddSerialDevice(Fdo(), Pdo());
  // The second argument is how many calls fail: with 1, the next renewal fails and the one after
  // it succeeds.
  exports().FailReestablish(STATUS_DEVICE_NOT_CONNECTED, 1);
  EXPECT_EQ(ZOLVCM_ReestablishSerialConnection(handle), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(ZOLVCM_ReestablishSerialConnection(handle), STATUS_SUCCESS);
  // With -1 the failure does not wear off; three calls in a row show it.
  exports().FailReestablish(STATUS_UNSUCCESSFUL, -1);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(ZOLVCM_ReestablishSerialConnection(handle), STATUS_UNSUCCESSFUL);
  // Needed because a registration still open when the machine finishes is reported as a leak.
  ZOLVCM_RemoveSerialDevice(handle);
}

TEST_F(ExportsTest, AFailedRegistrationReturnsNoHandle) {
  exports().FailAddSerialDevice();
  EXPECT_EQ(ZOLVCM_AddSerialDevice(Fdo(), Pdo()), nullptr);
  EXPECT_TRUE(exports().registrations().empty());
  // The forced failure holds for one call, so this add works without any reset.
  HANDLE handle = ZOLVCM_AddSerialDevice(Fdo(), Pdo());
  EXPECT_NE(handle, nullptr);
  ZOLVCM_RemoveSerialDevice(handle);
}

TEST_F(ExportsTest, RemovingAHandleTwiceIsAFault) {
  HANDLE handle = ZOLVCM_AddSerialDevice(Fdo(), Pdo());
  ZOLVCM_RemoveSerialDevice(handle);
  // Shows that the first removal is in order, so the violation taken below belongs to the second.
  EXPECT_FALSE(TakeViolation(sim::rule::kBadParameter));
  ZOLVCM_RemoveSerialDevice(handle);
  EXPECT_TRUE(TakeViolation(sim::rule::kBadParameter));
  // Renewing a removed handle is the same fault; the driver is told it is invalid.
  EXPECT_LT(ZOLVCM_ReestablishSerialConnection(handle), 0);
  EXPECT_TRUE(TakeViolation(sim::rule::kBadParameter));
}

TEST_F(ExportsTest, ARegistrationLeftAtTheEndIsReported) {
  // The handle is dropped on purpose: nothing removes the registration before Finish looks for
  // leftovers.
  ZOLVCM_AddSerialDevice(Fdo(), Pdo());
  machine().Finish();
  EXPECT_TRUE(TakeViolation(sim::rule::kHandleLeak));
}

}  // namespace
