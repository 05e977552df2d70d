#include "logging/logging.h"

#include "params/params.h"
#include "rotating_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace mirr::logging {
namespace {

const char* LevelText(Level level) {
  switch (level) {
    case Level::kTrace: return "TRC";
    case Level::kDebug: return "DBG";
    case Level::kInfo: return "INF";
    case Level::kWarn: return "WRN";
    case Level::kError: return "ERR";
    case Level::kFatal: return "FTL";
    case Level::kPanic: return "PNC";
  }
  return "???";
}

constexpr int kBold = 1;
constexpr int kRed = 31;
constexpr int kGreen = 32;
constexpr int kYellow = 33;
constexpr int kMagenta = 35;
constexpr int kCyan = 36;
constexpr int kDarkGray = 90;

std::string Colorize(std::string_view s, int code, bool color) {
  if (!color) return std::string(s);
  return fmt::format("\x1b[{}m{}\x1b[0m", code, s);
}

std::string LevelPart(Level level, bool color) {
  const char* text = LevelText(level);
  switch (level) {
    case Level::kTrace: return Colorize(text, kMagenta, color);
    case Level::kDebug: return Colorize(text, kYellow, color);
    case Level::kInfo: return Colorize(text, kGreen, color);
    case Level::kWarn: return Colorize(text, kRed, color);
    default: return Colorize(Colorize(text, kRed, color), kBold, color);
  }
}

// Local time, second precision, numeric zone offset or "Z".
std::string TimePart(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round; RFC 3339 seconds must truncate.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  char32_t min;
  if (c < 0x80) { r = c; return 1; }
  if ((c & 0xe0) == 0xc0) { n = 2; r = c & 0x1f; min = 0x80; }
  else if ((c & 0xf0) == 0xe0) { n = 3; r = c & 0x0f; min = 0x800; }
  else if ((c & 0xf8) == 0xf0) { n = 4; r = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    r = (r << 6) | (b(i + k) & 0x3f);
  }
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  return n;
}

// Characters outside ASCII that would hide or reorder text in a log line:
// controls, invisible format characters (tag characters included, which
// can spell out whole hidden texts), line separators, private use.
bool HiddenRune(char32_t r) {
  return (r >= 0x80 && r <= 0x9f) || r == 0xad || r == 0x61c || r == 0x180e ||
         (r >= 0x200b && r <= 0x200f) || (r >= 0x2028 && r <= 0x202e) || (r >= 0x2060 && r <= 0x206f) ||
         r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb) || (r >= 0xe000 && r <= 0xf8ff) || r == 0xfffe ||
         r == 0xffff || (r >= 0xe0000 && r <= 0xe007f) || r >= 0xf0000;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r >= 0x80 && HiddenRune(r)) {
      if (r < 0x10000) out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
      else out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    } else {
      out.append(s.substr(i - n, n));
    }
  }
  out += '"';
  return out;
}

bool NeedsQuote(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c > 0x7e || c == ' ' || c == '"' || c == '\\';
  });
}

std::string ValueText(const nlohmann::json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return NeedsQuote(s) ? Quote(s) : s;
  }
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct State {
  std::mutex mu;
  bool console = true;
  std::unique_ptr<RotatingFile> file;
};

State& GetState() {
  // Leaked: threads may log while the process exits.
  static auto* state = new State();
  return *state;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// mkdir -p with mode 0755 for every directory made.
qv::Status MakeDirs(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    path = dir.substr(0, next);
    pos = next + 1;
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      return qv::PathError("mkdir", path, errno);
    }
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return qv::PathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return qv::Error("mkdir " + dir + ": not a directory");
  return {};
}

}  // namespace

Field Err(const qv::Error& error) { return Field{"error", error.Text()}; }

std::string FormatLine(const Record& record, bool color) {
  std::string line = Colorize(TimePart(record.time), kDarkGray, color);
  line += ' ';
  line += LevelPart(record.level, color);
  if (!record.message.empty()) {
    line += ' ';
    line += record.level >= Level::kInfo ? Colorize(record.message, kBold, color) : record.message;
  }
  std::vector<const Field*> fields;
  fields.reserve(record.fields.size());
  for (const auto& f : record.fields) fields.push_back(&f);
  std::stable_sort(fields.begin(), fields.end(), [](const Field* a, const Field* b) {
    bool ae = a->key == "error", be = b->key == "error";
    if (ae != be) return ae;
    return a->key < b->key;
  });
  for (const Field* f : fields) {
    line += ' ';
    line += Colorize(f->key + "=", kCyan, color);
    std::string value = ValueText(f->value);
    line += f->key == "error" ? Colorize(Colorize(value, kRed, color), kBold, color) : value;
  }
  line += '\n';
  return line;
}

qv::Status Initialize() {
  Options options;
  options.log_dir = params::LogDir;
  return Initialize(options);
}

qv::Status Initialize(const Options& options) {
  std::unique_ptr<RotatingFile> file;
  if (!options.log_dir.empty()) {
    auto st = MakeDirs(options.log_dir);
    if (!st.ok()) return st;
    file = std::make_unique<RotatingFile>(options.log_dir, "mirrend", ".log", options.max_file_bytes,
                                          options.max_backups, options.max_age);
  }
  State& state = GetState();
  std::lock_guard lock(state.mu);
  state.console = options.console;
  state.file = std::move(file);
  return {};
}

void Log(Level level, std::string message, std::vector<Field> fields) {
  if (level < Level::kDebug) return;
  Record record{level, std::chrono::system_clock::now(), std::move(message), std::move(fields)};
  const std::string colored = FormatLine(record, true);
  const std::string plain = FormatLine(record, false);
  State& state = GetState();
  std::lock_guard lock(state.mu);
  if (state.console) WriteAll(STDERR_FILENO, colored);
  if (state.file) state.file->Write(plain);
}

namespace {
std::vector<Field> PairsToFields(const std::vector<nlohmann::json>& kv) {
  std::vector<Field> fields;
  for (size_t i = 0; i + 1 < kv.size(); i += 2) {
    if (kv[i].is_string()) fields.push_back({kv[i].get<std::string>(), kv[i + 1]});
  }
  return fields;
}
}  // namespace

void RetryableLogger::Error(std::string message, const std::vector<nlohmann::json>& kv) const {
  Log(Level::kError, std::move(message), PairsToFields(kv));
}
void RetryableLogger::Info(std::string message, const std::vector<nlohmann::json>& kv) const {
  Log(Level::kInfo, std::move(message), PairsToFields(kv));
}
void RetryableLogger::Debug(std::string message, const std::vector<nlohmann::json>& kv) const {
  Log(Level::kDebug, std::move(message), PairsToFields(kv));
}
void RetryableLogger::Warn(std::string message, const std::vector<nlohmann::json>& kv) const {
  Log(Level::kWarn, std::move(message), PairsToFields(kv));
}

}  // namespace mirr::logging
