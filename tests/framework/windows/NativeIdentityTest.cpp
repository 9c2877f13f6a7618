// The identity probes against the running Windows system (or Wine).
#include <gtest/gtest.h>

#include <string>

#include "framework/SystemIdentity.h"

namespace {

// The range spans the NT-family codes of the classifier, so the test does not depend on which
// release runs it.
TEST(NativeIdentity, TheReleaseIsClassified) {
  OsVersionCode code = 0;
  int32_t servicePack = 0;
  EXPECT_TRUE(ProbeOsVersionCode(platform::NativeSystemApi(), &code, &servicePack));
  EXPECT_GE(code, 104);
  EXPECT_LE(code, 111);
  EXPECT_GE(servicePack, 0);
}

// The probe cuts at the first dot, so a fully qualified name must not come through whole.
TEST(NativeIdentity, MachineNameIsOneLabel) {
  const std::string name = ProbeMachineName(platform::NativeSystemApi());
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('.'), std::string::npos) << name;
}

}  // namespace
