// ze88sim's view of the composite bus driver: the functions it made of the handset's interfaces
// and the identifiers each child will answer with.
#include <cstdio>
#include <string>

#include "platform/kernel/sim/pnp.h"
#include "platform/kernel/sim/registry.h"
#include "ze88bus/ze88bus.h"

namespace {

// The characters of a counted multi-string, NULs shown as " | ".
std::string MultiText(const UNICODE_STRING& s) {
  // Goes by the counted length, since NULs inside the string separate entries and do not end it.
  // Length is in bytes, hence the division.
  std::string out;
  size_t n = s.Length / sizeof(WCHAR);
  for (size_t i = 0; i < n; ++i) {
    if (s.Buffer[i] == 0) {
      // A separator is added only if another entry follows: A, NUL, B, NUL, NUL becomes "A | B",
      // and the closing NULs add nothing.
      if (i + 1 < n && s.Buffer[i + 1] != 0) out += " | ";
    } else {
      out.push_back(static_cast<char>(s.Buffer[i]));
    }
  }
  return out;
}

// Lists the interface numbers f has absorbed, each with a leading space, and recurses for nested
// ones. If f absorbed 1 and 2, and 2 absorbed 3, the result is " 1 2(3)"; substr(1) drops the
// inner leading space.
std::string Absorbed(PZOLVCDCBUS_FUNCTION f) {
  std::string out;
  if (f->Absorbed == nullptr) return out;
  PZOLVCDCBUS_FUNCTION g = f->Absorbed;
  // The list is a ring, so the loop runs once before testing for its start.
  do {
    out += " " + std::to_string(ZOLVCDCBUS_InterfaceNumberOf(g));
    std::string inner = Absorbed(g);
    if (!inner.empty()) out += "(" + inner.substr(1) + ")";
    g = g->Next;
  } while (g != f->Absorbed);
  return out;
}

}  // namespace

// Prints the function list of every bus device of ze88bus in the tree.
void PrintBusFunctions(sim::PnpManager& pnp) {
  // Indexed by a function's Kind; values of 3 and above print as "plain".
  static const char* const kinds[] = {"plain", "communications", "audio control"};
  for (sim::Devnode* node : pnp.Devnodes()) {
    // The next line dereferences pdo, so devnodes without one are skipped.
    if (node->pdo == nullptr || node->service != u"ze88bus") continue;
    PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_GetBusContext(node->pdo->AttachedDevice);
    std::printf("functions of %s:\n", sim::RegNarrow(node->instance_path).c_str());
    // The top entry only holds the list: the functions printed are the ring in its Absorbed field.
    if (ctx == nullptr || ctx->Functions == nullptr || ctx->Functions->Absorbed == nullptr) {
      std::printf("  none (enumeration status 0x%08X)\n", ctx != nullptr ? static_cast<unsigned>(ctx->EnumerationStatus) : 0u);
      continue;
    }
    PZOLVCDCBUS_FUNCTION first = ctx->Functions->Absorbed, f = first;
    do {
      std::printf("  interface %02x: %s, class %02x/%02x/%02x", static_cast<unsigned>(ZOLVCDCBUS_InterfaceNumberOf(f)),
                  kinds[f->Kind < 3 ? f->Kind : 0], f->InterfaceClass, f->InterfaceSubClass, f->InterfaceProtocol);
      // Link and mode are shown only if both are below the no-mode value and the function has a
      // per-mode record.
      if (f->Link < ZOLVCDCBUS_NO_MODE && f->Mode < ZOLVCDCBUS_NO_MODE && f->PerModeRecord)
        std::printf(", link %u mode %02x", static_cast<unsigned>(f->Link), static_cast<unsigned>(f->Mode));
      std::string absorbed = Absorbed(f);
      if (!absorbed.empty()) std::printf(", with%s", absorbed.c_str());
      if (f->Disabled) std::printf(", disabled");
      if (f->NoDisplayInUI) std::printf(", hidden");
      std::printf("\n");
      if (!f->Disabled) {
        // The formatted string is the caller's to free, so it is copied first and then released;
        // it stays null if none was made.
        PWSTR instance = nullptr;
        ZOLVCDCBUS_FormatInstanceId(ctx, f, &instance);
        std::u16string id = instance != nullptr ? std::u16string(reinterpret_cast<const char16_t*>(instance)) : u"";
        if (instance != nullptr) ExFreePool(instance);
        std::printf("    device ID      %s\n", MultiText(f->DeviceId).c_str());
        std::printf("    instance ID    %s\n", sim::RegNarrow(id).c_str());
        std::printf("    hardware IDs   %s\n", MultiText(f->HardwareIds).c_str());
        std::printf("    compatible IDs %s\n", MultiText(f->CompatibleIds).c_str());
      }
      f = f->Next;
    } while (f != first);
  }
}
