// Objects, documents and events.
#include "standin/backend/ids.h"
#include "state_internal.h"
#include "status.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace standin::backend {

using grpc::Status;
using grpc::StatusCode;

namespace {

// Stores and searches the objects, documents and events of a workspace. Each call takes mu_ and
// checks the caller's level through Need before it touches any data. Updates run in two phases:
// the request is first checked in full against staged copies, then committed with new revisions
// and sync marks, so an error on the way leaves the workspace as it was. Committed changes go to
// the workspace's readers. Deletion only sets a flag and a new sync mark, which lets searches and
// the change stream report it. The helpers at the top are the filters the searches combine.
template <class Map>
bool HasTags(const Map& have, const google::protobuf::Map<std::string, std::string>& want) {
  for (const auto& [k, v] : want) {
    auto it = have.find(k);
    if (it == have.end() || it->second != v) return false;
  }
  return true;
}

// An empty id means no filter and matches even an item without access rules; otherwise one rule
// must name exactly this principal.
bool HasPrincipal(const google::protobuf::RepeatedPtrField<core::AccessRule>& rules, const std::string& id) {
  if (id.empty()) return true;
  return std::any_of(rules.begin(), rules.end(), [&](const core::AccessRule& r) { return r.principal() == id; });
}

// An empty list puts no limit on the value, which is how a request leaves out a filter.
bool Contains(const google::protobuf::RepeatedPtrField<std::string>& list, const std::string& value) {
  return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
}

// Document filters compare the top-level members of the content: a string
// member by its text, any other by its compact JSON.
bool ContentMatches(const std::string& content, const google::protobuf::Map<std::string, std::string>& want) {
  // Checked before parsing, so content that is not JSON still matches when no filter is given.
  if (want.empty()) return true;
  // With exceptions turned off, broken JSON comes back as a discarded value, and the document
  // simply does not match.
  auto doc = nlohmann::json::parse(content, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  for (const auto& [k, v] : want) {
    auto it = doc.find(k);
    if (it == doc.end()) return false;
    // For the content {"n":5,"s":"a"}, the filter n=5 compares with the dumped text 5, and s=a
    // with the bare text a, without quotes.
    std::string text = it->is_string() ? it->get<std::string>() : it->dump();
    if (text != v) return false;
  }
  return true;
}

Status BadId(const char* what, const std::string& id) {
  return Status(StatusCode::INVALID_ARGUMENT, std::string("invalid ") + what + " id: \"" + id + "\"");
}

// Orders by sync mark from oldest to newest. The sort is stable, so items with equal marks stay in
// the order they were collected.
template <class T>
void SortBySync(std::vector<const T*>* items) {
  std::stable_sort(items->begin(), items->end(),
                   [](const T* a, const T* b) { return a->synced_at() < b->synced_at(); });
}

}  // namespace

// ------------------------------------------------------------------ objects

Status State::SearchObjects(const Caller& who, const core::SearchObjectsRequest& req,
                            core::SearchObjectsResponse* out) {
  // Copies each match into the response. The overload it calls does the locking, the permission
  // check and the filtering.
  return SearchObjects(who, req, [out](const core::Object& o, const auto&) { *out->add_objects() = o; });
}

Status State::SearchObjects(
    const Caller& who, const core::SearchObjectsRequest& req,
    const std::function<void(const core::Object&, const std::shared_ptr<const std::string>& wire)>& each) {
  // The lock stays held while each runs, so a slow callback holds up the other calls on the state,
  // and the references it receives must not be kept beyond the call.
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kReader, &ws));
  std::vector<const StoredObject*> found;
  // All filters must pass together. Deleted objects are not left out, so a client that searches by
  // sync window also sees deletions.
  for (const auto& [id, stored] : ws->objects) {
    const core::Object& o = stored.object;
    if (!InWindow(o.synced_at(), req.sync_at(), req.max_sync_at())) continue;
    if (!Contains(req.kinds(), o.kind()) || !Contains(req.resources(), o.resource())) continue;
    if (!HasTags(o.tags(), req.tags()) || !HasPrincipal(o.access(), req.access_id())) continue;
    found.push_back(&stored);
  }
  SortBySync(&found);
  // Hands over the object along with its serialized bytes, so a caller can send those without
  // serializing again.
  for (const auto* stored : found) each(stored->object, stored->wire);
  return Status::OK;
}

