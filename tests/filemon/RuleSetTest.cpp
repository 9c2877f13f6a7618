/*
 * Checks how rules turn into decisions: which operations a rule's operate text admits, which rank
 * a path and operation get, and which folders must be watched to cover the rules' patterns. The
 * operate text is tested alone through OperationSet, then as part of RuleSet, which is built from
 * records and a path separator. The separator selects the platform's path rules, so the Windows
 * cases run on any system.
 */
#include <gtest/gtest.h>

#include "filemon/RuleSet.h"

namespace {

FileMonRecord Rule(const char* path, const char* operate, const char* rank) {
  return {path, "", operate, rank, "", ""};
}

struct OperateCase {
  const char* operate;
  std::vector<FileOperation> admitted;
};

// Text that is empty or holds only separators admits everything, while an unknown word alone, such
// as "x", admits nothing. The letter for modify is E, and C is copy.
TEST(OperationSet, LettersNamesAndSeparators) {
  const std::vector<FileOperation> all{FileOperation::kAdd, FileOperation::kDelete,
                                       FileOperation::kModify, FileOperation::kCopy,
                                       FileOperation::kRename};
  for (const OperateCase& c :
       {OperateCase{"", all}, OperateCase{" , ", all}, OperateCase{"A", {FileOperation::kAdd}},
        OperateCase{"a,d", {FileOperation::kAdd, FileOperation::kDelete}},
        OperateCase{"Add Delete", {FileOperation::kAdd, FileOperation::kDelete}},
        OperateCase{"MODIFY,  rename", {FileOperation::kModify, FileOperation::kRename}},
        OperateCase{"A,D,E,C,R", all}, OperateCase{"c", {FileOperation::kCopy}},
        OperateCase{"x", {}}}) {
    const OperationSet set = OperationSet::Parse(c.operate);
    // All five operations are asked about in each case, so one admitted by mistake fails as surely
    // as one missing.
    for (FileOperation op : all) {
      const bool expected = std::find(c.admitted.begin(), c.admitted.end(), op) != c.admitted.end();
      EXPECT_EQ(set.Admits(op), expected) << '"' << c.operate << "\" " << OperationName(op);
    }
  }
}

TEST(OperationSet, UnknownWordsAreReported) {
  std::vector<std::string> unknown;
  const OperationSet set = OperationSet::Parse("A, Move,x", &unknown);
  EXPECT_TRUE(set.Admits(FileOperation::kAdd));
  EXPECT_EQ(unknown, (std::vector<std::string>{"Move", "x"})) << "named as written";
}

// Deleting deal.docx matches the first rule, but "A,E" does not admit it, so the search goes on to
// "D,R" and gives "1". Modifying x.txt falls through to the last rule, whose empty operate text
// admits everything, and gives "9". Deal.DOCX matches a lower-case pattern, so case is ignored
// here.
TEST(RuleSet, TheFirstRuleThatMatchesAndAdmitsGivesTheRank) {
  const RuleSet rules({Rule("/srv/share/contracts/.*\\.docx", "A,E", "3"),
                       Rule("/srv/share/.*", "D,R", "1"), Rule("/srv/.*", "", "9")},
                      '/');
  EXPECT_EQ(rules.RankFor("/srv/share/contracts/Deal.DOCX", FileOperation::kAdd), "3");
  EXPECT_EQ(rules.RankFor("/srv/share/contracts/deal.docx", FileOperation::kDelete), "1");
  EXPECT_EQ(rules.RankFor("/srv/share/x.txt", FileOperation::kModify), "9");
  EXPECT_EQ(rules.RankFor("/srv/share/x.txt", FileOperation::kRename), "1");
  EXPECT_EQ(rules.RankFor("/home/x.txt", FileOperation::kAdd), std::nullopt);
}

TEST(RuleSet, OnWindowsARuleWithSlashesMatchesTheSystemsBackslashes) {
  const RuleSet rules({Rule("c:/data/.*\\.log", "", "2")}, '\\');
  EXPECT_EQ(rules.RankFor("C:\\Data\\app.log", FileOperation::kAdd), "2");
  EXPECT_EQ(rules.RankFor("C:\\Data\\app.txt", FileOperation::kAdd), std::nullopt);
}

struct RootsCase {
  std::vector<const char*> patterns;
  char separator;
  std::vector<std::string> roots;
};

TEST(RuleSet, WatchRootsAreTheOutermostLiteralFolders) {
  // A root ends at a whole folder name: "/srv/sh.*" gives "/srv", since "sh" may be only part of a
  // name. A root inside another is dropped, but "/a/bc" is not inside "/a/b", though its text
  // begins the same. The roots are compared in order, here sorted and not as the rules stand. A
  // pattern with no literal folder, ".*", gives no root.
  for (const RootsCase& c : {
           RootsCase{{"/srv/share/.*", "/srv/share/contracts/.*\\.docx", "/home/alice/notes.txt"},
                     '/',
                     {"/home/alice", "/srv/share"}},
           RootsCase{{"/srv/sh.*"}, '/', {"/srv"}},
           RootsCase{{".*"}, '/', {}},
           RootsCase{{"/.*"}, '/', {"/"}},
           RootsCase{{"/.*", "/srv/.*"}, '/', {"/"}},
           RootsCase{{"/a/b", "/a/bc/.*"}, '/', {"/a"}},
           RootsCase{{"/a/b/.*", "/a/bc/.*"}, '/', {"/a/b", "/a/bc"}},
           RootsCase{{"c:\\windows\\.*\\.exe", "c:\\windows\\system32\\.*"}, '\\', {"c:\\windows"}},
           // Windows reads '/' as a separator too.
           RootsCase{{"c:/users/alice/.*", "c:\\users/bob\\.*"},
                     '\\',
                     {"c:\\users\\alice", "c:\\users\\bob"}},
           RootsCase{{"/srv\\share/.*"}, '/', {"/srv\\share"}},
       }) {
    std::list<FileMonRecord> records;
    for (const char* pattern : c.patterns) records.push_back(Rule(pattern, "", ""));
    EXPECT_EQ(RuleSet(records, c.separator).WatchRoots(), c.roots) << c.patterns.front();
  }
}

}  // namespace
