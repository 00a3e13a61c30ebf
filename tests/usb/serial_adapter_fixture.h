// A test driver's view of a USB-to-serial adapter model on the simulated port device: vendor
// requests and bulk transfers sent as raw URBs, as a driver would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/serial_adapters/bridge.h"
#include "devices/serial_adapters/klsi.h"
#include "tests/usb/usb_client.h"

namespace usbtest {

class AdapterTest : public SimTest {
 protected:
  // Attaches the model to a full-speed port and selects its configuration.
  void Plug(std::shared_ptr<sim::usb::SerialAdapter> adapter) {
    client_.reset();
    adapter_ = std::move(adapter);
    port_ = &machine().Get<sim::usb::Bus>().Attach(adapter_, sim::usb::Speed::Full);
    client_ = std::make_unique<Client>(port_->pdo());
    ASSERT_EQ(client_->SelectConfiguration(), STATUS_SUCCESS);
  }
  void TearDown() override {
    client_.reset();
    SimTest::TearDown();
  }
  // A vendor interface request; IN requests read `length` bytes into *in.
  NTSTATUS VendorOut(UCHAR request, USHORT value, sim::usb::Bytes data = {}, USHORT index = 0) {
    return client_->ClassOrVendor(URB_FUNCTION_VENDOR_INTERFACE, false, request, value, index, data);
  }
  NTSTATUS VendorIn(UCHAR request, USHORT value, USHORT index, size_t length, sim::usb::Bytes* in) {
    in->assign(length, 0);
    return client_->ClassOrVendor(URB_FUNCTION_VENDOR_INTERFACE, true, request, value, index, *in);
  }
  // One bulk transfer, waited for.
  NTSTATUS Write(const sim::usb::Bytes& data) {
    sim::usb::Bytes copy = data;
    return client_->Bulk(adapter_->bulk_out(), copy, 0, nullptr);
  }
  // Lets `duration` of virtual time pass.
  void Run(sim::Duration duration) { scheduler().Advance(duration); }

  std::shared_ptr<sim::usb::SerialAdapter> adapter_;
  sim::usb::Port* port_ = nullptr;
  std::unique_ptr<Client> client_;
};

}  // namespace usbtest
