// ze88sim: boots a simulated PC and prints what it holds.
#include <cstdio>

int main() {
  std::printf("ze88sim: simulated machine (kernel core being built)\n");
  return 0;
}
