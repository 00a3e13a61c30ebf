// The hub's port device under a test function driver, against the handset model: descriptors,
// selection, class and vendor requests, data both ways, faults, cancel, cycle, idle and wake.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/usb/usb_client.h"

using namespace sim;
using namespace sim::usb;
using usbtest::Client;
using usbtest::Pending;

namespace {

// Sends USB requests straight to a port's pdo through a client and checks both ends: the status,
// length and bytes the client gets back, and the state and log of the handset model. The fixture
// tests first call Plug, apart from one that attaches a device read from text, and then select a
// configuration and an alternate setting where they need pipe handles. A request that is started
// stays pending until it is waited for, and is then freed. Time is virtual and moves as a test
// waits or advances the scheduler. The race and seed tests build their own Machine instead of
// using the fixture, so that they can repeat one scenario in several orders or under many seeds.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The pointers stay null until a test calls Plug, because some tests choose HandsetOptions first.
// The test that attaches a device from hex text fills in client_ alone, so handset_ and port_ are
// not usable there.
class PortTest : public SimTest {
 protected:
  void Plug(HandsetOptions options = {}) {
    handset_ = std::make_shared<Handset>(options);
    bus_ = &machine().Get<Bus>();
    port_ = &bus_->Attach(handset_, options.speed);
    // The right side is built before the old client is destroyed. A test that plugs a second time
    // therefore resets client_ first, so that the old client is gone before its port is replaced.
    client_ = std::make_unique<Client>(port_->pdo());
  }
  // Alternate setting 0 of the data interface has no endpoints, so setting 1 has to be selected
  // before kModemIn and kModemOut have pipes. A failed ASSERT returns from this helper and not
  // from the calling test, which then runs on.
  void Configure() {
    ASSERT_EQ(client_->SelectConfiguration(), STATUS_SUCCESS);
    ASSERT_EQ(client_->SelectInterface(handset::kModemData, 1), STATUS_SUCCESS);
  }
  void TearDown() override {
    // The client works on a device of this machine's bus, so it goes before the base class tears
    // down.
    client_.reset();
    SimTest::TearDown();
  }
  // Reads one IN transfer of at most `length` bytes (short transfers allowed).
  std::string Read(UCHAR ep, ULONG length = 512) {
    Bytes data(length);
    // Bulk cuts the buffer to what arrived. A 512-byte read that gets "\r\nOK\r\n" leaves 6 bytes,
    // so callers can compare whole strings.
    EXPECT_EQ(client_->Bulk(ep, data, USBD_SHORT_TRANSFER_OK, nullptr), STATUS_SUCCESS);
    return Str(data);
  }
  void Write(UCHAR ep, const std::string& s) {
    // Bulk takes a buffer it can change, whatever the direction, so the text is copied. The whole
    // string goes out as one transfer.
    Bytes data = Text(s);
    EXPECT_EQ(client_->Bulk(ep, data, 0, nullptr), STATUS_SUCCESS);
  }

  std::shared_ptr<Handset> handset_;
  Bus* bus_ = nullptr;
  Port* port_ = nullptr;
  std::unique_ptr<Client> client_;
};

TEST_F(PortTest, ReadsDeviceConfigurationAndStringDescriptorsWithShortReads) {
  Plug();
  Bytes d;
  // Asking for 64 bytes must succeed with the 18 the descriptor has: a control read that ends
  // early is not an error here.
  ASSERT_EQ(client_->GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, d, 64), STATUS_SUCCESS);
  ASSERT_EQ(d.size(), 18u);
  // Multi-byte descriptor fields are little-endian: the vendor id is in bytes 8 and 9, the product
  // id in bytes 10 and 11.
  EXPECT_EQ(d[8] | (d[9] << 8), kHandsetVendorId);
  EXPECT_EQ(d[10] | (d[11] << 8), kHandsetProductId);

  Bytes head;
  // The usual two steps of a driver: read the 9-byte header, take the total length from its bytes
  // 2 and 3, then read the whole set. The second read asks for far more than that and must get
  // exactly the total.
  ASSERT_EQ(client_->GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, head, 9), STATUS_SUCCESS);
  ASSERT_EQ(head.size(), 9u);
  size_t total = head[2] | (head[3] << 8);
  Bytes full;
  ASSERT_EQ(client_->GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, full, 4096), STATUS_SUCCESS);
  EXPECT_EQ(full.size(), total);
  EXPECT_EQ(full[4], 7);  // interfaces

  Bytes langs;
  ASSERT_EQ(client_->GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, langs, 255), STATUS_SUCCESS);
  // String index 0 is the language table: length 4, type 3, then the one language 0x0409, which
  // the next request passes back.
  EXPECT_EQ(langs, (Bytes{4, 3, 0x09, 0x04}));
  Bytes product;
  ASSERT_EQ(client_->GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 2, 0x0409, product, 255), STATUS_SUCCESS);
  std::u16string text;
  // Starts behind the two header bytes and takes the low byte of each UTF-16 unit, which is enough
  // for a product name in plain ASCII.
  for (size_t i = 2; i + 1 < product.size(); i += 2) text.push_back(static_cast<char16_t>(product[i]));
  EXPECT_EQ(text, kHandsetProduct);
  Bytes partial;
  // A driver may ask for the two header bytes alone to learn a string's length. The answer is cut
  // to the request and still succeeds.
  ASSERT_EQ(client_->GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 2, 0x0409, partial, 2), STATUS_SUCCESS);
  EXPECT_EQ(partial.size(), 2u);

  // A string the device lacks stalls.
  Bytes none;
  EXPECT_FALSE(NT_SUCCESS(client_->GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 9, 0x0409, none, 255)));
}

TEST_F(PortTest, SelectionFillsPipesAndAlternateSettingReplacesHandles) {
  Plug();
  ASSERT_EQ(client_->SelectConfiguration(), STATUS_SUCCESS);
  EXPECT_NE(client_->configuration(), nullptr);
  // The configuration handle shows the record legacy code reads.
  EXPECT_EQ(std::memcmp(client_->configuration(), "CONF", 4), 0);
  // Selecting the configuration opens alternate setting 0 of the interfaces, so the interrupt pipe
  // exists already while the data interface has none.
  const USBD_PIPE_INFORMATION* notify = client_->PipeInfo(handset::kModemNotify);
  ASSERT_NE(notify, nullptr);
  EXPECT_EQ(notify->PipeType, UsbdPipeTypeInterrupt);
  EXPECT_EQ(notify->MaximumPacketSize, 16);
  EXPECT_EQ(client_->PipeInfo(handset::kModemIn), nullptr);  // data alternate 0 has no endpoints
  EXPECT_EQ(handset_->configuration_value(), 1);

  ASSERT_EQ(client_->SelectInterface(handset::kModemData, 1), STATUS_SUCCESS);
  const USBD_PIPE_INFORMATION* in = client_->PipeInfo(handset::kModemIn);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->PipeType, UsbdPipeTypeBulk);
  EXPECT_EQ(in->MaximumPacketSize, 64);
  // Kept to show that selecting the same setting once more still makes new handles and retires
  // this one.
  USBD_PIPE_HANDLE old = client_->PipeOf(handset::kModemOut);
  EXPECT_EQ(handset_->alternate_setting(handset::kModemData), 1);

  ASSERT_EQ(client_->SelectInterface(handset::kModemData, 1), STATUS_SUCCESS);
  EXPECT_NE(client_->PipeOf(handset::kModemOut), old);
  // Built by hand because the client's helpers take an endpoint address and look up its current
  // handle, and this request has to carry the stale one.
  URB urb{};
  Bytes byte{1};
  UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), old, byte.data(),
                                         nullptr, 1, 0, nullptr);
  EXPECT_EQ(client_->Call(&urb), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);

  // An alternate setting the configuration lacks fails.
  EXPECT_FALSE(NT_SUCCESS(client_->SelectInterface(handset::kModemData, 5)));

  // Unconfiguring: header Length 88, no descriptor.
  URB un{};
  // The zeroed URB leaves the configuration descriptor pointer null, which is how a driver asks
  // for the unconfigured state.
  un.UrbHeader.Length = 88;
  un.UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  EXPECT_EQ(client_->Call(&un), STATUS_SUCCESS);
  EXPECT_EQ(handset_->configuration_value(), 0);
  // Request type 0x00 with request 0x09 is SET_CONFIGURATION. Two are expected, value 1 from the
  // selection and value 0 from the unconfiguring; the interface selections in between use another
  // request and do not count.
  auto sets = handset_->Requests(0x00, 0x09);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].setup.wValue, 1);
  EXPECT_EQ(sets[1].setup.wValue, 0);
}

