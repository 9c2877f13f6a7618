/*
 * Scans a JSON text once, without building its values, and notes the line and column of each
 * member and element under its parent, so that a pointer such as /rules/2/file can be turned into
 * a place. Cursor reads the bytes and counts lines; the JsonPositions constructor runs a small
 * state machine over it with a stack of open objects and arrays. Each noted place is a node, node
 * 0 being the root, and Find walks from there one token at a time. A faulty text stops the scan,
 * but what was noted before the fault can still be found.
 */
#include "host/JsonPositions.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that end a number or literal.
bool EndsScalar(char c) {
  return IsWhiteSpace(c) || std::string_view(",:[]{}\"").find(c) != std::string_view::npos;
}

int ClampToInt(size_t n) {
  return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

// Expects a code of at most 0x10FFFF that is no surrogate. 0x20AC takes the three-byte branch and
// gives E2 82 AC.
void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The four hex digits at `at`, or nothing.
std::optional<uint32_t> Hex4(std::string_view text, size_t at) {
  // The first test keeps the subtraction from wrapping when `at` lies past the end.
  if (at > text.size() || text.size() - at < 4) return std::nullopt;
  uint32_t value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // "00e9" runs through 0, 0, 14 and 14 * 16 + 9 = 233.
    value = value * 16 + digit;
  }
  return value;
}

// Walks the text byte by byte, counting lines as it goes so that every
// position costs nothing extra.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {
    // The line start moves past the mark too, so the first character after it is at column 1.
    if (text_.starts_with(kByteOrderMark)) offset_ = lineStart_ = kByteOrderMark.size();
  }

  bool AtEnd() const { return offset_ >= text_.size(); }
  // Peek and Next do not check for the end; callers test AtEnd first.
  char Peek() const { return text_[offset_]; }
  size_t Offset() const { return offset_; }
  JsonPosition Position() const {
    return {ClampToInt(line_), ClampToInt(offset_ - lineStart_ + 1)};
  }

  void Next() {
    if (text_[offset_] == '\n') {
      ++line_;
      lineStart_ = offset_ + 1;
    }
    ++offset_;
  }

  void Skip(size_t count) {
    for (; count > 0 && !AtEnd(); --count) Next();
  }

  void SkipWhiteSpace() {
    while (!AtEnd() && IsWhiteSpace(Peek())) Next();
  }

  // A number or literal; false when there is none here.
  bool SkipScalar() {
    // Only the extent is found, not whether the word is valid JSON: "tru" passes as a scalar.
    const size_t start = offset_;
    while (!AtEnd() && !EndsScalar(Peek())) Next();
    return offset_ > start;
  }

  // The string at the opening quote, its escapes decoded; nothing when it
  // does not end. Escapes the parser would refuse are decoded leniently.
  std::optional<std::string> ReadString() {
    std::string out;
    Next();  // the opening quote
    while (!AtEnd()) {
      const char c = Peek();
      Next();
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last byte leaves the string unended.
      if (AtEnd()) break;
      const char escape = Peek();
      Next();
      switch (escape) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': AppendEscapedCode(out); break;
        default: out += escape; break;  // '"', '\\' and '/' stand for themselves
      }
    }
    return std::nullopt;
  }

 private:
  // After "\u": the code, joined with a following low surrogate when it is a
  // high one; a surrogate left alone becomes U+FFFD.
  void AppendEscapedCode(std::string& out) {
    const std::optional<uint32_t> code = Hex4(text_, offset_);
    if (!code) {
      // Nothing is skipped here, so the bytes after the "u" are read on as plain text, and a quote
      // among them still ends the string.
      out += '?';
      return;
    }
    Skip(4);
    if (*code >= 0xD800 && *code <= 0xDBFF && text_.substr(offset_, 2) == "\\u") {
      const std::optional<uint32_t> low = Hex4(text_, offset_ + 2);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        Skip(6);
        AppendUtf8(out, 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00));
        return;
      }
    }
    // After a lone high surrogate only its own escape has been consumed; one that follows is
    // decoded on its own turn.
    AppendUtf8(out, *code >= 0xD800 && *code <= 0xDFFF ? 0xFFFD : *code);
  }

  std::string_view text_;
  size_t offset_ = 0;
  size_t line_ = 1;
  size_t lineStart_ = 0;
};

}  // namespace

JsonPosition PositionOfOffset(std::string_view text, size_t offset) {
  Cursor cursor(text);
  // The offset counts from the start of the text, while the cursor may already stand after a byte
  // order mark. With one, offset 10 skips 7 bytes, and an offset inside the mark skips none.
  cursor.Skip(std::min(offset, text.size()) - std::min(offset, cursor.Offset()));
  return cursor.Position();
}

// Find splits pointers at '/', so a slash within a key has to be hidden: "a/b~c" becomes
// "a~1b~0c".
std::string JsonPointerToken(std::string_view name) {
  std::string token;
  token.reserve(name.size());
  for (const char c : name) {
    if (c == '~') {
      token += "~0";
    } else if (c == '/') {
      token += "~1";
    } else {
      token += c;
    }
  }
  return token;
}

