#include "filemon/OperationSet.h"

#include "filemon/WatchPattern.h"

const char* OperationName(FileOperation operation) {
  switch (operation) {
    case FileOperation::kAdd: return "Add";
    case FileOperation::kDelete: return "Delete";
    case FileOperation::kModify: return "Modify";
    case FileOperation::kCopy: return "Copy";
    case FileOperation::kRename: return "Rename";
  }
  return "";
}

OperationSet OperationSet::Parse(std::string_view operate, std::vector<std::string>* unknown) {
  struct Word {
    const char* letter;
    const char* name;
    FileOperation operation;
  };
  static constexpr Word kWords[] = {{"a", "add", FileOperation::kAdd},
                                    {"d", "delete", FileOperation::kDelete},
                                    {"e", "modify", FileOperation::kModify},
                                    {"c", "copy", FileOperation::kCopy},
                                    {"r", "rename", FileOperation::kRename}};
  OperationSet set;
  const std::string lower = LowerAscii(operate);
  bool any = false;
  size_t start = 0;
  while (start < lower.size()) {
    const size_t end = lower.find_first_of(", \t", start);
    const std::string word = lower.substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? lower.size() : end + 1;
    if (word.empty()) continue;
    any = true;
    bool known = false;
    for (const Word& w : kWords)
      if (word == w.letter || word == w.name) {
        set.m_bits |= 1u << static_cast<unsigned>(w.operation);
        known = true;
      }
    if (!known && unknown) unknown->push_back(word);
  }
  if (!any) set.m_bits = 0x1F;  // empty admits everything
  return set;
}
