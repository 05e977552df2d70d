/*
 * Keeps at most one timeline channel per project and adds journal entries to a project's timeline.
 * Channel calls check first that the project exists in its workspace; those that change a channel
 * then look at the stored channel id. Adding and updating end in the same upsert, and the check
 * before it decides which of the two is allowed. Features and metadata are kept as JSON text and
 * read back leniently. A journal entry is checked against the Api's account and, when one is
 * named, the object before its row is written.
 */
#include "tolmare/timeline_api.h"

#include "json_forms.h"
#include "operation_names.h"
#include "store.h"
#include "store_records.h"

#include <nlohmann/json.hpp>

namespace qvsync {

using detail::Access;
using detail::Statement;
using detail::Transaction;
using json = nlohmann::json;

TimelineApi::TimelineApi(std::shared_ptr<Api> /*api*/) {}

namespace {

// featuresOf looks for these member names, so a name changed here must change there too, or stored
// flags read as false.
json featuresJson(const TimelineChannelFeatures& f) {
  return {{"changed_files", f.changedFiles},
          {"commit_details", f.commitDetails},
          {"file_history", f.fileHistory},
          {"sparse", f.sparse},
          {"version", f.version}};
}

TimelineChannelFeatures featuresOf(const std::string& text) {
  TimelineChannelFeatures f;
  json j = json::parse(text, nullptr, false);
  // Text that is not a JSON object gives a default-built struct; in an object, a missing flag is
  // set to false.
  if (!j.is_object()) return f;
  // A member of another type reads as absent (json::value would throw).
  auto flag = [&](const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  f.changedFiles = flag("changed_files");
  f.commitDetails = flag("commit_details");
  f.fileHistory = flag("file_history");
  f.sparse = flag("sparse");
  if (auto it = j.find("version"); it != j.end() && it->is_number_integer()) f.version = it->get<int64_t>();
  return f;
}

}  // namespace

namespace detail {
// The helpers above have internal linkage, so these wrappers are how other sources reach the same
// JSON form.
TimelineChannelFeatures timelineFeaturesOf(const std::string& text) { return featuresOf(text); }
json timelineFeaturesJson(const TimelineChannelFeatures& features) { return featuresJson(features); }
}  // namespace detail

namespace {

// The channel's id stored for the project, when it has one.
Result<std::optional<std::string>> channelIdOf(Transaction& tx, const ProjectObject& project) {
  // Without this an unknown project would look like one without a channel.
  TOLMARE_RETURN_IF_ERROR(detail::loadProject(tx, project.id, project.workspaceId));
  Statement st(tx.db(), "SELECT id FROM timeline_channels WHERE project_id = ?");
  st.bind(1, project.id);
  int rc = st.step();
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return detail::storeError();
  return std::optional<std::string>(st.text(0));
}

Status writeChannel(Transaction& tx, const std::string& projectId, const TimelineChannel& c) {
  // The conflict target is project_id, so a project has one row and a second write replaces its
  // other columns. has_icon is kept apart from path and colour, so an icon with neither of them
  // survives and does not read back as no icon.
  Statement st(tx.db(),
               "INSERT INTO timeline_channels (project_id, id, type, name, icon_path, icon_color, has_icon, metadata, "
               "features) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (project_id) DO UPDATE SET id = excluded.id, "
               "type = excluded.type, name = excluded.name, icon_path = excluded.icon_path, "
               "icon_color = excluded.icon_color, has_icon = excluded.has_icon, metadata = excluded.metadata, "
               "features = excluded.features");
  st.bind(1, projectId).bind(2, c.id).bind(3, c.type).bind(4, c.name);
  st.bindOptional(5, c.icon ? c.icon->path : std::nullopt).bindOptional(6, c.icon ? c.icon->color : std::nullopt);
  st.bind(7, int64_t{c.icon ? 1 : 0}).bind(8, json(c.metadata).dump()).bind(9, featuresJson(c.features).dump());
  return st.run();
}

}  // namespace

Status TimelineApi::addChannel(const ProjectObject& project, const TimelineChannel& channel) {
  if (channel.id.empty()) return make_error_code(SyncError::invalid_argument);
  return detail::runOperation(detail::op::kAddChannel, Access::write, [&](Transaction& tx) -> Status {
    TOLMARE_ASSIGN_OR_RETURN(auto existing, channelIdOf(tx, project));
    // Any stored channel blocks the add, even one with the same id; changing it goes through
    // updateChannel.
    if (existing) return make_error_code(SyncError::already_exists);
    return writeChannel(tx, project.id, channel);
  });
}

Status TimelineApi::updateChannel(const ProjectObject& project, const TimelineChannel& channel) {
  return detail::runOperation(detail::op::kUpdateChannel, Access::write, [&](Transaction& tx) -> Status {
    TOLMARE_ASSIGN_OR_RETURN(auto existing, channelIdOf(tx, project));
    // An empty optional differs from every string, so a project without a channel and one with a
    // different id both give not_found. An update therefore cannot change the channel's id.
    if (existing != channel.id) return make_error_code(SyncError::not_found);
    return writeChannel(tx, project.id, channel);
  });
}

Status TimelineApi::removeChannel(const ProjectObject& project, const std::string& channelId) {
  return detail::runOperation(detail::op::kRemoveChannel, Access::write, [&](Transaction& tx) -> Status {
    TOLMARE_ASSIGN_OR_RETURN(auto existing, channelIdOf(tx, project));
    if (existing != channelId) return make_error_code(SyncError::not_found);
    // The id was just compared, and the project has at most one row, so project_id is enough to
    // pick it.
    Statement st(tx.db(), "DELETE FROM timeline_channels WHERE project_id = ?");
    st.bind(1, project.id);
    return st.run();
  });
}

Result<std::optional<TimelineChannel>> TimelineApi::getChannel(const ProjectObject& project) {
  using Found = std::optional<TimelineChannel>;
  return detail::runOperation(detail::op::kGetChannel, Access::read, [&](Transaction& tx) -> Result<Found> {
    TOLMARE_RETURN_IF_ERROR(detail::loadProject(tx, project.id, project.workspaceId));
    Statement st(tx.db(),
                 "SELECT id, type, name, icon_path, icon_color, has_icon, metadata, features "
                 "FROM timeline_channels WHERE project_id = ?");
    st.bind(1, project.id);
    int rc = st.step();
    if (rc == SQLITE_DONE) return Found();
    if (rc != SQLITE_ROW) return detail::storeError();
    TimelineChannel c;
    c.id = st.text(0);
    c.type = st.text(1);
    c.name = st.text(2);
    // The flag decides, not the two columns, which may both be NULL for an icon that was set.
    if (st.integer(5)) c.icon = Icon{st.optionalText(3), st.optionalText(4)};
    json metadata = json::parse(st.text(6), nullptr, false);
    if (metadata.is_object())
      for (auto& [key, value] : metadata.items())
        if (value.is_string()) c.metadata.emplace(key, value.get<std::string>());
    c.features = featuresOf(st.text(7));
    return Found(std::move(c));
  });
}

std::string JournalType::historyCustom() { return "history.custom"; }

BaseRequestAddJournalEntry::~BaseRequestAddJournalEntry() = default;

JournalEntryCreator::JournalEntryCreator(std::shared_ptr<Api> api) : api_(std::move(api)) {}

Result<JournalEntry> JournalEntryCreator::addJournalEntry(const std::string& projectId, const std::string& workspaceId,
                                                          const std::shared_ptr<BaseRequestAddJournalEntry>& request) {
  // A null request or one of another class gives null here. Below, object id and type must come
  // together or not at all.
  auto custom = std::dynamic_pointer_cast<RequestAddHistoryCustomEntry>(request);
  if (!custom || custom->journalType != JournalType::historyCustom() ||
      custom->objectId.has_value() != custom->objectType.has_value())
    return make_error_code(SyncError::invalid_argument);
  std::string account = api_->getAccount();
  return detail::runOperation(
      detail::op::kAddJournalEntry, Access::write, [&](Transaction& tx) -> Result<JournalEntry> {
        TOLMARE_RETURN_IF_ERROR(detail::loadProject(tx, projectId, workspaceId));
        TOLMARE_ASSIGN_OR_RETURN(auto user, detail::loadUser(tx, account));
        // An entry can only be written in the name of the account's own user.
        if (user.id != custom->userId) return make_error_code(SyncError::permission_denied);
        if (custom->objectId) {
          // The object must belong to this project and its stored kind must equal the type given:
          // an id from another project is not_found, a differing kind is invalid_argument.
          Statement obj(tx.db(), "SELECT kind FROM objects WHERE id = ? AND project_id = ?");
          obj.bind(1, *custom->objectId).bind(2, projectId);
          int rc = obj.step();
          if (rc == SQLITE_DONE) return make_error_code(SyncError::not_found);
          if (rc != SQLITE_ROW) return detail::storeError();
          if (obj.integer(0) != static_cast<int64_t>(*custom->objectType))
            return make_error_code(SyncError::invalid_argument);
        }
        // These values go to the row and back to the caller, so both show the same id and time.
        // The version is not among them and goes only to the `number` column.
        JournalEntry e{detail::newId(), projectId,        workspaceId,        custom->userId,      custom->journalType,
                       custom->text,    custom->objectId, custom->objectType, detail::nowSeconds()};
        Statement st(tx.db(),
                     "INSERT INTO timeline_entries (id, project_id, object_id, object_type, user_id, journal_type, "
                     "number, text, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        st.bind(1, e.id).bind(2, e.projectId).bindOptional(3, e.objectId);
        // A parameter left unbound is NULL in SQLite. The check at the top makes object_id and
        // object_type NULL together.
        if (e.objectType) st.bind(4, static_cast<int64_t>(*e.objectType));
        st.bind(5, e.userId)
            .bind(6, e.journalType)
            .bind(7, int64_t{custom->version})
            .bind(8, e.text)
            .bind(9, e.createdAt);
        TOLMARE_RETURN_IF_ERROR(st.run());
        return e;
      });
}

}  // namespace qvsync
