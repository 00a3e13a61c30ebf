// ze88sim: boots a simulated PC and prints what it holds.
#include <cstdio>
#include <cstring>

int ShowUsbDevice(int argc, char** argv);  // usb.cpp

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "usb") == 0) return ShowUsbDevice(argc - 2, argv + 2);
  std::printf("ze88sim: simulated machine (kernel core being built)\n");
  return 0;
}
