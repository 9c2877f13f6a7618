// Watch rules: the "filelist" patterns the policy hands to the component,
// converted to the component's wildcard form and put in rule order.
#pragma once

#include <list>
#include <string>
#include <string_view>

#include "policys/FileMonRecord.h"

// A configured "file" value as the component reads it: lower-cased (bytes of
// double-byte characters left alone); when it holds "*", every "." becomes
// "\." and then every "*" becomes ".*"; finally trimmed of white space.
std::string ConvertWatchPattern(std::string file);
// The same, written into `out` (replacing what it held).
void ConvertWatchPatternInto(std::string_view file, std::string& out);

// +1 when pattern `a` goes after `b`, -1 when before; never 0.
int ComparePatterns(const std::string& a, const std::string& b);

// True when rule `x` goes before rule `y`.
bool PatternBefore(const FileMonRecord& x, const FileMonRecord& y);

// Puts the rules in rule order with a stable bottom-up merge sort of bins.
// The comparison is not a strict weak order, so only this algorithm gives the
// expected order: standard sorts may differ.
void SortWatchRules(std::list<FileMonRecord>& rules);
