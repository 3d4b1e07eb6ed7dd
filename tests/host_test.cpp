// The host layer: loading a module, the protocol database and shutdown.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "VornDebug.h"
#include "scratch.h"
#include "zembra.h"

// Drives the host layer as a program would: zembraLoadModule maps a module and runs the entry
// point named after its file, zembraFindProtocol looks records up by GUID, and zembraShutdown runs
// the registered cleanups. The protocol database is shared by the whole process, so whatever one
// test leaves registered is still there for the next one in the same run.
TEST(Host, LoadsTheModuleAndFindsItsRecordByGuid) {
  char error[256] = "unset";
  // 99 is not EFI_SUCCESS, so the check below proves that the loader stored the entry point's
  // result.
  unsigned int status = 99;
  ASSERT_EQ(zembraLoadModule(VORN_MODULE_PATH, &status, error, sizeof error), 0) << error;
  EXPECT_EQ(status, EFI_SUCCESS);
  EFI_GUID id = {0xF50F3C1Au, 0xE995u, 0x4D59u, {0x86, 0x34, 0xD5, 0x7C, 0x5A, 0xC6, 0xD6, 0xAF}};
  auto *debug = (DebugProtocol *)zembraFindProtocol(&id);
  ASSERT_NE(debug, nullptr);
  EXPECT_EQ(debug->Revision, 1u);
  // 0x800 is the level without vornDebugLevel in the environment; another value set there would
  // make this fail.
  EXPECT_EQ(debug->GetLogLevel(), 0x800u);
  EXPECT_EQ(debug->SetLogLevel(0x123), EFI_SUCCESS);
  EXPECT_EQ(debug->GetLogLevel(), 0x123u);
}

// The message tells at which step loading stopped: mapping the file, finding the entry point in
// it, or deriving that entry point's name from the path, where a null path already fails.
TEST(Host, ErrorsAreReportedNotFatal) {
  struct {
    const char *path;
    const char *expected;
  } cases[] = {
      {"/nonexistent/libVornDebug.so", "cannot load module"},
      {VORN_NOENTRY_PATH, "has no entry point noentryInitLinux"},
      {"", "cannot derive an entry point"},
      {nullptr, "cannot derive an entry point"},
  };
  for (auto &c : cases) {
    char error[512] = "";
    EXPECT_EQ(zembraLoadModule(c.path, nullptr, error, sizeof error), -1);
    EXPECT_NE(std::string(error).find(c.expected), std::string::npos) << error;
  }
  EXPECT_EQ(zembraLoadModule("/nonexistent.so", nullptr, nullptr, 0), -1);
}

TEST(Host, ModuleNamesAsLongAsAFileNameMayBe) {
  ScratchDir dir;
  if (pathconf(dir.path().c_str(), _PC_NAME_MAX) < 255) GTEST_SKIP() << "file names are shorter";
  // The names the long-name module's entry points are built for.
  const std::string stems[] = {std::string(247, 'n'), std::string(249, 'n')};
  // With "lib" and ".so" the stems make file names of 253 and 255 characters. InitLinux adds 9 to
  // the stem, so the longer symbol has 258 characters, more than the file name itself.
  for (const std::string &stem : stems) {
    std::string name = "lib" + stem + ".so";
    std::string link = dir / name;
    ASSERT_EQ(symlink(VORN_LONGNAME_PATH, link.c_str()), 0) << strerror(errno);
    char error[1024] = "";
    unsigned int status = 0;
    EXPECT_EQ(zembraLoadModule(link.c_str(), &status, error, sizeof error), 0) << error;
    // The entry point returns its file name's length, so a nonzero status still goes with a return
    // value of 0: the two are reported separately.
    EXPECT_EQ(status, name.size()) << "the entry point derived from the name ran";
  }
}

namespace {
// What the stray module's constructor registers: the first GUID replaces one
// of the test's own, the second is new.
const unsigned char kReplacedGuid[16] = {0x5A, 0x17, 1}, kAddedGuid[16] = {0x5A, 0x17, 2};
int own_cleanups;
unsigned int own_cleanup() { return ++own_cleanups, 0; }
} // namespace

TEST(Host, FailedLoadTakesBackWhatTheModuleRegistered) {
  int own = 7;
  ASSERT_EQ(addProtocolInstanceToDB(kReplacedGuid, &own, own_cleanup, nullptr), 0);
  char error[512] = "";
  EXPECT_EQ(zembraLoadModule(VORN_NOENTRY_REGISTERS_PATH, nullptr, error, sizeof error), -1);
  EXPECT_NE(std::string(error).find("has no entry point"), std::string::npos) << error;
  // The environment outlives the unmapped module. Without this check the lookup of the added GUID
  // would also pass if the constructor had registered nothing.
  ASSERT_STREQ(getenv("NOENTRY_REGISTERED"), "2") << "the module registered while loaded";
  // The module is unmapped: nothing may lead into it any more.
  EXPECT_EQ(zembraFindProtocol(kAddedGuid), nullptr);
  // The earlier entry has to come back with its instance and its cleanup; merely dropping the
  // module's entry would give null here.
  EXPECT_EQ(zembraFindProtocol(kReplacedGuid), &own);
  zembraShutdown();
  EXPECT_EQ(own_cleanups, 1) << "shutdown calls the test's own cleanup, and only that";
}

