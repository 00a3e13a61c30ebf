// What a child of the bus sees of the handset: a device with one configuration holding only its
// function's interfaces (no interface association, the absorbed interfaces after the master),
// the configuration and interface selections answered from the bus device's own selection (its
// configuration handle and pipe handles, the halt cleared per pipe), and the refusals of
// malformed or conflicting selections. The requests come from the test driver on the child, as
// a function driver would send them; the handset answers from devices/.
#include <cstring>

#include "tests/ze88bus/bus_fixture.h"

namespace bustest {
namespace {

std::u16string ChildId(int interface_number) {
  char16_t id[] = u"USB\\Vid_2e88&Pid_0a01&Mi_00";
  size_t n = std::char_traits<char16_t>::length(id);
  id[n - 2] = static_cast<char16_t>(u'0' + interface_number / 10);
  id[n - 1] = static_cast<char16_t>(u'0' + interface_number % 10);
  return id;
}

// 8-byte aligned storage for a request block of `size` bytes.
struct UrbBuffer {
  explicit UrbBuffer(size_t size) : words(size / 8 + 2, 0) {}
  PURB urb() { return reinterpret_cast<PURB>(words.data()); }
  PUSBD_INTERFACE_INFORMATION at(size_t offset) {
    return reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(words.data()) + offset);
  }
  std::vector<uint64_t> words;
};

// The child configuration a function driver should see: the composite's header and, for each
// interface in order, every descriptor of every alternate setting, without associations.
sim::usb::Bytes ExpectedView(const sim::usb::Bytes& raw, const std::vector<int>& interfaces) {
  sim::usb::Bytes out;
  int current = -1;
  for (size_t i = 0; i + 1 < raw.size() && raw[i] >= 2; i += raw[i]) {
    if (raw[i + 1] == 0x04) current = raw[i + 2];
    if (raw[i + 1] == 0x0B || current != -1) continue;
    out.insert(out.end(), raw.begin() + i, raw.begin() + i + raw[i]);
  }
  for (int number : interfaces) {
    current = -1;
    for (size_t i = 0; i + 1 < raw.size() && raw[i] >= 2; i += raw[i]) {
      if (raw[i + 1] == 0x04) current = raw[i + 2];
      if (raw[i + 1] != 0x0B && current == number) out.insert(out.end(), raw.begin() + i, raw.begin() + i + raw[i]);
    }
  }
  out[2] = static_cast<uint8_t>(out.size());
  out[3] = static_cast<uint8_t>(out.size() >> 8);
  out[4] = static_cast<uint8_t>(interfaces.size());
  return out;
}

class ViewTest : public BusTest {
 protected:
  // Plugs the variant with the test driver on the child of the interface.
  sim::Devnode* PlugWithTestDriver(const std::string& variant, int interface_number) {
    InstallTestDriver(ChildId(interface_number));
    plugged = &Plug(variant);
    sim::Devnode* child = ChildWithId(*plugged, ChildId(interface_number));
    EXPECT_NE(child, nullptr) << pnp().Dump();
    if (child != nullptr) {
      EXPECT_EQ(child->state, sim::DevnodeState::kStarted) << pnp().Dump();
    }
    return child;
  }
  PZOLVUSB_DEVICE_EXTENSION Bus() { return ZOLVUSB_Extension(Fdo(*plugged)); }
  PZOLVUSB_INTERFACE_NODE BusInterface(ULONG number) {
    return ZOLVCDCBUS_FindInterfaceByNumber(Fdo(*plugged), nullptr, number);
  }

