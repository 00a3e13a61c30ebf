// ze88mdm's receive parsing on the KLSI-style adapter, over the packet shapes a chip or a faulty
// one can put on the bulk IN pipe: the model sends each shape as raw packets, a program reads
// with ReadFile (one after the shape, and one already waiting), and then the loop-back's data
// must follow. A framed packet's data arrive whole; a malformed packet (a count past 62 or past
// the bytes present, a header cut short) gives nothing of itself, the packets around it give
// theirs; nothing is invented from headers or filler, and reception goes on after every shape.
#include <algorithm>

#include "tests/personalities/adapter_port_fixture.h"

namespace {

using namespace sim::usb;
using personalitytest::AdapterPortTest;

// A packet {count LE16, data, filler} of `size` bytes (filler 0xEE, never a valid character of
// the test's data). `count` may disagree with the data: that is the point of some shapes.
Bytes Packet(size_t count, const std::string& data, size_t size = klsi::kPacket) {
  Bytes p(size, 0xEE);
  if (size > 0) p[0] = static_cast<uint8_t>(count);
  if (size > 1) p[1] = static_cast<uint8_t>(count >> 8);
  for (size_t i = 0; i < data.size() && 2 + i < size; ++i) p[2 + i] = static_cast<uint8_t>(data[i]);
  return p;
}
Bytes Framed(const std::string& data) { return Packet(data.size(), data); }
std::string Letters(char from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(from + i % 26);
  return s;
}

struct Shape {
  const char* name;
  std::vector<Bytes> packets;  // as the chip sends them; a full one is followed by the next
  std::string delivered;       // what ReadFile must give of them
};

std::vector<Shape> Shapes() {
  const std::string a62 = Letters('a', 62), b62 = Letters('A', 62), c5 = "klsi!";
  return {
      {"OnePacketPerTransfer", {Framed(c5)}, c5},
      {"TwoPacketsPerTransfer", {Framed(a62), Framed(c5)}, a62 + c5},
      {"TwoFullPacketsThenOne", {Framed(a62), Framed(b62), Framed(c5)}, a62 + b62 + c5},
      {"CountAtTheBound", {Framed(a62)}, a62},
      {"CountPastTheBound", {Packet(63, Letters('a', 62))}, ""},
      {"CountPastTheBoundInTheSecondPacket", {Framed(c5), Packet(64, b62)}, c5},
      // Within the two-packet transfer's length, but not within its own packet.
      {"CountReachingIntoTheSecondPacket", {Packet(100, a62), Framed(c5)}, c5},
      {"MalformedBetweenTwoTransfers", {Framed(a62), Packet(70, b62), Framed(c5)}, a62 + c5},
      {"CountWithItsHighByteSet", {Packet(0x0105, c5)}, ""},
      {"ZeroCount", {Packet(0, "")}, ""},
      {"ZeroCountThenData", {Packet(0, ""), Framed(c5)}, c5},
      {"ZeroLengthPacket", {Bytes{}}, ""},
      {"ZeroLengthPacketsBetweenData", {Framed("ab"), Bytes{}, Bytes{}, Framed("cd")}, "abcd"},
      {"OneByte", {Bytes{0x05}}, ""},
      {"OneByteAfterAFullPacket", {Framed(a62), Bytes{0x05}}, a62},
      {"ShortHeaderOnly", {Bytes{0x00, 0x00}}, ""},
      {"ShortPacketWithItsData", {Packet(3, "xyz", 5)}, "xyz"},
      {"CountLargerThanAShortPacket", {Packet(20, "0123456789", 12)}, ""},
      {"CountLargerThanTheSecondShortPacket", {Framed(a62), Packet(9, "abc", 5)}, a62},
      {"ExactlyOneByteShortOfItsCount", {Packet(4, "xyz", 5)}, ""},
      {"OneDataByte", {Framed("Q")}, "Q"},
  };
}

class KlsiFramingTest : public AdapterPortTest, public ::testing::WithParamInterface<Shape> {
 protected:
  // Reads until `want` bytes came or a read of 200 ms brings nothing.
  std::string ReadUpTo(size_t want) {
    SetTimeouts(0, 0, 200);
    std::string got(want + 256, '\0');
    size_t total = 0;
    DWORD n = 0;
    while (total < want) {
      if (!ReadFile(file_, &got[total], static_cast<DWORD>(got.size() - total), &n, nullptr) || n == 0) break;
      total += n;
    }
    got.resize(total);
    return got;
  }
};

TEST_P(KlsiFramingTest, NothingLostNorInventedAndReceptionGoesOn) {
  const Shape& shape = GetParam();
  auto adapter = std::make_shared<KlsiAdapter>();
  Plug(adapter);
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetLine(115200));
  adapter->SendRawInPackets(shape.packets);
  EXPECT_EQ(ReadUpTo(shape.delivered.size() + 1), shape.delivered);
  EXPECT_EQ(adapter->raw_in_pending(), 0u);
  // The loop-back's data after the shape: nothing of the shape is left to come after them.
  const std::string tail = Letters('a', 70) + "end";
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(file_, tail.data(), static_cast<DWORD>(tail.size()), &n, nullptr));
  EXPECT_EQ(ReadUpTo(tail.size() + 1), tail);
  COMSTAT stat{};
  DWORD errors = 0;
  ASSERT_TRUE(ClearCommError(file_, &errors, &stat));
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(stat.cbInQue, 0u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, KlsiFramingTest, ::testing::ValuesIn(Shapes()),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });


// A read already waiting, with no time-outs, when a malformed packet comes: the data after it
// still reach the read.
class KlsiWaitingReadTest : public AdapterPortTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(KlsiWaitingReadTest, AWaitingReadGetsTheDataAfterTheShape) {
  const Shape& shape = GetParam();
  auto adapter = std::make_shared<KlsiAdapter>();
  Plug(adapter);
  file_ = Open(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  SetTimeouts(0, 0, 0);
  const std::string after = "after";
  const std::string want = shape.delivered + after;
  std::string got(want.size(), '\0');
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD n = 0;
  ASSERT_FALSE(ReadFile(file_, &got[0], static_cast<DWORD>(got.size()), &n, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  std::vector<Bytes> packets = shape.packets;
  packets.push_back(Framed(after));
  adapter->SendRawInPackets(packets);
  bool done = WaitForSingleObject(ov.hEvent, 1000) == WAIT_OBJECT_0;
  if (!done) PurgeComm(file_, PURGE_RXABORT);
  GetOverlappedResult(file_, &ov, &n, TRUE);
  CloseHandle(ov.hEvent);
  EXPECT_TRUE(done);
  got.resize(n);
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Shapes, KlsiWaitingReadTest, ::testing::ValuesIn(Shapes()),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

}  // namespace