// The port has to build its pipes from the descriptor the driver hands in, which may differ from
// what the device reported. The test edits a copy and expects a pipe for an endpoint the handset
// does not have.
TEST_F(PortTest, SelectionFollowsTheDescriptorInTheRequestWithPlaceholdersAndDummyEndpoints) {
  Plug();
  Bytes config;
  ASSERT_EQ(client_->GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config, 4096), STATUS_SUCCESS);
  // A placeholder interface 7 and a dummy endpoint on interface 0, as a framework inserts them.
  Bytes placeholder{9, 4, 7, 0, 0, 0x46, 0x41, 0x4B, 0};
  // The placeholder has no endpoints, so it can stand at the very end without taking over the
  // endpoints of another interface.
  config.insert(config.end(), placeholder.begin(), placeholder.end());
  // Interface 0 gets a second endpoint: the dummy goes right after its interrupt endpoint.
  Bytes dummy{7, 5, 0x8F, 2, 0x10, 0, 0};
  // The walk starts behind the 9-byte configuration header and steps by each descriptor's own
  // length byte until it meets the endpoint descriptor (type 5) of the notification pipe.
  size_t at = 9;
  while (!(config[at + 1] == 5 && config[at + 2] == handset::kModemNotify)) at += config[at];
  // An endpoint descriptor is 7 bytes long, so at + 7 is just behind the one found and still
  // inside interface 0.
  config.insert(config.begin() + at + 7, dummy.begin(), dummy.end());
  config[9 + 4] = 2;  // bNumEndpoints of interface 0
  // The seven interfaces of the handset plus the placeholder.
  config[4] = 8;
  // Taken after both insertions: the set has grown by 9 + 7 = 16 bytes, and the total length in
  // the header must say so, low byte first.
  size_t total = config.size();
  config[2] = static_cast<uint8_t>(total);
  config[3] = static_cast<uint8_t>(total >> 8);
  ASSERT_EQ(client_->SelectConfiguration(&config), STATUS_SUCCESS);
  const USBD_PIPE_INFORMATION* d = client_->PipeInfo(0x8F);
  ASSERT_NE(d, nullptr);
  // These values come from the dummy's own bytes: attributes 2 means bulk, and 0x10, 0 is a packet
  // size of 16.
  EXPECT_EQ(d->PipeType, UsbdPipeTypeBulk);
  EXPECT_EQ(d->MaximumPacketSize, 16);
}

TEST_F(PortTest, ClassRequestsReachTheModemAndLineChangesAreNotified) {
  Plug();
  Configure();
  Bytes coding{0x80, 0x25, 0, 0, 0, 2, 7};  // 9600, 1 stop, even, 7 bits
  // The flag after the function is the direction: false sends the bytes, true reads into them.
  // Request 0x20 sets the line coding and 0x21 reads it back.
  ASSERT_EQ(client_->ClassOrVendor(URB_FUNCTION_CLASS_INTERFACE, false, 0x20, 0, 0, coding), STATUS_SUCCESS);
  EXPECT_EQ(handset_->line_coding(), coding);
  Bytes back(7);
  ASSERT_EQ(client_->ClassOrVendor(URB_FUNCTION_CLASS_INTERFACE, true, 0x21, 0, 0, back), STATUS_SUCCESS);
  EXPECT_EQ(back, coding);

  Bytes none;
  // Value 3 has bit 0 for DTR and bit 1 for RTS, so both lines go up in one request.
  ASSERT_EQ(client_->ClassOrVendor(URB_FUNCTION_CLASS_INTERFACE, false, 0x22, 3, 0, none), STATUS_SUCCESS);
  EXPECT_TRUE(handset_->dtr());
  EXPECT_TRUE(handset_->rts());
  // DSR follows DTR: a SERIAL_STATE notification on the interrupt pipe.
  Bytes n(16);
  ULONG got = 0;
  ASSERT_EQ(client_->Bulk(handset::kModemNotify, n, USBD_SHORT_TRANSFER_OK, &got), STATUS_SUCCESS);
  // Eight header bytes, whose length field says 2, and then two bytes of line state. That makes 10
  // bytes, with DSR as 0x02 in the first state byte. The read offered 16, so it ends as a short
  // transfer.
  EXPECT_EQ(n, (Bytes{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x02, 0x00}));

  // A break length of 0xFFFF means the break stays on until it is ended by another request, so
  // break_on can be checked without a race against time.
  ASSERT_EQ(client_->ClassOrVendor(URB_FUNCTION_CLASS_INTERFACE, false, 0x23, 0xFFFF, 0, none), STATUS_SUCCESS);
  EXPECT_TRUE(handset_->break_on());
  Bytes state{3, 0};
  ASSERT_EQ(client_->ClassOrVendor(URB_FUNCTION_CLASS_INTERFACE, false, 0x02, 1, 0, state), STATUS_SUCCESS);
  EXPECT_EQ(handset_->abstract_state(), 3);
  // Control data is always in the log; interrupt and bulk data only when a test asks.
  auto log = handset_->Requests(0x21, 0x20);
  // The filter matches host-to-device class requests. The read-back of the line coding has the
  // type 0xA1 and is not counted, so one entry is left.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].length, coding.size());
  EXPECT_EQ(log[0].data, coding);
  // Goes through the log afresh at each call, so the same lambda serves before and after data
  // logging is switched on.
  auto notifications = [&] {
    std::vector<sim::usb::LogEntry> out;
    for (const auto& e : handset_->log())
      if (e.kind == sim::usb::LogEntry::Kind::In && e.endpoint == handset::kModemNotify) out.push_back(e);
    return out;
  };
  ASSERT_EQ(notifications().size(), 1u);
  EXPECT_EQ(notifications()[0].length, 10u);
  EXPECT_TRUE(notifications()[0].data.empty());
  handset_->set_log_data(true);
  // Dropping both lines makes DSR fall too, which produces the second notification, now with state
  // 0. Its bytes are in the log because data logging was switched on before it was sent.
  ASSERT_EQ(client_->ClassOrVendor(URB_FUNCTION_CLASS_INTERFACE, false, 0x22, 0, 0, none), STATUS_SUCCESS);
  ASSERT_EQ(client_->Bulk(handset::kModemNotify, n, USBD_SHORT_TRANSFER_OK, &got), STATUS_SUCCESS);
  ASSERT_EQ(notifications().size(), 2u);
  EXPECT_EQ(notifications()[1].data, (Bytes{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x00, 0x00}));
}

