// The simulated machine: one object per test (or per ze88sim run) that owns every simulated
// thread, the virtual clock, the verifier and the state of each kernel manager.
//
// Model (see architecture.md, "The simulation"):
//  - Every flow of control is a simulated thread, a fiber on the host thread that runs the
//    machine. Exactly one runs at a time; hand-over happens only at waits, spin-lock
//    acquisitions, explicit yields and the end of a unit of work (a DPC, a work item, a hardware event). Seed 0 picks among runnable threads
//    first-come; another seed picks pseudo-randomly, and the same seed replays the same run.
//  - The virtual clock moves only when no thread can run, straight to the next due event.
//  - The thread that constructs a Machine becomes its first application thread and holds the
//    machine until it waits.
//
// This is the simulation's own C++ interface, for the platform, devices, tools and tests.
// Driver code never includes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace sim {

class Machine;
class Scheduler;
class Verifier;
class Pool;

// A manager's state on one machine (the registry, the object namespace, the PnP tree ...).
// Created on first use by Machine::Get<T>(), destroyed in reverse order of creation when the
// machine ends, after every simulated thread has stopped.
class Component {
 public:
  virtual ~Component() = default;
  // Called once when the machine shuts down, while simulated threads can still run, in reverse
  // order of creation. A component that owns devices or drivers tears them down here.
  virtual void Shutdown() {}
  // Called after Shutdown of every component: report what is still held (leaks) through the
  // verifier.
  virtual void ReportLeaks() {}
};

struct MachineOptions {
  uint64_t seed = 0;
  std::string name = "machine";
};

class Machine {
 public:
  explicit Machine(MachineOptions options = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine of the running simulated thread; nullptr on a host thread outside any machine.
  static Machine* Current();
  // Like Current(), but a fatal error when there is none.
  static Machine& Require();

  uint64_t seed() const { return options_.seed; }
  const MachineOptions& options() const { return options_; }

  Scheduler& scheduler() { return *scheduler_; }
  Verifier& verifier() { return *verifier_; }
  Pool& pool() { return *pool_; }

  // The state of one manager, created on first use. T has a constructor T(Machine&).
  template <class T>
  T& Get() {
    for (auto& [type, component] : components_) {
      if (type == std::type_index(typeid(T))) return static_cast<T&>(*component);
    }
    auto owned = std::make_unique<T>(*this);
    T& ref = *owned;
    components_.emplace_back(std::type_index(typeid(T)), std::move(owned));
    return ref;
  }
  template <class T>
  T* Find() {
    for (auto& [type, component] : components_) {
      if (type == std::type_index(typeid(T))) return static_cast<T*>(component.get());
    }
    return nullptr;
  }

  // Ends the machine: shuts the components down, runs what is still runnable, reports leaks,
  // stops every simulated thread. Called by the destructor if not called before; a test calls it
  // itself to check the verifier's findings before the machine goes.
  void Finish();
  bool finished() const { return finished_; }

 private:
  MachineOptions options_;
  std::unique_ptr<Verifier> verifier_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Scheduler> scheduler_;
  std::vector<std::pair<std::type_index, std::unique_ptr<Component>>> components_;
  bool finished_ = false;
  bool finishing_ = false;
  Machine* outer_ = nullptr;  // the host thread's machine before this one
};

}  // namespace sim
