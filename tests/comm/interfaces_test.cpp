// A program finds a COM port by its device interface (the configuration manager's list) and
// opens it by that path; the list follows the device as Plug and Play starts, disables and
// removes it.
#include <windows.h>
#include <cfgmgr32.h>
#include <ntddser.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel/sim/exports.h"
#include "platform/kernel/sim/pnp.h"
#include "platform/win32/comports.h"
#include "platform/win32/sim/system.h"
#include "tests/comm/test_serial_port.h"
#include "tests/support/sim_test.h"

namespace {

// SetUp readies the machine and makes the test serial driver known, but plugs in nothing. Plug
// then creates a device that the Plug and Play manager matches to that driver, and List reads the
// result back through the public configuration manager calls.
class InterfaceListTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The result is not used: the call is there to bring the Windows side into the machine before
    // a test calls its functions.
    machine().Get<sim::win32::System>();
    pnp().RegisterDriver(u"commtest", commtest::TestSerialPnpDriverEntry);
    // Ties the device id to the driver: the id must equal the one in Plug, and the service name
    // the one registered just above.
    pnp().Install({u"ROOT\\COMMTEST", u"commtest", sim::kClassGuidPorts, u"Ports", {}});
  }

  sim::PnpManager& pnp() { return machine().Get<sim::PnpManager>(); }

  // Returns the new device's node; the tests check it for null before they use it.
  sim::Devnode* Plug() {
    sim::RootDevice device;
    device.device_id = u"ROOT\\COMMTEST";
    return pnp().Plug(device);
  }

  // The list as a program reads it: size first, then the strings.
  std::vector<std::u16string> List(ULONG flags = CM_GET_DEVICE_INTERFACE_LIST_PRESENT,
                                   const std::u16string& instance = u"") {
    GUID guid = GUID_DEVINTERFACE_COMPORT;
    // A copy, because DEVINSTID_W points to writable characters and the parameter is const. An
    // empty instance becomes a null id, which asks for the interfaces of all devices.
    std::u16string device = instance;
    DEVINSTID_W id = instance.empty() ? nullptr : reinterpret_cast<DEVINSTID_W>(device.data());
    ULONG length = 0;
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &guid, id, flags),
              static_cast<CONFIGRET>(CR_SUCCESS));
    // Filled with a non-zero character, so the terminators found below must have been written by
    // the call.
    std::u16string buffer(length, u'\x7F');
    EXPECT_EQ(CM_Get_Device_Interface_ListW(&guid, id, reinterpret_cast<PZZWSTR>(buffer.data()),
                                            length, flags),
              static_cast<CONFIGRET>(CR_SUCCESS));
    std::vector<std::u16string> paths;
    // The strings stand one after another, each closed by a zero, with one more zero at the end.
    // For A, 0, B, 0, 0 the loop takes A at 0 and B at 2, then stops at 4. An empty list starts
    // with a zero and yields no path.
    for (size_t at = 0; at < buffer.size() && buffer[at] != u'\0';) {
      size_t end = buffer.find(u'\0', at);
      paths.push_back(buffer.substr(at, end - at));
      at = end + 1;
    }
    EXPECT_EQ(buffer.back(), u'\0');
    return paths;
  }
};

TEST_F(InterfaceListTest, AStartedPortIsListedAndOpensByItsInterfacePath) {
  // The driver is registered but no device exists yet, so the list is empty and still reads with
  // success.
  EXPECT_TRUE(List().empty());
  sim::Devnode* devnode = Plug();
  ASSERT_NE(devnode, nullptr);
  std::vector<std::u16string> paths = List();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].substr(0, 4), u"\\\\?\\");
  EXPECT_NE(paths[0].find(u"#{86e0d1e0-8089-11d0-9ce4-08003e301f73}"), std::u16string::npos)
      << std::string(paths[0].begin(), paths[0].end());
  // The simulator's own listing must agree with what the public calls returned, in content and
  // order.
  EXPECT_EQ(sim::ListDeviceInterfaces(machine(), GUID_DEVINTERFACE_COMPORT), paths);

  HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(paths[0].c_str()),
                            GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  DCB dcb;
  EXPECT_TRUE(GetCommState(file, &dcb));
  // 9600 is what the TestSerialPort constructor sets, so the request has gone through the
  // interface path to the test driver and back.
  EXPECT_EQ(dcb.BaudRate, 9600u);
  CloseHandle(file);
}

