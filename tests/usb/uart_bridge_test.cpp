// The UART-bridge model driven through the port device: descriptors and the early-firmware
// variant, every vendor request of the bridge, raw data at the set baud rate through a loop-back
// plug, status insertion, modem lines following a peer.
#include <cstring>

#include "tests/usb/serial_adapter_fixture.h"

using namespace sim;
using namespace sim::usb;
using usbtest::AdapterTest;
using usbtest::Pending;

namespace {

// Each test plugs a UartBridge with BridgeTest::Plug, sends control requests through VendorOut and
// VendorIn, and checks the effect in the model's accessors or at the serial peer on its far side.
// Data go out through Write and come back through ReadBytes, while Run lets virtual time pass so
// that characters can cross the line. A test that moves data calls Enable first, because the UART
// drops what it is given while disabled. The status, property and flow blocks hold little-endian
// 32-bit fields, which Le32 and Le32Bytes read and build.
uint32_t Le32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}
// Each value goes out lowest byte first, so 0x09 becomes 09 00 00 00. Four values make the 16
// bytes a kFlow request carries; a block of 15 is refused.
Bytes Le32Bytes(std::initializer_list<uint32_t> values) {
  Bytes b;
  for (uint32_t v : values) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return b;
}

class BridgeTest : public AdapterTest {
 protected:
  // The peer is connected before the device attaches, so the model has a serial partner from its
  // first request on. The reference returned stays good until the next Plug, when adapter_ takes
  // over another model.
  UartBridge& Plug(BridgeOptions options = {}) {
    auto b = std::make_shared<UartBridge>(options);
    bridge_ = b.get();
    peer_ = std::make_shared<ScriptedPeer>();
    b->PlugSerial(peer_);
    AdapterTest::Plug(b);
    return *b;
  }
  // Sent after Plug and before data are expected to pass; the loop-back test shows that bytes
  // written earlier are lost, not kept for later.
  NTSTATUS Enable() { return VendorOut(bridge::kEnable, 1); }
  // Reads raw IN data until `count` bytes have come (or a read fails).
  Bytes ReadBytes(size_t count) {
    Bytes all;
    // The loop stops at `count` or more: each read may bring up to 4096 bytes, so the result can
    // be longer than asked, and a comparison with the expected bytes then fails on the surplus.
    while (all.size() < count) {
      Bytes in(4096);
      ULONG n = 0;
      // Without the short-transfer flag a read that brings fewer than 4096 bytes would count as an
      // error. Only the first `n` bytes are data.
      if (client_->Bulk(bridge::kBulkIn, in, USBD_SHORT_TRANSFER_OK, &n) != STATUS_SUCCESS) break;
      all.insert(all.end(), in.begin(), in.begin() + n);
    }
    return all;
  }
  UartBridge* bridge_ = nullptr;
  // Plug makes a new peer each time, so its record of received characters and breaks starts empty.
  std::shared_ptr<ScriptedPeer> peer_;
};

TEST_F(BridgeTest, OneVendorInterfaceWithABulkPairAndTheEarlyFirmwareByVendorAndRevision) {
  struct Case {
    uint16_t vendor, revision;
    bool quirk;
  };
  // The early firmware needs both conditions: the bridge's own vendor ID and a low revision.
  // 0x0100 and 0x0099 qualify, 0x0200 does not, and 0x0100 under vendor 0x1234 does not either.
  for (Case c : {Case{kBridgeVendorId, 0x0200, false}, Case{kBridgeVendorId, 0x0100, true},
                 Case{kBridgeVendorId, 0x0099, true}, Case{0x1234, 0x0100, false}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.vendor << " " << c.revision);
    BridgeOptions o;
    o.vendor_id = c.vendor;
    o.revision = c.revision;
    UartBridge& b = Plug(o);
    Bytes device, config;
    ASSERT_EQ(client_->GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, device, 18), STATUS_SUCCESS);
    // idVendor is at offset 8 and bcdDevice at offset 12 of the device descriptor, low byte first;
    // the shift binds tighter than the OR.
    EXPECT_EQ(device[8] | device[9] << 8, c.vendor);
    EXPECT_EQ(device[12] | device[13] << 8, c.revision);
    // Asking for 255 bytes fetches the whole set in one request. The interface descriptor follows
    // the 9-byte configuration descriptor, hence the 9 + 4 and 9 + 5 below.
    ASSERT_EQ(client_->GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config, 255), STATUS_SUCCESS);
    EXPECT_EQ(config[4], 1);         // one interface
    EXPECT_EQ(config[9 + 4], 2);     // two endpoints
    EXPECT_EQ(config[9 + 5], 0xFF);  // vendor class
    EXPECT_EQ(client_->PipeInfo(bridge::kBulkIn)->PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(client_->PipeInfo(bridge::kBulkOut)->PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(b.quirk(), c.quirk);
    // The early firmware knows neither reset, line control nor the modem-status read.
    Bytes status;
    EXPECT_EQ(NT_SUCCESS(VendorOut(bridge::kReset, 0)), !c.quirk);
    EXPECT_EQ(NT_SUCCESS(VendorOut(bridge::kLineControl, 0x0800)), !c.quirk);
    EXPECT_EQ(NT_SUCCESS(VendorIn(bridge::kModemStatus, 0, 0, 1, &status)), !c.quirk);
    // This also shows that the control pipe still works after the requests the early firmware
    // refused.
    EXPECT_EQ(Enable(), STATUS_SUCCESS);
  }
  EXPECT_TRUE(UartBridge(BridgeOptions::Quirk()).quirk());
}

