// A program opens the modem driver's COM port on the loop-back device, sets it up, writes and
// reads, and closes it; the port is exclusive and leaves nothing behind when unplugged.
#include "tests/serial/serial_fixture.h"

namespace {

using serialtest::SerialTest;

class PortTest : public SerialTest {};

TEST_F(PortTest, ProgramOpensWritesReadsBackAndCloses) {
  ASSERT_NE(Plug(), nullptr);
  ASSERT_TRUE(started()) << sim::DevnodeStateName(devnode_->state) << " problem " << devnode_->problem;
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE) << GetLastError();
  // Exclusive: a second open is refused.
  HANDLE second = Open();
  EXPECT_EQ(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  DCB dcb;
  ASSERT_TRUE(GetCommState(file_, &dcb));
  EXPECT_EQ(dcb.BaudRate, 1200u);
  EXPECT_EQ(dcb.ByteSize, 7);
  dcb.BaudRate = 115200;
  dcb.ByteSize = 8;
  ASSERT_TRUE(SetCommState(file_, &dcb));
  SetTimeouts(file_, 0, 0, 1000);

  const char text[] = "hello, handset";
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file_, text, sizeof(text), &written, nullptr));
  EXPECT_EQ(written, sizeof(text));
  char back[sizeof(text)] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(file_, back, sizeof(back), &read, nullptr));
  EXPECT_EQ(read, sizeof(text));
  EXPECT_STREQ(back, text);
  EXPECT_TRUE(CloseHandle(file_));
  file_ = INVALID_HANDLE_VALUE;
  scheduler().RunUntilIdle();
  Unplug();
}

}  // namespace