  // GET_DESCRIPTOR_FROM_DEVICE into a buffer of `length` bytes; the bytes answered.
  sim::usb::Bytes GetDescriptor(sim::Devnode* child, UCHAR type, ULONG length, NTSTATUS* status = nullptr,
                                USBD_STATUS* usbd = nullptr) {
    sim::usb::Bytes buffer(length + 4, 0xEE);
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0,
                                 buffer.data(), nullptr, length, nullptr);
    NTSTATUS s = SubmitUrb(child, &urb);
    if (status != nullptr) *status = s;
    if (usbd != nullptr) *usbd = urb.UrbHeader.Status;
    EXPECT_EQ(buffer[length], 0xEE) << "written past the buffer";
    buffer.resize(std::min<ULONG>(urb.UrbControlDescriptorRequest.TransferBufferLength, length));
    return buffer;
  }
  int GetConfiguration(sim::Devnode* child) {
    UCHAR value = 0xEE;
    URB urb{};
    urb.UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST);
    urb.UrbHeader.Function = URB_FUNCTION_GET_CONFIGURATION;
    urb.UrbControlGetConfigurationRequest.TransferBuffer = &value;
    urb.UrbControlGetConfigurationRequest.TransferBufferLength = 1;
    EXPECT_EQ(SubmitUrb(child, &urb), STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbControlGetConfigurationRequest.TransferBufferLength, 1u);
    return value;
  }

  // A SELECT_CONFIGURATION as the framework builds it: one entry per interface of the child's
  // configuration, each for its alternate setting 0.
  struct Selection {
    UrbBuffer buffer{0};
    sim::usb::Bytes descriptor;
    std::vector<size_t> offsets;
    PURB urb() { return buffer.urb(); }
    PUSBD_INTERFACE_INFORMATION entry(size_t i) { return buffer.at(offsets[i]); }
  };
  Selection BuildSelection(sim::Devnode* child) {
    Selection s;
    s.descriptor = GetDescriptor(child, USB_CONFIGURATION_DESCRIPTOR_TYPE, 1024);
    std::vector<std::pair<uint8_t, uint8_t>> entries;  // interface, endpoints of setting 0
    for (size_t i = 0; i + 1 < s.descriptor.size() && s.descriptor[i] >= 2; i += s.descriptor[i])
      if (s.descriptor[i + 1] == 0x04 && s.descriptor[i + 3] == 0) entries.push_back({s.descriptor[i + 2], s.descriptor[i + 4]});
    size_t size = 40;
    for (auto [number, endpoints] : entries) size += 24 + 24 * endpoints;
    s.buffer = UrbBuffer(size);
    PURB urb = s.buffer.urb();
    urb->UrbHeader.Length = static_cast<USHORT>(size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor =
        reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(s.descriptor.data());
    size_t offset = 40;
    for (auto [number, endpoints] : entries) {
      PUSBD_INTERFACE_INFORMATION e = s.buffer.at(offset);
      e->Length = static_cast<USHORT>(24 + 24 * endpoints);
      e->InterfaceNumber = number;
      e->NumberOfPipes = endpoints;
      for (int p = 0; p < endpoints; ++p) e->Pipes[p].MaximumTransferSize = 4096;
      s.offsets.push_back(offset);
      offset += e->Length;
    }
    return s;
  }

  // A SELECT_INTERFACE for `pipes` pipe records; the entry's Length as given (default: the records).
  NTSTATUS SelectInterface(sim::Devnode* child, UCHAR number, UCHAR alternate, ULONG pipes,
                           UrbBuffer* out = nullptr, int entry_length = -1, int urb_length = -1) {
    UrbBuffer local(56 + 24 * pipes);
    UrbBuffer& b = out != nullptr ? *out : local;
    b = UrbBuffer(56 + 24 * pipes);
    PURB urb = b.urb();
    urb->UrbHeader.Length = static_cast<USHORT>(urb_length >= 0 ? urb_length : 56 + 24 * pipes);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbSelectInterface.ConfigurationHandle = Bus()->ConfigurationHandle;
    PUSBD_INTERFACE_INFORMATION e = &urb->UrbSelectInterface.Interface;
    e->Length = static_cast<USHORT>(entry_length >= 0 ? entry_length : 24 + 24 * pipes);
    e->InterfaceNumber = number;
    e->AlternateSetting = alternate;
    e->NumberOfPipes = pipes;
    for (ULONG p = 0; p < pipes; ++p) e->Pipes[p].MaximumTransferSize = 4096;
    return SubmitUrb(child, urb);
  }

  Plugged* plugged = nullptr;
};

