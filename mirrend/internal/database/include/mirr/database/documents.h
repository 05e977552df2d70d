#pragma once
// Documents kept in the store: their rows and the helpers the sync shares.

#include "core/documents.pb.h"
#include "mirr/database/conn.h"
#include "mirr/database/rows.h"
#include "mirrend/documents.pb.h"
#include "mirrend/objects.pb.h"
#include "srvc/base/error.h"
#include "srvc/records/uuid.h"

#include <google/protobuf/any.pb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mirr::database {

class Store;

inline constexpr int64_t kOfflineDocumentCreate = 1;
inline constexpr int64_t kOfflineDocumentDelete = 2;
inline constexpr int64_t kOfflineDocumentSetAccess = 4;
inline constexpr int64_t kOfflineDocumentSetContent = 8;

// A Document as a row of `repo`: canonical ids (both must be UUIDs), sparse
// access JSON, content through NFC; empty values as NULL. Marks 0.
srvc::base::Result<LocalDocument> MapProtoToLocalDocument(const std::string& repo, const core::Document& document);
srvc::base::Result<core::Document> MapLocalDocumentToProto(const LocalDocument& row);

// An object id of all zeros, the asked id and `deleted`.
core::Document NewDefaultDeletedDocument(const std::string& id);

// The highest synced_at of the repository's rows; 0 when there are none.
srvc::base::Result<int64_t> GetDocumentSyncTime(Sql& sql, const std::string& repo);

srvc::base::Status SaveLocalDocument(Sql& sql, const std::string& repo, const core::Document& document, int64_t marks,
                                     bool full_sync);
// Removes the row of `id` in whatever repository; answers whether it existed.
srvc::base::Result<bool> DeleteLocalDocument(Sql& sql, const std::string& id);

// Reads of the documents of one store, each in a repository: what a const
// store gives (Store::documents).
class ReadOnlyDocuments {
 public:
  explicit ReadOnlyDocuments(const Store& store) : store_(store) {}

  // Documents with their objects, grouped by object and repository. Only
  // documents whose object is stored are found; rows deleted offline never
  // are. Object kinds and resources compare exactly here. An object that
  // passes its filters stays listed when none of its documents passes the
  // content or access tests.
  srvc::base::Result<mirrend::SearchDocumentsResponse> Search(
      const mirrend::SearchObjectsRequest::Filters& object_filters,
      const mirrend::SearchDocumentsRequest::Filters& document_filters) const;
  // The document of `repo`, or a deleted stub (never NOT_FOUND).
  srvc::base::Result<core::Document> Get(const std::string& repo, const std::string& id) const;

 protected:
  const Store& store_;
};

// The documents of one store, reads and writes: only a mutable store gives
// them.
class Documents : public ReadOnlyDocuments {
 public:
  explicit Documents(Store& store) : ReadOnlyDocuments(store) {}

  // Online: the backend first, then its answer in one transaction. Offline
  // and on the local-only store alike: applied here with marks (1 create,
  // 2 delete, 4 access, 8 content); a set command moves the document into
  // `repo`.
  srvc::base::Result<std::vector<core::Document>> Update(
      const std::string& repo, const google::protobuf::RepeatedPtrField<google::protobuf::Any>& commands);
  srvc::base::Result<std::vector<core::Document>> Create(const std::string& repo,
                                                         const std::vector<core::Document>& documents);
  srvc::base::Result<std::vector<core::Document>> Delete(const std::string& repo, const std::vector<std::string>& ids);
  // As for objects, each row under its own repository.
  srvc::base::Status Push();
  srvc::base::Result<std::vector<core::Document>> Pull(const std::string& repo, bool incremental, bool clean);
  // The conflict rule of objects, with the repository ignored when looking
  // for a pending or newer row.
  srvc::base::Status SyncRemote(Sql& tx, const std::string& repo, const core::Document& document);
  // Only documents synced before the repository's watermark are applied.
  srvc::base::Result<std::vector<core::Document>> Rescan(const std::string& repo, const srvc::records::UUID& access_id);
  // Removes the repository's documents, pending ones included.
  srvc::base::Status Drop(const std::string& repo);
};

}  // namespace mirr::database
