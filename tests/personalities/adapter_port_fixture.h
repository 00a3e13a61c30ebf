// ze88mdm on a USB-to-serial adapter model: the PnP manager loads the real driver with its own
// interface-driver table for the adapter's hardware ID, and a program opens the COM port with
// CreateFile and the comm functions. A loop-back plug or a scripted peer sits on the adapter's
// serial connector.
#pragma once

#include <windows.h>
#include <ntddser.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "devices/serial_adapters/bridge.h"
#include "devices/serial_adapters/klsi.h"
#include "platform/kernel/sim/pnp.h"
#include "platform/kernel/sim/registry.h"
#include "platform/usb/bus.h"
#include "platform/win32/sim/system.h"
#include "tests/support/sim_test.h"
#include "ze88mdm/ze88mdm.h"

namespace personalitytest {

// Registry values for the driver key (name, value) set before the driver loads.
using DriverValues = std::function<void(sim::Registry&, const std::u16string& driver_key)>;

class AdapterPortTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    machine().Get<sim::win32::System>();
    pnp().RegisterDriver(u"ze88mdm", ZOLVMODEM_DriverEntry);
  }
  void TearDown() override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    if (port_ != nullptr && port_->connected()) Unplug();
    SimTest::TearDown();
  }

  sim::PnpManager& pnp() { return machine().Get<sim::PnpManager>(); }
  sim::usb::Bus& usb() { return machine().Get<sim::usb::Bus>(); }
  sim::Registry& reg() { return machine().Get<sim::Registry>(); }

  // Plugs the adapter with a loop-back plug (unless a peer is plugged already); its port is COM7.
  sim::Devnode* Plug(std::shared_ptr<sim::usb::SerialAdapter> adapter, DriverValues values = {}) {
    adapter_ = adapter;
    if (adapter_->uart().peer() == nullptr) adapter_->PlugSerial(std::make_shared<sim::usb::LoopbackPlug>());
    char id[64];
    snprintf(id, sizeof(id), "USB\\VID_%04X&PID_%04X", adapter_->idVendor(), adapter_->idProduct());
    std::u16string hwid(id, id + strlen(id));
    pnp().Install({hwid, u"ze88mdm", sim::kClassGuidPorts, u"Ports",
                   [this, values](const std::u16string& driver_key, const std::u16string& hardware_key) {
                     reg().SeedString(hardware_key, u"PortName", u"COM7");
                     if (values) values(reg(), driver_key);
                   }});
    port_ = &usb().Plug(adapter_, sim::usb::Speed::Full);
    devnode_ = usb().DevnodeOf(*port_);
    scheduler().RunUntilIdle();
    return devnode_;
  }
  void Unplug() {
    usb().Unplug(*port_);
    scheduler().RunUntilIdle();
  }
  bool started() const { return devnode_ != nullptr && devnode_->state == sim::DevnodeState::kStarted; }
  HANDLE Open(DWORD flags = 0) {
    return CreateFileA("\\\\.\\COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  }
  // Sets baud rate and framing with SetCommState; the result of the call.
  BOOL SetLine(DWORD baud, BYTE bits = 8, BYTE parity = NOPARITY, BYTE stop = ONESTOPBIT) {
    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    if (!GetCommState(file_, &dcb)) return FALSE;
    dcb.BaudRate = baud;
    dcb.ByteSize = bits;
    dcb.Parity = parity;
    dcb.StopBits = stop;
    return SetCommState(file_, &dcb);
  }
  void SetTimeouts(DWORD ri, DWORD rm, DWORD rc, DWORD wm = 0, DWORD wc = 0) {
    COMMTIMEOUTS t = {ri, rm, rc, wm, wc};
    ASSERT_TRUE(SetCommTimeouts(file_, &t));
  }
  // Writes `data` and reads as many bytes back (loop-back) within `timeout_ms`.
  std::string Echo(const std::string& data, DWORD timeout_ms = 2000) {
    SetTimeouts(0, 0, timeout_ms);
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(file_, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
    EXPECT_EQ(n, data.size());
    std::string back(data.size(), '\0');
    DWORD got = 0, total = 0;
    while (total < data.size()) {
      if (!ReadFile(file_, &back[total], static_cast<DWORD>(data.size() - total), &got, nullptr) || got == 0) break;
      total += got;
    }
    back.resize(total);
    return back;
  }
  // Waits for an event of `mask` while `change` runs; the events (0: none within 300 ms).
  DWORD EventsWhile(DWORD mask, const std::function<void()>& change) {
    EXPECT_TRUE(SetCommMask(file_, mask));
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD events = 0, n = 0, got = 0;
    EXPECT_FALSE(WaitCommEvent(file_, &events, &ov));
    change();
    if (WaitForSingleObject(ov.hEvent, 300) == WAIT_OBJECT_0) {
      GetOverlappedResult(file_, &ov, &n, TRUE);
      got = events;
    } else {
      SetCommMask(file_, 0);
      GetOverlappedResult(file_, &ov, &n, TRUE);
    }
    CloseHandle(ov.hEvent);
    return got;
  }

  std::shared_ptr<sim::usb::SerialAdapter> adapter_;
  sim::usb::Port* port_ = nullptr;
  sim::Devnode* devnode_ = nullptr;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

}  // namespace personalitytest