// With echo on, each command yields two separate IN transfers, the echo and then the answer, so
// each needs its own Read. With echo off there is one. Reading too few would leave the rest for
// the next command to trip over.
TEST_F(PortTest, AtResponderAnswersAndEchoesAsAteSays) {
  Plug();
  Configure();
  struct Case {
    std::string command, answer;
  };
  const Case cases[] = {
      {"AT\r", "\r\nOK\r\n"},
      {"ATI\r", "\r\nZE88 Handset\r\n\r\nOK\r\n"},
      {"AT+CGMI\r", "\r\nZE88 Mobile\r\n\r\nOK\r\n"},
      {"AT+CGSN\r", "\r\nZE880000000001\r\n\r\nOK\r\n"},
      {"ATFOO\r", "\r\nERROR\r\n"},
  };
  for (const Case& c : cases) {
    Write(handset::kModemOut, c.command);
    EXPECT_EQ(Read(handset::kModemIn), c.command) << c.command;  // echo
    EXPECT_EQ(Read(handset::kModemIn), c.answer) << c.command;
  }
  // The command that turns echo off is itself still echoed; the setting counts from the next
  // command.
  Write(handset::kModemOut, "ATE0\r");
  EXPECT_EQ(Read(handset::kModemIn), "ATE0\r");
  EXPECT_EQ(Read(handset::kModemIn), "\r\nOK\r\n");
  Write(handset::kModemOut, "AT\r");
  EXPECT_EQ(Read(handset::kModemIn), "\r\nOK\r\n");  // no echo now
  // ATZ restores the echo, but as it arrives while echo is off it gives one transfer. The AT after
  // it gives two again.
  Write(handset::kModemOut, "ATZ\r");
  EXPECT_EQ(Read(handset::kModemIn), "\r\nOK\r\n");
  Write(handset::kModemOut, "AT\r");
  EXPECT_EQ(Read(handset::kModemIn), "AT\r");
  EXPECT_EQ(Read(handset::kModemIn), "\r\nOK\r\n");

  // The MCPC function's data pipe has a responder of its own, with its own echo setting.
  ASSERT_EQ(client_->SelectInterface(handset::kMcpcData, 1), STATUS_SUCCESS);
  Write(handset::kMcpcOut, "ATE0\r");
  EXPECT_EQ(Read(handset::kMcpcIn), "ATE0\r");
  EXPECT_EQ(Read(handset::kMcpcIn), "\r\nOK\r\n");
  Write(handset::kMcpcOut, "ATI\r");
  EXPECT_EQ(Read(handset::kMcpcIn), "\r\nZE88 Handset\r\n\r\nOK\r\n");
  // The modem still echoes although ATE0 went to the other responder a moment ago, so the two
  // settings are separate.
  Write(handset::kModemOut, "AT\r");
  EXPECT_EQ(Read(handset::kModemIn), "AT\r");
}

TEST_F(PortTest, FirmwareThreadRingsOnTheVirtualClock) {
  Plug();
  Configure();
  // All ring times are taken relative to this point. The six-second gaps pass on the virtual clock
  // while Read waits.
  Time start = scheduler().Now();
  handset_->Ring(3, Seconds(6));
  std::vector<Time> rings;
  std::vector<uint16_t> states;
  // A time is stored whatever text was read, so the loop ends after three reads even when an
  // answer is wrong.
  while (rings.size() < 3) {
    std::string line = Read(handset::kModemIn);
    EXPECT_EQ(line, "\r\nRING\r\n");
    rings.push_back(scheduler().Now() - start);
  }
  // Each ring raises the ring bit (8) and drops it again, so three rings give six notifications.
  // They are read only now, which also shows that they wait in order while nobody reads the
  // interrupt pipe.
  for (int i = 0; i < 6; ++i) {
    Bytes n(16);
    ASSERT_EQ(client_->Bulk(handset::kModemNotify, n, USBD_SHORT_TRANSFER_OK, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(n.size(), 10u);
    states.push_back(static_cast<uint16_t>(n[8] | (n[9] << 8)));
  }
  EXPECT_EQ(states, (std::vector<uint16_t>{8, 0, 8, 0, 8, 0}));
  // The first ring comes at once and the others six seconds apart, so the third is about twelve
  // seconds after the start. The 5 ms tolerance leaves room for the delivery of a transfer.
  EXPECT_LT(rings[0], Milliseconds(10));
  EXPECT_NEAR(static_cast<double>(rings[1] - rings[0]), static_cast<double>(Seconds(6)), Milliseconds(5));
  EXPECT_NEAR(static_cast<double>(rings[2] - rings[1]), static_cast<double>(Seconds(6)), Milliseconds(5));
}

TEST_F(PortTest, DiagnosticChannelsEchoAndMcpcRequestsAreAnsweredByNotification) {
  Plug();
  // Configure is not used, since it would open the modem's data interface. This test opens the two
  // echo channels instead.
  ASSERT_EQ(client_->SelectConfiguration(), STATUS_SUCCESS);
  ASSERT_EQ(client_->SelectInterface(handset::kDiag, 1), STATUS_SUCCESS);
  ASSERT_EQ(client_->SelectInterface(handset::kHspData, 1), STATUS_SUCCESS);
  Write(handset::kDiagOut, "diag");
  EXPECT_EQ(Read(handset::kDiagIn), "diag");
  Write(handset::kHspOut, "fast");
  EXPECT_EQ(Read(handset::kHspIn), "fast");

  Bytes activate{0x02, 0x01};
  // Taken before the request goes out, so the time measured to the notification includes the whole
  // answer delay and the lower bound below holds.
  Time sent = scheduler().Now();
  ASSERT_EQ(client_->ClassOrVendor(URB_FUNCTION_VENDOR_INTERFACE, false, 0x62, 0, handset::kMcpcComm, activate),
            STATUS_SUCCESS);
  EXPECT_TRUE(handset_->link_active());
  Bytes n(16);
  // The request itself completes without an answer. The answer comes later on the interrupt pipe,
  // with 0xC1 in front: device to host, vendor, interface.
  ASSERT_EQ(client_->Bulk(handset::kMcpcNotify, n, USBD_SHORT_TRANSFER_OK, nullptr), STATUS_SUCCESS);
  ASSERT_GE(n.size(), 8u);
  EXPECT_EQ(n[0], 0xC1);
  EXPECT_EQ(n[1], 0x31);
  EXPECT_GE(scheduler().Now() - sent, handset_->options().mcpc_answer_delay);
  Bytes none;
  ASSERT_EQ(client_->ClassOrVendor(URB_FUNCTION_VENDOR_INTERFACE, false, 0x63, 0, handset::kMcpcComm, none),
            STATUS_SUCCESS);
  EXPECT_FALSE(handset_->link_active());
}

TEST_F(PortTest, StartQueryAndPaddingNegotiationDependOnTheVariant) {
  HandsetOptions options;
  options.padding_model = true;
  // One query is answered with "not ready" before the handset is ready: the first reply is all
  // zeros, the second has 1 in its last byte.
  options.cr6293_ready_after = 1;
  Plug(options);
  Bytes q(3);
  ASSERT_EQ(client_->ClassOrVendor(URB_FUNCTION_VENDOR_DEVICE, true, 0x11, 2, 0, q), STATUS_SUCCESS);
  EXPECT_EQ(q, (Bytes{0, 0, 0}));
  // Cleared again so that the 1 can only come from the second answer.
  q.assign(3, 0);
  ASSERT_EQ(client_->ClassOrVendor(URB_FUNCTION_VENDOR_DEVICE, true, 0x11, 2, 0, q), STATUS_SUCCESS);
  EXPECT_EQ(q[2], 1);

  Configure();
  Bytes proof(4);
  ASSERT_EQ(client_->ClassOrVendor(URB_FUNCTION_VENDOR_DEVICE, true, 0xFE, 0, 0, proof), STATUS_SUCCESS);
  EXPECT_EQ(proof, Bytes(kPaddingAnswer.begin(), kPaddingAnswer.end()));
  Bytes one(1);
  ASSERT_EQ(client_->ClassOrVendor(URB_FUNCTION_VENDOR_DEVICE, true, 0x81, 1, 0, one), STATUS_SUCCESS);
  EXPECT_EQ(one[0], 1);
  // Padded transmit: FF FF d0 d1 groups reach the modem as the plain bytes.
  handset_->SetDataMode(true);
  // Each FF FF pair introduces up to two data bytes. The seven bytes sent hold the groups "hi" and
  // "!", so three bytes reach the modem.
  Bytes padded{0xFF, 0xFF, 'h', 'i', 0xFF, 0xFF, '!'};
  ASSERT_EQ(client_->Bulk(handset::kModemOut, padded, 0, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Str(handset_->modem_received()), "hi!");
  // Receive trailer on transfers ending one or two bytes into a packet.
  handset_->SendData(handset::kModemIn, Bytes(65, 'x'));
  Bytes in(512);
  ASSERT_EQ(client_->Bulk(handset::kModemIn, in, USBD_SHORT_TRANSFER_OK, nullptr), STATUS_SUCCESS);
  // 65 bytes are one full 64-byte packet and one byte more, which is a case that gets the trailer:
  // 65 + 4 = 69.
  ASSERT_EQ(in.size(), 69u);
  EXPECT_EQ(Bytes(in.end() - 4, in.end()), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));

  // The descriptors carry the padding-model GUID.
  Bytes config;
  ASSERT_EQ(client_->GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config, 4096), STATUS_SUCCESS);
  EXPECT_NE(std::search(config.begin(), config.end(), kPaddingModelGuid, kPaddingModelGuid + 16), config.end());
}

// The counterpart of the padding variant: with default options the vendor query fails and the GUID
// is absent, while the two other GUIDs are still there. A driver can thus tell the variants apart
// by either sign.
TEST_F(PortTest, PlainHandsetRefusesThePaddingQueryAndLacksItsGuid) {
  Plug();
  Bytes proof(4);
  EXPECT_FALSE(NT_SUCCESS(client_->ClassOrVendor(URB_FUNCTION_VENDOR_DEVICE, true, 0xFE, 0, 0, proof)));
  Bytes config;
  ASSERT_EQ(client_->GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config, 4096), STATUS_SUCCESS);
  EXPECT_EQ(std::search(config.begin(), config.end(), kPaddingModelGuid, kPaddingModelGuid + 16), config.end());
  EXPECT_NE(std::search(config.begin(), config.end(), kDiagMdlmGuid, kDiagMdlmGuid + 16), config.end());
  EXPECT_NE(std::search(config.begin(), config.end(), kHspMdlmGuid, kHspMdlmGuid + 16), config.end());
}