// The child's configuration descriptor over the handset variants: association descriptors left
// out of header and blocks, the absorbed interfaces after the master, the composite's own
// configuration value, attributes and power; the device descriptor with one configuration.
TEST_F(ViewTest, EachChildSeesOnlyItsFunctionsInterfaces) {
  const struct {
    const char* variant;
    int child;
    std::vector<int> interfaces;
  } cases[] = {
      {"iad", 0, {0, 1}},       // an association in front of the ACM pair
      {"iad", 2, {2}},          // the vendor interface after it
      {"audio", 0, {0, 1, 2}},  // audio control with its two streaming interfaces
      {"handset", 0, {0, 1}},   // the modem
      {"handset", 5, {5, 6}},   // the high-speed channel and its data interface
      {"handset", 4, {4}},      // the diagnostic channel alone
      {"whcm", 1, {1, 2}},      // the ACM pair under a WHCM interface without endpoints
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + " child " + std::to_string(c.child));
    sim::Devnode* child = PlugWithTestDriver(c.variant, c.child);
    ASSERT_NE(child, nullptr);
    const sim::usb::Bytes& raw = plugged->handset->configurations()[0];
    sim::usb::Bytes expected = ExpectedView(raw, c.interfaces);
    NTSTATUS status = 0;
    USBD_STATUS usbd = 0;
    sim::usb::Bytes whole = GetDescriptor(child, USB_CONFIGURATION_DESCRIPTOR_TYPE, 1024, &status, &usbd);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(usbd, USBD_STATUS_SUCCESS);
    EXPECT_EQ(whole, expected);
    // Nine bytes carry the child's total length.
    sim::usb::Bytes head = GetDescriptor(child, USB_CONFIGURATION_DESCRIPTOR_TYPE, 9);
    EXPECT_EQ(head, sim::usb::Bytes(expected.begin(), expected.begin() + 9));

    sim::usb::Bytes device = GetDescriptor(child, USB_DEVICE_DESCRIPTOR_TYPE, 64);
    sim::usb::Bytes composite = plugged->handset->device_descriptor();
    composite[17] = 1;
    EXPECT_EQ(device, composite);
    EXPECT_EQ(GetDescriptor(child, USB_DEVICE_DESCRIPTOR_TYPE, 8), sim::usb::Bytes(composite.begin(), composite.begin() + 8));
    Unplug(*plugged);
    ExpectNothingLeft();
  }
}

// Other descriptor types go to the handset; a request without a buffer answers nothing.
TEST_F(ViewTest, StringDescriptorsReachTheHandsetAndBufferlessRequestsAreRefused) {
  sim::Devnode* child = PlugWithTestDriver("handset", 4);
  ASSERT_NE(child, nullptr);
  NTSTATUS status = 0;
  sim::usb::Bytes languages = GetDescriptor(child, USB_STRING_DESCRIPTOR_TYPE, 255, &status);
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(languages, (sim::usb::Bytes{4, 3, 0x09, 0x04}));

  URB urb{};
  UsbBuildGetDescriptorRequest(&urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                               USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, nullptr, nullptr, 9, nullptr);
  EXPECT_EQ(SubmitUrb(child, &urb), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_REQUEST_FAILED);
  EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 0u);
  Unplug(*plugged);
  ExpectNothingLeft();
}