TEST_F(BridgeTest, BaudDivisorFromTheBaseClockAndRefusedDivisorsStall) {
  BridgeOptions o;
  // The hook makes the model refuse 7 alone; 0 is refused without its help.
  o.refuse_divisor = [](uint16_t d) { return d == 7; };
  UartBridge& b = Plug(o);
  struct Case {
    uint32_t rate;
    uint16_t divisor;
  };
  for (Case c : {Case{115200, 32}, Case{9600, 384}, Case{300, 12288}, Case{921600, 4}}) {
    // The divisor is 3686400 / rate. Dividing twice that clock and adding 1 before halving rounds
    // to the nearest: 7372800 / 115200 = 64, and (64 + 1) >> 1 = 32.
    uint16_t divisor = static_cast<uint16_t>((7372800 / c.rate + 1) >> 1);
    EXPECT_EQ(divisor, c.divisor);
    ASSERT_EQ(VendorOut(bridge::kBaudDivisor, divisor), STATUS_SUCCESS);
    EXPECT_EQ(b.divisor(), c.divisor);
    // The model turns the divisor back into a rate, for example 3686400 / 384 = 9600.
    EXPECT_EQ(b.uart().line().baud, c.rate);
  }
  EXPECT_FALSE(NT_SUCCESS(VendorOut(bridge::kBaudDivisor, 7)));
  EXPECT_FALSE(NT_SUCCESS(VendorOut(bridge::kBaudDivisor, 0)));
  // A refused divisor changes nothing, so the rate of the last table row is still set.
  EXPECT_EQ(b.uart().line().baud, 921600u);
}