Status State::GetObjects(const Caller& who, const core::GetObjectsRequest& req, core::GetObjectsResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kReader, &ws));
  // Answers in the order of the request. Unknown ids are skipped without an error, so the response
  // can be shorter than the list and must be matched by id, not by position.
  for (const auto& id : req.object_ids()) {
    auto it = ws->objects.find(id);
    if (it != ws->objects.end()) *out->add_objects() = it->second.object;
  }
  return Status::OK;
}

Status State::UpdateObjects(const Caller& who, const core::UpdateObjectsRequest& req,
                            core::UpdateObjectsResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kWriter, &ws));

  // Work on copies so that a failing command leaves the workspace untouched.
  std::map<std::string, core::Object> staged;
  // From here on, changed drives the commit, answered drives the response, and deleted_now lists
  // the objects whose documents are to be deleted too.
  std::set<std::string> created;
  std::vector<std::string> changed;   // ids in the order of their first change
  std::vector<std::string> answered;  // ids in answer order (changed and returned-existing)
  std::set<std::string> deleted_now;

  // Looks at the staged copy first, so each command sees the effect of those before it in the same
  // batch. Deleted objects are returned as well.
  auto current = [&](const std::string& id) -> const core::Object* {
    auto s = staged.find(id);
    if (s != staged.end()) return &s->second;
    auto b = ws->objects.find(id);
    return b == ws->objects.end() ? nullptr : &b->second.object;
  };
  // Treats a deleted object as absent, which is what the commands need to decide between missing
  // and existing.
  auto live = [&](const std::string& id) -> const core::Object* {
    const core::Object* o = current(id);
    return o && !o->deleted() ? o : nullptr;
  };
  // Returns the staged copy for editing and makes one from the stored object on first use. The id
  // must exist already, as at() throws otherwise; callers make sure of it with live. The find
  // calls keep each id listed once.
  auto touch = [&](const std::string& id) -> core::Object* {
    if (std::find(changed.begin(), changed.end(), id) == changed.end()) changed.push_back(id);
    if (std::find(answered.begin(), answered.end(), id) == answered.end()) answered.push_back(id);
    auto s = staged.find(id);
    if (s != staged.end()) return &s->second;
    return &(staged[id] = ws->objects.at(id).object);
  };
  // Revision 0 in a command skips the check. Revisions only rise at commit, so two commands in one
  // batch may both name the stored revision: with an object at 7, both quote 7 and it ends at 8.
  auto check_revision = [&](const core::Object& o, int64_t revision) -> Status {
    if (revision != 0 && revision != o.revision()) {
      return Status(StatusCode::FAILED_PRECONDITION, "revision conflict: object " + o.id() + " is at revision " +
                                                         std::to_string(o.revision()) + ", not " +
                                                         std::to_string(revision));
    }
    return Status::OK;
  };
  auto missing = [](const std::string& id) { return Status(StatusCode::NOT_FOUND, "object not found: " + id); };

  for (const auto& any : req.commands()) {
    if (any.Is<core::CreateObjectCommand>()) {
      core::CreateObjectCommand cmd;
      // Is only compares the type name; UnpackTo can still fail on a damaged payload.
      if (!any.UnpackTo(&cmd)) return Status(StatusCode::INVALID_ARGUMENT, "failed to unpack " + any.type_url());
      core::Object obj = cmd.object();
      if (obj.id().empty()) obj.set_id(NewUuid());
      if (!IsUuidText(obj.id())) return BadId("object", obj.id());
      // An exclusive create must be unique by id and also by the pair of kind and resource. A
      // plain create only looks at the id.
      if (cmd.exclusive()) {
        const core::Object* same = live(obj.id());
        if (!same) {
          // Live objects as the batch has left them so far: staged ones first.
          for (const auto& [id, o] : staged) {
            if (!o.deleted() && o.kind() == obj.kind() && o.resource() == obj.resource()) {
              same = &o;
              break;
            }
          }
        }
        if (!same) {
          for (const auto& [id, stored] : ws->objects) {
            const core::Object& o = stored.object;
            // A staged object is skipped here because its stored version is outdated and the loop
            // above has already judged it. If the batch moved an object from resource a to b, a is
            // free again for a new one.
            if (staged.count(id) || o.deleted()) continue;
            if (o.kind() == obj.kind() && o.resource() == obj.resource()) {
              same = &o;
              break;
            }
          }
        }
        if (same) {
          // With return_existing the found object goes into the answer and the command ends there:
          // it gets no new revision, no new mark and no notice.
          if (!cmd.return_existing()) return Status(StatusCode::ALREADY_EXISTS, "object already exists: " + same->id());
          if (std::find(answered.begin(), answered.end(), same->id()) == answered.end()) {
            answered.push_back(same->id());
          }
          continue;
        }
      } else if (live(obj.id())) {
        return Status(StatusCode::ALREADY_EXISTS, "object already exists: " + obj.id());
      }
      if (obj.created_at() == 0) obj.set_created_at(UnixNow());
      obj.set_deleted(false);
      // Looks past the deleted flag on purpose, unlike live.
      const core::Object* previous = current(obj.id());  // a deleted one: the id is used again
      // Carrying the old revision on keeps the count rising across a deletion: an object deleted
      // at revision 4 comes back at 5 after the commit. A new id starts at 0 and is stored as 1.
      obj.set_revision(previous ? previous->revision() : 0);
      // Copied out first, because obj is moved into the map below.
      std::string id = obj.id();
      if (std::find(changed.begin(), changed.end(), id) == changed.end()) changed.push_back(id);
      if (std::find(answered.begin(), answered.end(), id) == answered.end()) answered.push_back(id);
      staged[id] = std::move(obj);
      created.insert(id);
      // An object deleted and created again in one batch keeps its documents.
      deleted_now.erase(id);
    } else if (any.Is<core::SetObjectPropsCommand>()) {
      core::SetObjectPropsCommand cmd;
      if (!any.UnpackTo(&cmd)) return Status(StatusCode::INVALID_ARGUMENT, "failed to unpack " + any.type_url());
      const core::Object* o = live(cmd.object_id());
      // Each edit of an existing object first makes sure that it is live, and only then calls
      // touch, so a failed check stages nothing.
      if (!o) return missing(cmd.object_id());
      STANDIN_RETURN_IF_ERROR(check_revision(*o, cmd.revision()));
      touch(cmd.object_id())->set_props_data(cmd.props_data());
    } else if (any.Is<core::SetObjectResourceCommand>()) {
      core::SetObjectResourceCommand cmd;
      if (!any.UnpackTo(&cmd)) return Status(StatusCode::INVALID_ARGUMENT, "failed to unpack " + any.type_url());
      const core::Object* o = live(cmd.object_id());
      if (!o) return missing(cmd.object_id());
      STANDIN_RETURN_IF_ERROR(check_revision(*o, cmd.revision()));
      touch(cmd.object_id())->set_resource(cmd.resource());
    } else if (any.Is<core::SetObjectAccessCommand>()) {
      core::SetObjectAccessCommand cmd;
      if (!any.UnpackTo(&cmd)) return Status(StatusCode::INVALID_ARGUMENT, "failed to unpack " + any.type_url());
      // The access and delete commands are applied without a revision check.
      if (!live(cmd.object_id())) return missing(cmd.object_id());
      *touch(cmd.object_id())->mutable_access() = cmd.access();
    } else if (any.Is<core::SetObjectTagsCommand>()) {
      core::SetObjectTagsCommand cmd;
      if (!any.UnpackTo(&cmd)) return Status(StatusCode::INVALID_ARGUMENT, "failed to unpack " + any.type_url());
      const core::Object* o = live(cmd.object_id());
      if (!o) return missing(cmd.object_id());
      STANDIN_RETURN_IF_ERROR(check_revision(*o, cmd.revision()));
      *touch(cmd.object_id())->mutable_tags() = cmd.tags();
    } else if (any.Is<core::DeleteObjectCommand>()) {
      core::DeleteObjectCommand cmd;
      if (!any.UnpackTo(&cmd)) return Status(StatusCode::INVALID_ARGUMENT, "failed to unpack " + any.type_url());
      if (!live(cmd.object_id())) return missing(cmd.object_id());
      touch(cmd.object_id())->set_deleted(true);
      // With keep_documents set, only the object itself is marked as deleted.
      if (!cmd.keep_documents()) deleted_now.insert(cmd.object_id());
    } else {
      // One unknown command rejects the whole batch, including the commands before it, since
      // nothing has been stored yet.
      return Status(StatusCode::INVALID_ARGUMENT, "unknown command type: " + any.type_url());
    }
  }

  // Commit: each changed object gains one revision and the next sync mark.
  core::ObjectChange change;
  change.set_workspace_id(ws->ws.id());
  for (const auto& id : changed) {
    core::Object& o = staged.at(id);
    // Counts once per batch, however many commands touched the object.
    o.set_revision(o.revision() + 1);
    o.set_synced_at(Tick());
    // The object and its serialized form are replaced together, after the revision and mark are
    // set, so that both always describe the same state.
    ws->objects[id] = StoredObject{o, std::make_shared<const std::string>(o.SerializeAsString())};
    *change.add_objects() = o;
  }
  // Read back after the commit, so an existing object that a later command changed is answered in
  // its final state.
  for (const auto& id : answered) *out->add_objects() = ws->objects.at(id).object;

  std::vector<google::protobuf::Any> changes;
  if (change.objects_size() > 0) changes.push_back(Pack(change));
  // The document changes are added behind the object change and go out in the same message.
  for (const auto& id : deleted_now) {
    if (ws->objects.at(id).object.deleted()) DeleteDocumentsOf(*ws, id, &changes);
  }
  Notify(changes, Readers(*ws));
  return Status::OK;
}