TEST_F(PortTest, InTransfersEndAtShortPacketsZeroLengthPacketsOrAFullBuffer) {
  Plug();
  Configure();
  struct Case {
    // A row says how many bytes the device sends and whether it ends them with a short or
    // zero-length packet, then the host's buffer and flags, and last the three results. 128 bytes
    // are two full 64-byte packets, so into a 256-byte buffer only a zero-length packet can end
    // them. Into a 128-byte buffer no terminator is sent, as it would be left over and end the
    // next read with 0 bytes.
    size_t sent;
    bool terminate;
    ULONG buffer;
    ULONG flags;
    NTSTATUS status;
    USBD_STATUS usbd;
    ULONG got;
  };
  const Case cases[] = {
      {100, true, 256, USBD_SHORT_TRANSFER_OK, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 100},  // short packet
      {128, true, 256, USBD_SHORT_TRANSFER_OK, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 128},  // zero-length packet
      {128, false, 128, 0, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 128},                      // buffer full
      {0, true, 64, USBD_SHORT_TRANSFER_OK, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0},       // ZLP alone
      {100, true, 256, 0, STATUS_UNSUCCESSFUL, USBD_STATUS_DATA_UNDERRUN, 100},            // underrun
  };
  // All rows share one pipe, so the underrun row must stay last: it halts the endpoint, and a row
  // after it would fail for that reason.
  for (const Case& c : cases) {
    handset_->SendIn(handset::kModemIn, Bytes(c.sent, 'a'), c.terminate);
    Bytes data(c.buffer);
    ULONG got = 0;
    USBD_STATUS usbd = 0;
    EXPECT_EQ(client_->Bulk(handset::kModemIn, data, c.flags, &got, &usbd), c.status) << c.sent;
    EXPECT_EQ(usbd, c.usbd) << c.sent;
    EXPECT_EQ(got, c.got) << c.sent;
  }
  // The underrun halted the endpoint until the pipe is reset.
  Bytes data(64);
  USBD_STATUS usbd = 0;
  EXPECT_FALSE(NT_SUCCESS(client_->Bulk(handset::kModemIn, data, USBD_SHORT_TRANSFER_OK, nullptr, &usbd)));
  EXPECT_EQ(usbd, USBD_STATUS_ENDPOINT_HALTED);
  // Clears the halt on the host side and on the device, after which the next read gets data as
  // before.
  EXPECT_EQ(client_->PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, handset::kModemIn), STATUS_SUCCESS);
  handset_->SendIn(handset::kModemIn, Text("ok"));
  EXPECT_EQ(Read(handset::kModemIn), "ok");

  // A zero-length OUT transfer reaches the device as one.
  Bytes empty;
  handset_->SetDataMode(true);
  ASSERT_EQ(client_->Bulk(handset::kModemOut, empty, 0, nullptr), STATUS_SUCCESS);
  // Looks at the device's side: the log must end with an OUT entry of length 0, so the transfer
  // was not swallowed by the host.
  EXPECT_EQ(handset_->log().back().kind, LogEntry::Kind::Out);
  EXPECT_EQ(handset_->log().back().length, 0u);
}