namespace {
int cleanup_a, cleanup_b;
unsigned int clean_a() { return ++cleanup_a, 0; }
unsigned int clean_b() { return ++cleanup_b, 0; }
} // namespace

TEST(Host, SameGuidReplacesAndShutdownCleansEachOnce) {
  unsigned char g1[16] = {1}, g2[16] = {2};
  int x = 1, y = 2, z = 3;
  EXPECT_EQ(addProtocolInstanceToDB(g1, &x, clean_a, nullptr), 0);
  // The second registration takes over the entry, and clean_a must still be counted only once for
  // the two.
  EXPECT_EQ(addProtocolInstanceToDB(g1, &y, clean_a, nullptr), 0);
  EXPECT_EQ(addProtocolInstanceToDB(g2, &z, clean_b, nullptr), 0);
  EXPECT_EQ(zembraFindProtocol(g1), &y);
  EXPECT_EQ(zembraFindProtocol(g2), &z);
  unsigned char g3[16] = {3};
  EXPECT_EQ(zembraFindProtocol(g3), nullptr);
  EXPECT_EQ(addProtocolInstanceToDB(nullptr, &x, clean_a, nullptr), -1);
  EXPECT_EQ(addProtocolInstanceToDB(g3, &x, clean_a, &x), -1) << "reserved must be 0";

  zembraShutdown();
  EXPECT_EQ(cleanup_a, 1);
  EXPECT_EQ(cleanup_b, 1);
  EXPECT_EQ(zembraFindProtocol(g1), nullptr);
  zembraShutdown();
  EXPECT_EQ(cleanup_a, 1) << "a callback runs once";
}

TEST(Host, RegistrationIsThreadSafe) {
  std::vector<std::thread> threads;
  // Static, so the addresses stay valid after the threads end; all 400 differ, which lets the
  // lookup detect a GUID paired with another entry's instance.
  static int instances[8][50];
  for (int t = 0; t < 8; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; i++) {
        unsigned char g[16] = {(unsigned char)t, (unsigned char)i, 0xEE};
        // The result is ignored because 336 of the 400 calls must be refused. The key array dies
        // with each pass, so the database has to keep its own copy of the bytes.
        addProtocolInstanceToDB(g, &instances[t][i], nullptr, nullptr);
      }
    });
  for (auto &th : threads) th.join();
  int found = 0;
  for (int t = 0; t < 8; t++)
    for (int i = 0; i < 50; i++) {
      unsigned char g[16] = {(unsigned char)t, (unsigned char)i, 0xEE};
      void *p = zembraFindProtocol(g);
      if (p) {
        EXPECT_EQ(p, &instances[t][i]);
        found++;
      }
    }
  // The database holds 64 entries; the rest are refused, never corrupted.
  EXPECT_EQ(found, 64);
}

// A host that closes the module, while other threads are inside lines, still
// reaches its record afterwards and shuts down: the module stays mapped.
TEST(Host, ModuleStaysMappedAfterDlclose) {
  char error[256] = "";
  ASSERT_EQ(zembraLoadModule(VORN_MODULE_PATH, nullptr, error, sizeof error), 0) << error;
  EFI_GUID id = {0xF50F3C1Au, 0xE995u, 0x4D59u, {0x86, 0x34, 0xD5, 0x7C, 0x5A, 0xC6, 0xD6, 0xAF}};
  auto *debug = (DebugProtocol *)zembraFindProtocol(&id);
  ASSERT_NE(debug, nullptr);
  // Lines go nowhere, so the test leaves no file behind.
  UINT32 count;
  DebugTarget *targets;
  ASSERT_EQ(debug->GetTargets(&count, &targets), EFI_SUCCESS);
  for (UINT32 i = 0; i < count; i++) {
    // The array is the caller's to free; SetTarget is what hands the change to the module.
    targets[i].Enabled = 0;
    debug->SetTarget(&targets[i]);
  }
  free(targets);
  std::atomic<int> started{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; t++)
    writers.emplace_back([&] {
      started++;
      // 0x800 equals the default threshold, so these lines pass the level filter.
      for (int i = 0; i < 5000; i++) debug->WriteToLog(0x800, "unload", L"line %d %5s", i, "x");
    });
  while (started < 3) std::this_thread::yield();
  // The host layer's reference and this one.
  void *handle = dlopen(VORN_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  dlclose(handle);
  dlclose(handle);
  for (auto &w : writers) w.join();
  // RTLD_NOLOAD yields a handle only for a module that is still mapped, so this probe, made after
  // both references are gone, shows whether it stayed. It adds a reference of its own, given back
  // below.
  handle = dlopen(VORN_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(handle, nullptr);
  if (handle) dlclose(handle);
  EXPECT_EQ(debug->GetLogLevel(), 0x800u);
  zembraShutdown();
}
