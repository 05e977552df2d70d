/*
 * Copies chosen parts of a workspace into one message and recreates such a message in a workspace
 * under new ids. Export gathers groups, objects and documents through backend calls, merges
 * repeats by id and strips access rules that name none of the requested groups. Import first maps
 * the old ids to new ones, then adds members, groups, objects and documents in that order,
 * rewriting ids through the map on the way. Created notes the groups, objects and documents made
 * so far, so that Import can take them back when a later step returns an error.
 */
#include "mirr/server/export_service.h"

#include "mirr/database/database.h"
#include "mirr/grpc_client/calls.h"
#include "mirr/server/session.h"
#include "srvc/records/uuid.h"

#include <algorithm>
#include <regex>
#include <set>
#include <unordered_map>
#include <vector>

namespace mirr::server {

namespace {

// Matches version 4 UUIDs in text form: the third part must start with 4, so an id of another
// version inside content stays as it is. Without anchors, a match may sit anywhere in a longer
// text. The static is compiled once and outlives the iterators, which keep a pointer to it.
const std::regex& UuidRegex() {
  static const std::regex re("[a-fA-F0-9]{8}-[a-fA-F0-9]{4}-4[a-fA-F0-9]{3}-[8|9|aA|bB][a-fA-F0-9]{3}-[a-fA-F0-9]{12}");
  return re;
}

using IdMap = std::map<std::string, std::string>;

// Keeps only the access rules whose principal is one of `groups`, in order.
template <class Record>
void KeepGroupRules(Record& record, const std::set<std::string>& groups) {
  auto* rules = record.mutable_access();
  // Runs from the back because a deletion shifts the later rules down. With rules 0, 1 and 2,
  // deleting 1 moves the last one to index 1, and that one has already been checked.
  for (int i = rules->size() - 1; i >= 0; --i) {
    if (!groups.count(rules->Get(i).principal())) rules->DeleteSubrange(i, 1);
  }
}

// Drops user and workspace rules and moves group rules to the new group ids.
template <class Record>
void RewriteRules(Record& record, const IdMap& ids) {
  auto* rules = record.mutable_access();
  for (int i = rules->size() - 1; i >= 0; --i) {
    auto* rule = rules->Mutable(i);
    if (rule->class_() == core::AccessRule::USER || rule->class_() == core::AccessRule::WORKSPACE) {
      rules->DeleteSubrange(i, 1);
    } else if (rule->class_() == core::AccessRule::GROUP) {
      // A group that has no entry in the map keeps its old principal.
      if (auto it = ids.find(rule->principal()); it != ids.end()) rule->set_principal(it->second);
    }
  }
}

// Asking again for the same old id gives the same new id, so an id used in several places is still
// one id after the import. An empty value marks an entry that operator[] has just added.
std::string NewId(const std::string& old, IdMap& ids) {
  auto& fresh = ids[old];
  if (fresh.empty()) fresh = srvc::records::UUID::New().String();
  return fresh;
}

// The undo of a failed import: documents, then objects (the call is made
// even with no ids), then groups in creation order. Its own failures are
// not reported: the answer is the error that caused it.
struct Created {
  std::vector<std::pair<std::string, std::vector<std::string>>> documents;
  std::vector<std::string> objects;
  std::vector<std::string> groups;

