/*
 * Answers lookups in a project's config.ini from a parsed copy held in memory. Each query locks
 * the state's mutex and has refresh() compare the file's stamp with the last one seen, so the file
 * is parsed again only when it differs and edits on disk show up without a reload call. Content is
 * taken whole or not at all: a missing, unreadable or malformed file leaves no sections, and
 * lookups then find nothing.
 */
#include "tolmare/config_service.h"

#include "paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

namespace qvsync {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultSection = "General";

// What identifies one version of the file on disk.
struct FileStamp {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modifiedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// stat() follows links, so the stamp describes a link's target. Anything but a regular file counts
// as absent.
std::optional<FileStamp> stampOf(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{file.string(), st.st_dev, st.st_ino, st.st_size,
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  // Without this, substr() would throw on text that is all blanks.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

using Section = std::vector<std::pair<std::string, std::string>>;
using Sections = std::list<std::pair<std::string, Section>>;  // stable addresses while parsing

// The sections of INI text in file order; nothing when it is malformed.
std::optional<Sections> parse(std::istream& in) {
  Sections out;
  auto sectionNamed = [&](const std::string& name) {
    return std::find_if(out.begin(), out.end(), [&](const auto& s) { return s.first == name; });
  };
  Section* current = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    std::string text = trimmed(line);
    if (text.empty() || text[0] == ';' || text[0] == '#') continue;
    if (text.front() == '[') {
      // This also refuses a lone "[", so the size below is at least 2 and the subtraction cannot
      // wrap.
      if (text.back() != ']') return std::nullopt;
      std::string name = trimmed(text.substr(1, text.size() - 2));
      if (name.empty() || sectionNamed(name) != out.end()) return std::nullopt;
      current = &out.emplace_back(name, Section{}).second;
      continue;
    }
    size_t eq = text.find('=');
    if (eq == std::string::npos) return std::nullopt;
    std::string key = trimmed(text.substr(0, eq));
    if (key.empty()) return std::nullopt;
    // Keys before the first header go to the default section; a later header of that name is then
    // a repeat and makes the file malformed.
    if (!current) {
      auto general = sectionNamed(kDefaultSection);
      current = general != out.end() ? &general->second : &out.emplace_back(kDefaultSection, Section{}).second;
    }
    for (const auto& entry : *current)
      if (entry.first == key) return std::nullopt;
    // Only the first "=" splits: "url = a=b" stores "a=b" under "url", and "k =" stores an empty
    // value.
    current->emplace_back(key, trimmed(text.substr(eq + 1)));
  }
  return out;
}

}  // namespace

struct ConfigService::State {
  std::optional<fs::path> root;  // the project folder; none for an unusable path
  mutable std::mutex mu;
  mutable std::optional<FileStamp> stamp;  // the file last read
  // Tells "not looked yet" from "looked and found no file"; `stamp` is empty in both.
  mutable bool loaded = false;
  mutable bool valid = false;
  mutable Sections sections;

  // Brings the cached content up to the file on disk. Called with `mu` held.
  void refresh() const {
    std::optional<FileStamp> now;
    // The first folder holding a regular file wins; the two are not merged.
    if (root)
      for (const char* folder : {"quorvane", ".qv"})
        if ((now = stampOf(*root / folder / "config.ini"))) break;
    if (loaded && now == stamp) return;
    loaded = true;
    // Stored before parsing, so a malformed file is not parsed again until it changes.
    stamp = now;
    valid = false;
    sections.clear();
    if (!now) return;
    std::ifstream in(now->path, std::ios::binary);
    auto parsed = parse(in);
    // Parsing also stops quietly when the open or a read fails; only end of file shows that all of
    // it was read.
    if (!in.eof() || !parsed) return;
    sections = std::move(*parsed);
    valid = true;
  }

  // Call with `mu` held. The pointer leads into `sections` and the next reload invalidates it, so
  // callers copy the value before unlocking.
  const std::string* find(const std::string& key, const std::string& section) const {
    refresh();
    for (const auto& [name, entries] : sections) {
      if (name != section) continue;
      for (const auto& [k, v] : entries)
        if (k == key) return &v;
    }
    return nullptr;
  }
};

ConfigService::ConfigService(const std::string& projectPath) : state_(std::make_unique<State>()) {
  if (auto normal = detail::normalPath(projectPath)) state_->root = normal.value();
}

ConfigService::~ConfigService() = default;

std::string ConfigService::get(const std::string& key, const std::string& section, const std::string& fallback) const {
  std::lock_guard lock(state_->mu);
  const std::string* value = state_->find(key, section);
  // The fallback is for an absent key only; a key with an empty value returns "".
  return value ? *value : fallback;
}

std::vector<std::string> ConfigService::getList(const std::string& key, const std::string& section,
                                                const std::string& delimiter) const {
  std::lock_guard lock(state_->mu);
  const std::string* value = state_->find(key, section);
  std::vector<std::string> out;
  if (!value) return out;
  // An empty delimiter would match at `start` each time, and the loop below would never advance.
  if (delimiter.empty()) {
    out.push_back(trimmed(*value));
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t at = value->find(delimiter, start);
    // Empty pieces are kept: "a,,b" split at "," gives "a", "" and "b".
    out.push_back(trimmed(value->substr(start, at == std::string::npos ? std::string::npos : at - start)));
    if (at == std::string::npos) break;
    start = at + delimiter.size();
  }
  return out;
}

bool ConfigService::contains(const std::string& key, const std::string& section) const {
  std::lock_guard lock(state_->mu);
  return state_->find(key, section) != nullptr;
}

std::vector<std::string> ConfigService::keys(const std::string& section) const {
  std::lock_guard lock(state_->mu);
  state_->refresh();
  std::vector<std::string> out;
  for (const auto& [name, entries] : state_->sections)
    if (name == section)
      for (const auto& entry : entries) out.push_back(entry.first);
  return out;
}

std::vector<std::string> ConfigService::sections() const {
  std::lock_guard lock(state_->mu);
  state_->refresh();
  std::vector<std::string> out;
  for (const auto& entry : state_->sections) out.push_back(entry.first);
  return out;
}

bool ConfigService::isValid() const {
  std::lock_guard lock(state_->mu);
  state_->refresh();
  return state_->valid;
}

std::string ConfigService::configPath() const {
  std::lock_guard lock(state_->mu);
  state_->refresh();
  // A malformed file still has its path reported here, while isValid() is false.
  return state_->stamp ? state_->stamp->path : std::string();
}

}  // namespace qvsync
