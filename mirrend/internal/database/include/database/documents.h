#pragma once
// Documents kept in the store: their rows and the helpers the sync shares.

#include "base/error.h"
#include "core/documents.pb.h"
#include "database/conn.h"
#include "database/rows.h"

#include <cstdint>
#include <string>

namespace mirr::database {

inline constexpr int64_t kOfflineDocumentCreate = 1;
inline constexpr int64_t kOfflineDocumentDelete = 2;
inline constexpr int64_t kOfflineDocumentSetAccess = 4;
inline constexpr int64_t kOfflineDocumentSetContent = 8;

// A Document as a row of `repo`: canonical ids (both must be UUIDs), sparse
// access JSON, content through NFC; empty values as NULL. Marks 0.
qv::Result<LocalDocument> MapProtoToLocalDocument(const std::string& repo, const core::Document& document);
qv::Result<core::Document> MapLocalDocumentToProto(const LocalDocument& row);

// An object id of all zeros, the asked id and `deleted`.
core::Document NewDefaultDeletedDocument(const std::string& id);

// The highest synced_at of the repository's rows; 0 when there are none.
qv::Result<int64_t> GetDocumentSyncTime(Sql& sql, const std::string& repo);

qv::Status SaveLocalDocument(Sql& sql, const std::string& repo, const core::Document& document, int64_t marks,
                             bool full_sync);
// Removes the row of `id` in whatever repository; answers whether it existed.
qv::Result<bool> DeleteLocalDocument(Sql& sql, const std::string& id);

}  // namespace mirr::database
