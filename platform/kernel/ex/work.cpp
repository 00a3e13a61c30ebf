// The system work queues: items run at PASSIVE_LEVEL on system worker threads. A queue starts
// with one worker on first use; whenever every worker of a queue is blocked while an item
// waits, another worker starts, so work routines may wait for one another.
#include <wdm/ex.h>

#include <vector>

#include "platform/kernel/ke/kernel.h"
#include "platform/kernel/sim/pool.h"

namespace ex {
namespace {

using ke::Hex;
using ke::T;

constexpr size_t kMaxWorkersPerQueue = 64;

class WorkQueues final : public sim::Component {
 public:
  explicit WorkQueues(sim::Machine& machine) : machine_(machine) {
    queues_[0].name = "critical";
    queues_[1].name = "delayed";
    for (auto& q : queues_) InitializeListHead(&q.items);
    free_check_ = machine.pool().AddFreeCheck([this](const void* p, size_t size) {
      return QueuedItemIn(p, size);
    });
  }
  ~WorkQueues() override { machine_.pool().RemoveFreeCheck(free_check_); }

  void Queue(PWORK_QUEUE_ITEM item, WORK_QUEUE_TYPE type) {
    WorkQueue& q = queues_[type == DelayedWorkQueue ? 1 : 0];
    for (PLIST_ENTRY e = q.items.Flink; e != &q.items; e = e->Flink) {
      if (e == &item->List) {
        machine_.verifier().Report(sim::rule::kBadParameter,
                                   "ExQueueWorkItem of work item " + Hex(item) +
                                       ", which is already queued");
        return;
      }
    }
    InsertTailList(&q.items, &item->List);
    if (q.workers.empty()) {
      StartWorker(q);
      return;
    }
    q.Notify();
    MaybeGrow(q);
  }

 private:
  struct WorkQueue final : public sim::Waitable {
    const char* name = "";
    LIST_ENTRY items;
    std::vector<sim::Thread*> workers;
    bool Signalled(const sim::Thread&) const override { return !IsListEmpty(&items); }
    std::string Describe() const override { return std::string("the ") + name + " work queue"; }
  };

  std::string QueuedItemIn(const void* p, size_t size) const {
    auto begin = reinterpret_cast<uintptr_t>(p);
    for (const auto& q : queues_) {
      for (PLIST_ENTRY e = q.items.Flink; e != &q.items; e = e->Flink) {
        auto item = reinterpret_cast<uintptr_t>(CONTAINING_RECORD(e, WORK_QUEUE_ITEM, List));
        if (item < begin + size && begin < item + sizeof(WORK_QUEUE_ITEM)) {
          return "a queued work item at " + Hex(reinterpret_cast<const void*>(item));
        }
      }
    }
    return {};
  }

  void StartWorker(WorkQueue& q) {
    std::string name = std::string(q.name) + " worker " + std::to_string(q.workers.size() + 1);
    q.workers.push_back(machine_.scheduler().CreateThread(name, [this, &q] { Worker(q); }));
  }

  // Called when a worker of `q` is about to block, and after an item is queued.
  void MaybeGrow(WorkQueue& q) {
    if (IsListEmpty(&q.items) || q.workers.size() >= kMaxWorkersPerQueue) return;
    for (sim::Thread* t : q.workers) {
      if (!t->blocked()) return;
    }
    StartWorker(q);
  }

  void Worker(WorkQueue& q) {
    sim::Thread& self = T();
    sim::Scheduler& s = machine_.scheduler();
    self.on_block = [this, &q] { MaybeGrow(q); };
    for (;;) {
      s.Wait(q);
      if (IsListEmpty(&q.items)) continue;
      PLIST_ENTRY entry = RemoveHeadList(&q.items);
      PWORK_QUEUE_ITEM item = CONTAINING_RECORD(entry, WORK_QUEUE_ITEM, List);
      // The routine may free the item: nothing of it is read once the routine is called.
      PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
      PVOID parameter = item->Parameter;
      self.activity = "work item " + Hex(item);
      routine(parameter);
      if (self.irql != PASSIVE_LEVEL) {
        machine_.verifier().Report(sim::rule::kIrqlMismatch,
                                   "work routine returned at IRQL " + std::to_string(self.irql));
        self.irql = PASSIVE_LEVEL;
      }
      if (!self.held_spin_locks.empty() || !self.held_mutexes.empty()) {
        machine_.verifier().Report(sim::rule::kLockHeldOnReturn,
                                   "work routine returned holding a lock");
        self.held_spin_locks.clear();  // reported once, not again at every later item
        self.held_mutexes.clear();
      }
      self.activity.clear();
      s.Yield();  // the end of a unit of work
    }
  }

  sim::Machine& machine_;
  WorkQueue queues_[2];
  uint64_t free_check_ = 0;
};

}  // namespace
}  // namespace ex

extern "C" {

// IRQL <= DISPATCH_LEVEL.
VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType) {
  ke::CheckIrqlAtMost("ExQueueWorkItem", DISPATCH_LEVEL);
  if (WorkItem == NULL || WorkItem->WorkerRoutine == NULL || QueueType < CriticalWorkQueue ||
      QueueType >= MaximumWorkQueue) {
    ke::M().verifier().Report(sim::rule::kBadParameter,
                              "ExQueueWorkItem with no item, no routine or an unknown queue");
    return;
  }
  ke::M().Get<ex::WorkQueues>().Queue(WorkItem, QueueType);
}

}  // extern "C"
