/*
 * Pushes 75 distinct items from three producers through a four-slot ring to two consumers, once
 * per seed. A producer claims a free slot, writes under the ring lock and then signals a filled
 * one; a consumer does the reverse and tallies the item. The body waits for every thread before it
 * reads the tally without a lock.
 */
#include <wdm.h>

#include <vector>

#include "tests/support/sim_test.h"

namespace {

// A bounded buffer between producers and consumers built from the kernel's own objects: two
// semaphores for free and filled slots, a spin lock for the ring, a mutex around the consumers'
// tally, pauses and time-outs on the clock. Every item must be taken exactly once under every
// interleaving.
TEST(KernelStress, ProducersAndConsumersUnderManySeeds) {
  sim::test::ForEachSeed(30, [](sim::Machine& m) {
    constexpr int kSlots = 4;
    constexpr int kProducers = 3;
    constexpr int kItemsEach = 25;
    struct Shared {
      KSEMAPHORE free_slots, filled;
      KSPIN_LOCK ring_lock;
      KMUTEX tally_lock;
      int ring[kSlots];
      int head = 0, tail = 0;
      std::vector<int> taken;
      int taken_count = 0;
    } s;
    KeInitializeSemaphore(&s.free_slots, kSlots, kSlots);
    KeInitializeSemaphore(&s.filled, 0, kSlots);
    KeInitializeSpinLock(&s.ring_lock);
    KeInitializeMutex(&s.tally_lock, 0);
    s.taken.assign(kProducers * kItemsEach, 0);

    // Call this only after a successful wait on filled, since the ring is read without a check for
    // emptiness. The slot is given back after its item has been copied out, so a producer cannot
    // overwrite it too early.
    auto take_one = [&s]() -> int {
      KIRQL irql;
      KeAcquireSpinLock(&s.ring_lock, &irql);
      int item = s.ring[s.tail];
      s.tail = (s.tail + 1) % kSlots;
      KeReleaseSpinLock(&s.ring_lock, irql);
      KeReleaseSemaphore(&s.free_slots, 0, 1, FALSE);
      return item;
    };
    std::vector<sim::Thread*> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.push_back(m.scheduler().CreateThread("producer", [&s, p] {
        for (int i = 0; i < kItemsEach; ++i) {
          // The wait comes before the spin lock, because blocking with the lock held would keep
          // consumers from emptying a slot.
          KeWaitForSingleObject(&s.free_slots, Executive, KernelMode, FALSE, NULL);
          KIRQL irql;
          KeAcquireSpinLock(&s.ring_lock, &irql);
          // Numbers run from 0 to 74 without overlap, as producer 2's item 3 is 2 * 25 + 3 = 53,
          // and index the tally directly.
          s.ring[s.head] = p * kItemsEach + i;
          s.head = (s.head + 1) % kSlots;
          KeReleaseSpinLock(&s.ring_lock, irql);
          KeReleaseSemaphore(&s.filled, 0, 1, FALSE);
          if (i % 7 == 0) {
            LARGE_INTEGER pause = sim::test::Relative(sim::Milliseconds(1));
            KeDelayExecutionThread(KernelMode, FALSE, &pause);
          }
        }
      }));
    }
    for (int c = 0; c < 2; ++c) {
      threads.push_back(m.scheduler().CreateThread("consumer", [&s, &take_one] {
        for (;;) {
          // Set afresh for each wait and far longer than a producer's pause, so it runs out only
          // after the last item.
          LARGE_INTEGER timeout = sim::test::Relative(sim::Milliseconds(200));
          if (KeWaitForSingleObject(&s.filled, Executive, KernelMode, FALSE, &timeout) ==
              STATUS_TIMEOUT) {
            return;  // nothing more is coming
          }
          int item = take_one();
          KeWaitForSingleObject(&s.tally_lock, Executive, KernelMode, FALSE, NULL);
          ++s.taken[item];
          ++s.taken_count;
          KeReleaseMutex(&s.tally_lock, FALSE);
        }
      }));
    }
    for (sim::Thread* t : threads) m.scheduler().Wait(*t);
    for (int i = 0; i < kProducers * kItemsEach; ++i) {
      EXPECT_EQ(s.taken[i], 1) << "item " << i;
    }
    EXPECT_EQ(s.taken_count, kProducers * kItemsEach);
    // All four slots must be free again, and a mutex state of 1 means nobody owns it.
    EXPECT_EQ(KeReadStateSemaphore(&s.free_slots), kSlots);
    EXPECT_EQ(KeReadStateMutex(&s.tally_lock), 1);
  });
}

}  // namespace