TEST_F(InterfaceListTest, ADisabledPortLeavesThePresentListButNotTheFullOne) {
  sim::Devnode* devnode = Plug();
  ASSERT_NE(devnode, nullptr);
  // Kept now to serve as the device filter in the full list below.
  std::u16string instance = devnode->instance_path;
  ASSERT_EQ(pnp().Disable(devnode), STATUS_SUCCESS);
  EXPECT_TRUE(List().empty());
  // Disabling switches the interface off but keeps its registration, and the full list shows
  // registered interfaces whatever their state.
  EXPECT_EQ(List(CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES).size(), 1u);
  EXPECT_EQ(List(CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES, instance).size(), 1u);
  // An unknown instance is not an error: List still expects success, and the result is empty.
  EXPECT_TRUE(List(CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES, u"ROOT\\OTHER\\0000").empty());
  ASSERT_EQ(pnp().Enable(devnode), STATUS_SUCCESS);
  // Exactly one again: enabling must not leave a second entry beside the old one.
  EXPECT_EQ(List().size(), 1u);
}

TEST_F(InterfaceListTest, TheListRefusesBadArgumentsAndAShortBuffer) {
  ASSERT_NE(Plug(), nullptr);
  GUID guid = GUID_DEVINTERFACE_COMPORT;
  ULONG length = 0;
  EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(nullptr, &guid, nullptr, 0),
            static_cast<CONFIGRET>(CR_INVALID_POINTER));
  EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&length, nullptr, nullptr, 0),
            static_cast<CONFIGRET>(CR_INVALID_POINTER));
  // The two flags in use are 0 for present and 1 for all devices, so 2 is an unknown bit.
  EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &guid, nullptr, 2),
            static_cast<CONFIGRET>(CR_INVALID_FLAG));
  ASSERT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &guid, nullptr, 0),
            static_cast<CONFIGRET>(CR_SUCCESS));
  std::vector<WCHAR> buffer(length);
  // One character less than the size just reported must be refused, not filled with a shortened
  // list.
  EXPECT_EQ(CM_Get_Device_Interface_ListW(&guid, nullptr, buffer.data(), length - 1, 0),
            static_cast<CONFIGRET>(CR_BUFFER_SMALL));
  EXPECT_EQ(CM_Get_Device_Interface_ListW(&guid, nullptr, nullptr, length, 0),
            static_cast<CONFIGRET>(CR_INVALID_POINTER));
  // A length of zero counts as a short buffer when the pointer is valid, whereas the null buffer
  // above is a pointer error.
  EXPECT_EQ(CM_Get_Device_Interface_ListW(&guid, nullptr, buffer.data(), 0, 0),
            static_cast<CONFIGRET>(CR_BUFFER_SMALL));
}

TEST_F(InterfaceListTest, AStartedPortIsRegisteredWithTheExportDriverUntilItGoes) {
  sim::Exports& exports = sim::Exports::Of(machine());
  sim::Devnode* devnode = Plug();
  ASSERT_NE(devnode, nullptr);
  ASSERT_EQ(exports.serial_calls().size(), 1u);
  // A copy, not a reference: the unplug below adds to the list, which may move its elements.
  const sim::SerialDeviceCall add = exports.serial_calls()[0];
  EXPECT_EQ(add.kind, sim::SerialDeviceCall::Kind::kAdd);
  EXPECT_EQ(add.pdo, devnode->pdo);
  // The driver registers its own function device and passes the physical one separately.
  EXPECT_NE(add.device, devnode->pdo);
  EXPECT_EQ(add.irql, static_cast<unsigned>(PASSIVE_LEVEL));
  EXPECT_TRUE(exports.IsRegistered(add.handle));

  pnp().Unplug(devnode);
  // One removal only, even if the device sees both a surprise removal and a removal, since the
  // driver clears its handle the first time.
  ASSERT_EQ(exports.serial_calls().size(), 2u);
  EXPECT_EQ(exports.serial_calls()[1].kind, sim::SerialDeviceCall::Kind::kRemove);
  EXPECT_EQ(exports.serial_calls()[1].handle, add.handle);
  EXPECT_TRUE(exports.registrations().empty());
}

TEST_F(InterfaceListTest, WithoutTheInterfaceRoutinesThePortStartsButIsNotListed) {
  sim::Exports& exports = sim::Exports::Of(machine());
  // Must come before Plug, because the driver looks up its routines in its entry routine and keeps
  // what it found. Without the register routine, AddDevice skips the interface, the link stays
  // empty and later enabling does nothing.
  exports.MakeMissing(sim::ExportRoutine::kIoRegisterDeviceInterface);
  exports.MakeLookupFail(sim::ExportRoutine::kIoSetDeviceInterfaceState);
  sim::Devnode* devnode = Plug();
  ASSERT_NE(devnode, nullptr);
  EXPECT_EQ(devnode->state, sim::DevnodeState::kStarted);
  EXPECT_TRUE(List(CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES).empty());
  // One look-up in all: the driver asks at load, not for each device or start.
  EXPECT_EQ(exports.lookup_count(sim::ExportRoutine::kIoRegisterDeviceInterface), 1u);
}

}  // namespace