TEST_F(BridgeTest, LineHandshakeBreakAndSoftwareFlowRequests) {
  UartBridge& b = Plug();
  ASSERT_EQ(Enable(), STATUS_SUCCESS);
  // The high byte holds the data bits and the two nibbles below it parity and stop bits, so this
  // value is 0x0722. No divisor has been sent, so the rate stays at its initial 9600.
  ASSERT_EQ(VendorOut(bridge::kLineControl, 7 << 8 | 2 << 4 | 2), STATUS_SUCCESS);
  EXPECT_EQ(b.uart().line(), (LineSettings{9600, 7, 2, 2}));
  // Nine data bits are out of range, and so is 5 as a parity code in the next request.
  EXPECT_FALSE(NT_SUCCESS(VendorOut(bridge::kLineControl, 9 << 8)));
  EXPECT_FALSE(NT_SUCCESS(VendorOut(bridge::kLineControl, 8 << 8 | 5 << 4)));

  struct Hs {
    USHORT value;
    bool dtr, rts;
  };
  // The low byte gives the levels, bit 0 for DTR and bit 1 for RTS, and the high byte says which
  // of them to change. The rows build on each other, so their order matters: 0x0202 raises RTS and
  // leaves the DTR set by 0x0101, and 0x0003 selects nothing, so both lines keep the state 0x0303
  // gave them.
  for (Hs h : {Hs{0x0101, true, false}, Hs{0x0202, true, true}, Hs{0x0100, false, true}, Hs{0x0200, false, false},
               Hs{0x0303, true, true}, Hs{0x0003, true, true}}) {
    ASSERT_EQ(VendorOut(bridge::kHandshake, h.value), STATUS_SUCCESS);
    EXPECT_EQ(peer_->dtr(), h.dtr) << std::hex << h.value;
    EXPECT_EQ(peer_->rts(), h.rts) << std::hex << h.value;
  }
  ASSERT_EQ(VendorOut(bridge::kBreak, 1), STATUS_SUCCESS);
  EXPECT_TRUE(peer_->break_on());
  ASSERT_EQ(VendorOut(bridge::kBreak, 0), STATUS_SUCCESS);
  EXPECT_FALSE(peer_->break_on());
  // Switching break on and off again counts as one break.
  EXPECT_EQ(peer_->breaks(), 1);

  // XOFF holds the transmitter as a received XOFF would; XON lets it go on.
  ASSERT_EQ(VendorOut(bridge::kXoff, 0), STATUS_SUCCESS);
  ASSERT_EQ(Write({'a', 'b'}), STATUS_SUCCESS);
  // At 9600 baud and 11 bits a character, both bytes would be out in under 3 ms, so silence after
  // 50 ms means the transmitter is held.
  Run(50 * kMillisecond);
  EXPECT_TRUE(peer_->received().empty());
  Bytes status;
  // The 19-byte block has error flags at offset 0, hold reasons at 4, the receive count at 8 and
  // the transmit count at 12.
  ASSERT_EQ(VendorIn(bridge::kCommStatus, 0, 0, 19, &status), STATUS_SUCCESS);
  EXPECT_EQ(Le32(status, 4), 0x08u);   // waiting for XON
  EXPECT_EQ(Le32(status, 12), 2u);     // two bytes queued
  // The immediate character goes ahead of what is queued.
  ASSERT_EQ(VendorOut(bridge::kImmediateChar, 'Z'), STATUS_SUCCESS);
  ASSERT_EQ(VendorOut(bridge::kXon, 0), STATUS_SUCCESS);
  Run(50 * kMillisecond);
  // The line still has seven data bits, and the mask shows it; these ASCII codes are below 0x80
  // and come through unchanged.
  EXPECT_EQ(peer_->received(), (Bytes{'Z', 'a' & 0x7F, 'b' & 0x7F}));
}

TEST_F(BridgeTest, ModemStatusFollowsThePeerAndTheOutputs) {
  UartBridge& b = Plug();
  ASSERT_EQ(Enable(), STATUS_SUCCESS);
  struct Lines {
    bool cts, dsr, ri, dcd;
    uint8_t bits;
  };
  // The high nibble reports the inputs: CTS 0x10, DSR 0x20, RI 0x40 and DCD 0x80. The all-off row
  // also proves that DTR and RTS, reported in the low bits, are down after Plug.
  for (Lines l : {Lines{false, false, false, false, 0x00}, Lines{true, false, false, false, 0x10},
                  Lines{false, true, false, false, 0x20}, Lines{false, false, true, false, 0x40},
                  Lines{false, false, false, true, 0x80}}) {
    peer_->SetLines(l.cts, l.dsr, l.ri, l.dcd);
    Bytes status;
    ASSERT_EQ(VendorIn(bridge::kModemStatus, 0, 0, 1, &status), STATUS_SUCCESS);
    EXPECT_EQ(status, (Bytes{l.bits}));
  }
  ASSERT_EQ(VendorOut(bridge::kHandshake, 0x0303), STATUS_SUCCESS);
  Bytes status;
  ASSERT_EQ(VendorIn(bridge::kModemStatus, 0, 0, 1, &status), STATUS_SUCCESS);
  // 0x80 is the DCD left on by the last table row, and 0x03 is the DTR and RTS just raised.
  EXPECT_EQ(status[0], 0x83);
  // Through a loop-back plug the outputs come back as inputs.
  b.PlugSerial(std::make_shared<LoopbackPlug>());
  ASSERT_EQ(VendorIn(bridge::kModemStatus, 0, 0, 1, &status), STATUS_SUCCESS);
  // The plug feeds the two outputs back to CTS, DSR and DCD; RI stays off.
  EXPECT_EQ(status[0], 0x03 | 0x10 | 0x20 | 0x80);
}

