// A test function driver above a port device: it passes every request down, and gives the
// test synchronous and asynchronous ways to send URBs and internal requests, as a client
// driver would.
#pragma once

#include <wdm.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include <functional>
#include <memory>
#include <vector>

#include "devices/handset/handset.h"
#include "platform/usb/bus.h"
#include "tests/support/sim_test.h"

namespace usbtest {

using sim::usb::Bytes;

// One request sent without waiting: its IRP, and what the completion saw.
struct Pending {
  PIRP irp = nullptr;
  KEVENT done;
  NTSTATUS status = STATUS_PENDING;
  bool completed = false;
  int completions = 0;
  sim::Time completed_at = 0;
  std::function<void(Pending&)> on_complete;
};

class Client {
 public:
  // Loads the test function driver and attaches its device above `pdo`.
  explicit Client(PDEVICE_OBJECT pdo);
  // Sends to `top` (the top of a stack the PnP manager built) without attaching anything.
  struct Unattached {};
  Client(PDEVICE_OBJECT top, Unattached);
  ~Client();
  void Detach();

  PDEVICE_OBJECT fdo() const { return fdo_; }
  // Sends `urb` down and waits for it (PASSIVE_LEVEL).
  NTSTATUS Call(PURB urb);
  // Sends `urb` down; returns at once. `cancelled` sets Irp->Cancel before sending.
  std::unique_ptr<Pending> Start(PURB urb, bool cancelled = false);
  NTSTATUS Wait(Pending& p);
  void Free(Pending& p);
  // An internal request with Argument1 / the Type3 buffer.
  NTSTATUS Internal(ULONG code, PVOID argument1, ULONG input_length = 0, PVOID type3 = nullptr);
  std::unique_ptr<Pending> StartInternal(ULONG code, PVOID type3, ULONG input_length);
  std::unique_ptr<Pending> StartPower(UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state);
  NTSTATUS Pnp(UCHAR minor, std::function<void(PIO_STACK_LOCATION)> fill, ULONG_PTR* information = nullptr);

  // ---- URB helpers ----
  NTSTATUS GetDescriptor(UCHAR type, UCHAR index, USHORT lang, Bytes& out, ULONG length);
  // Selects the configuration with alternate 0 of every interface of the descriptor given (the
  // device's own by default).
  NTSTATUS SelectConfiguration(const Bytes* descriptor = nullptr);
  NTSTATUS SelectInterface(UCHAR interface, UCHAR alternate);
  USBD_PIPE_HANDLE PipeOf(UCHAR endpoint) const;
  const USBD_PIPE_INFORMATION* PipeInfo(UCHAR endpoint) const;
  NTSTATUS ClassOrVendor(USHORT function, bool in, UCHAR request, USHORT value, USHORT index, Bytes& data,
                         ULONG* transferred = nullptr);
  NTSTATUS Bulk(UCHAR endpoint, Bytes& data, ULONG flags, ULONG* transferred, USBD_STATUS* usbd = nullptr);
  NTSTATUS PipeRequest(USHORT function, UCHAR endpoint, USBD_STATUS* usbd = nullptr);
  // A bulk/interrupt transfer URB in pool memory the test owns (freed by the client).
  PURB BulkUrb(UCHAR endpoint, PVOID buffer, ULONG length, ULONG flags);

  USBD_CONFIGURATION_HANDLE configuration() const { return configuration_; }

 private:
  // Allocates an IRP, sets the next location's major function, lets `fill` set the rest, and
  // sends it down with the completion that records into the Pending returned.
  std::unique_ptr<Pending> Send(UCHAR major, const std::function<void(PIRP, PIO_STACK_LOCATION)>& fill);

  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT fdo_ = nullptr;
  PDEVICE_OBJECT lower_ = nullptr;
  bool attached_ = true;
  USBD_CONFIGURATION_HANDLE configuration_ = nullptr;
  Bytes config_;
  std::vector<USBD_PIPE_INFORMATION> pipes_;
  std::vector<PURB> urbs_;
};

}  // namespace usbtest
