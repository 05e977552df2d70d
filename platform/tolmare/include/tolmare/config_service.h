#pragma once
// ConfigService: a project's config.ini, read from disk.
//
// The file is `<project>/quorvane/config.ini`, else `<project>/.qv/config.ini`.
// It is INI text: "[section]" lines, "key = value" lines (key and value
// trimmed), comment lines starting with ';' or '#'. Keys before the first
// section belong to "General". A repeated section or key, or a line that is
// none of these, makes the file malformed: it is then read as holding
// nothing (isValid false; configPath still names it).
//
// The file is looked up and parsed on first use and again whenever it
// appears, disappears or changes on disk (size, time or file identity). All
// members are safe to call from several threads.

#include <memory>
#include <string>
#include <vector>

namespace qvsync {

class ConfigService {
 public:
  explicit ConfigService(const std::string& projectPath);
  ~ConfigService();
  ConfigService(const ConfigService&) = delete;
  ConfigService& operator=(const ConfigService&) = delete;

  // The key's value, or `fallback` when the section has no such key.
  std::string get(const std::string& key, const std::string& section, const std::string& fallback) const;
  // The value split at `delimiter` (an empty delimiter does not split), each
  // element trimmed; empty when the key is missing.
  std::vector<std::string> getList(const std::string& key, const std::string& section,
                                   const std::string& delimiter) const;
  bool contains(const std::string& key, const std::string& section) const;
  // Keys of the section and the file's sections, in file order.
  std::vector<std::string> keys(const std::string& section) const;
  std::vector<std::string> sections() const;
  // Whether a config.ini was found and could be read.
  bool isValid() const;
  // The absolute path of the config.ini found, or "" when there is none.
  std::string configPath() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qvsync