// A FaultMatch reads as direction, endpoint, request type, request, number of matches to let pass,
// and number of times to strike; -1 matches anything. For example {Control, -1, 0x21, 0x20, 1, 1}
// lets one SET_LINE_CODING through and fails the next. Each fault here strikes once, so the
// request after it shows the recovery.
TEST_F(PortTest, InjectedFaultsMeetTheClient) {
  Plug();
  Configure();
  // Stall: the pipe halts until reset; the reset clears the device's halt too.
  handset_->InjectFault({FaultMatch::On::Out, handset::kModemOut, -1, -1, 0, 1}, Fault::Stall());
  Bytes data = Text("AT\r");
  USBD_STATUS usbd = 0;
  EXPECT_EQ(client_->Bulk(handset::kModemOut, data, 0, nullptr, &usbd), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(usbd, USBD_STATUS_STALL_PID);
  // The injected stall is used up by now. This failure comes from the halted pipe, hence the
  // different URB status.
  EXPECT_EQ(client_->Bulk(handset::kModemOut, data, 0, nullptr, &usbd), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(usbd, USBD_STATUS_ENDPOINT_HALTED);
  ASSERT_EQ(client_->PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, handset::kModemOut), STATUS_SUCCESS);
  // The last thing the device saw is the clearing of its halt, so the reset did more than change
  // the host's state.
  EXPECT_EQ(handset_->log().back().kind, LogEntry::Kind::ClearHalt);
  handset_->SetDataMode(true);
  EXPECT_EQ(client_->Bulk(handset::kModemOut, data, 0, nullptr), STATUS_SUCCESS);
  // A stall recovered with CLEAR_FEATURE(ENDPOINT_HALT) to the endpoint instead.
  handset_->InjectFault({FaultMatch::On::Out, handset::kModemOut, -1, -1, 0, 1}, Fault::Stall());
  EXPECT_EQ(client_->Bulk(handset::kModemOut, data, 0, nullptr), STATUS_UNSUCCESSFUL);
  // This request goes to the endpoint address and not to a pipe handle, yet the transfer after it
  // must work, so the port has to lift its own halt for that endpoint as well.
  URB clear{};
  UsbBuildFeatureRequest(&clear, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, USB_FEATURE_ENDPOINT_STALL, handset::kModemOut,
                         nullptr);
  EXPECT_EQ(client_->Call(&clear), STATUS_SUCCESS);
  EXPECT_EQ(client_->Bulk(handset::kModemOut, data, 0, nullptr), STATUS_SUCCESS);

  // Fail with a chosen status, on the second matching request only.
  handset_->InjectFault({FaultMatch::On::Control, -1, 0x21, 0x20, 1, 1}, Fault::Fail(USBD_STATUS_XACT_ERROR));
  Bytes coding(7, 0);
  // The match to let pass. The same request sent next is the one that fails.
  EXPECT_EQ(client_->ClassOrVendor(URB_FUNCTION_CLASS_INTERFACE, false, 0x20, 0, 0, coding), STATUS_SUCCESS);
  // Built by hand so that the URB's own status can be read after the call.
  URB urb{};
  UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0,
                        0x20, 0, 0, coding.data(), nullptr, 7, nullptr);
  EXPECT_EQ(client_->Call(&urb), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_XACT_ERROR);
  EXPECT_EQ(client_->ClassOrVendor(URB_FUNCTION_CLASS_INTERFACE, false, 0x20, 0, 0, coding), STATUS_SUCCESS);

  // Delay: the answer comes that much later.
  handset_->InjectFault({FaultMatch::On::Control, -1, 0xC0, 0x11, 0, 1}, Fault::DelayBy(Milliseconds(250)));
  // The clock is virtual, so the 250 ms cost no real time, and the lower bound is exact whatever
  // the machine's load.
  Time before = scheduler().Now();
  Bytes q(3);
  EXPECT_EQ(client_->ClassOrVendor(URB_FUNCTION_VENDOR_DEVICE, true, 0x11, 0, 0, q), STATUS_SUCCESS);
  EXPECT_GE(scheduler().Now() - before, Milliseconds(250));

  // Short: at most 1 byte of the answer.
  handset_->InjectFault({FaultMatch::On::Control, -1, 0xC0, 0x11, 0, 1}, Fault::ShortBy(1));
  q.assign(3, 0);
  ULONG got = 0;
  EXPECT_EQ(client_->ClassOrVendor(URB_FUNCTION_VENDOR_DEVICE, true, 0x11, 0, 0, q, &got), STATUS_SUCCESS);
  // The vendor query asks for 3 bytes and gets 1. For this control transfer that is a success with
  // a smaller count.
  EXPECT_EQ(got, 1u);

  // Never: pending until cancelled, with what moved so far.
  handset_->InjectFault({FaultMatch::On::Out, handset::kModemOut, -1, -1, 0, 1}, Fault::Never());
  Bytes buffer = Text("lost");
  PURB never = client_->BulkUrb(handset::kModemOut, buffer.data(), 4, 0);
  auto p = client_->Start(never);
  // Five virtual seconds without a completion show that the port has no timeout of its own. The
  // driver has to cancel.
  scheduler().Advance(Seconds(5));
  EXPECT_FALSE(p->completed);
  IoCancelIrp(p->irp);
  EXPECT_EQ(client_->Wait(*p), STATUS_CANCELLED);
  EXPECT_EQ(never->UrbHeader.Status, USBD_STATUS_CANCELED);
  // The length field was 4 when the request was sent. At completion it holds the bytes moved,
  // which is 0 since the device took nothing.
  EXPECT_EQ(never->UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
  client_->Free(*p);
}

TEST_F(PortTest, DisconnectFailsPendingAndLaterRequestsAndClearsThePortStatus) {
  Plug();
  Configure();
  ULONG status = 0;
  ASSERT_EQ(client_->Internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), STATUS_SUCCESS);
  EXPECT_EQ(status, USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
  Bytes buffer(64);
  PURB urb = client_->BulkUrb(handset::kModemIn, buffer.data(), 64, USBD_SHORT_TRANSFER_OK);
  // Nothing has been sent to this pipe, so the read is still pending when the device goes away.
  auto p = client_->Start(urb);
  // Matches whichever control request comes next, so the vendor query below triggers the
  // disconnect while it is itself in progress.
  handset_->InjectFault({FaultMatch::On::Control, -1, -1, -1, 0, 1}, Fault::Disconnect());
  Bytes q(3);
  EXPECT_EQ(client_->ClassOrVendor(URB_FUNCTION_VENDOR_DEVICE, true, 0x11, 0, 0, q), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(client_->Wait(*p), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  client_->Free(*p);
  // The port still answers this query after the device is gone, with neither bit set. A driver can
  // use it to tell a lost device from a failed transfer.
  ASSERT_EQ(client_->Internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), STATUS_SUCCESS);
  EXPECT_EQ(status, 0u);
  Bytes more(8);
  USBD_STATUS usbd = 0;
  EXPECT_EQ(client_->Bulk(handset::kModemIn, more, USBD_SHORT_TRANSFER_OK, nullptr, &usbd), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(usbd, USBD_STATUS_DEVICE_GONE);
}

TEST_F(PortTest, PortStatusAndPipeResetFailuresAreTheTestsToChoose) {
  Plug();
  Configure();
  // Replaces what the status query reports without touching the connection. The nullopt below goes
  // back to the real state.
  port_->OverridePortStatus(USBD_PORT_ENABLED);
  ULONG status = 0;
  ASSERT_EQ(client_->Internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), STATUS_SUCCESS);
  EXPECT_EQ(status, static_cast<ULONG>(USBD_PORT_ENABLED));
  port_->OverridePortStatus(std::nullopt);
  ASSERT_EQ(client_->Internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), STATUS_SUCCESS);
  EXPECT_EQ(status, static_cast<ULONG>(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));

  struct Case {
    USHORT function;
    int32_t failure;
    NTSTATUS status;
  };
  const Case cases[] = {
      {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED},
      {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, USBD_STATUS_DEV_NOT_RESPONDING, STATUS_UNSUCCESSFUL},
      {URB_FUNCTION_SYNC_RESET_PIPE, USBD_STATUS_CANCELED, STATUS_CANCELLED},
  };
  for (const Case& c : cases) {
    // A pipe reset sends CLEAR_FEATURE (type 0x02, request 0x01) to the endpoint, so failing that
    // control request makes the reset fail with the chosen status.
    handset_->InjectFault({FaultMatch::On::Control, -1, 0x02, 0x01, 0, 1}, Fault::Fail(c.failure));
    USBD_STATUS usbd = 0;
    EXPECT_EQ(client_->PipeRequest(c.function, handset::kModemIn, &usbd), c.status);
    EXPECT_EQ(usbd, c.failure);
  }
  // With no fault left the same reset succeeds, so the failures before it did no lasting harm to
  // the pipe.
  EXPECT_EQ(client_->PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, handset::kModemIn), STATUS_SUCCESS);
}

TEST_F(PortTest, AbortPipeCancelsEveryQueuedTransfer) {
  Plug();
  Configure();
  Bytes a(64), b(64);
  PURB ua = client_->BulkUrb(handset::kModemIn, a.data(), 64, USBD_SHORT_TRANSFER_OK);
  PURB ub = client_->BulkUrb(handset::kModemIn, b.data(), 64, USBD_SHORT_TRANSFER_OK);
  auto pa = client_->Start(ua);
  auto pb = client_->Start(ub);
  // The device has sent nothing, so both reads must still be queued after 10 ms. Otherwise the
  // abort would have nothing to cancel.
  scheduler().Advance(Milliseconds(10));
  EXPECT_FALSE(pa->completed);
  EXPECT_EQ(client_->PipeRequest(URB_FUNCTION_ABORT_PIPE, handset::kModemIn), STATUS_SUCCESS);
  EXPECT_EQ(client_->Wait(*pa), STATUS_CANCELLED);
  EXPECT_EQ(client_->Wait(*pb), STATUS_CANCELLED);
  EXPECT_EQ(ub->UrbHeader.Status, USBD_STATUS_CANCELED);
  client_->Free(*pa);
  client_->Free(*pb);
  // Both requests are completed and freed, and the port must not count them any longer.
  EXPECT_EQ(port_->pending_transfers(), 0u);
}

TEST_F(PortTest, TransfersNeverCompleteInsideTheCallUnlessAsked) {
  Plug();
  Configure();
  // The data is there before the read starts, so this is the case where completing inside the call
  // would be most tempting. It must still return pending.
  handset_->SendIn(handset::kModemIn, Text("x"));
  Bytes buffer(64);
  PURB urb = client_->BulkUrb(handset::kModemIn, buffer.data(), 64, USBD_SHORT_TRANSFER_OK);
  auto p = client_->Start(urb);
  EXPECT_FALSE(p->completed);
  EXPECT_EQ(client_->Wait(*p), STATUS_SUCCESS);
  client_->Free(*p);

  handset_->SendIn(handset::kModemIn, Text("y"));
  handset_->InjectFault({FaultMatch::On::In, handset::kModemIn, -1, -1, 0, 1}, Fault::Synchronous());
  // The same URB goes out again. The first transfer left its length at 1, which is just enough for
  // the one byte 'y'.
  auto q = client_->Start(urb);
  EXPECT_TRUE(q->completed);
  EXPECT_EQ(q->status, STATUS_SUCCESS);
  EXPECT_EQ(buffer[0], 'y');
  client_->Free(*q);

  // Applies to the port from here on, unlike the fault above, which covered one transfer.
  port_->set_synchronous(true);
  Bytes none;
  URB c{};
  UsbBuildVendorRequest(&c, URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0,
                        0x22, 1, 0, nullptr, nullptr, 0, nullptr);
  auto r = client_->Start(&c);
  EXPECT_TRUE(r->completed);
  client_->Free(*r);
}

