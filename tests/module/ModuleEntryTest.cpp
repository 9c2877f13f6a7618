// Loading and unloading register the module in the extension-module chain.
#include <gtest/gtest.h>

#include "module/ModuleEntry.h"
#include "platform/LibraryEntry.h"

namespace {

// Calls the load and unload hooks in-process and reads the module's extension record after each.
// Both tests share that record, so a load must be followed by an unload.
TEST(ModuleEntry, LoadLinksOneEntryAndUnloadRemovesIt) {
  int anchor = 0;
  ASSERT_TRUE(platform::OnModuleLoad(&anchor));
  EXPECT_TRUE(ModuleExtensionRecord().initialized);
  EXPECT_EQ(ModuleExtensionRecord().instance, &anchor);
  EXPECT_EQ(platform::LinkedLibraryCount(&ModuleExtensionRecord()), 1u);

  platform::OnModuleUnload();
  EXPECT_FALSE(ModuleExtensionRecord().initialized);
  EXPECT_EQ(platform::LinkedLibraryCount(&ModuleExtensionRecord()), 0u);
}

// A null instance makes initialisation fail; nothing gets linked, so no unload follows.
TEST(ModuleEntry, FailedInitialisationFailsTheLoadAndLinksNothing) {
  EXPECT_FALSE(platform::OnModuleLoad(nullptr));
  EXPECT_EQ(platform::LinkedLibraryCount(&ModuleExtensionRecord()), 0u);
}

}  // namespace
