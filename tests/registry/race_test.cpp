// A key deleted by one thread while another opens and uses it: in either order, and under many
// seeds, every call answers as Windows would and no handle is left behind.
#include <gtest/gtest.h>
#include <wdm.h>

#include "platform/kernel/sim/registry.h"
#include "platform/kernel/sim/scheduler.h"
#include "tests/registry/registry_fixture.h"

namespace {

constexpr std::u16string_view kKey = u"\\Registry\\Machine\\SOFTWARE\\ZOLV\\Race";

// Every field starts as STATUS_PENDING, a status none of the checks accept, so a call that was not
// reached can't pass for one that answered. When the open fails, set and query keep that value and
// Check returns before it looks at them.
struct Outcome {
  NTSTATUS open = STATUS_PENDING;
  NTSTATUS set = STATUS_PENDING;
  NTSTATUS query = STATUS_PENDING;
  NTSTATUS deleted = STATUS_PENDING;
};

// The two yields, after the open and after the write, are the points where the remover can slip in
// its delete. The handle is closed even when the key has gone, because closing a handle to a
// deleted key must still succeed.
void User(sim::Machine& m, Outcome* out) {
  UnicodeText path(kKey);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, path.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  HANDLE key = nullptr;
  out->open = ZwOpenKey(&key, KEY_ALL_ACCESS, &oa);
  if (!NT_SUCCESS(out->open)) return;
  m.scheduler().Yield();
  UnicodeText name(u"v");
  ULONG v = 1;
  out->set = ZwSetValueKey(key, name.get(), 0, REG_DWORD, &v, 4);
  m.scheduler().Yield();
  UCHAR buffer[64];
  ULONG result = 0;
  out->query = ZwQueryValueKey(key, name.get(), KeyValuePartialInformation, buffer, sizeof buffer,
                               &result);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

void Remover(sim::Machine& m, Outcome* out) {
  UnicodeText path(kKey);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, path.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  HANDLE key = nullptr;
  // This open can't lose the race: RunRace creates the key before either thread starts, and this
  // is the one thread that deletes it. If it failed, deleted would stay pending and Check would
  // report that as well.
  ASSERT_EQ(ZwOpenKey(&key, DELETE, &oa), STATUS_SUCCESS);
  m.scheduler().Yield();
  out->deleted = ZwDeleteKey(key);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

// A deletion is final, so the answers can change from success to STATUS_KEY_DELETED but not back.
// A refused write therefore fixes the query's answer, while a successful write leaves both open.
void Check(const Outcome& o) {
  EXPECT_EQ(o.deleted, STATUS_SUCCESS);
  if (o.open == STATUS_OBJECT_NAME_NOT_FOUND) return;  // the key had gone before the open
  ASSERT_EQ(o.open, STATUS_SUCCESS);
  // Once deleted, every later use of the open key answers STATUS_KEY_DELETED.
  EXPECT_TRUE(o.set == STATUS_SUCCESS || o.set == STATUS_KEY_DELETED) << std::hex << o.set;
  if (o.set == STATUS_KEY_DELETED) {
    EXPECT_EQ(o.query, STATUS_KEY_DELETED);
  } else {
    EXPECT_TRUE(o.query == STATUS_SUCCESS || o.query == STATUS_KEY_DELETED) << std::hex << o.query;
  }
}

void RunRace(sim::Machine& m, bool remover_first, Outcome* out) {
  m.Get<sim::Registry>().CreatePath(kKey);
  // Counted before either thread exists, so the comparison after both waits covers the handles of
  // both.
  size_t before = m.Get<sim::HandleTable>().open_count();
  auto& s = m.scheduler();
  sim::Thread* first = remover_first ? s.CreateThread("remover", [&] { Remover(m, out); })
                                     : s.CreateThread("user", [&] { User(m, out); });
  sim::Thread* second = remover_first ? s.CreateThread("user", [&] { User(m, out); })
                                      : s.CreateThread("remover", [&] { Remover(m, out); });
  // The thread bodies hold references to this call's arguments, so both must have ended before
  // RunRace returns or reads the outcome.
  s.Wait(*first);
  s.Wait(*second);
  EXPECT_EQ(m.Get<sim::HandleTable>().open_count(), before);
  EXPECT_FALSE(m.Get<sim::Registry>().KeyExists(kKey));
  Check(*out);
}

class RegistryRaceTest : public RegistryMachineTest {};

TEST_F(RegistryRaceTest, DeleteBeforeUse) {
  // Seed 0 runs threads first-come: the first thread created gets each hand-over first.
  Outcome remover_first;
  RunRace(machine(), true, &remover_first);
  // STATUS_KEY_DELETED, rather than pending, shows that the user's open came before the delete and
  // its write after it.
  EXPECT_EQ(remover_first.set, STATUS_KEY_DELETED);
  EXPECT_EQ(remover_first.query, STATUS_KEY_DELETED);
}

TEST_F(RegistryRaceTest, UseBeforeDelete) {
  Outcome user_first;
  // The query is left to Check, which accepts either answer, since the delete may fall between
  // write and query.
  RunRace(machine(), false, &user_first);
  EXPECT_EQ(user_first.open, STATUS_SUCCESS);
  EXPECT_EQ(user_first.set, STATUS_SUCCESS);
}

TEST(RegistryRace, UnderManySeeds) {
  sim::test::ForEachSeed(60, [](sim::Machine& m) {
    Outcome out;
    // Even seeds create the remover first and odd seeds the user, so both creation orders are
    // mixed with the seeded schedules.
    RunRace(m, m.seed() % 2 == 0, &out);
  });
}

}  // namespace
