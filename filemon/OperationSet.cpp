/*
 * Turns a rule's list of operation words into a bit mask, one bit for the value of each
 * FileOperation, and names operations for reports. Admits tests a bit by the same shift that Parse
 * sets it with, so both depend on the enum's order.
 */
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
  bool any = false;
  size_t start = 0;
  while (start < operate.size()) {
    const size_t end = operate.find_first_of(", \t", start);
    const std::string_view word = operate.substr(start, end == operate.npos ? end : end - start);
    start = end == operate.npos ? operate.size() : end + 1;
    if (word.empty()) continue;
    any = true;
    const std::string lower = LowerAscii(word);
    bool known = false;
    for (const Word& w : kWords)
      if (lower == w.letter || lower == w.name) {
        // kModify has the value 2, so "E" sets 1 << 2 = 4, and "a,E" gives 1 | 4 = 5.
        set.m_bits |= 1u << static_cast<unsigned>(w.operation);
        known = true;
      }
    if (!known && unknown) unknown->emplace_back(word);  // as written, for the log
  }
  // Bits 0 to 4, one for each operation. Text made of separators alone counts as empty too, while
  // text with nothing but unknown words leaves the mask 0.
  if (!any) set.m_bits = 0x1F;  // empty admits everything
  return set;
}
