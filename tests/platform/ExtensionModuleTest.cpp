/*
 * Checks the life of an extension module record: it is initialised with an instance handle,
 * library objects are tied to it, and terminating it destroys them. A library object counts as
 * linked from its construction, so the tests compare the count for one record with the count for
 * all. A counting subclass adds each destruction to a shared counter, which a test must set to
 * zero before it relies on it.
 */
#include <gtest/gtest.h>

#include "platform/ExtensionModule.h"

namespace {

int g_destroyed = 0;

class CountingLibrary : public CDynLinkLibrary {
 public:
  using CDynLinkLibrary::CDynLinkLibrary;
  ~CountingLibrary() override { ++g_destroyed; }
};

// Gives distinct made-up handles that are only compared: Handle(1) is 0x1000, Handle(2) is 0x2000.
void* Handle(int n) { return reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 * n)); }

TEST(ExtensionModule, InitRefusesANullInstance) {
  ExtensionModuleRecord record;
  EXPECT_FALSE(AfxInitExtensionModule(record, nullptr));
  EXPECT_FALSE(record.initialized);
}

TEST(ExtensionModule, InitTwiceKeepsTheFirstInstance) {
  ExtensionModuleRecord record;
  ASSERT_TRUE(AfxInitExtensionModule(record, Handle(1)));
  EXPECT_TRUE(AfxInitExtensionModule(record, Handle(2)));
  EXPECT_EQ(record.instance, Handle(1));
  AfxTermExtensionModule(record);
}

TEST(ExtensionModule, TermRemovesOnlyThatModulesEntries) {
  ExtensionModuleRecord first, second;
  ASSERT_TRUE(AfxInitExtensionModule(first, Handle(1)));
  ASSERT_TRUE(AfxInitExtensionModule(second, Handle(2)));
  // The count without a record covers all modules and need not start at zero, so the end is
  // compared with this value.
  const size_t before = platform::LinkedLibraryCount();
  g_destroyed = 0;
  // Nothing here deletes these objects: terminating their record does. The order first, second,
  // first makes the removal pass over another module's entry.
  new CountingLibrary(first);
  new CountingLibrary(second);
  new CountingLibrary(first);
  EXPECT_EQ(platform::LinkedLibraryCount(&first), 2u);
  EXPECT_EQ(platform::LinkedLibraryCount(&second), 1u);

  AfxTermExtensionModule(first);
  EXPECT_EQ(g_destroyed, 2);
  EXPECT_FALSE(first.initialized);
  EXPECT_EQ(platform::LinkedLibraryCount(&first), 0u);
  EXPECT_EQ(platform::LinkedLibraryCount(&second), 1u);
  EXPECT_TRUE(second.initialized);

  AfxTermExtensionModule(second);
  // The counter runs on: two from the first module and one from the second.
  EXPECT_EQ(g_destroyed, 3);
  EXPECT_EQ(platform::LinkedLibraryCount(), before);
}

TEST(ExtensionModule, TermWithoutEntriesIsHarmless) {
  ExtensionModuleRecord record;
  AfxTermExtensionModule(record);
  EXPECT_FALSE(record.initialized);
  EXPECT_EQ(platform::LinkedLibraryCount(&record), 0u);
}

}  // namespace
