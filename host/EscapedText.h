// Text from outside (file names, configuration values) as it may be shown
// on a terminal or written as one line of a log or table.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length of the well-formed UTF-8 sequence at `i` (no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0.
size_t Utf8SequenceLength(std::string_view text, size_t i);

// `text` with what could forge a line or act on a terminal shown instead:
// control characters and bytes that are not UTF-8 as \xNN, the C1 controls
// and the characters that reorder or break lines (U+202E and the like) as
// \uNNNN, and '\' as "\\" so that no text reads as an escape. Printable
// UTF-8 stays as it is.
std::string EscapedText(std::string_view text);
