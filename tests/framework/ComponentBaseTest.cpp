/*
 * Checks the default behaviour that CIAComponent gives a component: its service slots, host
 * values, language and command handling. A minimal subclass supplies the two interface getters so
 * that the base can be instantiated. The slot tests walk one table that pairs service ids with
 * member pointers, and compare the whole set of slots after each change, so a write to the wrong
 * slot shows up as well as a missing one.
 */
#include <gtest/gtest.h>

#include "framework/CIAComponent.h"

namespace {

struct Component : CIAComponent {
  IUnknown* GetMainInterface() override { return nullptr; }
  ICommonControl* GetControlInterface() override { return nullptr; }
};

// Pairs an id with a pointer to the member that should hold its service, so the tests can loop
// over the slots instead of naming them.
struct ServiceId {
  int32_t id;
  void* CIAComponent::*slot;
};

// Ids are in hex and member names in decimal: 0x700 is 1792. The sequence jumps from 0x900 to
// 0x1000, so 0x0A00 has no slot.
constexpr ServiceId kServiceIds[] = {
    {0x100, &CIAComponent::m_pService256},  {0x200, &CIAComponent::m_pService512},
    {0x300, &CIAComponent::m_pService768},  {0x400, &CIAComponent::m_pService1024},
    {0x500, &CIAComponent::m_pService1280}, {0x600, &CIAComponent::m_pService1536},
    {0x700, &CIAComponent::m_pService1792}, {0x800, &CIAComponent::m_pService2048},
    {0x900, &CIAComponent::m_pService2304}, {0x1000, &CIAComponent::m_pService4096},
};

// Makes distinct non-null addresses, such as 0x200 for n = 2. They are only compared and must not
// be dereferenced.
void* Service(int n) { return reinterpret_cast<void*>(static_cast<uintptr_t>(0x100 * n)); }

void ExpectSlots(const Component& c, void* const* expected) {
  for (size_t i = 0; i < std::size(kServiceIds); ++i)
    EXPECT_EQ(c.*kServiceIds[i].slot, expected[i]) << "service id " << kServiceIds[i].id;
}

TEST(ComponentBase, FreshComponent) {
  Component c;
  EXPECT_EQ(c.m_nRefCount, 0);
  EXPECT_EQ(c.GetAuxValue(), 0);
  EXPECT_EQ(c.GetLanguage(), 0);
  EXPECT_EQ(c.GetComponentText(), "");
  EXPECT_EQ(c.Reserved1(), 0);
  EXPECT_EQ(c.Reserved2(5, 6), 0);
  // The OR is zero only when all four fields are zero.
  EXPECT_EQ(c.m_nReserved1 | c.m_nReserved2 | c.m_nReserved3 | c.m_nAuxValue2, 0);
  void* const none[10] = {};
  ExpectSlots(c, none);
}

// The expected array changes by one entry per step, first filling up and then emptying in the same
// order.
TEST(ComponentBase, EachIdFillsAndClearsOnlyItsOwnSlot) {
  Component c;
  void* expected[10] = {};
  for (size_t i = 0; i < std::size(kServiceIds); ++i) {
    expected[i] = Service(static_cast<int>(i) + 1);
    EXPECT_EQ(c.RegisterService(kServiceIds[i].id, expected[i], 99), 0);
    ExpectSlots(c, expected);
  }
  for (size_t i = 0; i < std::size(kServiceIds); ++i) {
    expected[i] = nullptr;
    EXPECT_EQ(c.UnregisterService(kServiceIds[i].id, 99), 0);
    ExpectSlots(c, expected);
  }
}

TEST(ComponentBase, NullServiceIsRefusedAndKeepsTheEarlierOne) {
  Component c;
  ASSERT_EQ(c.RegisterService(256, Service(1), 0), 0);
  EXPECT_EQ(c.RegisterService(256, nullptr, 0), -1);
  EXPECT_EQ(c.m_pService256, Service(1));
}

TEST(ComponentBase, SecondRegistrationReplacesTheFirst) {
  Component c;
  c.RegisterService(0x700, Service(1), 0);
  EXPECT_EQ(c.RegisterService(0x700, Service(2), 0), 0);
  EXPECT_EQ(c.m_pService1792, Service(2));
}

// A null service gets 0 here but -1 for id 256 above: the refusal applies to ids that have a slot.
// The value 300 lies between two known ids, and 0x0A00 falls in the gap after 0x900.
TEST(ComponentBase, IdsWithoutASlotChangeNothingAndAnswerZero) {
  Component c;
  void* const none[10] = {};
  for (int32_t id : {0, 300, 0x1100, 0x0A00, -256}) {
    EXPECT_EQ(c.RegisterService(id, Service(3), 0), 0) << id;
    EXPECT_EQ(c.RegisterService(id, nullptr, 0), 0) << id;
    EXPECT_EQ(c.UnregisterService(id, 0), 0) << id;
  }
  ExpectSlots(c, none);
  EXPECT_EQ(c.UnregisterService(0x900, 0), 0);  // a known id holding nothing
}

TEST(ComponentBase, HostValuesAndLanguage) {
  Component c;
  EXPECT_EQ(c.SetLanguage(1), 0);
  EXPECT_EQ(c.GetLanguage(), 1);
  EXPECT_EQ(c.SetAuxValue2(42), 0);
  EXPECT_EQ(c.m_nAuxValue2, 42);
  EXPECT_EQ(c.GetAuxValue(), 0);  // the second value never shows in the first
  EXPECT_EQ(c.SetAuxValue(-5), 0);
  EXPECT_EQ(c.GetAuxValue(), -5);
}

TEST(ComponentBase, EveryCommandIsUnsupported) {
  Component c;
  for (const char* command : {"", "start", "policy.win.monitor.fileoperation"})
    EXPECT_EQ(c.HandleCommand(command), -1) << command;
}

}  // namespace