// Marks the live documents of one object as deleted in all repos and adds the changes to the list
// without publishing them; the caller holds mu_ and sends the notice.
void State::DeleteDocumentsOf(WorkspaceRec& ws, const std::string& object_id,
                              std::vector<google::protobuf::Any>* changes) {
  for (auto& [repo, docs] : ws.docs) {
    // One change per repo, because the message has room for a single repo name. Repos without a
    // match add nothing.
    core::DocumentChange change;
    change.set_workspace_id(ws.ws.id());
    change.set_repo_name(repo);
    for (auto& [id, d] : docs) {
      if (d.object_id() != object_id || d.deleted()) continue;
      // The document stays in the map with a raised revision and a new mark, so a client that was
      // offline finds the deletion in its backlog.
      d.set_deleted(true);
      d.set_revision(d.revision() + 1);
      d.set_synced_at(Tick());
      *change.add_documents() = d;
    }
    if (change.documents_size() > 0) changes->push_back(Pack(change));
  }
}

// ------------------------------------------------------------------ documents

Status State::ListRepos(const Caller& who, const core::ListDocumentReposRequest& req,
                        core::ListDocumentReposResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kReader, &ws));
  for (const auto& [repo, docs] : ws->docs) out->add_repos(repo);
  return Status::OK;
}

