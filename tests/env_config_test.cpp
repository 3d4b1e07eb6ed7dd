// The parser of vornDebugTags, vornDebugTargets and vornDebugFile, compiled
// in: which threshold each tag gets, which targets change, which path is
// taken, and which entries are refused.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "env_config.h"

namespace {

// Every complaint as "entry: reason".
struct Complaints {
  std::vector<std::string> seen;
  static void add(void *context, const char *, const char *entry, size_t length,
                  const char *reason) {
    static_cast<Complaints *>(context)->seen.push_back(std::string(entry, length) + ": " + reason);
  }
};

std::string joined(const std::vector<std::string> &v) {
  std::string out;
  for (auto &s : v) out += "[" + s + "] ";
  return out;
}

constexpr UINT32 kGlobal = 0x800;

struct TagCase {
  std::string text;
  std::vector<std::pair<const char *, UINT32>> thresholds; // tag, expected threshold
  std::vector<std::string> refused;                        // entries refused, in order
};

const std::string k63(63, 'a'), k64(64, 'a'), kB63 = "b" + k63;

const TagCase kTagCases[] = {
    // Forms: exact, prefix, and the level forms of vornDebugLevel.
    {"usb=400,net*=900",
     {{"usb", 0x400},
      {"usb2", kGlobal},
      {"us", kGlobal},
      {"USB", kGlobal},
      {"net", 0x900},
      {"net0", 0x900},
      {"ne", kGlobal},
      {"", kGlobal},
      {nullptr, kGlobal}},
     {}},
    {"a=ff,b=0x1000,c=-1,d=+0X1f,e=100000000,f=0,g=-0x10",
     {{"a", 0xFF},
      {"b", 0x1000},
      {"c", 0xFFFFFFFFu},
      {"d", 0x1F},
      {"e", 0xFFFFFFFFu},
      {"f", 0},
      {"g", 0xFFFFFFF0u}},
     {}},
    // Blanks around entries, patterns and levels; blanks inside a pattern stay.
    {" usb = 0x400 , \tnet* =900\t,my tag=10",
     {{"usb", 0x400}, {" usb", kGlobal}, {"net1", 0x900}, {"my tag", 0x10}},
     {}},
    // Empty entries are skipped.
    {",, usb=400,, ,", {{"usb", 0x400}}, {}},
    {"", {{"usb", kGlobal}}, {}},
    // Longest match, whatever the order of the entries; an exact pattern
    // beats a prefix of the same text.
    {"n*=100,ne*=200,net*=300,net=400,netx*=500",
     {{"n", 0x100},
      {"nz", 0x100},
      {"ne", 0x200},
      {"net", 0x400},
      {"netw", 0x300},
      {"netx", 0x500},
      {"netxy", 0x500},
      {"m", kGlobal}},
     {}},
    {"netx*=500,net=400,net*=300,ne*=200,n*=100",
     {{"n", 0x100},
      {"ne", 0x200},
      {"net", 0x400},
      {"netw", 0x300},
      {"netxy", 0x500},
      {"", kGlobal},
      {nullptr, kGlobal}},
     {}},
    // "*" matches every tag, the empty and the null one too, below longer patterns.
    {"*=10,usb=400", {{"usb", 0x400}, {"disk", 0x10}, {"", 0x10}, {nullptr, 0x10}}, {}},
    // A pattern given again takes the later level.
    {"usb=400,usb=500,*=1,*=2", {{"usb", 0x500}, {"x", 0x2}}, {}},
    // Bad entries are refused one by one; the others apply.
    {"usb,=400,a=,b=1fz,c=zz,d=0x,*x=1,x**=1,e=1 2,good=300",
     {{"good", 0x300},
      {"usb", kGlobal},
      {"a", kGlobal},
      {"b", kGlobal},
      {"d", kGlobal},
      {"x", kGlobal},
      {"e", kGlobal}},
     {"usb", "=400", "a=", "b=1fz", "c=zz", "d=0x", "*x=1", "x**=1", "e=1 2"}},
    // Patterns up to 63 bytes.
    {k63 + "=100," + k64 + "=200,b" + k63 + "*=300",
     {{k63.c_str(), 0x100}, {k64.c_str(), kGlobal}, {kB63.c_str(), kGlobal}},
     {k64 + "=200", "b" + k63 + "*=300"}},
};

TEST(EnvTags, ThresholdPerTagAndRefusedEntries) {
  for (const TagCase &c : kTagCases) {
    SCOPED_TRACE("vornDebugTags=" + c.text);
    tag_table table;
    Complaints complaints;
    parse_tags(c.text.c_str(), &table, Complaints::add, &complaints);
    for (auto &[tag, expected] : c.thresholds) {
      EXPECT_EQ(tag_threshold(&table, tag, kGlobal), expected) << "tag " << (tag ? tag : "(null)");
      // The quick lookup of the line path answers the same, or not at all.
      int undecided = 0;
      UINT32 quick = tag_lookup(&table, tag, kGlobal, 1, &undecided);
      if (!undecided) {
        EXPECT_EQ(quick, expected) << "quick, tag " << (tag ? tag : "(null)");
      }
    }
    ASSERT_EQ(complaints.seen.size(), c.refused.size()) << joined(complaints.seen);
    for (size_t i = 0; i < c.refused.size(); i++)
      EXPECT_EQ(complaints.seen[i].substr(0, c.refused[i].size() + 2), c.refused[i] + ": ");
  }
}

// Tags that end right before a page that cannot be read: the lookup must
// neither fault nor match what lies past the terminator.
TEST(EnvTags, TagsAtTheEndOfAPage) {
  long page = sysconf(_SC_PAGESIZE);
  char *map =
      (char *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
  tag_table table;
  parse_tags("usb=400,us=300,usbx*=500,u*=200,usbcontroller=600", &table, nullptr, nullptr);
  struct {
    const char *tag;
    UINT32 expected;
  } cases[] = {{"usb", 0x400},           {"us", 0x300},         {"usbxy", 0x500}, {"u", 0x200},
               {"usbcontroller", 0x600}, {"usbcontrol", 0x200}, {"v", kGlobal},   {"", kGlobal}};
  for (auto &c : cases) {
    // Right before the unreadable page, and 8 bytes earlier, where a word
    // load that reads past the terminator stays in the page; and at the
    // page's first byte.
    size_t len = strlen(c.tag) + 1;
    for (long back : {0L, 8L, page - (long)len}) {
      char *at = map + page - len - back;
      memcpy(at, c.tag, len);
      memset(at + len, 'x', (size_t)back); // past the terminator: must not count
      EXPECT_EQ(tag_threshold(&table, at, kGlobal), c.expected) << c.tag << " back " << back;
      int undecided = 0;
      UINT32 quick = tag_lookup(&table, at, kGlobal, 1, &undecided);
      if (!undecided) {
        EXPECT_EQ(quick, c.expected) << "quick " << c.tag << " back " << back;
      }
    }
  }
  munmap(map, 2 * page);
}

// The line path's quick lookup must decide these itself: patterns of up to
// 8 bytes, the tag's first byte shared by patterns that do not match it or
// by none. Only then does a dropped line stay within its few instructions.
TEST(EnvTags, QuickLookupDecidesShortPatterns) {
#ifdef TAG_BYTEWISE
  GTEST_SKIP() << "sanitizer builds read the tag a byte at a time";
#endif
  tag_table table;
  parse_tags("usbhost=900,usb2*=900,net*=10,disk=200,snd=600", &table, nullptr, nullptr);
  struct {
    const char *tag;
    UINT32 expected;
  } cases[] = {{"usb", kGlobal}, {"usb2x", 0x900}, {"v", kGlobal}, {"netx", 0x10}, {"sn", kGlobal}};
  // Away from a page's first and last bytes, where the quick lookup may pass.
  alignas(64) char buf[64];
  for (auto &c : cases) {
    strcpy(buf + 8, c.tag);
    int undecided = 0;
    UINT32 quick = tag_lookup(&table, buf + 8, kGlobal, 1, &undecided);
    EXPECT_EQ(undecided, 0) << c.tag;
    EXPECT_EQ(quick, c.expected) << c.tag;
  }
}

TEST(EnvTags, UnsetAndEmptyMatchNothingAndNeverReadTheTag) {
  for (const char *text : {(const char *)nullptr, "", " , "}) {
    tag_table table;
    parse_tags(text, &table, nullptr, nullptr);
    EXPECT_EQ(table.count, 0);
    EXPECT_EQ(table.has_any, 0);
    // The line path looks at the tag only for levels in [low, high).
    EXPECT_EQ(table.low, 0xFFFFFFFFu);
    EXPECT_EQ(table.high, 0u);
    EXPECT_EQ(tag_threshold(&table, "usb", 0x123), 0x123u);
  }
}

TEST(EnvTags, SixteenPatternsAreKeptAndTheRestRefused) {
  std::string text;
  for (int i = 0; i < 17; i++) text += "t" + std::to_string(i) + "=" + std::to_string(i + 1) + ",";
  text += "t0=ff"; // a pattern already kept still takes a new level
  tag_table table;
  Complaints complaints;
  parse_tags(text.c_str(), &table, Complaints::add, &complaints);
  ASSERT_EQ(complaints.seen.size(), 1u) << joined(complaints.seen);
  EXPECT_EQ(complaints.seen[0].rfind("t16=17: ", 0), 0u) << complaints.seen[0];
  EXPECT_EQ(tag_threshold(&table, "t0", kGlobal), 0xFFu);
  for (int i = 1; i < 16; i++)
    EXPECT_EQ(tag_threshold(&table, ("t" + std::to_string(i)).c_str(), kGlobal),
              (UINT32)std::stoul(std::to_string(i + 1), nullptr, 16));
  EXPECT_EQ(tag_threshold(&table, "t16", kGlobal), kGlobal);
  EXPECT_EQ(table.low, 2u);
  EXPECT_EQ(table.high, 0xFFu);
}

struct TargetCase {
  const char *text;
  std::vector<int> enable; // per name: -1 unchanged, 0 off, 1 on
  size_t refused;
};

TEST(EnvTargets, ChangesByExactNameAndRefusedEntries) {
  // The last two names as a table could hold them: 15 bytes, and 16 bytes
  // without a terminator, which SetTarget never matches.
  const char *names[] = {"StdOut", "File", "Syslog", "ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNOP"};
  const TargetCase cases[] = {
      {"+StdOut,-File", {1, 0, -1, -1, -1}, 0},
      {" + StdOut , ,\t-File ", {1, 0, -1, -1, -1}, 0},
      {"+Syslog,-Syslog,+File", {-1, 1, 0, -1, -1}, 0},
      {"", {-1, -1, -1, -1, -1}, 0},
      {"+ABCDEFGHIJKLMNO,+ABCDEFGHIJKLMNOP", {-1, -1, -1, 1, -1}, 1},
      {"StdOut,+stdout,+Std,+StdOutX,+,-,*File,+File+,+Nope,-Syslog", {-1, -1, 0, -1, -1}, 9},
  };
  for (const TargetCase &c : cases) {
    SCOPED_TRACE(std::string("vornDebugTargets=") + c.text);
    signed char enable[5];
    Complaints complaints;
    parse_targets(c.text, names, 5, enable, Complaints::add, &complaints);
    for (int i = 0; i < 5; i++) EXPECT_EQ(enable[i], c.enable[i]) << names[i];
    EXPECT_EQ(complaints.seen.size(), c.refused) << joined(complaints.seen);
  }
  signed char enable[3] = {7, 7, 7};
  parse_targets(nullptr, names, 3, enable, nullptr, nullptr);
  EXPECT_EQ(std::vector<int>(enable, enable + 3), std::vector<int>({-1, -1, -1}));
}

TEST(EnvFile, PathsUpTo254BytesAreTakenWhole) {
  struct {
    std::string text;
    bool taken;
  } cases[] = {
      {"/var/tmp/fw.log", true},      {" /a b/c ", true},
      {"relative.log", true},         {std::string(254, 'p'), true},
      {std::string(255, 'p'), false}, {"", false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.text.size()));
    char path[LOG_PATH_MAX + 1];
    memset(path, 'x', sizeof path);
    Complaints complaints;
    EXPECT_EQ(parse_log_path(c.text.c_str(), path, Complaints::add, &complaints), (int)c.taken);
    EXPECT_EQ(complaints.seen.size(), c.taken ? 0u : 1u);
    if (c.taken) {
      EXPECT_EQ(std::string(path), c.text);
      for (size_t i = c.text.size(); i < sizeof path; i++) ASSERT_EQ(path[i], 0) << i;
    }
  }
  char path[LOG_PATH_MAX + 1];
  EXPECT_EQ(parse_log_path(nullptr, path, nullptr, nullptr), 0);
}

} // namespace
