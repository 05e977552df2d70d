#pragma once
// The timeline of a project: its one channel (a descriptive record scripts
// keep) and the journal entries written for its files and folders.

#include "tolmare/api.h"
#include "tolmare/records.h"
#include "tolmare/result.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace qvsync {

struct TimelineChannelFeatures {
  bool changedFiles = false;
  bool commitDetails = false;
  bool fileHistory = false;
  bool sparse = false;
  int64_t version = 0;
};

struct TimelineChannel {
  std::string type;  // the kind of channel, as its writer names it
  std::string id;
  std::string name;
  std::optional<Icon> icon;
  std::unordered_map<std::string, std::string> metadata;
  TimelineChannelFeatures features;
};

class TimelineApi {
 public:
  explicit TimelineApi(std::shared_ptr<Api> api);

  // The project (known in its workspace: not_found otherwise) has at most
  // one channel. Adding a second is already_exists; an empty id is
  // invalid_argument. update and remove find the channel by id (not_found
  // when the project's channel has another id or there is none).
  Status addChannel(const ProjectObject& project, const TimelineChannel& channel);
  Status updateChannel(const ProjectObject& project, const TimelineChannel& channel);
  Status removeChannel(const ProjectObject& project, const std::string& channelId);
  Result<std::optional<TimelineChannel>> getChannel(const ProjectObject& project);
};

// Kinds of journal entries.
struct JournalType {
  static std::string historyCustom();
};

// What every request for a journal entry carries.
struct BaseRequestAddJournalEntry {
  virtual ~BaseRequestAddJournalEntry();
  std::string userId;
  std::string journalType;
  int32_t version = 1;  // of the entry's form
};

// A custom history entry for a file or folder: a text shown in its history.
struct RequestAddHistoryCustomEntry : BaseRequestAddJournalEntry {
  RequestAddHistoryCustomEntry() { journalType = JournalType::historyCustom(); }
  std::string text;
  std::optional<std::string> objectId;
  std::optional<ObjectType> objectType;
};

struct JournalEntry {
  std::string id;
  std::string projectId;
  std::string workspaceId;
  std::string userId;
  std::string journalType;
  std::string text;
  std::optional<std::string> objectId;
  std::optional<ObjectType> objectType;
  int64_t createdAt = 0;  // Unix seconds
};

class JournalEntryCreator {
 public:
  explicit JournalEntryCreator(std::shared_ptr<Api> api);

  // Records the entry in the project's journal. The entry is written in the
  // name of the handle's account: its user id must be that user's
  // (permission_denied otherwise). The object must be a file or folder of
  // that project of the given type (not_found, invalid_argument). Only
  // custom history entries are known (invalid_argument for others).
  Result<JournalEntry> addJournalEntry(const std::string& projectId, const std::string& workspaceId,
                                       const std::shared_ptr<BaseRequestAddJournalEntry>& request);

 private:
  std::shared_ptr<Api> api_;
};

}  // namespace qvsync
