// The KLSI-style adapter model driven through the port device: descriptors of each chip
// generation, the register file, the configuration, line and flow requests, 64-byte framing both
// ways, data at the set baud rate through a loop-back plug, modem lines following a peer.
#include <cstring>

#include "tests/usb/serial_adapter_fixture.h"

using namespace sim;
using namespace sim::usb;
using usbtest::AdapterTest;
using usbtest::Pending;

namespace {

class KlsiTest : public AdapterTest {
 protected:
  KlsiAdapter& Plug(KlsiOptions options = {}) {
    auto a = std::make_shared<KlsiAdapter>(options);
    klsi_ = a.get();
    AdapterTest::Plug(a);
    return *a;
  }
  NTSTATUS Configure(uint8_t index, uint8_t word = 8, uint8_t parity = 0, uint8_t stop = 0) {
    return VendorOut(klsi::kConfigure, 0, {0x05, index, word, parity, stop});
  }
  // Frames `data` into 64-byte packets as a driver does.
  static Bytes Frame(const Bytes& data) {
    Bytes out;
    for (size_t at = 0; at < data.size(); at += klsi::kPayload) {
      size_t n = std::min(klsi::kPayload, data.size() - at);
      Bytes packet(klsi::kPacket, 0);
      packet[0] = static_cast<uint8_t>(n);
      std::copy(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n),
                packet.begin() + 2);
      out.insert(out.end(), packet.begin(), packet.end());
    }
    return out;
  }
  KlsiAdapter* klsi_ = nullptr;
};

TEST_F(KlsiTest, EachGenerationShowsAVendorInterfaceWithInterruptAndBulkPair) {
  for (uint8_t protocol : {1, 2, 3, 4}) {
    for (bool interrupt_first : {true, false}) {
      SCOPED_TRACE(testing::Message() << "protocol " << int(protocol) << (interrupt_first ? " interrupt first" : ""));
      KlsiOptions o;
      o.protocol = protocol;
      o.interrupt_endpoint_first = interrupt_first;
      KlsiAdapter& a = Plug(o);
      Bytes config;
      ASSERT_EQ(client_->GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config, 255), STATUS_SUCCESS);
      ASSERT_GE(config.size(), 9u + 9u + 3 * 7u);
      EXPECT_EQ(config[9 + 4], 3);      // bNumEndpoints
      EXPECT_EQ(config[9 + 5], 0xFF);   // vendor class
      EXPECT_EQ(config[9 + 7], protocol);
      EXPECT_EQ(config[18 + 2], interrupt_first ? klsi::kInterruptIn : klsi::kBulkIn);
      EXPECT_EQ(client_->PipeInfo(klsi::kInterruptIn)->PipeType, UsbdPipeTypeInterrupt);
      EXPECT_EQ(client_->PipeInfo(klsi::kBulkIn)->MaximumPacketSize, 64);
      EXPECT_EQ(client_->PipeInfo(klsi::kBulkOut)->MaximumPacketSize, 64);
      EXPECT_EQ(a.interface_protocol(), protocol);
      EXPECT_EQ(a.bulk_in(), klsi::kBulkIn);
    }
  }
}