// Cancel against completion: cancel first, completion first, and both at the same virtual
// instant under many seeds. Exactly one completion each time, with a result that matches.
TEST(PortRaceTest, CancelAgainstCompletionInBothOrders) {
  for (int order = 0; order < 2; ++order) {
    Machine m;
    {
      // The block ends before Finish, so the client and this reference to the handset are gone
      // when the verifier's findings are checked.
      auto handset = std::make_shared<Handset>();
      Port& port = m.Get<Bus>().Attach(handset);
      Client client(port.pdo());
      ASSERT_EQ(client.SelectConfiguration(), STATUS_SUCCESS);
      ASSERT_EQ(client.SelectInterface(handset::kModemData, 1), STATUS_SUCCESS);
      Bytes buffer(64);
      PURB urb = client.BulkUrb(handset::kModemIn, buffer.data(), 64, USBD_SHORT_TRANSFER_OK);
      auto p = client.Start(urb);
      // In order 0 the cancel comes first and the byte finds no reader, so the length is 0. In
      // order 1 the byte completes the read, and the later cancel finds nothing to cancel and
      // returns FALSE. The IRP is still valid then because it is freed at the end.
      if (order == 0) {
        IoCancelIrp(p->irp);
        handset->SendIn(handset::kModemIn, Bytes{'z'});
        EXPECT_EQ(client.Wait(*p), STATUS_CANCELLED);
        EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
      } else {
        handset->SendIn(handset::kModemIn, Bytes{'z'});
        EXPECT_EQ(client.Wait(*p), STATUS_SUCCESS);
        EXPECT_FALSE(IoCancelIrp(p->irp));
        EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 1u);
      }
      // Leaves time for a second completion to show up. Without it the count of 1 would prove
      // little.
      m.scheduler().Advance(Milliseconds(10));
      EXPECT_EQ(p->completions, 1);
      client.Free(*p);
    }
    m.Finish();
    sim::test::ExpectNoViolations(m.verifier());
  }
}

// Both outcomes are legal for a single seed, so each run checks that its result is consistent, and
// the counters check afterwards that the sweep reached both.
TEST(PortRaceTest, CancelAtTheCompletionInstantUnderManySeeds) {
  int cancelled = 0, completed = 0;
  sim::test::ForEachSeed(40, [&](Machine& m) {
    auto handset = std::make_shared<Handset>();
    Port& port = m.Get<Bus>().Attach(handset);
    Client client(port.pdo());
    ASSERT_EQ(client.SelectConfiguration(), STATUS_SUCCESS);
    ASSERT_EQ(client.SelectInterface(handset::kModemData, 1), STATUS_SUCCESS);
    // The seed picks when the cancel lands: before the data moved, between the data moving and
    // the completion at the end of the frame, at that instant, or after it.
    Bytes buffer(64);
    PURB urb = client.BulkUrb(handset::kModemIn, buffer.data(), 64, USBD_SHORT_TRANSFER_OK);
    handset->SendIn(handset::kModemIn, Bytes{'b'});
    auto p = client.Start(urb);
    Time start = m.scheduler().Now();
    PIRP irp = p->irp;
    // Ten steps of 250 microseconds, from 0 to 2250. Seed 13, for example, gives 13 % 10 = 3, so
    // the cancel is due 750 microseconds after the start.
    Duration at = static_cast<Duration>(m.seed() % 10) * Microseconds(250);
    // The callback refers to p and may fire after Wait has returned. The 10 ms advance below
    // outlasts the latest offset of 2.25 ms, so it has run before the request is freed.
    m.scheduler().ScheduleAt(start + at, [irp, &p] {
      if (!p->completed) IoCancelIrp(irp);
    });
    NTSTATUS status = client.Wait(*p);
    EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED);
    if (status == STATUS_SUCCESS) {
      // Checked for success only. A cancel can land after the data has moved, so the length says
      // less in that case.
      EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 1u);
    }
    (status == STATUS_SUCCESS ? completed : cancelled)++;
    m.scheduler().Advance(Milliseconds(10));
    EXPECT_EQ(p->completions, 1);
    client.Free(*p);
  });
  // Both outcomes were reached.
  EXPECT_GT(cancelled, 0);
  EXPECT_GT(completed, 0);
}

TEST_F(PortTest, RequestAlreadyCancelledIsRefused) {
  Plug();
  Configure();
  Bytes buffer(64);
  PURB urb = client_->BulkUrb(handset::kModemIn, buffer.data(), 64, USBD_SHORT_TRANSFER_OK);
  // The IRP is already marked cancelled when it reaches the port. The pipe has no data, so a port
  // that did not look at the mark on arrival would leave the request pending.
  auto p = client_->Start(urb, /*cancelled=*/true);
  EXPECT_EQ(client_->Wait(*p), STATUS_CANCELLED);
  EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_CANCELED);
  client_->Free(*p);
}

TEST_F(PortTest, StreamsAtLineRateOnTheVirtualClock) {
  for (Speed speed : {Speed::Full, Speed::High}) {
    SCOPED_TRACE(speed == Speed::Full ? "full speed" : "high speed");
    HandsetOptions options;
    options.speed = speed;
    // Plug replaces the handset and port of the previous round, so the old client goes first.
    client_.reset();
    Plug(options);
    Configure();
    handset_->SetDataMode(true);
    // 256 KiB in pieces of 4096 bytes make 64 transfers, with four queued at a time. With a single
    // one, the gap between a completion and the next start would lower the measured rate.
    const size_t total = 256 * 1024, chunk = 4096, depth = 4;
    // Keeps `depth` transfers queued on the pipe, as a streaming client does; returns the
    // virtual time the whole stream took.
    auto stream = [&](UCHAR ep) {
      std::vector<Bytes> buffers(depth, Bytes(chunk, 0x55));
      std::vector<PURB> urbs;
      std::vector<std::unique_ptr<Pending>> pending(depth);
      for (size_t i = 0; i < depth; ++i) urbs.push_back(client_->BulkUrb(ep, buffers[i].data(), chunk, 0));
      Time start = scheduler().Now();
      size_t started = 0, done = 0;
      for (; started < depth; ++started) pending[started] = client_->Start(urbs[started]);
      while (done < total / chunk) {
        // Transfers on one pipe complete in order, so the oldest is at done % depth: after five
        // completions it is slot 1.
        size_t slot = done % depth;
        EXPECT_EQ(client_->Wait(*pending[slot]), STATUS_SUCCESS);
        client_->Free(*pending[slot]);
        done++;
        if (started < total / chunk) {
          // The completion has written the moved length into this field, so it is set again before
          // the URB is reused.
          urbs[slot]->UrbBulkOrInterruptTransfer.TransferBufferLength = chunk;
          pending[slot] = client_->Start(urbs[slot]);
          started++;
        }
      }
      return static_cast<double>(scheduler().Now() - start) / kSecond;
    };
    double out_seconds = stream(handset::kModemOut);
    // Sent as one stream without a terminator. It divides evenly into 4096-byte reads, so each of
    // the 64 fills its buffer and none ends short.
    handset_->SendIn(handset::kModemIn, Bytes(total, 0xAA), false);
    double in_seconds = stream(handset::kModemIn);
    BusTiming t = TimingOf(speed);
    double mps = speed == Speed::Full ? 64 : 512;
    // Packet size times packets per frame, divided by the frame's length in seconds. With 64-byte
    // packets and a 1 ms frame, n packets per frame give 64,000 * n bytes per second. Both
    // directions must come within 5% of it.
    double line = mps * t.bulk_packets_per_frame / (static_cast<double>(t.frame) / kSecond);  // bytes/s
    EXPECT_NEAR(total / out_seconds, line, line * 0.05);
    EXPECT_NEAR(total / in_seconds, line, line * 0.05);
    // The handset is new in each round, so the count starts at zero and must equal one outgoing
    // stream exactly.
    EXPECT_EQ(handset_->modem_received().size(), total);
  }
}

