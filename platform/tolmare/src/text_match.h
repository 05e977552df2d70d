#pragma once
// How the attribute search compares text: Unicode case folding and
// case-insensitive regular expressions (RE2: linear time, no recursion).

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

namespace qvsync::detail::search {

bool isAscii(std::string_view text);

// The text with its case folded by Unicode's rules, after NFC normalisation
// ("Ärger" and "A\u0308RGER" both give "ärger", "Straße" gives "strasse").
// Text that is not valid UTF-8 folds only its ASCII letters.
std::string foldCase(std::string_view text);

// Whether the two texts are equal once their case is folded.
bool sameFolded(std::string_view a, std::string_view b);

// A compiled case-insensitive regular expression (RE2: linear time in the
// text, no recursion), or nothing for a pattern RE2 refuses or one longer
// than kMaxRegexCharacters (never handed to RE2). Each one may use at most
// 1 MiB (a filter can hold a thousand of them): a pattern that needs more
// to compile is refused, and matching beyond it falls back to RE2's slower
// automaton, still linear.
std::unique_ptr<RE2> compileRegex(std::string_view pattern);

// Whether `re` is found anywhere in `text`.
bool regexFound(const RE2& re, std::string_view text);

}  // namespace qvsync::detail::search