JsonPositions::JsonPositions(std::string_view text) {
  // What the grammar allows next.
  enum class Expect { kValue, kValueOrClose, kKey, kKeyOrClose, kColon, kAfterValue };
  Cursor in(text);
  std::vector<Frame> stack;
  Expect expect = Expect::kValue;
  bool fault = false;
  // Needs an open frame. The parent's member stays set until the next comma, so a fault before
  // that is still placed at the member just closed.
  const auto close = [&] {
    in.Next();
    stack.pop_back();
    expect = Expect::kAfterValue;
  };
  // Every turn either consumes a byte, stops, or turns kValueOrClose into
  // kValue, which consumes on the next turn: the scan always ends.
  while (!fault) {
    in.SkipWhiteSpace();
    if (in.AtEnd()) break;
    const char c = in.Peek();
    const JsonPosition at = in.Position();
    switch (expect) {
      case Expect::kValueOrClose:
        if (c == ']') {
          close();
        } else {
          expect = Expect::kValue;
        }
        break;
      case Expect::kValue: {
        size_t node = 0;
        if (stack.empty()) {
          // The root must be the first node, as Find starts from node 0.
          nodes_.push_back(at);
        } else if (stack.back().object) {
          // A member's node was made at its key, so its position is that of the key, not of the
          // value.
          node = stack.back().memberNode;
        } else {
          Frame& array = stack.back();
          std::string token = std::to_string(array.elements++);
          // Called before array.member is set, as AddChild takes the pointer of the stack to be
          // that of the container.
          node = AddChild(stack, token, at);
          array.member = std::move(token);
          array.memberNode = node;
        }
        if (c == '{' || c == '[') {
          in.Next();
          stack.push_back(Frame{node, c == '{', 0, std::nullopt, 0});
          expect = c == '{' ? Expect::kKeyOrClose : Expect::kValueOrClose;
        } else if (c == '"') {
          fault = !in.ReadString();
          expect = Expect::kAfterValue;
        } else {
          fault = !in.SkipScalar();
          expect = Expect::kAfterValue;
        }
        break;
      }
      case Expect::kKeyOrClose:
      case Expect::kKey:
        // After a comma the state is kKey, so the closing brace in {"a":1,} is a fault.
        if (c == '}' && expect == Expect::kKeyOrClose) {
          close();
        } else if (c == '"') {
          const std::optional<std::string> key = in.ReadString();
          if (!key) {
            fault = true;
            break;
          }
          std::string token = JsonPointerToken(*key);
          const size_t node = AddChild(stack, token, at);
          stack.back().member = std::move(token);
          stack.back().memberNode = node;
          expect = Expect::kColon;
        } else {
          fault = true;
        }
        break;
      case Expect::kColon:
        if (c == ':') {
          in.Next();
          expect = Expect::kValue;
        } else {
          fault = true;
        }
        break;
      case Expect::kAfterValue:
        if (stack.empty()) {
          fault = true;  // something after the value
        } else if (c == ',') {
          in.Next();
          // Between a comma and the next key or element, the stop pointer names the container
          // itself.
          stack.back().member.reset();
          expect = stack.back().object ? Expect::kKey : Expect::kValue;
        } else if (c == (stack.back().object ? '}' : ']')) {
          close();
        } else {
          fault = true;
        }
        break;
    }
  }
  // The fault flag is needed as well: an unended string at the top level also leaves an empty
  // stack and kAfterValue.
  complete_ = !fault && stack.empty() && expect == Expect::kAfterValue;
  stopPointer_ = PointerOf(stack);
}

// The stack must not be empty. Only the first repeated key is kept in duplicate_: for
// {"a":1,"a":2} that is "/a" with the places of the second and the first key.
size_t JsonPositions::AddChild(const std::vector<Frame>& stack, std::string token,
                               JsonPosition position) {
  const size_t node = nodes_.size();
  nodes_.push_back(position);
  const auto [existing, added] = children_.try_emplace({stack.back().node, token}, node);
  if (!added && !duplicate_) {
    // The frame's member is still unset here, so this is the object's pointer.
    duplicate_ = Duplicate{PointerOf(stack) + "/" + token, position, nodes_[existing->second]};
  }
  // A repeated key keeps the first one's entry; its own node stays unnamed.
  return node;
}

std::string JsonPositions::PointerOf(const std::vector<Frame>& stack) const {
  std::string pointer;
  for (const Frame& frame : stack) {
    // Only the innermost frame can lack a member, since a parent's is set before its child is
    // pushed. In the object at /rules/2, before its first key, the result is "/rules/2".
    if (!frame.member) break;
    pointer += '/';
    pointer += *frame.member;
  }
  return pointer;
}

// The empty pointer means the root. Tokens are compared in their escaped form, so keys must have
// gone through JsonPointerToken.
std::optional<JsonPosition> JsonPositions::Find(std::string_view pointer) const {
  if (nodes_.empty() || (!pointer.empty() && pointer.front() != '/')) return std::nullopt;
  size_t node = 0;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);  // the '/'
    // For the last token find returns npos, which min cuts to what is left.
    const size_t end = std::min(pointer.find('/'), pointer.size());
    const auto child = children_.find({node, std::string(pointer.substr(0, end))});
    if (child == children_.end()) return std::nullopt;
    node = child->second;
    pointer.remove_prefix(end);
  }
  return nodes_[node];
}

JsonPosition JsonPositions::Locate(std::string_view pointer) const {
  while (true) {
    if (const std::optional<JsonPosition> found = Find(pointer)) return *found;
    if (pointer.empty()) return {};
    // Drops the last token and tries again: /rules/9/file, /rules/9, /rules. Without a slash rfind
    // gives npos, and size - 1 still shortens the pointer, so the loop ends.
    pointer = pointer.substr(0, std::min(pointer.rfind('/'), pointer.size() - 1));
  }
}

std::string JsonPositions::EnclosingPointer(std::string_view text, size_t offset) {
  // Scans the text as if it ended at the offset. Cut after {"rules":[1,2 the open frames give
  // "/rules/1"; cut inside a key, they give the object holding it.
  return JsonPositions(text.substr(0, std::min(offset, text.size()))).stopPointer();
}
