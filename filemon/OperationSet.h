// What a rule's "operate" value admits: the letters A, D, E, C, R or the
// names Add, Delete, Modify, Copy, Rename, in any case, separated by commas
// or blanks. Empty admits everything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class FileOperation { kAdd, kDelete, kModify, kCopy, kRename };

// The name an event carries: "Add", "Delete", "Modify", "Copy", "Rename".
const char* OperationName(FileOperation operation);

class OperationSet {
 public:
  // Parses `operate`; words it does not know are kept in `unknown`, as
  // written, so the component can log them, and admit nothing.
  static OperationSet Parse(std::string_view operate, std::vector<std::string>* unknown = nullptr);

  bool Admits(FileOperation operation) const {
    return (m_bits & (1u << static_cast<unsigned>(operation))) != 0;
  }

 private:
  unsigned m_bits = 0;
};
