// Another local user cannot take over the log in a sticky, world-writable
// directory such as /tmp; elsewhere paths work as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "scratch.h"
#include "test_support.h"

namespace {
constexpr uid_t kStranger = 31337;
constexpr uid_t kDirOwner = 4242;
} // namespace

class Planted : public testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files owned by another user";
    shared = dir / "shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    victim = dir / "victim";
    write_file(victim, "precious\n");
    log = shared + "/zov.log";
    log_to(log);
    SetLogLevel(0x800);
  }
  // Logs one line; returns file_log's status. WriteToLog always succeeds.
  EFI_STATUS log_one() {
    EXPECT_EQ(WriteToLog(0x800, "t", L"secret line"), EFI_SUCCESS);
    return file_log("secret line");
  }
  ScratchDir dir;
  std::string shared, victim, log;
};

TEST_F(Planted, StrangersLinkIsRefused) {
  ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
  ASSERT_EQ(lchown(log.c_str(), kStranger, kStranger), 0);
  EXPECT_EQ(log_one(), EFI_DEVICE_ERROR);
  EXPECT_EQ(read_file(victim), "precious\n");
  std::set<std::string> only_link{"zov.log"};
  EXPECT_EQ(read_file(log), "precious\n"); // still the link, pointing at the unchanged victim
  DIR *d = opendir(shared.c_str());
  std::set<std::string> names;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') names.insert(e->d_name);
  closedir(d);
  EXPECT_EQ(names, only_link) << "lines went nowhere else";
}

TEST_F(Planted, DanglingStrangersLinkCreatesNothing) {
  std::string target = dir / "would-be-created";
  ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
  ASSERT_EQ(lchown(log.c_str(), kStranger, kStranger), 0);
  EXPECT_EQ(log_one(), EFI_DEVICE_ERROR);
  EXPECT_FALSE(exists(target));
}

TEST_F(Planted, StrangersFileIsRefused) {
  write_file(log, "planted\n");
  ASSERT_EQ(chown(log.c_str(), kStranger, kStranger), 0);
  EXPECT_EQ(log_one(), EFI_DEVICE_ERROR);
  EXPECT_EQ(read_file(log), "planted\n");
}

TEST_F(Planted, HardLinkToOurOwnFileIsRefused) {
  ASSERT_EQ(link(victim.c_str(), log.c_str()), 0);
  EXPECT_EQ(log_one(), EFI_DEVICE_ERROR);
  EXPECT_EQ(read_file(victim), "precious\n");
}

TEST_F(Planted, OurOwnLinkAndFileAreUsed) {
  ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
  EXPECT_EQ(log_one(), EFI_SUCCESS);
  EXPECT_NE(read_file(victim).find("t: secret line\n"), std::string::npos);
  unlink(log.c_str());
  EXPECT_EQ(log_one(), EFI_SUCCESS) << "a file we create is ours";
  EXPECT_NE(read_file(log).find("secret line"), std::string::npos);
}

TEST_F(Planted, DirectoryOwnersFileIsUsed) {
  ASSERT_EQ(chown(shared.c_str(), kDirOwner, kDirOwner), 0);
  write_file(log, "");
  ASSERT_EQ(chown(log.c_str(), kDirOwner, kDirOwner), 0);
  EXPECT_EQ(log_one(), EFI_SUCCESS);
  EXPECT_NE(read_file(log).find("t: secret line\n"), std::string::npos);
}

TEST_F(Planted, OrdinaryDirectoryFollowsAnyLink) {
  std::string plain = dir / "plain";
  ASSERT_EQ(mkdir(plain.c_str(), 0777), 0);
  ASSERT_EQ(chmod(plain.c_str(), 0777), 0); // world-writable but not sticky
  std::string path = plain + "/zov.log";
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_EQ(lchown(path.c_str(), kStranger, kStranger), 0);
  log_to(path);
  EXPECT_EQ(file_log("chosen by the caller"), EFI_SUCCESS);
  EXPECT_EQ(read_file(victim), "precious\nchosen by the caller\n");
}

TEST(FileGuard, DeviceAndLinkPathsStillWork) {
  log_to("/dev/null");
  EXPECT_EQ(file_log("into the void"), EFI_SUCCESS);
  // /dev/stdout is a link into /proc; point fd 1 at a file to see the line.
  ScratchDir dir;
  std::string out = dir / "stdout";
  fflush(stdout);
  int saved = dup(1);
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 1);
  close(fd);
  log_to("/dev/stdout");
  EFI_STATUS status = file_log("through a link");
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(read_file(out), "through a link\n");
}
