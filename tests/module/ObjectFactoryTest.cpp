// CreateObject, called in-process so the new object's inside can be seen.
#include <gtest/gtest.h>

#include "module/ModuleExports.h"
#include "policys/CPolicy.h"
#include "tests/support/FakeSystemApi.h"

namespace {

// Calls CreateObject inside the test program and inspects the new object through g_pPolicy, which
// points to the latest one made. Make remembers each policy it creates, and TearDown releases each
// once, which deletes it as long as the test leaves its count at one. The fake system interface
// stays installed until after that.
class ObjectFactory : public testing::Test {
 protected:
  void TearDown() override {
    for (IPolicy* p : made) p->Release();
  }
  IPolicy* Make(ICommonControl** control, uintptr_t* context) {
    IPolicy* p = CreateObject("IPolicy", control, context);
    if (p) made.push_back(p);
    return p;
  }
  testing_support::FakeSystemApi quiet;
  testing_support::ScopedSystemApi installed{quiet};
  std::vector<IPolicy*> made;
};

TEST_F(ObjectFactory, WithoutOutputsMakesAnObjectHeldOnce) {
  IPolicy* p = Make(nullptr, nullptr);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(g_pPolicy, nullptr);
  // The pointer handed out is the adapter embedded in the object, not the object's own address.
  EXPECT_EQ(p, static_cast<IPolicy*>(&g_pPolicy->m_xPolicy));
  EXPECT_EQ(g_pPolicy->m_nRefCount, 1);
  EXPECT_EQ(g_pPolicy->m_pService256, nullptr);
}

TEST_F(ObjectFactory, ContextWordsRegisterService256AndControlIsHandedOut) {
  int service = 0;
  // The first word is the service pointer and the second goes along with it.
  uintptr_t context[2] = {reinterpret_cast<uintptr_t>(&service), 42};
  ICommonControl* control = nullptr;
  IPolicy* p = Make(&control, context);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(g_pPolicy->m_pService256, &service);
  EXPECT_EQ(control, static_cast<ICommonControl*>(&g_pPolicy->m_xCommonControl));
  EXPECT_EQ(g_pPolicy->m_nRefCount, 1) << "the control pointer holds no reference";
}

TEST_F(ObjectFactory, NullFirstContextWordStillMakesALiveObject) {
  // A null service is not registered, but that does not make creation fail.
  uintptr_t context[2] = {0, 42};
  ICommonControl* control = nullptr;
  IPolicy* p = Make(&control, context);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(g_pPolicy->m_pService256, nullptr);
  EXPECT_EQ(control->QuerySupport(kFileOperationPolicyId), 200);
}

TEST_F(ObjectFactory, EachCallMakesANewObject) {
  IPolicy* first = Make(nullptr, nullptr);
  IPolicy* second = Make(nullptr, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);
}

TEST_F(ObjectFactory, OtherNamesMakeNothing) {
  // May be left over from an earlier test, so it is compared and never dereferenced.
  CPolicy* before = g_pPolicy;
  ICommonControl* control = nullptr;
  EXPECT_EQ(CreateObject("IPolicy ", &control, nullptr), nullptr);
  EXPECT_EQ(control, nullptr);
  EXPECT_EQ(g_pPolicy, before);
}

}  // namespace
