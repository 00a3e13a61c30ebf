// The test driver of cdc_fixture.h. The framework client is the usbframework tests' own.
#include "tests/cdc/cdc_fixture.h"

#include <algorithm>
#include <iterator>

#include <cstdio>

// One client driver serves both test folders.
#include "tests/usbframework/client_fixture.cpp"

namespace cdctest {

namespace desc = sim::usb::desc;

namespace {
// Provides a client driver that records CDC notifications, waiters that track requests, and
// builders for the descriptors of simulated devices. SetUp resets the shared records and installs
// the interface table and start routine; PlugOn then chooses an interface and plugs the device.
// During start the driver registers its callbacks and may begin notification processing, after
// which the callbacks append to the shared record. The state is global because the driver's C
// callbacks carry no pointer to the test.
Seen g_seen;
// Read while a device is being plugged, so a test changes its fields before PlugOn.
// PersonalityStart writes start_result back into it.
Personality g_personality;

// Pads to four uppercase digits, so 0x1F gives "001F"; a USHORT never needs more.
std::string Hex4(USHORT v) {
  char text[8];
  snprintf(text, sizeof(text), "%04X", v);
  return text;
}
// Entries keep the order of the calls, for example "network 0001".
void Note(const std::string& what, USHORT v) { g_seen.calls.push_back(what + " " + Hex4(v)); }

ULONG DevValue(const char* name, PDEVICE_OBJECT, USHORT, USHORT value) {
  Note(name, value);
  return 0;
}
ULONG OnNetwork(PDEVICE_OBJECT d, USHORT i, USHORT v) { return DevValue("network", d, i, v); }
ULONG OnResponse(PDEVICE_OBJECT, USHORT i) {
  Note("response", i);
  return 0;
}
ULONG OnSerial(PDEVICE_OBJECT d, USHORT i, USHORT v) { return DevValue("serial", d, i, v); }
ULONG OnRing(PDEVICE_OBJECT, USHORT i) {
  Note("ring", i);
  return 0;
}
// Records the length but not the bytes of the call data.
ULONG OnCall(PDEVICE_OBJECT, USHORT, USHORT length, PUCHAR) {
  Note("call", length);
  return 0;
}
// The "object-" prefix tells callbacks that receive the function object from those that receive
// the device object.
ULONG OnObjectSerial(PZOLVCDC_FUNCTION, USHORT, USHORT v) {
  Note("object-serial", v);
  return 0;
}
ULONG OnObjectCall(PZOLVCDC_FUNCTION, USHORT, USHORT length, PUCHAR) {
  Note("object-call", length);
  return 0;
}
ULONG OnOther(PDEVICE_OBJECT, PUCHAR n, PBOOLEAN handled) {
  Note("other", n[1]);
  // The length is little-endian in bytes 6 and 7 and excludes the 8-byte header: 02 00 means 10
  // bytes are copied. The caller's buffer must hold them all.
  USHORT length = (USHORT)(n[6] | (n[7] << 8));
  g_seen.other.emplace_back(n, n + 8 + length);
  return 0;
}

// Matches by interface number alone, so a test can pick one function of a device that has several.
NTSTATUS MatchNumber(PZOLVUSB_DEVICE_EXTENSION, const ZOLVUSB_INTERFACE_DRIVER_ENTRY*,
                     PZOLVUSB_ALTERNATE_SETTING_NODE setting) {
  return setting->InterfaceDescriptor->bInterfaceNumber == g_personality.interface_number ? STATUS_SUCCESS
                                                                                           : STATUS_UNSUCCESSFUL;
}
const ZOLVUSB_INTERFACE_DRIVER_ENTRY kCdcRow[] = {
    {&ZOLVCDC_InterfaceDriver, nullptr, MatchNumber, nullptr, nullptr, {}},
    {},
};

NTSTATUS PersonalityStart(PDEVICE_OBJECT device) {
  fwtest::client().calls.push_back("StartDevice");
  PZOLVCDC_FUNCTION f = ZOLVCDC_DeviceFunction(device);
  if (f == nullptr) return STATUS_UNSUCCESSFUL;
  // Callbacks go in before processing starts, so that the first notification already finds them.
  ZOLVCDC_SetNotificationCallbacks(f, g_personality.callbacks);
  // The result is kept for the test instead of being returned; a failure here does not fail the
  // device start.
  if (g_personality.start_notifications) g_personality.start_result = ZOLVCDC_StartNotificationProcessing(f);
  return STATUS_SUCCESS;
}

VOID FinalCount(PZOLVCDC_FUNCTION, PZOLVCDC_REQUEST_EVENT event, NTSTATUS status) {
  // The event record slot carries the test waiter.
  auto* t = reinterpret_cast<TestWaiter*>(event);
  if (t == nullptr) return;
  t->finals++;
  t->final_status = status;
  // Makes the destructor leave the request alone once it has been finalised.
  t->request = nullptr;
}
VOID WaiterDone(PZOLVCDC_FUNCTION, PZOLVCDC_NOTIFICATION_WAITER w) {
  auto* t = reinterpret_cast<TestWaiter*>(w->Owner->CallerEvent);
  // A null pointer means the test waiter was destroyed first; the request's reference must still
  // be dropped.
  if (t == nullptr) {
    ZOLVCDC_ReleaseWaitedRequest(w->Owner);
    return;
  }
  t->completions++;
  t->status = w->Status;
  t->length = w->Length;
  // Length may exceed the buffer, so the copy is capped while t->length keeps the reported value.
  t->data.assign(t->buffer, t->buffer + (w->Length < sizeof(t->buffer) ? w->Length : sizeof(t->buffer)));
  // Must stay last: w lies inside the request, which may be gone once its reference is released.
  ZOLVCDC_ReleaseWaitedRequest(w->Owner);
}
}  // namespace

// The initialiser is positional, so the null entries must keep their number and order between the
// two magic values.
const ZOLVCDC_NOTIFICATION_CALLBACKS kDeviceCallbacks = {
    ZOLVCDC_CALLBACKS_MAGIC, OnNetwork, OnResponse, nullptr, OnRing, OnSerial, OnCall, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, OnOther, ZOLVCDC_CALLBACKS_END_MAGIC};
const ZOLVCDC_NOTIFICATION_CALLBACKS kObjectCallbacks = {
    ZOLVCDC_CALLBACKS_MAGIC, OnNetwork, OnResponse, nullptr, OnRing, OnSerial, OnCall, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, OnObjectSerial, OnObjectCall, nullptr, nullptr, OnOther,
    ZOLVCDC_CALLBACKS_END_MAGIC};

Seen& seen() { return g_seen; }
Personality& personality() { return g_personality; }

// A request can outlive its waiter. Clearing both pointers keeps later callbacks from using the
// dead object and detaches its buffer from the request.
TestWaiter::~TestWaiter() {
  if (request == nullptr) return;
  request->CallerEvent = nullptr;
  request->Waiter.Data = nullptr;
}

// Prepares a request but does not submit it; that is left to the test.
void TestWaiter::Arm(UCHAR type, UCHAR code) {
  request = static_cast<PZOLVCDC_WAITED_REQUEST>(ExAllocatePoolWithTag(NonPagedPool, sizeof(*request), 'tsTC'));
  RtlZeroMemory(request, sizeof(*request));
  request->ReferenceCount = 1;  // the waiter completion's
  request->Final = FinalCount;
  // The waiter's own address travels in the event slot and is cast back in the callbacks, so the
  // object must not move while the request is outstanding.
  request->CallerEvent = reinterpret_cast<PZOLVCDC_REQUEST_EVENT>(this);
  request->Waiter.RequestType = type;
  request->Waiter.Code = code;
  request->Waiter.Owner = request;
  request->Waiter.Completion = WaiterDone;
  request->Waiter.Data = buffer;
  request->Waiter.Capacity = sizeof(buffer);
  completions = finals = 0;
  status = final_status = STATUS_PENDING;
}

void CdcTest::SetUp() {
  UsbFrameworkTest::SetUp();
  g_seen = Seen{};
  g_personality = Personality{};
  g_personality.callbacks = &kDeviceCallbacks;
  fwtest::descriptor().ConfigureDevice = nullptr;
  fwtest::descriptor().InterfaceDrivers = kCdcRow;
  fwtest::descriptor().StartDevice = PersonalityStart;
}

void CdcTest::TearDown() { UsbFrameworkTest::TearDown(); }

bool CdcTest::PlugOn(std::shared_ptr<sim::usb::Device> device, int interface_number,
                     std::function<void(const std::u16string&, const std::u16string&)> registry) {
  // Set before Plug because MatchNumber compares against it during binding.
  g_personality.interface_number = interface_number;
  if (Plug(device, std::move(registry)) == nullptr) return false;
  Run();
  return started();
}

size_t CdcTest::InReads(uint8_t ep) const {
  size_t n = 0;
  for (const auto& e : device_->log())
    if (e.kind == sim::usb::LogEntry::Kind::In && e.endpoint == ep) n++;
  return n;
}

// The length field is written as given, not taken from data.size(), so a test can make the two
// disagree. Fields are little-endian: value 0x0102 becomes 02 01.
Bytes Notification(uint8_t type, uint8_t code, uint16_t value, uint16_t index, uint16_t length, const Bytes& data) {
  // Sized once and filled in place: GCC 12 at -O2 misreads an insert after a braced list
  // as writing past the list's storage.
  Bytes n(8 + data.size());
  const uint8_t header[8] = {type,
                             code,
                             static_cast<uint8_t>(value),
                             static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(index),
                             static_cast<uint8_t>(index >> 8),
                             static_cast<uint8_t>(length),
                             static_cast<uint8_t>(length >> 8)};
  std::copy(std::begin(header), std::end(header), n.begin());
  std::copy(data.begin(), data.end(), n.begin() + 8);
  return n;
}

Bytes CdcHeader(uint16_t bcd) { return {5, 0x24, 0x00, static_cast<uint8_t>(bcd), static_cast<uint8_t>(bcd >> 8)}; }
Bytes CdcAcm(uint8_t caps) { return {4, 0x24, 0x02, caps}; }
// Control 0 with subordinate 1 gives 05 24 06 00 01; the first byte counts the whole descriptor.
Bytes CdcUnion(uint8_t control, std::vector<uint8_t> subordinates) {
  Bytes d(4 + subordinates.size());
  d[0] = static_cast<uint8_t>(d.size());
  d[1] = 0x24;
  d[2] = 0x06;
  d[3] = control;
  std::copy(subordinates.begin(), subordinates.end(), d.begin() + 4);
  return d;
}

// A notify_ep of 0 leaves out the interrupt endpoint and sets the interface's endpoint count to 0
// to match.
Bytes CommFunction(uint8_t number, uint8_t subclass, const Bytes& functional, uint8_t notify_ep,
                   const std::vector<uint8_t>& data) {
  Bytes b = desc::Interface(number, 0, notify_ep != 0 ? 1 : 0, 0x02, subclass, 0x01);
  desc::Append(b, functional);
  if (notify_ep != 0) desc::Append(b, desc::Endpoint(notify_ep, 0x03, 8, 16));
  for (uint8_t d : data) {
    desc::Append(b, desc::Interface(d, 0, 2, 0x0A, 0x00, 0x00));
    // Endpoint numbers follow the interface number: data interface 1 gets 0x82 in and 0x02 out. A
    // notify_ep of 0x82 would clash with it.
    desc::Append(b, desc::Endpoint(static_cast<uint8_t>(0x80 | (d + 1)), 0x02, 64, 0));
    desc::Append(b, desc::Endpoint(static_cast<uint8_t>(d + 1), 0x02, 64, 0));
  }
  return b;
}

// The interfaces argument must agree with the body, as nothing here counts them; one CommFunction
// with one data interface makes 2.
std::shared_ptr<sim::usb::Device> MakeCdcDevice(const Bytes& body, uint8_t interfaces) {
  return fwtest::MakeDevice(1, {desc::Configuration(1, 0x80, 50, interfaces, body)});
}

}  // namespace cdctest