// GET_CONFIGURATION is 0 until the child selects its configuration; the selection answers with
// the bus's handle and pipe handles, clears each pipe's halt, and selects every entry, also a
// last one without pipes; the null descriptor deconfigures the child and resets its settings.
TEST_F(ViewTest, SelectionIsAnsweredFromTheBussSelection) {
  sim::Devnode* child = PlugWithTestDriver("handset", 0);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(GetConfiguration(child), 0);

  // The data interface's setting 1 first, so that the configuration's selection returns it to 0.
  ASSERT_EQ(SelectInterface(child, 1, 1, 2), STATUS_SUCCESS);
  EXPECT_EQ(BusInterface(1)->CurrentSetting->AlternateSetting, 1u);

  Selection s = BuildSelection(child);
  ASSERT_EQ(s.offsets.size(), 2u);
  EXPECT_EQ(s.entry(1)->Length, 24u);  // the data interface's setting 0 has no pipes
  plugged->handset->ClearLog();
  ASSERT_EQ(SubmitUrb(child, s.urb()), STATUS_SUCCESS);
  EXPECT_EQ(s.urb()->UrbHeader.Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(s.urb()->UrbSelectConfiguration.ConfigurationHandle, Bus()->ConfigurationHandle);
  EXPECT_NE(Bus()->ConfigurationHandle, nullptr);
  PUSBD_INTERFACE_INFORMATION comm = s.entry(0);
  ASSERT_EQ(comm->NumberOfPipes, 1u);
  EXPECT_EQ(comm->Length, 48u);
  EXPECT_EQ(comm->Class, 0x02);
  EXPECT_EQ(comm->Pipes[0].EndpointAddress, sim::usb::handset::kModemNotify);
  EXPECT_EQ(comm->Pipes[0].PipeHandle, BusInterface(0)->CurrentSetting->Endpoints->PipeInformation->PipeHandle);
  EXPECT_NE(comm->Pipes[0].PipeHandle, nullptr);
  EXPECT_EQ(BusInterface(0)->CurrentSetting->Endpoints->RequestedTransferSize, 4096u);
  EXPECT_EQ(s.entry(1)->Class, 0x0A);
  EXPECT_EQ(BusInterface(1)->CurrentSetting->AlternateSetting, 0u);
  auto halts = plugged->handset->Requests(0x02, 0x01);  // CLEAR_FEATURE to an endpoint
  ASSERT_EQ(halts.size(), 1u);
  EXPECT_EQ(halts[0].setup.wValue, 0);
  EXPECT_EQ(halts[0].setup.wIndex, sim::usb::handset::kModemNotify);
  EXPECT_EQ(GetConfiguration(child), 1);

  // A second child shares nothing of this one's saved configuration.
  ASSERT_EQ(SelectInterface(child, 1, 1, 2), STATUS_SUCCESS);
  URB deconfigure{};
  deconfigure.UrbHeader.Length = sizeof(struct _URB_SELECT_CONFIGURATION);
  deconfigure.UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  EXPECT_EQ(SubmitUrb(child, &deconfigure), STATUS_SUCCESS);
  EXPECT_EQ(deconfigure.UrbSelectConfiguration.ConfigurationHandle, nullptr);
  EXPECT_EQ(GetConfiguration(child), 0);
  EXPECT_EQ(BusInterface(1)->CurrentSetting->AlternateSetting, 0u);
  Unplug(*plugged);
  ExpectNothingLeft();
}

// Malformed and conflicting selections are refused before anything is selected or read beyond
// the request block.
TEST_F(ViewTest, RefusedSelections) {
  sim::Devnode* child = PlugWithTestDriver("handset", 0);
  ASSERT_NE(child, nullptr);
  const struct {
    const char* name;
    std::function<void(Selection&)> edit;
    NTSTATUS status;
    USBD_STATUS usbd;
    bool null_handle;
  } cases[] = {
      {"another configuration value", [](Selection& s) { s.descriptor[5] = 2; }, STATUS_INVALID_PARAMETER,
       USBD_STATUS_INVALID_PARAMETER, true},
      {"63 bytes", [](Selection& s) { s.urb()->UrbHeader.Length = 63; }, STATUS_INVALID_PARAMETER,
       USBD_STATUS_INVALID_PARAMETER, false},
      {"entry Length 1", [](Selection& s) { s.entry(0)->Length = 1; }, STATUS_INVALID_PARAMETER,
       USBD_STATUS_INVALID_PARAMETER, false},
      {"entry past the block", [](Selection& s) { s.entry(1)->Length = 200; }, STATUS_INVALID_PARAMETER,
       USBD_STATUS_INVALID_PARAMETER, false},
      {"entry without room for its pipe",
       [](Selection& s) {
         s.entry(0)->Length = 24;
         s.urb()->UrbHeader.Length = 40 + 24;
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, false},
      {"another function's interface", [](Selection& s) { s.entry(1)->InterfaceNumber = 4; },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, false},
      {"a setting the interface lacks", [](Selection& s) { s.entry(1)->AlternateSetting = 2; },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, false},
      {"an empty descriptor",
       [](Selection& s) {
         s.descriptor[2] = 0;
         s.descriptor[3] = 0;
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Selection s = BuildSelection(child);
    c.edit(s);
    EXPECT_EQ(SubmitUrb(child, s.urb()), c.status);
    EXPECT_EQ(s.urb()->UrbHeader.Status, c.usbd);
    if (c.null_handle) {
      EXPECT_EQ(s.urb()->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    }
  }
  EXPECT_EQ(BusInterface(0)->CurrentSetting->AlternateSetting, 0u);

  // SELECT_INTERFACE: a missing setting, a short entry, an entry longer than the block.
  EXPECT_EQ(SelectInterface(child, 1, 2, 2), STATUS_INVALID_PARAMETER);
  UrbBuffer b(0);
  EXPECT_EQ(SelectInterface(child, 1, 1, 2, &b, 48), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(b.urb()->UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(BusInterface(1)->CurrentSetting->AlternateSetting, 0u);
  EXPECT_EQ(SelectInterface(child, 1, 1, 2, &b, 72, 56 + 24), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(b.urb()->UrbHeader.Status, USBD_STATUS_REQUEST_FAILED);
  EXPECT_EQ(SelectInterface(child, 4, 1, 2, &b), STATUS_INVALID_PARAMETER);  // not this child's
  EXPECT_EQ(BusInterface(4)->CurrentSetting->AlternateSetting, 0u);
  Unplug(*plugged);
  ExpectNothingLeft();
}

// A transfer outstanding on the current setting keeps it: SELECT_INTERFACE is refused with
// STATUS_DEVICE_BUSY until the transfer has ended.
TEST_F(ViewTest, ASettingWithATransferInFlightIsNotChanged) {
  sim::Devnode* child = PlugWithTestDriver("handset", 0);
  ASSERT_NE(child, nullptr);
  UrbBuffer selected(0);
  ASSERT_EQ(SelectInterface(child, 1, 1, 2, &selected), STATUS_SUCCESS);
  PUSBD_INTERFACE_INFORMATION info = &selected.urb()->UrbSelectInterface.Interface;
  ASSERT_EQ(info->NumberOfPipes, 2u);
  EXPECT_EQ(info->Pipes[0].PipeHandle, BusInterface(1)->CurrentSetting->Endpoints->PipeInformation->PipeHandle);
  USBD_PIPE_HANDLE in = info->Pipes[0].EndpointAddress & 0x80 ? info->Pipes[0].PipeHandle : info->Pipes[1].PipeHandle;

  // A read the handset leaves pending.
  UCHAR data[64];
  URB read{};
  UsbBuildInterruptOrBulkTransferRequest(&read, (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), in, data,
                                         nullptr, sizeof data, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                                         nullptr);
  PDEVICE_OBJECT top = child->pdo->AttachedDevice;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, top, nullptr, 0, nullptr, 0, TRUE, &done,
                                           &iosb);
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &read;
  ASSERT_EQ(IoCallDriver(top, irp), STATUS_PENDING);
  EXPECT_EQ(SelectInterface(child, 1, 0, 0), STATUS_DEVICE_BUSY);
  EXPECT_EQ(BusInterface(1)->CurrentSetting->AlternateSetting, 1u);

  plugged->handset->SendData(sim::usb::handset::kModemIn, {'o', 'k'});
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(SelectInterface(child, 1, 0, 0), STATUS_SUCCESS);
  EXPECT_EQ(BusInterface(1)->CurrentSetting->AlternateSetting, 0u);
  Unplug(*plugged);
  ExpectNothingLeft();
}

// The bus's generic interface driver configures the handset through an interface without
// endpoints, and its answer follows a child's later selection of that interface.
TEST_F(ViewTest, TheGenericInterfaceDriverFollowsAChildsSelection) {
  sim::Devnode* child = PlugWithTestDriver("whcm", 1);
  ASSERT_NE(child, nullptr);
  EXPECT_TRUE(Started(*plugged));
  ZOLVUSB_INTERFACE_INFO info{};
  ASSERT_EQ(ZOLVCDCBUS_GenericQueryInfo(Fdo(*plugged), &info), STATUS_SUCCESS);
  EXPECT_EQ(info.InterfaceClass, 0x02u);
  EXPECT_EQ(info.InPipe, nullptr);
  Unplug(*plugged);

  child = PlugWithTestDriver("handset", 0);
  ASSERT_NE(child, nullptr);
  Selection s = BuildSelection(child);
  ASSERT_EQ(SubmitUrb(child, s.urb()), STATUS_SUCCESS);
  ASSERT_EQ(ZOLVCDCBUS_GenericQueryInfo(Fdo(*plugged), &info), STATUS_SUCCESS);
  EXPECT_EQ(info.InterfaceInformation, BusInterface(0)->CurrentSetting->InterfaceInformation);
  ASSERT_NE(info.InPipe, nullptr);
  EXPECT_EQ(info.InPipe->EndpointAddress, sim::usb::handset::kModemNotify);
  EXPECT_EQ(info.OutPipe, nullptr);
  Unplug(*plugged);
  ExpectNothingLeft();
}

// The bus's generic interface driver picks its IN pipe as the framework's does: a bulk IN after
// an interrupt IN replaces it, unless the OUT pipe was found first.
TEST_F(ViewTest, TheGenericInterfaceDriversPipeChoice) {
  const struct {
    const char* name;
    std::vector<std::pair<uint8_t, uint8_t>> endpoints;  // address, attributes
    uint8_t in;
  } cases[] = {
      {"interrupt IN, bulk IN, bulk OUT", {{0x81, 0x03}, {0x82, 0x02}, {0x02, 0x02}}, 0x82},
      {"interrupt IN, bulk OUT, bulk IN", {{0x81, 0x03}, {0x02, 0x02}, {0x82, 0x02}}, 0x81},
  };
  int serial = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::usb::Bytes body = sim::usb::desc::Interface(0, 0, 3, 0xFF, 0xFF, 0xFF);
    for (auto [address, attributes] : c.endpoints)
      sim::usb::desc::Append(body, sim::usb::desc::Endpoint(address, attributes, 64, attributes == 0x03 ? 8 : 0));
    auto handset = std::make_shared<sim::usb::Handset>();
    handset->SetConfiguration(0, sim::usb::desc::Configuration(1, 0xA0, 250, 1, body));
    handset->SetString(3, u"ZE8800000000" + std::u16string(1, static_cast<char16_t>(u'0' + serial++)));
    plugged = &Plug(handset);
    ASSERT_TRUE(Started(*plugged));
    ZOLVUSB_INTERFACE_INFO info{};
    ASSERT_EQ(ZOLVCDCBUS_GenericQueryInfo(Fdo(*plugged), &info), STATUS_SUCCESS);
    EXPECT_EQ(info.InterfaceClass, 0xFFu);
    ASSERT_NE(info.InPipe, nullptr);
    EXPECT_EQ(info.InPipe->EndpointAddress, c.in);
    ASSERT_NE(info.OutPipe, nullptr);
    EXPECT_EQ(info.OutPipe->EndpointAddress, 0x02);
    Unplug(*plugged);
    ExpectNothingLeft();
  }
}

// A descriptor request without a buffer is answered into its MDL.
TEST_F(ViewTest, TheAnswerGoesIntoTheMdlWhenTheRequestHasNoBuffer) {
  sim::Devnode* child = PlugWithTestDriver("handset", 0);
  ASSERT_NE(child, nullptr);
  UCHAR* target = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 32, 'tseT'));
  std::memset(target, 0xEE, 32);
  PMDL mdl = IoAllocateMdl(target, 32, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  URB urb{};
  UsbBuildGetDescriptorRequest(&urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                               USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, nullptr, mdl, 9, nullptr);
  EXPECT_EQ(SubmitUrb(child, &urb), STATUS_SUCCESS);
  EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 9u);
  EXPECT_EQ(target[1], USB_CONFIGURATION_DESCRIPTOR_TYPE);
  EXPECT_EQ(target[4], 2);  // the modem's two interfaces
  EXPECT_EQ(target[9], 0xEE);
  IoFreeMdl(mdl);
  ExFreePool(target);
  Unplug(*plugged);
  ExpectNothingLeft();
}

}  // namespace
}  // namespace bustest