Status State::SearchDocuments(const Caller& who, const core::SearchDocumentsRequest& req,
                              core::SearchDocumentsResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kReader, &ws));
  if (req.repo_name().empty()) return Status(StatusCode::INVALID_ARGUMENT, "repo_name must be set");
  auto rit = ws->docs.find(req.repo_name());
  // A repo nobody has written to yet is an empty result and not an error.
  if (rit == ws->docs.end()) return Status::OK;
  std::vector<const core::Document*> found;
  for (const auto& [id, d] : rit->second) {
    if (!InWindow(d.synced_at(), req.sync_at(), req.max_sync_at())) continue;
    if (!req.object_id().empty() && d.object_id() != req.object_id()) continue;
    if (!HasPrincipal(d.access(), req.access_id())) continue;
    // Tags and queries are both compared with the document's content, and both must match.
    if (!ContentMatches(d.content_data(), req.tags()) || !ContentMatches(d.content_data(), req.queries())) continue;
    found.push_back(&d);
  }
  SortBySync(&found);
  for (const auto* d : found) *out->add_documents() = *d;
  return Status::OK;
}

Status State::GetDocuments(const Caller& who, const core::GetDocumentsRequest& req, core::GetDocumentsResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kReader, &ws));
  auto rit = ws->docs.find(req.repo_name());
  if (rit == ws->docs.end()) return Status::OK;
  // As in GetObjects, the order follows the request and unknown ids are left out.
  for (const auto& id : req.document_ids()) {
    auto it = rit->second.find(id);
    if (it != rit->second.end()) *out->add_documents() = it->second;
  }
  return Status::OK;
}

