// Ways of copying a file, and of making one that only resembles another,
// each a real program run in the watched folder: the copy tests and the
// copy bench run the same table.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace testing_support {

struct CopyMethod {
  const char* what;
  std::vector<std::string> argv;  // run in the watched folder
  std::string made;               // relative to it
  std::string copied;             // the source of a Copy; empty: an Add
};

// The sources in `root` (the watched folder) and `outside` (beside the
// trees), and the methods; `tag` keeps one repetition's files apart from
// another's.
inline std::vector<CopyMethod> CopyMethods(const std::filesystem::path& root,
                                           const std::filesystem::path& outside,
                                           const std::string& tag = "") {
  const auto write = [](const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  // Each repetition's content its own: a file of another's is no source.
  std::string content;
  std::mt19937 random(static_cast<unsigned>(7 + std::hash<std::string>()(tag)));
  for (int i = 0; i < 4096; ++i) content += static_cast<char>('a' + random() % 26);
  const std::string src = "src" + tag + ".bin", tree = "tree" + tag;
  write(root / src, content);
  write(outside / ("ext" + tag + ".bin"), content + "outside");
  std::filesystem::create_directories(root / tree);
  write(root / tree / "one.bin", content + "1");
  write(root / tree / "two.bin", content + "2");
  write(root / ("empty" + tag + ".txt"), "");
  write(root / ("tiny" + tag + ".txt"), "tiny");
  const std::string source = (root / src).string(), sh = "/bin/sh";
  const auto made = [&](const char* name) { return name + tag; };
  return {
      {"cp", {"/usr/bin/cp", source, made("c1")}, made("c1"), source},
      {"cp -p", {"/usr/bin/cp", "-p", source, made("c2")}, made("c2"), source},
      {"cat a > b", {sh, "-c", "cat " + src + " > " + made("c3")}, made("c3"), source},
      {"dd", {"/usr/bin/dd", "if=" + src, "of=" + made("c4"), "status=none"}, made("c4"), source},
      {"shutil.copy",
       {"/usr/bin/python3", "-c",
        "import shutil; shutil.copy('" + src + "', '" + made("c5") + "')"},
       made("c5"),
       source},
      {"install", {"/usr/bin/install", "-m", "644", source, made("c6")}, made("c6"), source},
      {"cp -r, a file",
       {"/usr/bin/cp", "-r", tree, made("copied")},
       made("copied") + "/two.bin",
       (root / tree / "two.bin").string()},
      {"from outside the trees",
       {"/usr/bin/cp", (outside / ("ext" + tag + ".bin")).string(), made("c8")},
       made("c8"),
       (outside / ("ext" + tag + ".bin")).string()},
      {"gzip", {sh, "-c", "gzip -c " + src + " > " + made("n1")}, made("n1"), ""},
      {"sed", {sh, "-c", "sed s/a/b/g " + src + " > " + made("n2")}, made("n2"), ""},
      {"a concatenation",
       {sh, "-c", "cat " + src + " " + src + " > " + made("n3")},
       made("n3"),
       ""},
      {"a partial head", {sh, "-c", "head -c 100 " + src + " > " + made("n4")}, made("n4"), ""},
      {"copied, then edited before it was closed",
       {"/usr/bin/python3", "-c",
        "d = open('" + src + "', 'rb').read()\nf = open('" + made("n5") +
            "', 'wb')\nf.write(d)\nf.seek(0)\nf.write(b'X')\nf.close()"},
       made("n5"),
       ""},
      {"an empty file", {"/usr/bin/cp", "empty" + tag + ".txt", made("n6")}, made("n6"), ""},
      {"a tiny file", {"/usr/bin/cp", "tiny" + tag + ".txt", made("n7")}, made("n7"), ""},
  };
}

}  // namespace testing_support
