/*
 * Checks what a CPolicy does without a host: the identifier it answers to, its display texts, the
 * state of a fresh object and the upkeep of the global g_pPolicy. One table of texts drives two
 * parameterized tests, for the English and the Chinese wording. The pointer tests depend on the
 * order in which policies are built and destroyed, since each new policy becomes the current one.
 */
#include <gtest/gtest.h>

#include <memory>

#include "platform/TextEncoding.h"
#include "policys/CPolicy.h"

namespace {

// The match is exact: upper case, a space at either end, a mere prefix and the empty text all give
// -1.
TEST(PolicyObject, AnswersOnlyItsOwnIdentifier) {
  CPolicy policy;
  struct Case {
    const char* id;
    int32_t answer;
  };
  for (const Case& c :
       {Case{"policy.win.monitor.fileoperation", 200}, Case{"POLICY.WIN.MONITOR.FILEOPERATION", -1},
        Case{"", -1}, Case{"policy.win.monitor.fileoperation ", -1},
        Case{" policy.win.monitor.fileoperation", -1}, Case{"policy.win.monitor.file", -1}})
    EXPECT_EQ(policy.QuerySupport(c.id), c.answer) << '"' << c.id << '"';
}

struct DisplayRow {
  int32_t index;
  const char* english;
  const char* chineseUtf8;
};

constexpr DisplayRow kDisplayTable[] = {
    {0, "Succeeded", "\xE6\x88\x90\xE5\x8A\x9F"},                                // 成功
    {1, "File Path", "\xE6\x96\x87\xE4\xBB\xB6\xE8\xB7\xAF\xE5\xBE\x84"},        // 文件路径
    {2, "File Operations", "\xE6\x96\x87\xE4\xBB\xB6\xE6\x93\x8D\xE4\xBD\x9C"},  // 文件操作
    {3, "Time", "\xE6\x97\xB6\xE9\x97\xB4"},                                     // 时间
    {4, "Monitor the File Operation",
     "\xE7\x9B\x91\xE8\xA7\x86\xE6\x96\x87\xE4\xBB\xB6\xE6\x93\x8D\xE4\xBD\x9C"},  // 监视文件操作
};

class DisplayStrings : public testing::TestWithParam<DisplayRow> {};

TEST_P(DisplayStrings, EnglishForEveryLanguageButOne) {
  CPolicy policy;
  // Only 1 selects Chinese; any other number tried here, negative ones included, falls back to
  // English.
  for (int32_t language : {0, 2, -1, 936}) {
    policy.SetLanguage(language);
    EXPECT_STREQ(policy.GetDisplayString(GetParam().index), GetParam().english) << language;
  }
}

TEST_P(DisplayStrings, ChineseInGbkForLanguageOne) {
  CPolicy policy;
  policy.SetLanguage(1);
  // The table holds UTF-8 while the policy returns GBK bytes, so the expected text is converted at
  // run time. The assertion stops the test before an empty result would be dereferenced.
  const auto gbk = platform::Utf8ToCodePage(GetParam().chineseUtf8, platform::kCodePageGbk);
  ASSERT_TRUE(gbk.has_value()) << "the system cannot convert to GBK";
  EXPECT_EQ(std::string(policy.GetDisplayString(GetParam().index)), *gbk);
}

INSTANTIATE_TEST_SUITE_P(Table, DisplayStrings, testing::ValuesIn(kDisplayTable));

TEST(PolicyObject, NoDisplayStringOutsideTheTable) {
  CPolicy policy;
  for (int32_t language : {0, 1}) {
    policy.SetLanguage(language);
    // The table ends at index 4, so 5 is the first one past it. The answer is a null pointer, not
    // an empty text, and callers must check for it.
    for (int32_t index : {-1, 5, 100, INT32_MIN, INT32_MAX})
      EXPECT_EQ(policy.GetDisplayString(index), nullptr) << language << "/" << index;
  }
}

TEST(PolicyObject, FreshPolicy) {
  CPolicy policy;
  EXPECT_EQ(policy.m_nMonitorMode, 2);
  EXPECT_TRUE(policy.m_strPolicyContent.empty());
  EXPECT_TRUE(policy.m_lstRules.empty());
  EXPECT_EQ(policy.m_config.mode, 0);
  EXPECT_EQ(policy.m_config.rules, nullptr);
  EXPECT_EQ(policy.m_pFileMon, nullptr);
  EXPECT_EQ(g_pPolicy, &policy);
  EXPECT_EQ(policy.ReservedA(1, 2), 0);
  EXPECT_EQ(policy.ReservedB(1), "");
  EXPECT_EQ(policy.ReservedC(), 0);
  EXPECT_EQ(policy.ReservedD(), 0);
  EXPECT_EQ(policy.ReservedG(), 1);
}

TEST(PolicyObject, DestroyingTheOnlyPolicyClearsTheModulePointer) {
  { CPolicy policy; }
  EXPECT_EQ(g_pPolicy, nullptr);
}

// Remembering just one predecessor would not be enough: b goes first, so when c is destroyed the
// pointer must skip b and land on a.
TEST(PolicyObject, ModulePointerFallsBackToTheNewestSurvivor) {
  auto a = std::make_unique<CPolicy>();
  auto b = std::make_unique<CPolicy>();
  auto c = std::make_unique<CPolicy>();
  EXPECT_EQ(g_pPolicy, c.get());
  b.reset();  // not the newest: the newest stays
  EXPECT_EQ(g_pPolicy, c.get());
  c.reset();
  EXPECT_EQ(g_pPolicy, a.get());
  auto d = std::make_unique<CPolicy>();
  EXPECT_EQ(g_pPolicy, d.get());
  d.reset();
  a.reset();
  EXPECT_EQ(g_pPolicy, nullptr);
}

}  // namespace