Status State::UpdateDocuments(const Caller& who, const core::UpdateDocumentsRequest& req,
                              core::UpdateDocumentsResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kWriter, &ws));
  if (req.repo_name().empty()) return Status(StatusCode::INVALID_ARGUMENT, "repo_name must be set");
  // Stands in for a repo that does not exist yet, so that checking the commands does not create
  // it.
  const std::map<std::string, core::Document> empty;
  auto rit = ws->docs.find(req.repo_name());
  const auto& base = rit == ws->docs.end() ? empty : rit->second;

  std::map<std::string, core::Document> staged;
  std::vector<std::string> changed;
  // Follows the same scheme as UpdateObjects: staged copies hide stored ones, live hides deleted
  // ones, and touch copies a document on its first edit.
  auto current = [&](const std::string& id) -> const core::Document* {
    auto s = staged.find(id);
    if (s != staged.end()) return &s->second;
    auto b = base.find(id);
    return b == base.end() ? nullptr : &b->second;
  };
  auto live = [&](const std::string& id) -> const core::Document* {
    const core::Document* d = current(id);
    return d && !d->deleted() ? d : nullptr;
  };
  auto touch = [&](const std::string& id) -> core::Document* {
    if (std::find(changed.begin(), changed.end(), id) == changed.end()) changed.push_back(id);
    auto s = staged.find(id);
    if (s != staged.end()) return &s->second;
    return &(staged[id] = base.at(id));
  };
  auto missing = [](const std::string& id) { return Status(StatusCode::NOT_FOUND, "document not found: " + id); };

  for (const auto& any : req.commands()) {
    if (any.Is<core::CreateDocumentCommand>()) {
      core::CreateDocumentCommand cmd;
      if (!any.UnpackTo(&cmd)) return Status(StatusCode::INVALID_ARGUMENT, "failed to unpack " + any.type_url());
      core::Document doc = cmd.document();
      if (doc.id().empty()) doc.set_id(NewUuid());
      if (!IsUuidText(doc.id())) return BadId("document", doc.id());
      // Each document belongs to an object, and DeleteDocumentsOf finds it by this id. Only the
      // presence and form of the id are checked here.
      if (doc.object_id().empty()) return Status(StatusCode::FAILED_PRECONDITION, "object_id must be set");
      if (!IsUuidText(doc.object_id())) return BadId("object", doc.object_id());
      if (live(doc.id())) return Status(StatusCode::ALREADY_EXISTS, "document already exists: " + doc.id());
      if (doc.created_at() == 0) doc.set_created_at(UnixNow());
      doc.set_deleted(false);
      const core::Document* previous = current(doc.id());
      // Using the id of a deleted document again continues its revision count; a new one starts at
      // 0 and becomes 1 at commit.
      doc.set_revision(previous ? previous->revision() : 0);
      if (std::find(changed.begin(), changed.end(), doc.id()) == changed.end()) changed.push_back(doc.id());
      std::string id = doc.id();
      staged[id] = std::move(doc);
    } else if (any.Is<core::SetDocumentContentCommand>()) {
      core::SetDocumentContentCommand cmd;
      if (!any.UnpackTo(&cmd)) return Status(StatusCode::INVALID_ARGUMENT, "failed to unpack " + any.type_url());
      const core::Document* d = live(cmd.document_id());
      if (!d) return missing(cmd.document_id());
      // A document created earlier in the same batch still has its starting revision here, and 0
      // in the command skips the check.
      if (cmd.revision() != 0 && cmd.revision() != d->revision()) {
        return Status(StatusCode::FAILED_PRECONDITION, "revision conflict: document " + d->id() + " is at revision " +
                                                           std::to_string(d->revision()) + ", not " +
                                                           std::to_string(cmd.revision()));
      }
      touch(cmd.document_id())->set_content_data(cmd.content_data());
    } else if (any.Is<core::SetDocumentAccessCommand>()) {
      core::SetDocumentAccessCommand cmd;
      if (!any.UnpackTo(&cmd)) return Status(StatusCode::INVALID_ARGUMENT, "failed to unpack " + any.type_url());
      if (!live(cmd.document_id())) return missing(cmd.document_id());
      *touch(cmd.document_id())->mutable_access() = cmd.access();
    } else if (any.Is<core::DeleteDocumentCommand>()) {
      core::DeleteDocumentCommand cmd;
      if (!any.UnpackTo(&cmd)) return Status(StatusCode::INVALID_ARGUMENT, "failed to unpack " + any.type_url());
      if (!live(cmd.document_id())) return missing(cmd.document_id());
      touch(cmd.document_id())->set_deleted(true);
    } else {
      return Status(StatusCode::INVALID_ARGUMENT, "unknown command type: " + any.type_url());
    }
  }

  // Only now, with all commands accepted, may the repo be created in the map.
  auto& repo = ws->docs[req.repo_name()];
  core::DocumentChange change;
  change.set_workspace_id(ws->ws.id());
  change.set_repo_name(req.repo_name());
  // Marks are given out in the order in which the documents were first changed.
  for (const auto& id : changed) {
    core::Document& d = staged.at(id);
    d.set_revision(d.revision() + 1);
    d.set_synced_at(Tick());
    repo[id] = d;
    *out->add_documents() = d;
    *change.add_documents() = d;
  }
  // A request without commands would otherwise leave behind an empty repo that ListRepos shows.
  if (repo.empty()) ws->docs.erase(req.repo_name());
  if (change.documents_size() > 0) NotifyOne(change, Readers(*ws));
  return Status::OK;
}