TEST_F(KlsiTest, RegisterFileReadsAndWritesThroughTheRegisterRequests) {
  KlsiAdapter& a = Plug();
  Bytes v;
  ASSERT_EQ(VendorIn(klsi::kRegister, 0x0007, klsi::kRegFixup, 4, &v), STATUS_SUCCESS);
  EXPECT_EQ(v, (Bytes{0xFF, 0xFF, 0x24, 0xC0}));
  ASSERT_EQ(VendorOut(klsi::kRegister, 0, {0xB6, 0xC3, 0x04, 0x00, 0x00, 0x6A, 0x04, 0xFF, 0xDF, 0x24, 0xC0}),
            STATUS_SUCCESS);
  EXPECT_EQ(a.Register(klsi::kRegFixup), 0xC024DFFFu);
  ASSERT_EQ(VendorIn(klsi::kRegister, 0x0007, klsi::kRegFixup, 4, &v), STATUS_SUCCESS);
  EXPECT_EQ(v, (Bytes{0xFF, 0xDF, 0x24, 0xC0}));
  ASSERT_EQ(VendorIn(klsi::kRegister, 0x0007, 0x1234, 4, &v), STATUS_SUCCESS);
  EXPECT_EQ(v, (Bytes{0, 0, 0, 0}));
  ASSERT_EQ(a.register_writes().size(), 1u);
  // Malformed register requests stall: a wrong write header, a short block, a read of another kind.
  EXPECT_FALSE(NT_SUCCESS(VendorOut(klsi::kRegister, 0, {0xB6, 0xC3, 0x05, 0x00, 0x00, 0x24, 0xC0, 0, 0, 0, 0})));
  EXPECT_FALSE(NT_SUCCESS(VendorOut(klsi::kRegister, 0, {0xB6, 0xC3, 0x04, 0x00, 0x00, 0x24, 0xC0})));
  EXPECT_FALSE(NT_SUCCESS(VendorIn(klsi::kRegister, 0x0000, klsi::kRegControl, 4, &v)));
  EXPECT_EQ(a.register_writes().size(), 1u);
  EXPECT_FALSE(NT_SUCCESS(VendorOut(0x04, 0)));  // no such request
}

TEST_F(KlsiTest, ConfigurationSetsTheUartFromTheGenerationsBaudTable) {
  for (uint8_t protocol : {1, 4}) {
    SCOPED_TRACE(int(protocol));
    KlsiOptions o;
    o.protocol = protocol;
    KlsiAdapter& a = Plug(o);
    const std::vector<uint32_t>& table = klsi::BaudTable(protocol);
    for (uint8_t i = 0; i < table.size(); ++i) {
      ASSERT_EQ(Configure(i), STATUS_SUCCESS) << int(i);
      EXPECT_EQ(a.uart().line().baud, table[i]);
      EXPECT_EQ(a.baud_index(), i);
    }
    EXPECT_EQ(table.size(), protocol == 4 ? 13u : 12u);
    if (protocol == 4) {
      EXPECT_EQ(table[12], 230400u);
    }
    // An index past the table, a bad header, impossible framing: stall, the UART unchanged.
    LineSettings before = a.uart().line();
    EXPECT_FALSE(NT_SUCCESS(Configure(static_cast<uint8_t>(table.size()))));
    EXPECT_FALSE(NT_SUCCESS(VendorOut(klsi::kConfigure, 0, {0x04, 6, 8, 0, 0})));
    EXPECT_FALSE(NT_SUCCESS(Configure(6, 9)));
    EXPECT_FALSE(NT_SUCCESS(Configure(6, 8, 5)));
    EXPECT_EQ(a.uart().line(), before);
    ASSERT_EQ(Configure(6, 7, 2, 2), STATUS_SUCCESS);
    EXPECT_EQ(a.uart().line(), (LineSettings{9600, 7, 2, 2}));
  }
}

// Writes `data` framed, reads it back through the loop-back plug in 128-byte transfers; returns
// the virtual time from the write to the last byte read, and checks every IN transfer's framing.
struct Loop {
  Bytes back;
  Duration elapsed = 0;
};