  void Undo(const session::Session& session, database::Store& store, const std::string& workspace) const {
    for (const auto& [repo, ids] : documents) {
      if (!ids.empty()) (void)store.documents().Delete(repo, ids);
    }
    (void)store.objects().Delete(objects);
    for (const auto& id : groups) {
      core::DeleteGroupRequest req;
      req.set_workspace_id(workspace);
      req.set_group_id(id);
      (void)grpc_client::DeleteGroup(srvc::base::Context::Background(), session, req);
    }
  }
};

// Only ids that this import handed out count as created: the store may
// answer a "file.1" or "folder.1" object that already existed in the
// workspace, and such an object must survive the undo.
template <class Records>
std::vector<std::string> CreatedIds(const Records& answered, const std::set<std::string>& fresh) {
  std::vector<std::string> out;
  for (const auto& r : answered) {
    if (fresh.count(r.id())) out.push_back(r.id());
  }
  return out;
}

// Takes the data by value because it edits the messages and moves them out. Created is filled
// after each successful call: if the second of two repos fails, it already lists the groups, the
// objects and the first repo's documents.
srvc::base::Status RunImport(const session::Session& session, database::Store& store, const std::string& workspace,
                             mirrend::ExportedWorkspace data, Created& created) {
  IdMap ids;
  // The map must be complete before the first rewrite, since an object may name a document that
  // comes later. The calls to ids.at below also rely on this, as at throws for a missing key.
  for (const auto& g : data.groups()) NewId(g.id(), ids);
  for (const auto& o : data.objects()) NewId(o.id(), ids);
  for (const auto& repo : data.repos()) {
    for (const auto& d : repo.documents()) NewId(d.id(), ids);
  }
  std::set<std::string> fresh;
  for (const auto& [old, now] : ids) fresh.insert(now);
  // Collected now because the loop over the objects changes their ids and moves them away.
  std::set<std::string> object_ids;
  for (const auto& o : data.objects()) object_ids.insert(o.id());

  const auto ctx = srvc::base::Context::Background();
  for (const auto& user : data.user_ids()) {
    core::AddWorkspaceMemberRequest req;
    req.set_workspace_id(workspace);
    req.set_user_id(user);
    // The export carries bare user ids without levels, so members join with no access of their
    // own.
    req.set_level(core::AccessRule::NO_ACCESS);
    req.set_pending(false);
    QV_RETURN_IF_ERROR(grpc_client::AddWorkspaceMember(ctx, session, req));
  }
  for (const auto& g : data.groups()) {
    core::CreateGroupRequest req;
    req.set_workspace_id(workspace);
    *req.mutable_group() = g;
    req.mutable_group()->set_id(ids.at(g.id()));
    QV_ASSIGN_OR_RETURN(auto r, grpc_client::CreateGroup(ctx, session, req));
    created.groups.push_back(r.group().id());
  }

  std::vector<core::Object> objects;
  objects.reserve(data.objects_size());
  for (auto& o : *data.mutable_objects()) {
    o.set_id(ids.at(o.id()));
    RewriteRules(o, ids);
    ReplaceImportedIDs(*o.mutable_resource(), ids);
    // Tag keys are left as they are.
    for (auto& [key, value] : *o.mutable_tags()) ReplaceImportedIDs(value, ids);
    ReplaceImportedIDs(*o.mutable_props_data(), ids);
    objects.push_back(std::move(o));
  }
  QV_ASSIGN_OR_RETURN(auto made, store.objects().Create(objects));
  created.objects = CreatedIds(made, fresh);

  for (auto& repo : *data.mutable_repos()) {
    std::vector<core::Document> documents;
    documents.reserve(repo.documents_size());
    for (auto& d : *repo.mutable_documents()) {
      d.set_id(ids.at(d.id()));
      RewriteRules(d, ids);
      // Tested against object_ids because ids also holds group and document ids. A document whose
      // object is not in the import keeps its object id.
      if (object_ids.count(d.object_id())) d.set_object_id(ids.at(d.object_id()));
      ReplaceImportedIDs(*d.mutable_content_data(), ids);
      documents.push_back(std::move(d));
    }
    QV_ASSIGN_OR_RETURN(auto docs, store.documents().Create(repo.repo_name(), documents));
    created.documents.emplace_back(repo.repo_name(), CreatedIds(docs, fresh));
  }
  return srvc::base::Status::Ok();
}

}  // namespace

// A match is 36 characters long and a replacement must be too, so that later positions stay valid:
// with ids at 5 and 50, writing 36 characters at 5 leaves the second at 50. The lookup is
// case-sensitive, and a UUID without an entry stays unchanged.
void ReplaceImportedIDs(std::string& bytes, const IdMap& ids) {
  std::vector<std::pair<size_t, const std::string*>> hits;
  // Hits are collected first because the iterator reads bytes while it searches, so the text must
  // not change until the scan is over.
  for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), UuidRegex()); it != std::sregex_iterator(); ++it) {
    if (auto found = ids.find(it->str()); found != ids.end()) {
      hits.emplace_back(static_cast<size_t>(it->position()), &found->second);
    }
  }
  for (const auto& [pos, now] : hits) bytes.replace(pos, now->size(), *now);
}

