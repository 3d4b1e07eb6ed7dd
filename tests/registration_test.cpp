// What VornDebugInitLinux hands to the host's protocol database.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "VornDebug.h"

namespace {
// The local addProtocolInstanceToDB records the arguments of each registration in calls and
// answers with result_to_give, so the tests can check what VornDebugInitLinux passed and that it
// ignores a failing answer. Nothing here empties calls, so the expected sizes 1 and 2 hold only
// when a test starts with it empty, as in a process of its own.
struct Call {
  const void *guid;
  void *instance;
  unsigned int (*cleanup)(void);
  void *reserved;
};
std::vector<Call> calls;
int result_to_give;
} // namespace

// Takes the place of the host layer's definition for the module.
extern "C" int addProtocolInstanceToDB(const void *Guid, void *Instance,
                                       unsigned int (*Cleanup)(void), void *Reserved) {
  calls.push_back({Guid, Instance, Cleanup, Reserved});
  return result_to_give;
}

TEST(Registration, PassesGuidRecordCleanupAndZero) {
  unsetenv("vornDebugLevel");
  ASSERT_EQ(VornDebugInitLinux(), EFI_SUCCESS);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].guid, &gVornDebugGUID);
  EXPECT_EQ(calls[0].instance, &proto);
  EXPECT_EQ(calls[0].cleanup, &VornDebugCleanupLinux);
  EXPECT_EQ(calls[0].reserved, nullptr);
  EXPECT_EQ(calls[0].cleanup(), EFI_SUCCESS);
  EXPECT_EQ(GetLogLevel(), 0x800u) << "the clean-up callback changes nothing";
}

TEST(Registration, SecondInitRegistersAgainWithTheSameArguments) {
  VornDebugInitLinux();
  VornDebugInitLinux();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].guid, calls[0].guid);
  EXPECT_EQ(calls[1].instance, calls[0].instance);
  EXPECT_EQ(calls[1].cleanup, calls[0].cleanup);
  EXPECT_EQ(calls[1].reserved, nullptr);
}

TEST(Registration, HostFailureDoesNotChangeTheResult) {
  result_to_give = -1;
  setenv("vornDebugLevel", "42", 1);
  EXPECT_EQ(VornDebugInitLinux(), EFI_SUCCESS);
  // The text "42" is read as hexadecimal, giving 0x42 (66 in decimal).
  EXPECT_EQ(GetLogLevel(), 0x42u);
}