TEST_F(BridgeTest, PropertiesAndCommStatusBlocks) {
  BridgeOptions o;
  o.properties_length = 66;
  UartBridge& b = Plug(o);
  Bytes p;
  // The request offers room for 576 bytes, but the model answers with its configured 66, and
  // VendorIn leaves the buffer at the length that came.
  ASSERT_EQ(VendorIn(bridge::kProperties, 0, 0, 576, &p), STATUS_SUCCESS);
  ASSERT_EQ(p.size(), 66u);
  EXPECT_EQ(p[0] | p[1] << 8, 66);
  EXPECT_EQ(Le32(p, 4), 1u);         // ServiceMask
  EXPECT_EQ(Le32(p, 20), 921600u);   // MaxBaud as a rate
  EXPECT_EQ(Le32(p, 24), 1u);        // RS-232
  EXPECT_EQ(p[40] | p[41] << 8, 0x000F);
  ASSERT_EQ(VendorIn(bridge::kProperties, 0, 0, 20, &p), STATUS_SUCCESS);
  EXPECT_EQ(p.size(), 20u);  // the host's length bounds the answer

  ASSERT_EQ(Enable(), STATUS_SUCCESS);
  peer_->Send({'1', '2', '3'});
  Run(10 * kMillisecond);
  // The break is put straight into the UART as an error condition. It adds no character, so the
  // receive count below stays at the three sent by the peer.
  b.uart().ReceiveBreak(true);
  Bytes s;
  ASSERT_EQ(VendorIn(bridge::kCommStatus, 0, 0, 19, &s), STATUS_SUCCESS);
  ASSERT_EQ(s.size(), bridge::kCommStatusLength);
  EXPECT_EQ(Le32(s, 0), 0x01u);  // break
  EXPECT_EQ(Le32(s, 8), 3u);     // in the receive FIFO
  ASSERT_EQ(VendorIn(bridge::kCommStatus, 0, 0, 19, &s), STATUS_SUCCESS);
  EXPECT_EQ(Le32(s, 0), 0u) << "errors clear when read";
}

TEST_F(BridgeTest, ResetAndPurgeEmptyTheFifosAndPurgesAreTimed) {
  UartBridge& b = Plug();
  ASSERT_EQ(Enable(), STATUS_SUCCESS);
  peer_->Send({'a', 'b', 'c'});
  Run(10 * kMillisecond);
  ASSERT_EQ(b.uart().rx_available(), 3u);
  Time t = scheduler().Now();
  ASSERT_EQ(VendorOut(bridge::kPurge, 0x0008), STATUS_SUCCESS);  // RXCLEAR
  // Checked without a Run in between: the FIFO is empty as soon as the purge request has
  // completed.
  EXPECT_EQ(b.uart().rx_available(), 0u);
  Run(100 * kMillisecond);
  ASSERT_EQ(VendorOut(bridge::kPurge, 0x0005), STATUS_SUCCESS);  // TXABORT | TXCLEAR
  ASSERT_EQ(b.purges().size(), 2u);
  // Each request reaches the device with the next frame.
  EXPECT_EQ(b.purges()[0].second, 0x0008);
  EXPECT_EQ(b.purges()[1].second, 0x0005);
  EXPECT_GT(b.purges()[0].first, t);
  EXPECT_LE(b.purges()[0].first, t + kMillisecond);
  // The first purge arrives up to 1 ms after `t`. Then 100 ms pass, and the second waits for its
  // own frame, so the gap lies between 100 and 102 ms.
  Duration gap = b.purges()[1].first - b.purges()[0].first;
  EXPECT_GE(gap, 100 * kMillisecond);
  EXPECT_LE(gap, 102 * kMillisecond);
  // The purge emptied the receive FIFO, so a fresh character is needed for the reset to have
  // something to clear.
  peer_->Send({'d'});
  Run(10 * kMillisecond);
  ASSERT_EQ(VendorOut(bridge::kReset, 0), STATUS_SUCCESS);
  EXPECT_EQ(b.resets(), 1);
  EXPECT_EQ(b.uart().rx_available(), 0u);
}

