// GetTargets and SetTarget against the three-row table.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include "test_support.h"

namespace {

// A new process's heap is zero, which would hide bytes of a record that
// GetTargets leaves unset: every allocation of this program starts as junk.
[[maybe_unused]] const int junk_filled = mallopt(M_PERTURB, 165);

// Owns the array that GetTargets hands out and frees it when the scope ends. The null initialiser
// keeps the destructor harmless if the call fails. Don't copy one: both destructors would free the
// same array.
struct Snapshot {
  UINT32 count = 0;
  DebugTarget *targets = nullptr;
  // EXPECT, because gtest's ASSERT macros return from the function and so can't be used in a
  // constructor.
  Snapshot() { EXPECT_EQ(GetTargets(&count, &targets), EFI_SUCCESS); }
  ~Snapshot() { free(targets); }
  const DebugTarget &operator[](int i) const { return targets[i]; }
};

bool all_zero(const char *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

} // namespace

// The table lives as long as the process, so these defaults hold only while no earlier SetTarget
// in it has changed a row.
TEST(Targets, FreshTableListsThreeTargetsInOrder) {
  Snapshot s;
  ASSERT_EQ(s.count, 3u);
  struct {
    const char *name;
    UINT32 flags;
    UINT8 enabled;
    const char *setting;
  } rows[] = {{"StdOut", 1, 0, ""}, {"File", 3, 1, "/tmp/zov.log"}, {"Syslog", 3, 0, ""}};
  for (int i = 0; i < 3; i++) {
    EXPECT_STREQ(s[i].Name, rows[i].name);
    EXPECT_EQ(s[i].Flags, rows[i].flags);
    EXPECT_EQ(s[i].Enabled, rows[i].enabled);
    EXPECT_STREQ(s[i].Setting, rows[i].setting);
    size_t name_len = strlen(rows[i].name), setting_len = strlen(rows[i].setting);
    // EXPECT_STREQ stops at the terminator, so junk behind it would pass unseen. For "File" this
    // checks the 12 bytes from Name + 4 to the end of the 16.
    EXPECT_TRUE(all_zero(s[i].Name + name_len, sizeof s[i].Name - name_len));
    EXPECT_TRUE(all_zero(s[i].Setting + setting_len, sizeof s[i].Setting - setting_len));
  }
  // The entry after the three listed rows exists in the array but has neither operation.
  EXPECT_EQ(plugins[3].Log, nullptr);
  EXPECT_EQ(plugins[3].Set, nullptr);
}

TEST(Targets, SnapshotIsTheCallersOwn) {
  {
    // The inner scope edits and frees the first array before the second is taken, so the edits
    // could only survive by having reached the table.
    Snapshot s;
    s.targets[1].Enabled = 0;
    strcpy(s.targets[1].Setting, "/elsewhere");
  }
  Snapshot again;
  EXPECT_EQ(again[1].Enabled, 1);
  EXPECT_STREQ(again[1].Setting, "/tmp/zov.log");
}

TEST(Targets, NullArgumentsAreRejected) {
  // Recognisable values in both outputs show that a rejected call writes neither of them, even
  // when only the other pointer is null.
  UINT32 count = 77;
  DebugTarget *targets = (DebugTarget *)&count;
  EXPECT_EQ(GetTargets(nullptr, &targets), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetTargets(&count, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(targets, (DebugTarget *)&count);
  EXPECT_EQ(SetTarget(nullptr), EFI_INVALID_PARAMETER);
}

TEST(Targets, NamesAreExactAndCaseSensitive) {
  // Wrong case, a prefix, a longer name and an empty one: a match must cover the whole name.
  const char *misses[] = {"file", "stdout", "SYSLOG", "Fil", "Files", ""};
  for (const char *name : misses) {
    // Enabled 0 and "/x" both differ from File's defaults, so the snapshot at the end would reveal
    // a miss that was applied anyway.
    DebugTarget t = make_target(name, 0, "/x");
    EXPECT_EQ(SetTarget(&t), EFI_NOT_FOUND) << name;
  }
  // A name that fills all 16 bytes with no terminator matches nothing, and
  // the comparison stays inside the field.
  DebugTarget t = make_target("", 0);
  memset(t.Name, 'F', sizeof t.Name);
  EXPECT_EQ(SetTarget(&t), EFI_NOT_FOUND);
  Snapshot s;
  EXPECT_EQ(s[1].Enabled, 1);
  EXPECT_STREQ(s[1].Setting, "/tmp/zov.log");
}

TEST(Targets, BytesAfterTheNamesTerminatorDoNotMatter) {
  DebugTarget t = make_target("StdOut", 1);
  // "StdOut" ends with its terminator at index 6; the garbage fills 7 to 14.
  memcpy(t.Name + 7, "garbage!", 8);
  EXPECT_EQ(SetTarget(&t), EFI_SUCCESS);
  EXPECT_EQ(Snapshot()[0].Enabled, 1);
}

TEST(Targets, EnabledByteIsStoredUnchanged) {
  VornDebugInitLinux();
  LineCapture capture;
  // 2 turns the row on just as 1 does, but must be read back as 2 rather than normalised.
  DebugTarget t = make_target("StdOut", 2);
  EXPECT_EQ(SetTarget(&t), EFI_SUCCESS);
  EXPECT_EQ(Snapshot()[0].Enabled, 2);
  WriteToLog(0x800, "t", L"to stdout");
  EXPECT_EQ(capture.texts(0).size(), 1u);
  t.Enabled = 0;
  SetTarget(&t);
  WriteToLog(0x800, "t", L"not to stdout");
  // Still one line: the second write came after the row was turned off.
  EXPECT_EQ(capture.texts(0).size(), 1u);
}

TEST(Targets, FileRecordSetsEnabledAndPathTogether) {
  DebugTarget t = make_target("File", 0, "/var/tmp/other.log");
  EXPECT_EQ(SetTarget(&t), EFI_SUCCESS);
  Snapshot s;
  EXPECT_EQ(s[1].Enabled, 0);
  EXPECT_STREQ(s[1].Setting, "/var/tmp/other.log");

  t = make_target("File", 1, "");
  EXPECT_EQ(SetTarget(&t), EFI_SUCCESS);
  Snapshot empty;
  EXPECT_EQ(empty[1].Enabled, 1);
  EXPECT_STREQ(empty[1].Setting, "");
  // An empty path is accepted and leaves nothing of the previous one behind.
  EXPECT_TRUE(all_zero(empty[1].Setting, sizeof empty[1].Setting));
}

TEST(Targets, ShorterPathClearsTheRestOfTheField) {
  DebugTarget t = make_target("File", 1, "/tmp/a-rather-long-path-name.log");
  SetTarget(&t);
  t = make_target("File", 1, "/tmp/b");
  SetTarget(&t);
  // Reads the table itself, since a snapshot would show only what GetTargets copied. "/tmp/b" has
  // 6 characters, so the zeros start at its terminator.
  EXPECT_STREQ(plugins[1].Target.Setting, "/tmp/b");
  EXPECT_TRUE(all_zero(plugins[1].Target.Setting + 6, sizeof plugins[1].Target.Setting - 6));
}

TEST(Targets, UnterminatedPathIsRefusedWhole) {
  // 255 bytes with no terminator: cutting it would name another file.
  DebugTarget good = make_target("File", 1, "/tmp/kept.log");
  ASSERT_EQ(SetTarget(&good), EFI_SUCCESS);
  // Enabled 0 against the stored 1 makes a half-applied record visible.
  DebugTarget t = make_target("File", 0);
  memset(t.Setting, 'p', sizeof t.Setting);
  EXPECT_EQ(SetTarget(&t), EFI_INVALID_PARAMETER);
  // The row's own Set function refuses the record as well when called directly.
  EXPECT_EQ(file_set(&t), EFI_INVALID_PARAMETER);
  EXPECT_STREQ(plugins[1].Target.Setting, "/tmp/kept.log");
  EXPECT_EQ(plugins[1].Target.Enabled, 1) << "a refused record changes nothing";
  // 254 bytes and the terminator in the last byte fit whole.
  t.Setting[254] = 0;
  EXPECT_EQ(SetTarget(&t), EFI_SUCCESS);
  EXPECT_EQ(Snapshot()[1].Setting, std::string(254, 'p'));
  // The other targets ignore their Setting, terminated or not.
  DebugTarget out = make_target("StdOut", 0);
  memset(out.Setting, 'q', sizeof out.Setting);
  EXPECT_EQ(SetTarget(&out), EFI_SUCCESS);
}

TEST(Targets, CallersFlagsAreIgnored) {
  const char *names[] = {"StdOut", "File", "Syslog"};
  for (const char *name : names) {
    DebugTarget t = make_target(name, 1, "/tmp/zov.log");
    t.Flags = 0xDEADBEEF;
    SetTarget(&t);
  }
  Snapshot s;
  EXPECT_EQ(s[0].Flags, 1u);
  EXPECT_EQ(s[1].Flags, 3u);
  EXPECT_EQ(s[2].Flags, 3u);
}

namespace {
int set_calls;
const DebugTarget *set_arg;
// Stands in for a row's Set: it counts calls and keeps the pointer, so the test can tell that the
// caller's own record is passed on.
EFI_STATUS failing_set(const DebugTarget *t) {
  set_calls++;
  set_arg = t;
  return EFI_DEVICE_ERROR;
}
} // namespace

TEST(Targets, SetIsAlwaysCalledAndItsStatusReturned) {
  // The table is shared, so the real function must go back before the test ends. The checks in
  // between are EXPECTs, which let a failing run still reach that line.
  DebugTargetSetFn saved = plugins[2].Set;
  plugins[2].Set = failing_set;
  DebugTarget t = make_target("Syslog", 0);
  EXPECT_EQ(SetTarget(&t), EFI_DEVICE_ERROR); // Enabled unchanged: Set still runs
  EXPECT_EQ(set_calls, 1);
  EXPECT_EQ(set_arg, &t);
  t.Enabled = 5;
  EXPECT_EQ(SetTarget(&t), EFI_DEVICE_ERROR);
  EXPECT_EQ(set_calls, 2);
  plugins[2].Set = saved;
  EXPECT_EQ(Snapshot()[2].Enabled, 5) << "the Enabled change stays whatever Set returns";
}

TEST(Targets, SyslogAndStdOutIgnoreTheirSetting) {
  DebugTarget t = make_target("Syslog", 1, "anything at all");
  EXPECT_EQ(SetTarget(&t), EFI_SUCCESS);
  t = make_target("StdOut", 1, "ignored");
  EXPECT_EQ(SetTarget(&t), EFI_SUCCESS);
  Snapshot s;
  EXPECT_STREQ(s[0].Setting, "");
  EXPECT_STREQ(s[2].Setting, "");
  // File's path is checked too, to show that neither text landed in the neighbouring row.
  EXPECT_STREQ(s[1].Setting, "/tmp/zov.log");
}
