#pragma once
// The SQL functions the attribute search's queries call on stored text.

#include <sqlite3.h>

namespace qvsync::detail::search {

// Adds to `db` (again: replaced, the same) the functions
//   qv_regexp(pattern, text): whether the case-insensitive regular
//     expression is found in the text (compiled once per statement); a
//     pattern RE2 refuses, or a NULL text, matches nothing;
//   qv_contains(folded, text): whether the text, its case folded, holds
//     `folded` (a piece already folded); a NULL text holds nothing.
void addSearchFunctions(sqlite3* db);

}  // namespace qvsync::detail::search