TEST_F(BridgeTest, HandflowAndSpecialCharactersDriveFlowControl) {
  UartBridge& b = Plug();
  ASSERT_EQ(Enable(), STATUS_SUCCESS);
  // CTS handshake with DTR on and RTS on.
  ASSERT_EQ(VendorOut(bridge::kFlow, 0, Le32Bytes({0x01 | 0x08, 0x40, 0, 0})), STATUS_SUCCESS);
  // Bit 0x08 of the first value selects the CTS handshake; 0x01 there turns DTR on, and 0x40 in
  // the second value turns RTS on.
  EXPECT_EQ(b.uart().tx_flow(), Uart::TxFlow::Cts);
  EXPECT_TRUE(peer_->dtr());
  EXPECT_TRUE(peer_->rts());
  ASSERT_EQ(Write({'x'}), STATUS_SUCCESS);
  Run(20 * kMillisecond);
  // The new peer has CTS off, so 'x' waits in the transmitter until SetLines raises CTS below.
  EXPECT_TRUE(peer_->received().empty());
  peer_->SetLines(true, false, false, false);
  Run(20 * kMillisecond);
  EXPECT_EQ(peer_->received(), (Bytes{'x'}));
  EXPECT_FALSE(NT_SUCCESS(VendorOut(bridge::kFlow, 0, Bytes(15, 0))));

  // Software flow on transmit with the characters of SET_CHARS: the peer's XOFF holds.
  ASSERT_EQ(VendorOut(bridge::kChars, 0, {0x1A, 0x00, 0x00, 0x00, 0x51, 0x53}), STATUS_SUCCESS);
  EXPECT_EQ(b.chars(), (Bytes{0x1A, 0x00, 0x00, 0x00, 0x51, 0x53}));
  // Dropping 0x08 ends the CTS handshake, and 0x01 in the second value makes transmission obey XON
  // and XOFF instead. These are the last two of the six characters: 0x51 releases and 0x53 holds.
  ASSERT_EQ(VendorOut(bridge::kFlow, 0, Le32Bytes({0x01, 0x40 | 0x01, 0, 0})), STATUS_SUCCESS);
  peer_->ClearReceived();
  peer_->Send({0x53});
  // The XOFF must have arrived before 'y' is written, or the byte could already be on its way.
  Run(10 * kMillisecond);
  ASSERT_EQ(Write({'y'}), STATUS_SUCCESS);
  Run(20 * kMillisecond);
  EXPECT_TRUE(peer_->received().empty());
  peer_->Send({0x51});
  Run(20 * kMillisecond);
  EXPECT_EQ(peer_->received(), (Bytes{'y'}));
  EXPECT_EQ(b.uart().rx_available(), 0u) << "flow characters are not data";
  EXPECT_FALSE(NT_SUCCESS(VendorOut(bridge::kChars, 0, Bytes(5, 0))));
}

TEST_F(BridgeTest, EscapeCharacterInsertsModemStatusAndDoublesItself) {
  UartBridge& b = Plug();
  ASSERT_EQ(Enable(), STATUS_SUCCESS);
  ASSERT_EQ(VendorOut(bridge::kEscapeChar, 0xFF), STATUS_SUCCESS);
  EXPECT_EQ(b.escape_char(), 0xFF);
  peer_->Send({'a', 0xFF});
  Run(10 * kMillisecond);
  // The lines change only after both characters have been received, so the status report comes
  // behind them in the stream.
  peer_->SetLines(true, false, false, true);
  // A received 0xFF is sent as FF 00 so that the host can tell it from a report. The report is FF
  // 03 and a modem status byte: 0x90 is CTS and DCD on, 0x09 marks the same two as changed.
  EXPECT_EQ(ReadBytes(6), (Bytes{'a', 0xFF, 0x00, 0xFF, 0x03, 0x09 | 0x90}));
  ASSERT_EQ(VendorOut(bridge::kEscapeChar, 0), STATUS_SUCCESS);
  peer_->Send({0xFF});
  Run(10 * kMillisecond);
  // Escape character 0 turns insertion off, so 0xFF arrives as a single plain byte.
  EXPECT_EQ(ReadBytes(1), (Bytes{0xFF}));
}