// ------------------------------------------------------------------ events

Status State::CreateEvents(const Caller& who, const core::CreateEventsRequest& req, core::CreateEventsResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kWriter, &ws));
  // Events are collected here first, so a bad one at the end of the list keeps the earlier ones
  // from being stored.
  std::vector<core::Event> made;
  std::set<std::string> ids;
  for (core::Event e : req.events()) {
    if (e.id().empty()) e.set_id(NewUuid());
    if (!IsUuidText(e.id())) return BadId("event", e.id());
    // The first test catches ids already stored, the second ids repeated within this request.
    if (ws->events.count(e.id()) || !ids.insert(e.id()).second) {
      return Status(StatusCode::ALREADY_EXISTS, "event already exists: " + e.id());
    }
    if (e.created_at() == 0) e.set_created_at(UnixNow());
    made.push_back(std::move(e));
  }
  core::EventChange change;
  change.set_workspace_id(ws->ws.id());
  // Events get a sync mark but no revision, as a stored event is never replaced: an id that is in
  // use has been refused above.
  for (auto& e : made) {
    e.set_synced_at(Tick());
    ws->events[e.id()] = e;
    *out->add_events() = e;
    *change.add_events() = e;
  }
  if (change.events_size() > 0) NotifyOne(change, Readers(*ws));
  return Status::OK;
}

Status State::SearchEvents(const Caller& who, const core::SearchEventsRequest& req, core::SearchEventsResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kReader, &ws));
  std::vector<const core::Event*> found;
  for (const auto& [id, e] : ws->events) {
    // The window, subject, kind, action and tag filters must all pass; an empty subject, list or
    // tag map does not restrict the result.
    if (!InWindow(e.synced_at(), req.sync_at(), req.max_sync_at())) continue;
    if (!req.subject_id().empty() && e.subject_id() != req.subject_id()) continue;
    if (!Contains(req.kinds(), e.kind()) || !Contains(req.actions(), e.action())) continue;
    if (!HasTags(e.tags(), req.tags())) continue;
    found.push_back(&e);
  }
  SortBySync(&found);
  for (const auto* e : found) *out->add_events() = *e;
  return Status::OK;
}

}  // namespace standin::backend
