#pragma once
// Inside the package: database work that may throw, with its failure given
// the checkDbError form.

#include "database/conn.h"
#include "database/database.h"

#include <SQLiteCpp/Exception.h>

#include <string>

namespace mirr::database {

template <class Fn>
auto Guard(const std::string& message, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const SQLite::Exception& e) {
    return CheckDbError(DbError(e), message);
  }
}

}  // namespace mirr::database
