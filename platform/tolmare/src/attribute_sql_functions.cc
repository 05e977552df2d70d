#include "attribute_sql_functions.h"

#include "text_match.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

namespace qvsync::detail::search {

namespace {

// The text of an SQL argument, NULL as nothing.
std::optional<std::string_view> textArgument(sqlite3_value* value) {
  const auto* text = sqlite3_value_text(value);
  if (!text) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_value_bytes(value)));
}

// qv_regexp(pattern, text): whether the case-insensitive pattern is found in
// the text; a pattern RE2 refuses, or a NULL text, matches nothing. The
// pattern is compiled once per statement.
void regexpFunction(sqlite3_context* context, int, sqlite3_value** args) {
  const auto text = textArgument(args[1]);
  if (!text) return sqlite3_result_int(context, 0);
  struct Compiled {
    std::unique_ptr<RE2> re;  // null: the pattern is invalid
  };
  auto* compiled = static_cast<Compiled*>(sqlite3_get_auxdata(context, 0));
  if (!compiled) {
    compiled = new Compiled{compileRegex(textArgument(args[0]).value_or(""))};
    sqlite3_set_auxdata(context, 0, compiled, [](void* p) { delete static_cast<Compiled*>(p); });
    compiled = static_cast<Compiled*>(sqlite3_get_auxdata(context, 0));
    if (!compiled) return sqlite3_result_error_nomem(context);
  }
  sqlite3_result_int(context, compiled->re && regexFound(*compiled->re, *text) ? 1 : 0);
}

// qv_contains(folded, text): whether the text, its case folded, holds
// `folded` (a piece already folded); a NULL text holds nothing.
void containsFunction(sqlite3_context* context, int, sqlite3_value** args) {
  const auto text = textArgument(args[1]);
  const auto piece = textArgument(args[0]).value_or("");
  if (!text) return sqlite3_result_int(context, 0);
  if (isAscii(*text)) {
    // ASCII folds to ASCII: a piece with other characters is never found.
    if (!isAscii(piece)) return sqlite3_result_int(context, 0);
    auto found = std::search(text->begin(), text->end(), piece.begin(), piece.end(), [](char a, char b) {
      return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
    return sqlite3_result_int(context, found != text->end() || piece.empty() ? 1 : 0);
  }
  sqlite3_result_int(context, foldCase(*text).find(piece) != std::string::npos ? 1 : 0);
}

}  // namespace

void addSearchFunctions(sqlite3* db) {
  sqlite3_create_function(db, "qv_regexp", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &regexpFunction, nullptr,
                          nullptr);
  sqlite3_create_function(db, "qv_contains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &containsFunction, nullptr,
                          nullptr);
}

}  // namespace qvsync::detail::search
