// Where each member of a JSON text starts, by JSON pointer. The parser gives
// positions only for syntax errors; configuration errors found later name
// the line and column of the offending member through this index.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct JsonPosition {
  int line = 0;    // 1-based; 0: no position
  int column = 0;  // 1-based, in bytes
};

// The position of byte `offset` of `text` (clamped to its end). Lines end at
// "\n"; a leading UTF-8 byte order mark takes no column.
JsonPosition PositionOfOffset(std::string_view text, size_t offset);

// `name` as one token of a JSON pointer: "~" becomes "~0" and "/" becomes "~1".
std::string JsonPointerToken(std::string_view name);

class JsonPositions {
 public:
  // Indexes `text`. Malformed text is indexed up to the first fault and no
  // further; the scan always ends and never throws.
  explicit JsonPositions(std::string_view text);

  // Where the member's key (or the array element's value, or the whole text's
  // value for "") starts; nothing when the pointer was not indexed.
  std::optional<JsonPosition> Find(std::string_view pointer) const;

  // As Find, falling back to the nearest indexed ancestor, then to no position.
  JsonPosition Locate(std::string_view pointer) const;

  // Whether the text was one well-formed value with nothing after it.
  bool complete() const { return complete_; }

  // The first key repeated within one object, in text order.
  struct Duplicate {
    std::string pointer;
    JsonPosition position;  // of the repeated key
    JsonPosition first;     // of the key's first occurrence
  };
  const std::optional<Duplicate>& duplicate() const { return duplicate_; }

  // The pointer of the innermost member (or element) whose key or value had
  // begun when the scan stopped; for a prefix of a text that ends at a syntax
  // error, the member the error is in.
  const std::string& stopPointer() const { return stopPointer_; }

  // The member of `text` in which byte `offset` lies, as stopPointer() names it.
  static std::string EnclosingPointer(std::string_view text, size_t offset);

 private:
  struct Frame {
    size_t node;
    bool object;
    size_t elements = 0;                // array: elements begun so far
    std::optional<std::string> member;  // token of the member being read
    size_t memberNode = 0;
  };

  size_t AddChild(const std::vector<Frame>& stack, std::string token, JsonPosition position);
  std::string PointerOf(const std::vector<Frame>& stack) const;

  std::vector<JsonPosition> nodes_;                            // node 0: the whole value
  std::map<std::pair<size_t, std::string>, size_t> children_;  // (parent, token) -> node
  std::optional<Duplicate> duplicate_;
  std::string stopPointer_;
  bool complete_ = false;
};