TEST_F(PortTest, CyclePortReenumeratesTheDevice) {
  Plug();
  Configure();
  // The port is disconnected as soon as this returns and does not come back to life. The device
  // reappears on a new Port, reached through successor() once the scheduler has moved on.
  ASSERT_EQ(client_->Internal(IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr), STATUS_SUCCESS);
  EXPECT_FALSE(port_->connected());
  EXPECT_EQ(handset_->configuration_value(), 0);
  Bytes d;
  EXPECT_EQ(client_->GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, d, 18), STATUS_DEVICE_NOT_CONNECTED);
  scheduler().Advance(Milliseconds(200));
  ASSERT_NE(port_->successor(), nullptr);
  Port* next = port_->successor();
  EXPECT_TRUE(next->connected());
  // The old client is dropped before port_ moves on, and the new one is made for the successor's
  // pdo.
  client_.reset();
  port_ = next;
  client_ = std::make_unique<Client>(port_->pdo());
  EXPECT_EQ(client_->GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, d, 18), STATUS_SUCCESS);
  bool reset = false;
  // The handset model is the same object before and after the cycle, so its log still shows the
  // reset.
  for (const auto& e : handset_->log()) reset = reset || e.kind == LogEntry::Kind::Reset;
  EXPECT_TRUE(reset);
}

struct IdleRecord {
  int calls = 0;
  // 0xFF is no real IRQL, so a callback that did not run cannot pass for one at PASSIVE_LEVEL,
  // which is 0.
  KIRQL irql = 0xFF;
};

// The port calls this with the context from the request. It points to a local of the test, which
// outlives the requests made there.
VOID IdleCallback(PVOID context) {
  auto* r = static_cast<IdleRecord*>(context);
  r->calls++;
  r->irql = KeGetCurrentIrql();
}

TEST_F(PortTest, IdleNotificationCallsBackAtPassiveAndCompletesAsTheTestChooses) {
  Plug();
  Configure();
  IdleRecord record;
  USB_IDLE_CALLBACK_INFO info{IdleCallback, &record};
  auto p = client_->StartInternal(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &info, sizeof info);
  scheduler().Advance(Milliseconds(1));
  // The callback has run, but the request stays pending: the two are separate events, and the test
  // decides when the second one happens.
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(record.irql, PASSIVE_LEVEL);
  EXPECT_FALSE(p->completed);
  // A second request while one is pending is refused.
  auto second = client_->StartInternal(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &info, sizeof info);
  EXPECT_EQ(client_->Wait(*second), STATUS_DEVICE_BUSY);
  client_->Free(*second);
  // Returns true because a request was pending. The status given here is the one the driver sees.
  EXPECT_TRUE(port_->CompleteIdle(STATUS_POWER_STATE_INVALID));
  EXPECT_EQ(client_->Wait(*p), STATUS_POWER_STATE_INVALID);
  client_->Free(*p);

  // Cancel, a bad length, and a synchronous failure.
  port_->set_idle_auto_callback(false);
  auto c = client_->StartInternal(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &info, sizeof info);
  IoCancelIrp(c->irp);
  EXPECT_EQ(client_->Wait(*c), STATUS_CANCELLED);
  client_->Free(*c);
  // Claims 8 bytes where the structure holds two pointers, 16 bytes on a 64-bit system, and is
  // refused for its length.
  auto bad = client_->StartInternal(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &info, 8);
  EXPECT_EQ(client_->Wait(*bad), STATUS_INVALID_PARAMETER);
  client_->Free(*bad);
  port_->FailNextIdle(STATUS_DEVICE_NOT_READY);
  auto f = client_->StartInternal(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &info, sizeof info);
  // This failure is reported inside the call, so there is no Wait before the check.
  EXPECT_TRUE(f->completed);
  EXPECT_EQ(f->status, STATUS_DEVICE_NOT_READY);
  client_->Free(*f);
  // Still 1: the refused, cancelled, too short and failed requests must not have called back.
  EXPECT_EQ(record.calls, 1);
}

TEST_F(PortTest, RemoteWakeCompletesTheWaitWakeRequest) {
  Plug();
  Configure();
  POWER_STATE s3;
  s3.SystemState = PowerSystemSleeping3;
  auto wake = client_->StartPower(IRP_MN_WAIT_WAKE, SystemPowerState, s3);
  EXPECT_FALSE(wake->completed);
  // Starting the wait also arms the device. Without that, the signal below would have no effect.
  EXPECT_TRUE(handset_->remote_wake_enabled());
  POWER_STATE d2;
  d2.DeviceState = PowerDeviceD2;
  // The device must be suspended before it can signal a wake, so the D2 request is waited for
  // first.
  auto down = client_->StartPower(IRP_MN_SET_POWER, DevicePowerState, d2);
  EXPECT_EQ(client_->Wait(*down), STATUS_SUCCESS);
  client_->Free(*down);
  EXPECT_TRUE(handset_->suspended());
  EXPECT_TRUE(handset_->SignalRemoteWake());
  EXPECT_EQ(client_->Wait(*wake), STATUS_SUCCESS);
  // The wake signal also resumes the device; the test sends no request for D0.
  EXPECT_FALSE(handset_->suspended());
  client_->Free(*wake);

  // Already cancelled; and a device without remote wake-up in its configuration.
  auto cancelled = client_->StartPower(IRP_MN_WAIT_WAKE, SystemPowerState, s3);
  IoCancelIrp(cancelled->irp);
  EXPECT_EQ(client_->Wait(*cancelled), STATUS_CANCELLED);
  client_->Free(*cancelled);
}