TEST_F(KlsiTest, DataLeaveAtTheSetRateAndFramingThroughALoopbackPlug) {
  struct Case {
    uint8_t index, word, parity, stop;
    double bits;
  };
  for (Case c : {Case{6, 8, 0, 0, 10}, Case{0, 8, 0, 0, 10}, Case{4, 7, 2, 2, 11}}) {
    KlsiAdapter& a = Plug();
    a.PlugSerial(std::make_shared<LoopbackPlug>());
    ASSERT_EQ(Configure(c.index, c.word, c.parity, c.stop), STATUS_SUCCESS);
    uint32_t baud = klsi::BaudTable(1)[c.index];
    SCOPED_TRACE(testing::Message() << baud << " baud, " << int(c.word) << " bits");
    size_t total = baud / 8;  // about 0.8 s of line time
    Bytes data(total);
    for (size_t i = 0; i < total; ++i) data[i] = static_cast<uint8_t>(0x80 | i);
    Bytes framed = Frame(data);

    Time start = scheduler().Now();
    // The writes go out in transfers of 64 packets, as a driver sends them.
    std::vector<std::unique_ptr<Pending>> writes;
    std::vector<Bytes> write_buffers;
    for (size_t at = 0; at < framed.size(); at += 64 * klsi::kPacket) {
      write_buffers.emplace_back(framed.begin() + static_cast<std::ptrdiff_t>(at),
                                 framed.begin() + static_cast<std::ptrdiff_t>(std::min(framed.size(), at + 64 * klsi::kPacket)));
    }
    for (Bytes& b : write_buffers) {
      writes.push_back(client_->Start(client_->BulkUrb(klsi::kBulkOut, b.data(), static_cast<ULONG>(b.size()), 0)));
    }
    Loop loop;
    Bytes buffer(2 * klsi::kPacket);
    PURB urb = client_->BulkUrb(klsi::kBulkIn, buffer.data(), static_cast<ULONG>(buffer.size()), USBD_SHORT_TRANSFER_OK);
    while (loop.back.size() < total) {
      urb->UrbBulkOrInterruptTransfer.TransferBufferLength = static_cast<ULONG>(buffer.size());
      auto read = client_->Start(urb);
      ASSERT_EQ(client_->Wait(*read), STATUS_SUCCESS);
      client_->Free(*read);
      ULONG n = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
      // Whole 64-byte packets only, each with its count in bounds.
      ASSERT_EQ(n % klsi::kPacket, 0u);
      for (ULONG at = 0; at < n; at += klsi::kPacket) {
        size_t count = buffer[at] | buffer[at + 1] << 8;
        ASSERT_LE(count, klsi::kPayload);
        ASSERT_GT(count, 0u);
        loop.back.insert(loop.back.end(), buffer.begin() + at + 2, buffer.begin() + at + 2 + static_cast<std::ptrdiff_t>(count));
      }
    }
    loop.elapsed = scheduler().Now() - start;
    for (auto& w : writes) {
      EXPECT_EQ(client_->Wait(*w), STATUS_SUCCESS);
      client_->Free(*w);
    }
    Bytes expected = data;
    if (c.word < 8) {
      for (uint8_t& b : expected) b &= static_cast<uint8_t>((1u << c.word) - 1);
    }
    EXPECT_EQ(loop.back, expected);
    double rate = total / (static_cast<double>(loop.elapsed) / kSecond);
    double line = baud / c.bits;
    EXPECT_NEAR(rate, line, line * 0.02) << "characters per virtual second";
    if (write_buffers.size() > 1) {
      EXPECT_GT(a.out_naks(), 0) << "the transmit FIFO pushed back";
    }
    EXPECT_EQ(a.malformed_packets(), 0);
  }
}

// What one 128-byte IN transfer carries: a lone packet ended by a zero-length packet, two
// packets from a backlog, then the zero-length packet that follows a full one.
TEST_F(KlsiTest, InTransfersCarryOneOrTwoFramedPacketsEndedByAZeroLengthPacket) {
  KlsiAdapter& a = Plug();
  auto peer = std::make_shared<ScriptedPeer>();
  a.PlugSerial(peer);
  ASSERT_EQ(Configure(0), STATUS_SUCCESS);  // 115200
  auto read = [&](Bytes* packet_counts) {
    Bytes in(128);
    ULONG n = 0;
    EXPECT_EQ(client_->Bulk(klsi::kBulkIn, in, USBD_SHORT_TRANSFER_OK, &n), STATUS_SUCCESS);
    packet_counts->clear();
    for (ULONG at = 0; at + 2 <= n; at += klsi::kPacket) packet_counts->push_back(in[at]);
    return n;
  };
  Bytes counts;
  peer->Send({'h', 'e', 'l', 'l', 'o'});
  Run(10 * kMillisecond);
  EXPECT_EQ(read(&counts), 64u);
  EXPECT_EQ(counts, (Bytes{5}));
  peer->Send(Bytes(100, 'x'));
  Run(20 * kMillisecond);
  EXPECT_EQ(read(&counts), 128u);
  EXPECT_EQ(counts, (Bytes{62, 38}));
  EXPECT_EQ(read(&counts), 0u);
}

