#pragma once
// Settings of scripts: small typed values kept between runs.
//
// SettingsService keeps a user's (or this machine's) settings in a private
// file on this machine (folders 0700, file 0600); SharedSettingsService keeps
// the settings of a workspace or of one project in the store, shared with
// everyone who works there. Neither encrypts anything.
//
// A service is loaded once; set, remove and clear change only the values it
// holds. serialize writes this service's changes (and a clear) onto what is
// stored now, so two processes that change different keys keep both; the
// last writer of one key wins. After serialize the service holds what is
// stored.

#include "tolmare/api.h"
#include "tolmare/result.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvsync {

// One stored value: exactly one member is present.
struct SettingsValue {
  std::optional<bool> boolValue;
  std::optional<std::string> textValue;
  std::optional<float> floatValue;
  std::optional<int32_t> intValue;
  std::optional<std::vector<std::string>> listValue;
  std::optional<std::map<std::string, std::string>> mapValue;
};

class BaseSettingsService {
 public:
  virtual ~BaseSettingsService();

  std::optional<SettingsValue> get(const std::string& key) const;
  void set(const std::string& key, const std::string& value);
  void set(const std::string& key, const char* value) { set(key, std::string(value)); }
  void set(const std::string& key, bool value);
  void set(const std::string& key, int32_t value);
  void set(const std::string& key, float value);
  void set(const std::string& key, const std::vector<std::string>& value);
  void set(const std::string& key, const std::map<std::string, std::string>& value);
  void remove(const std::string& key);
  bool contains(const std::string& key) const;
  // The held keys in byte order.
  std::vector<std::string> keys() const;

  // Writes the changes; invalid_argument when a text is not valid UTF-8
  // (nothing is written then), not_found before a successful load.
  virtual Status serialize() = 0;
  // Drops every value; serialize then removes them from where they are kept.
  virtual Status clear();

 protected:
  using Values = std::map<std::string, SettingsValue>;
  // The stored values with this service's changes applied.
  Values merged(Values stored) const;
  // After a successful write: hold what was written, forget the changes.
  void written(Values stored);
  void loadedWith(Values values);
  bool isLoaded() const { return loaded_; }

 private:
  void change(const std::string& key, SettingsValue value);
  Values values_;
  std::map<std::string, std::optional<SettingsValue>> changes_;  // nothing: removed
  bool cleared_ = false;
  bool loaded_ = false;
};

class SettingsService : public BaseSettingsService {
 public:
  explicit SettingsService(std::shared_ptr<Api> api);

  // Settings named `name` (scripts that pass the same name share them),
  // narrowed by `identifier`. With `user` they belong to the handle's
  // account (not_authenticated / not_found without one), else to this
  // machine. `location` replaces the folder below which they are kept.
  // `name` and `identifier` are folder names: empty, ".", "..", a '/' or a
  // NUL is invalid_argument. A stored file that cannot be read as settings
  // is store_unavailable.
  Status load(const std::optional<std::string>& name, const std::optional<std::string>& identifier, bool user,
              const std::optional<std::string>& location);
  Status serialize() override;
  // The settings file in use after a successful load.
  std::string filePath() const;

 private:
  std::shared_ptr<Api> api_;
  std::string file_;
};

class SharedSettingsService : public BaseSettingsService {
 public:
  explicit SharedSettingsService(std::shared_ptr<Api> api);

  // Settings of a workspace, or of one project of it, named `identifier`.
  // not_found for an unknown workspace or a project not in it;
  // permission_denied unless the handle's account owns the workspace or is
  // a member of it (not a pending one).
  Status load(const std::string& workspaceId, const std::string& identifier);
  Status load(const std::string& projectId, const std::string& workspaceId, const std::string& identifier);
  Status serialize() override;

 private:
  std::shared_ptr<Api> api_;
  std::string workspaceId_;
  std::optional<std::string> projectId_;
  std::string identifier_;
};

}  // namespace qvsync
