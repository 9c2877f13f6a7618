// The identity probes against the running POSIX system.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "framework/SystemIdentity.h"

namespace {

// The outputs start at 0, so the -1 values show that the probe writes them even when it returns
// false.
TEST(NativeIdentity, NoWindowsReleaseIsDetermined) {
  OsVersionCode code = 0;
  int32_t servicePack = 0;
  EXPECT_FALSE(ProbeOsVersionCode(platform::NativeSystemApi(), &code, &servicePack));
  EXPECT_EQ(code, -1);
  EXPECT_EQ(servicePack, -1);
}

// The zeroed buffer and the size less one keep the name terminated. Without a dot, find returns
// npos and substr keeps the whole name.
TEST(NativeIdentity, MachineNameIsTheHostsFirstLabel) {
  char buffer[256] = {};
  gethostname(buffer, sizeof buffer - 1);
  const std::string host = buffer;
  EXPECT_EQ(ProbeMachineName(platform::NativeSystemApi()), host.substr(0, host.find('.')));
}

}  // namespace