TEST_F(KlsiTest, OutPacketsWithACountPastTheirBoundAreDropped) {
  KlsiAdapter& a = Plug();
  auto peer = std::make_shared<ScriptedPeer>();
  a.PlugSerial(peer);
  Bytes transfer = Frame({'a', 'b'});
  Bytes bad(klsi::kPacket, 'x');
  bad[0] = 70;
  bad[1] = 0;
  transfer.insert(transfer.end(), bad.begin(), bad.end());
  Bytes last = Frame({'c'});
  transfer.insert(transfer.end(), last.begin(), last.end());
  ASSERT_EQ(Write(transfer), STATUS_SUCCESS);
  Run(100 * kMillisecond);
  EXPECT_EQ(peer->received(), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(a.malformed_packets(), 1);
}

TEST_F(KlsiTest, ModemLinesFollowThePeerAndTheLineStateRequest) {
  KlsiAdapter& a = Plug();
  auto peer = std::make_shared<ScriptedPeer>();
  a.PlugSerial(peer);
  struct Lines {
    bool cts, dsr, ri, dcd;
    uint8_t status;
  };
  for (Lines l : {Lines{false, false, false, false, 0x00}, Lines{true, false, false, false, 0x10},
                  Lines{false, true, false, false, 0x20}, Lines{false, false, true, false, 0x40},
                  Lines{false, false, false, true, 0x80}, Lines{true, true, true, true, 0xF0}}) {
    peer->SetLines(l.cts, l.dsr, l.ri, l.dcd);
    Bytes status;
    ASSERT_EQ(VendorIn(klsi::kLineStatus, 0, 0, 2, &status), STATUS_SUCCESS);
    EXPECT_EQ(status, (Bytes{l.status, 0x00}));
  }
  for (USHORT state : {0, 1, 2, 3}) {
    ASSERT_EQ(VendorOut(klsi::kLineState, state), STATUS_SUCCESS);
    EXPECT_EQ(peer->dtr(), (state & 1) != 0);
    EXPECT_EQ(peer->rts(), (state & 2) != 0);
  }
  // The interrupt endpoint reports the line status once per change.
  Bytes report(8);
  ULONG n = 0;
  ASSERT_EQ(client_->Bulk(klsi::kInterruptIn, report, USBD_SHORT_TRANSFER_OK, &n), STATUS_SUCCESS);
  EXPECT_EQ(report, (Bytes{0xF0, 0x00}));
  report.assign(8, 0);
  auto pending = client_->Start(client_->BulkUrb(klsi::kInterruptIn, report.data(), 8, USBD_SHORT_TRANSFER_OK));
  Run(50 * kMillisecond);
  EXPECT_FALSE(pending->completed);
  peer->SetLines(true, false, false, true);
  ASSERT_EQ(client_->Wait(*pending), STATUS_SUCCESS);
  EXPECT_EQ(report[0], 0x90);
  client_->Free(*pending);

  // A loop-back plug: RTS comes back as CTS, DTR as DSR and DCD.
  a.PlugSerial(std::make_shared<LoopbackPlug>());
  ASSERT_EQ(VendorOut(klsi::kLineState, 1), STATUS_SUCCESS);
  Bytes status;
  ASSERT_EQ(VendorIn(klsi::kLineStatus, 0, 0, 2, &status), STATUS_SUCCESS);
  EXPECT_EQ(status[0], 0xA0);
  ASSERT_EQ(VendorOut(klsi::kLineState, 2), STATUS_SUCCESS);
  ASSERT_EQ(VendorIn(klsi::kLineStatus, 0, 0, 2, &status), STATUS_SUCCESS);
  EXPECT_EQ(status[0], 0x10);
}

TEST_F(KlsiTest, FlowModesHoldTheTransmitterUntilThePeerAllows) {
  KlsiAdapter& a = Plug();
  auto peer = std::make_shared<ScriptedPeer>();
  a.PlugSerial(peer);
  struct Mode {
    USHORT mode;
    bool cts, dsr;  // the line that releases the transmitter
  };
  for (Mode m : {Mode{1, true, false}, Mode{2, false, true}}) {
    peer->SetLines(false, false, false, false);
    peer->ClearReceived();
    ASSERT_EQ(VendorOut(klsi::kFlow, m.mode), STATUS_SUCCESS);
    EXPECT_EQ(a.flow_mode(), m.mode);
    ASSERT_EQ(Write(Frame({'h', 'i'})), STATUS_SUCCESS);
    Run(100 * kMillisecond);
    EXPECT_TRUE(peer->received().empty()) << "mode " << m.mode;
    peer->SetLines(m.cts, m.dsr, false, false);
    Run(100 * kMillisecond);
    EXPECT_EQ(peer->received(), (Bytes{'h', 'i'}));
  }
  EXPECT_FALSE(NT_SUCCESS(VendorOut(klsi::kFlow, 3)));
}

TEST_F(KlsiTest, ModelDescribedByAHexFileServesItsOwnEndpoints) {
  KlsiOptions o;
  o.descriptor_hex =
      "device\n12 01 10 01 00 00 00 08 8A 2E 05 10 00 01 00 00 00 01\n"
      "configuration\n09 02 27 00 01 01 00 80 32\n"
      "09 04 00 00 03 00 00 04 00  # class 0, protocol 4\n"
      "07 05 83 02 40 00 00  07 05 04 02 40 00 00  07 05 85 03 08 00 01\n";
  KlsiAdapter& a = Plug(o);
  EXPECT_TRUE(a.usable()) << a.descriptor_error();
  EXPECT_EQ(a.bulk_in(), 0x83);
  EXPECT_EQ(a.bulk_out(), 0x04);
  EXPECT_EQ(a.interrupt_in(), 0x85);
  ASSERT_EQ(Configure(12), STATUS_SUCCESS);  // the protocol-4 table
  EXPECT_EQ(a.uart().line().baud, 230400u);
  a.PlugSerial(std::make_shared<LoopbackPlug>());
  ASSERT_EQ(Write(Frame({'o', 'k'})), STATUS_SUCCESS);
  Bytes in(128);
  ULONG n = 0;
  ASSERT_EQ(client_->Bulk(0x83, in, USBD_SHORT_TRANSFER_OK, &n), STATUS_SUCCESS);
  ASSERT_GE(n, 4u);
  EXPECT_EQ(in[0], 2);
  EXPECT_EQ(in[2], 'o');
  EXPECT_EQ(in[3], 'k');
}

}  // namespace