grpc::Status ExportServer::Export(grpc::ServerContext* context, const mirrend::ExportRequest* request,
                                  mirrend::ExportResponse* response) {
  return Handle(kExport, [&]() -> srvc::base::Status {
    QV_ASSIGN_OR_RETURN(auto session, GetSessionFromContext(*context));
    const auto ctx = srvc::base::Context::Background();
    const std::string& workspace = request->workspace_id();
    auto* data = response->mutable_data();
    *data->mutable_user_ids() = request->user_ids();

    // Keyed by id, so a group requested twice is exported once.
    std::map<std::string, core::Group> groups;
    for (const auto& id : request->group_ids()) {
      core::GetGroupRequest req;
      req.set_workspace_id(workspace);
      req.set_group_id(id);
      QV_ASSIGN_OR_RETURN(auto r, grpc_client::GetGroup(ctx, session, req));
      groups[id] = r.group();
    }
    const std::set<std::string> group_ids(request->group_ids().begin(), request->group_ids().end());

    // Several includes may find the same object; the later result replaces the earlier one.
    std::map<std::string, core::Object> objects;
    for (const auto& include : request->object_includes()) {
      core::SearchStreamObjectsRequest req;
      req.set_workspace_id(workspace);
      *req.mutable_kinds() = include.kind();
      *req.mutable_resources() = include.resource();
      *req.mutable_tags() = include.tags();
      QV_ASSIGN_OR_RETURN(auto found, grpc_client::SearchObjects(ctx, session, req));
      for (auto& o : found) {
        // The key is read before the assignment empties the object.
        if (!o.deleted()) objects[o.id()] = std::move(o);
      }
    }

    std::map<std::string, std::map<std::string, core::Document>> repos;
    for (const auto& include : request->document_includes()) {
      core::SearchStreamDocumentsRequest req;
      req.set_workspace_id(workspace);
      req.set_repo_name(include.repo_name());
      *req.mutable_tags() = include.tags();
      QV_ASSIGN_OR_RETURN(auto found, grpc_client::SearchDocuments(ctx, session, req));
      // Adds the entry even when the search finds nothing, so the repo is then exported without
      // documents.
      auto& repo = repos[include.repo_name()];
      for (auto& d : found) {
        if (!d.deleted()) repo[d.id()] = std::move(d);
      }
    }

    for (auto& [id, g] : groups) *data->add_groups() = std::move(g);
    for (auto& [id, o] : objects) {
      KeepGroupRules(o, group_ids);
      *data->add_objects() = std::move(o);
    }
    for (auto& [name, docs] : repos) {
      auto* repo = data->add_repos();
      repo->set_repo_name(name);
      for (auto& [id, d] : docs) {
        KeepGroupRules(d, group_ids);
        *repo->add_documents() = std::move(d);
      }
    }
    return srvc::base::Status::Ok();
  });
}

grpc::Status ExportServer::Import(grpc::ServerContext* context, const mirrend::ImportRequest* request,
                                  mirrend::ImportResponse* response) {
  return Handle(kImport, [&]() -> srvc::base::Status {
    QV_ASSIGN_OR_RETURN(auto session, GetSessionFromContext(*context));
    // Refused before the store is opened, when there is nothing to undo yet.
    if (!request->has_data()) return srvc::base::Error(grpc::StatusCode::INVALID_ARGUMENT, "no data to import");
    QV_ASSIGN_OR_RETURN(auto store, database::Open(session, request->workspace_id()));
    Created created;
    // RunImport can return early at many steps, so the undo sits here once for them all, and st
    // keeps the first error for the answer.
    if (auto st = RunImport(session, store, request->workspace_id(), request->data(), created); !st.ok()) {
      created.Undo(session, store, request->workspace_id());
      return st;
    }
    response->set_result(true);
    return srvc::base::Status::Ok();
  });
}

}  // namespace mirr::server
