// The test entry point, used only while the shared test support provides none (a strong main
// there takes precedence).
#include <gtest/gtest.h>

__attribute__((weak)) int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