namespace {

// Raw packets go out as given, ahead of the UART's data, with the bus's transfer boundaries: two
// full packets fill a 128-byte transfer, a short or empty packet ends one, a full packet with
// nothing after it is followed by a zero-length packet.
TEST_F(KlsiTest, RawInPacketsKeepTheirShapeAndTheBussTransferBoundaries) {
  KlsiAdapter& a = Plug();
  ASSERT_EQ(Configure(0), STATUS_SUCCESS);
  Bytes full(klsi::kPacket, 0xEE), other(klsi::kPacket, 0x11);
  full[0] = 70;  // a count past the bound goes out unchanged
  a.SendRawInPackets({full, other, Bytes{0x05}, Bytes{}, full, Bytes(klsi::kPacket + 10, 0x22)});
  auto transfer = [&](ULONG* n) {
    Bytes in(2 * klsi::kPacket);
    EXPECT_EQ(client_->Bulk(klsi::kBulkIn, in, USBD_SHORT_TRANSFER_OK, n), STATUS_SUCCESS);
    in.resize(*n);
    return in;
  };
  ULONG n = 0;
  Bytes both = full;
  both.insert(both.end(), other.begin(), other.end());
  EXPECT_EQ(transfer(&n), both);
  EXPECT_EQ(transfer(&n), Bytes{0x05});
  EXPECT_EQ(transfer(&n), Bytes{});
  Bytes last = full;
  last.insert(last.end(), klsi::kPacket, 0x22);  // a packet longer than the endpoint's is cut
  EXPECT_EQ(transfer(&n), last);
  EXPECT_EQ(a.raw_in_pending(), 0u);
  a.SendRawInPackets({full});
  EXPECT_EQ(transfer(&n), full);  // ended by the zero-length packet that follows
}

}  // namespace