// The set lambda sends one device power request and waits for it, so the handset's state can be
// checked right after each call.
TEST_F(PortTest, DevicePowerStatesSuspendAndResumeTheDevice) {
  Plug();
  Configure();
  auto set = [&](DEVICE_POWER_STATE d) {
    POWER_STATE state;
    state.DeviceState = d;
    auto p = client_->StartPower(IRP_MN_SET_POWER, DevicePowerState, state);
    NTSTATUS status = client_->Wait(*p);
    client_->Free(*p);
    return status;
  };
  EXPECT_EQ(set(PowerDeviceD2), STATUS_SUCCESS);
  EXPECT_TRUE(handset_->suspended());
  EXPECT_EQ(port_->power_state(), PowerDeviceD2);
  EXPECT_EQ(handset_->log().back().kind, LogEntry::Kind::Suspend);
  // Fails the next power-up only. The device has to stay suspended after the failure, and the same
  // request must succeed when it is repeated.
  port_->FailNextPowerUp(STATUS_IO_TIMEOUT);
  EXPECT_EQ(set(PowerDeviceD0), STATUS_IO_TIMEOUT);
  EXPECT_TRUE(handset_->suspended());
  EXPECT_EQ(set(PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_FALSE(handset_->suspended());
  EXPECT_EQ(handset_->log().back().kind, LogEntry::Kind::Resume);
  // The device answers again once resumed.
  Bytes d;
  EXPECT_EQ(client_->GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, d, 18), STATUS_SUCCESS);
}

TEST_F(PortTest, WaitWakeIsRefusedWithoutRemoteWakeInTheConfiguration) {
  HandsetOptions options;
  // Bit 7 is the reserved bit that is set in each configuration; bit 5, for remote wake, is clear.
  // The wait must then be refused, as it could not be fulfilled.
  options.config_attributes = 0x80;
  Plug(options);
  POWER_STATE s3;
  s3.SystemState = PowerSystemSleeping3;
  auto wake = client_->StartPower(IRP_MN_WAIT_WAKE, SystemPowerState, s3);
  EXPECT_EQ(client_->Wait(*wake), STATUS_NOT_SUPPORTED);
  client_->Free(*wake);
}

TEST_F(PortTest, AnswersIdAndCapabilityQueriesAsABusPdo) {
  Plug();
  auto query = [&](BUS_QUERY_ID_TYPE type) {
    ULONG_PTR info = 0;
    EXPECT_EQ(client_->Pnp(IRP_MN_QUERY_ID, [type](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = type; },
                           &info),
              STATUS_SUCCESS);
    std::vector<std::string> out;
    auto* p = reinterpret_cast<PWCHAR>(info);
    // Hardware and compatible ids are lists of strings that end with an empty one. Device and
    // instance ids are a single string, with nothing to read behind its terminator, so the loop
    // stops after one.
    bool multi = type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs;
    while (p && *p) {
      std::string s;
      while (*p) s.push_back(static_cast<char>(*p++));
      out.push_back(s);
      p++;
      if (!multi) break;
    }
    // The answer is a pool block handed over to whoever asked, so it is freed here, after the
    // strings have been copied out.
    ExFreePool(reinterpret_cast<PVOID>(info));
    return out;
  };
  EXPECT_EQ(query(BusQueryDeviceID), (std::vector<std::string>{"USB\\VID_2E88&PID_0A01"}));
  // The order matters: the more specific id, with the revision, comes first, and a driver match
  // goes through the list from the front.
  EXPECT_EQ(query(BusQueryHardwareIDs),
            (std::vector<std::string>{"USB\\VID_2E88&PID_0A01&REV_0100", "USB\\VID_2E88&PID_0A01"}));
  EXPECT_EQ(query(BusQueryCompatibleIDs),
            (std::vector<std::string>{"USB\\DevClass_00&SubClass_00&Prot_00", "USB\\DevClass_00&SubClass_00",
                                      "USB\\DevClass_00", "USB\\COMPOSITE"}));
  EXPECT_EQ(query(BusQueryInstanceID), (std::vector<std::string>{"ZE880000000001"}));

  DEVICE_CAPABILITIES caps{};
  // The caller fills in size and version before sending the query, and the bus driver fills in the
  // rest.
  caps.Size = sizeof caps;
  caps.Version = 1;
  EXPECT_EQ(client_->Pnp(IRP_MN_QUERY_CAPABILITIES,
                         [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; }),
            STATUS_SUCCESS);
  EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
  EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD2);
  EXPECT_EQ(caps.DeviceState[PowerSystemHibernate], PowerDeviceD3);
  // Fits the table above: S3 keeps the device in D2, from which it can wake, while hibernation
  // puts it in D3.
  EXPECT_EQ(caps.SystemWake, PowerSystemSleeping3);
  EXPECT_EQ(caps.DeviceWake, PowerDeviceD2);
  EXPECT_TRUE(caps.Removable);
  EXPECT_TRUE(caps.WakeFromD2);
}

TEST_F(PortTest, DeviceDescribedByHexFileIsServed) {
  // The configuration's total length is 0x19 = 25, which is 9 for its header, 9 for the interface
  // and 7 for the bulk endpoint 0x81.
  std::string text =
      "# a one-interface vendor device\n"
      "device\n12 01 00 02 00 00 00 40 34 12 78 56 00 01 00 00 00 01\n"
      "configuration\n09 02 19 00 01 01 00 80 32\n"
      "09 04 00 00 01 FF 00 00 00\n07 05 81 02 40 00 00\n";
  std::string error;
  std::shared_ptr<Device> device = LoadHexDevice(text, &error);
  ASSERT_TRUE(device) << error;
  Port& port = machine().Get<Bus>().Attach(device);
  client_ = std::make_unique<Client>(port.pdo());
  Bytes d;
  ASSERT_EQ(client_->GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, d, 18), STATUS_SUCCESS);
  EXPECT_EQ(d, device->device_descriptor());
  ASSERT_EQ(client_->SelectConfiguration(), STATUS_SUCCESS);
  // The endpoint is in alternate setting 0, so selecting the configuration is enough to open its
  // pipe.
  EXPECT_NE(client_->PipeOf(0x81), nullptr);
  // The last byte has one digit and the descriptor is cut off, so loading must fail with null.
  EXPECT_EQ(LoadHexDevice("device\n12 01 0", &error), nullptr);
}

}  // namespace

namespace {

// Data both ways with transfers queued ahead, under many scheduler seeds: every byte arrives
// once and in order, whatever the interleaving of the test thread, the hub events and the
// completion routines.
TEST(PortSeedTest, DataBothWaysUnderManySeeds) {
  sim::test::ForEachSeed(20, [](Machine& m) {
    auto handset = std::make_shared<Handset>();
    Port& port = m.Get<Bus>().Attach(handset);
    Client client(port.pdo());
    ASSERT_EQ(client.SelectConfiguration(), STATUS_SUCCESS);
    ASSERT_EQ(client.SelectInterface(handset::kDiag, 1), STATUS_SUCCESS);
    const size_t chunk = 256, count = 32;
    Bytes sent;
    // Bytes that are 256 apart differ by 1, since 7 * 256 is 0 modulo 256. Chunk k is thus chunk 0
    // with k added, and a lost, repeated or swapped chunk shows up in the final comparison.
    for (size_t i = 0; i < chunk * count; ++i) sent.push_back(static_cast<uint8_t>(i * 7 + i / 256));
    std::vector<Bytes> in(4, Bytes(chunk));
    std::vector<PURB> in_urbs;
    std::vector<std::unique_ptr<Pending>> reads(4);
    for (size_t i = 0; i < 4; ++i) {
      in_urbs.push_back(client.BulkUrb(handset::kDiagIn, in[i].data(), chunk, USBD_SHORT_TRANSFER_OK));
      // All four reads are queued before the first write, so the echo finds a buffer waiting.
      reads[i] = client.Start(in_urbs[i]);
    }
    Bytes received;
    size_t next_read = 0;
    for (size_t k = 0; k < count; ++k) {
      Bytes out(sent.begin() + k * chunk, sent.begin() + (k + 1) * chunk);
      PURB w = client.BulkUrb(handset::kDiagOut, out.data(), chunk, 0);
      auto write = client.Start(w);
      // The buffer lives for one turn of the loop, so the write must have completed before the
      // turn ends.
      EXPECT_EQ(client.Wait(*write), STATUS_SUCCESS);
      client.Free(*write);
      // The echo of one chunk: whole packets, then a zero-length packet that ends the next
      // read with nothing.
      while (received.size() < (k + 1) * chunk) {
        // Reads complete in the order they were started, so the slots are taken in turn. Each is
        // restarted at once behind the other three, which keeps the order of the bytes.
        size_t slot = next_read % 4;
        EXPECT_EQ(client.Wait(*reads[slot]), STATUS_SUCCESS);
        ULONG got = in_urbs[slot]->UrbBulkOrInterruptTransfer.TransferBufferLength;
        received.insert(received.end(), in[slot].begin(), in[slot].begin() + got);
        client.Free(*reads[slot]);
        // The completion left the moved length here, which is 0 after a zero-length packet, so the
        // full size is put back before the restart.
        in_urbs[slot]->UrbBulkOrInterruptTransfer.TransferBufferLength = chunk;
        reads[slot] = client.Start(in_urbs[slot]);
        next_read++;
      }
    }
    // The last zero-length packet.
    size_t slot = next_read % 4;
    EXPECT_EQ(client.Wait(*reads[slot]), STATUS_SUCCESS);
    EXPECT_EQ(in_urbs[slot]->UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
    client.Free(*reads[slot]);
    // This request is freed and not restarted, so it leaves the list. The three others are still
    // pending and are ended by the abort before they too are freed.
    reads.erase(reads.begin() + slot);
    EXPECT_EQ(received, sent);
    EXPECT_EQ(client.PipeRequest(URB_FUNCTION_ABORT_PIPE, handset::kDiagIn), STATUS_SUCCESS);
    for (auto& r : reads) {
      EXPECT_EQ(client.Wait(*r), STATUS_CANCELLED);
      client.Free(*r);
    }
  });
}

}  // namespace