TEST_F(BridgeTest, DataLeaveAtTheSetRateThroughALoopbackPlugOnlyWhileEnabled) {
  struct Case {
    uint32_t rate;
    USHORT line;  // wValue of the line-control request
    double bits;
  };
  // A character with a start bit, eight data bits and a stop bit takes 10 bit times; parity or a
  // second stop bit makes it 11.
  for (Case c : {Case{115200, 8 << 8, 10}, Case{9600, 8 << 8 | 2 << 4, 11}, Case{57600, 8 << 8 | 2, 11}}) {
    SCOPED_TRACE(c.rate);
    UartBridge& b = Plug();
    b.PlugSerial(std::make_shared<LoopbackPlug>());
    ASSERT_EQ(VendorOut(bridge::kBaudDivisor, static_cast<USHORT>((7372800 / c.rate + 1) >> 1)), STATUS_SUCCESS);
    ASSERT_EQ(VendorOut(bridge::kLineControl, c.line), STATUS_SUCCESS);
    // Disabled, the UART drops what it is given.
    ASSERT_EQ(Write({'n', 'o'}), STATUS_SUCCESS);
    Run(10 * kMillisecond);
    ASSERT_EQ(Enable(), STATUS_SUCCESS);
    // A tenth of the bit rate is about one second of data: 11520 bytes at 115200 baud.
    size_t total = c.rate / 10;
    Bytes data(total);
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so lost or
    // swapped bytes show up.
    for (size_t i = 0; i < total; ++i) data[i] = static_cast<uint8_t>(i * 7);
    Time start = scheduler().Now();
    std::vector<Bytes> chunks;
    for (size_t at = 0; at < total; at += 4096) {
      chunks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                          data.begin() + static_cast<std::ptrdiff_t>(std::min(total, at + 4096)));
    }
    std::vector<std::unique_ptr<Pending>> writes;
    for (Bytes& chunk : chunks) {
      // All writes are queued before any is waited for, so the next transfer is ready when one
      // ends and no gap lowers the measured rate. The URBs point into `chunks`, which must stay
      // unchanged until the writes have completed.
      writes.push_back(client_->Start(client_->BulkUrb(bridge::kBulkOut, chunk.data(), static_cast<ULONG>(chunk.size()), 0)));
    }
    Bytes back = ReadBytes(total);
    double seconds = static_cast<double>(scheduler().Now() - start) / kSecond;
    for (auto& w : writes) {
      EXPECT_EQ(client_->Wait(*w), STATUS_SUCCESS);
      client_->Free(*w);
    }
    EXPECT_EQ(back, data);
    double line = c.rate / c.bits;
    // The expected rate is 11520 bytes a second for 115200 baud at 10 bits, and about 873 for 9600
    // at 11. The 2% leaves room for the transfers' own delay.
    EXPECT_NEAR(total / seconds, line, line * 0.02);
  }
}

TEST_F(BridgeTest, ScriptedPeerAnswersAndReadsComeRaw) {
  UartBridge& b = Plug();
  ASSERT_EQ(Enable(), STATUS_SUCCESS);
  ASSERT_EQ(VendorOut(bridge::kBaudDivisor, 32), STATUS_SUCCESS);
  peer_->on_character = [](ScriptedPeer& p, uint8_t c) {
    if (c == '\r') p.Send({'O', 'K', '\r', '\n'});
  };
  ASSERT_EQ(Write({'A', 'T', '\r'}), STATUS_SUCCESS);
  EXPECT_EQ(ReadBytes(4), (Bytes{'O', 'K', '\r', '\n'}));
  ASSERT_EQ(peer_->received_at().size(), 3u);
  // The command's characters follow each other without a pause, so two arrivals are one character
  // time apart, give or take one unit of rounding.
  EXPECT_NEAR(static_cast<double>(peer_->received_at()[2] - peer_->received_at()[1]),
              b.uart().line().CharacterTime(), 1.0);
}

TEST_F(BridgeTest, ModelDescribedByAHexFileServesItsOwnEndpoints) {
  BridgeOptions o;
  // The configuration's total length 0x20 is 32 bytes: 9 + 9 + 7 + 7. The revision bytes 00 01
  // read as 0x0100, which together with the vendor ID makes this an early-firmware model.
  o.descriptor_hex =
      "device\n12 01 10 01 00 00 00 40 8B 2E 60 EA 00 01 00 00 00 01\n"
      "configuration\n09 02 20 00 01 01 00 80 32\n"
      "09 04 00 00 02 FF 00 00 00\n"
      "07 05 82 02 40 00 00  07 05 03 02 40 00 00\n";
  UartBridge& b = Plug(o);
  EXPECT_TRUE(b.usable()) << b.descriptor_error();
  EXPECT_TRUE(b.quirk());
  EXPECT_EQ(b.bulk_in(), 0x82);
  EXPECT_EQ(b.bulk_out(), 0x03);
  b.PlugSerial(std::make_shared<LoopbackPlug>());
  ASSERT_EQ(Enable(), STATUS_SUCCESS);
  // Write takes the endpoint from the model's bulk_out(), so the data go to 0x03 as the text
  // describes.
  ASSERT_EQ(Write({'h', 'e', 'x'}), STATUS_SUCCESS);
  Bytes in(64);
  ULONG n = 0;
  // All three characters are back before the read starts, so a single transfer can bring them
  // together.
  Run(20 * kMillisecond);
  ASSERT_EQ(client_->Bulk(0x82, in, USBD_SHORT_TRANSFER_OK, &n), STATUS_SUCCESS);
  EXPECT_EQ(in, (Bytes{'h', 'e', 'x'}));
}

}  // namespace
