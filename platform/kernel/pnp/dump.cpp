// The device tree as text, for ze88sim and failing tests: each devnode with its state, IDs,
// driver, device stack and interfaces.
#include <cstdio>

#include "platform/kernel/pnp/pnp_internal.h"
#include "platform/kernel/sim/registry.h"

namespace sim {

// Renders the device tree as indented text, parents before their children. Dump walks down from
// the root, writing a state line for each devnode and, below the root, its details; Join and
// StackOf format the ID lists and the device stack.
static std::string Join(const std::vector<std::u16string>& list) {
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += ", ";
    out += RegNarrow(item);
  }
  return out;
}

// Follows AttachedDevice upward from the PDO, so the bottom of the stack is printed leftmost and a
// filter attached later appears further right.
static std::string StackOf(PDEVICE_OBJECT pdo) {
  std::string out;
  for (PDEVICE_OBJECT device = pdo; device != nullptr; device = device->AttachedDevice) {
    if (!out.empty()) out += " <- ";
    std::u16string name = io::DeviceName(device);
    std::u16string driver = device->DriverObject != nullptr ? ToU16(device->DriverObject->DriverName) : u"?";
    out += RegNarrow(driver) + (name.empty() ? std::string() : " " + RegNarrow(name));
  }
  return out;
}

std::string PnpManager::Dump() {
  std::string out;
  // Declared as std::function because the body calls walk itself, which a lambda held in an auto
  // variable cannot do by name.
  std::function<void(Devnode*, int)> walk = [&](Devnode* node, int depth) {
    std::string indent(static_cast<size_t>(depth) * 2, ' ');
    out += indent + RegNarrow(node->instance_path) + "  [" + DevnodeStateName(node->state);
    if (node->problem != kProblemNone) {
      // The longest text is 33 characters (a ten-digit problem and eight hex digits), so 48 bytes
      // hold it with the NUL.
      char problem[48];
      std::snprintf(problem, sizeof(problem), ", problem %u (0x%08X)", node->problem,
                    static_cast<unsigned>(node->problem_status));
      out += problem;
    }
    if (node->disabled) out += ", disabled";
    out += "]\n";
    // The root gets only its state line; its children are still walked.
    if (node != root_) {
      if (!node->description.empty()) out += indent + "  description " + RegNarrow(node->description) + "\n";
      out += indent + "  hardware IDs " + Join(node->hardware_ids) + "\n";
      if (!node->compatible_ids.empty()) out += indent + "  compatible IDs " + Join(node->compatible_ids) + "\n";
      if (!node->service.empty()) {
        out += indent + "  service " + RegNarrow(node->service) + ", driver key " + RegNarrow(node->driver_key) + "\n";
      }
      if (node->pdo != nullptr) out += indent + "  stack " + StackOf(node->pdo) + "\n";
      for (const DeviceInterface* item : InterfacesOf(node)) {
        out += indent + "  interface " + RegNarrow(item->link) + (item->enabled ? " (enabled)" : " (disabled)") + "\n";
      }
    }
    for (Devnode* child : node->children) walk(child, depth + 1);
  };
  walk(root_, 0);
  return out;
}

}  // namespace sim
