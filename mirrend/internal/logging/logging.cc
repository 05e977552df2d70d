/*
 * Formats log records as text and writes them to standard error, to a size-limited file, or to
 * both. Log reads under the state's lock which sinks are set, formats outside that lock, then
 * takes it again to write. BuildLine puts the line together, with and without colours in a single
 * pass, and string values that need it go through Quote. Initialize swaps the sinks under the same
 * lock, so it may run while other threads log.
 */
#include "mirr/logging/logging.h"

#include "mirr/params/params.h"
#include "rotating_file.h"
#include "srvc/base/file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace mirr::logging {
namespace {

const char* LevelText(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRC";
    case Level::kDebug:
      return "DBG";
    case Level::kInfo:
      return "INF";
    case Level::kWarn:
      return "WRN";
    case Level::kError:
      return "ERR";
    case Level::kFatal:
      return "FTL";
    case Level::kPanic:
      return "PNC";
  }
  // Reached only by a number cast to Level that matches no enumerator.
  return "???";
}

// Terminal attribute and colour parameters; LineBuilder places them between "ESC[" and "m".
constexpr int kBold = 1;
constexpr int kRed = 31;
constexpr int kGreen = 32;
constexpr int kYellow = 33;
constexpr int kMagenta = 35;
constexpr int kCyan = 36;
constexpr int kDarkGray = 90;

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
  // With the sign already taken, division and remainder work on a positive number: -12600 gives
  // '-', 3 hours and 210 % 60 = 30 minutes, so "-03:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  // The smallest code point that needs this length; a lower result is an overlong form.
  char32_t min;
  if (c < 0x80) {
    r = c;
    return 1;
  }
  if ((c & 0xe0) == 0xc0) {
    n = 2;
    r = c & 0x1f;
    min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3;
    r = c & 0x0f;
    min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4;
    r = c & 0x07;
    min = 0x10000;
  } else
    return 0;
  // Must come before the loop, which reads up to s[i + n - 1]; a sequence cut off by the end of
  // the text is invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 82 ac starts as 0x2, becomes 0x82, then 0x20ac.
    r = (r << 6) | (b(i + k) & 0x3f);
  }
  // Refuses overlong forms (c0 af would give 0x2f, below 0x80), surrogates, and values past the
  // Unicode range.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  return n;
}

// Characters outside ASCII that would hide or reorder text in a log line:
// controls, invisible format characters (tag characters included, which
// can spell out whole hidden texts), line separators, private use.
bool HiddenRune(char32_t r) {
  // The last test needs no upper bound, because DecodeRune yields nothing above 0x10ffff.
  return (r >= 0x80 && r <= 0x9f) || r == 0xad || r == 0x61c || r == 0x180e || (r >= 0x200b && r <= 0x200f) ||
         (r >= 0x2028 && r <= 0x202e) || (r >= 0x2060 && r <= 0x206f) || r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb) ||
         (r >= 0xe000 && r <= 0xf8ff) || r == 0xfffe || r == 0xffff || (r >= 0xe0000 && r <= 0xe007f) || r >= 0xf0000;
}

// Visible non-ASCII characters are kept as they are; only invalid bytes, controls, hidden
// characters, quotes and backslashes are escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      // Only this one byte is given up and decoding resumes at the next, so valid text after a bad
      // byte stays readable.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    i += n;
    // Each "continue" below moves on to the next character of the loop, skipping the general
    // escapes after the switch.
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    // Controls without a short form, such as 0x1b, which becomes \x1b and so cannot start a
    // terminal sequence from within a quoted value.
    if (r < 0x20 || r == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r >= 0x80 && HiddenRune(r)) {
      if (r < 0x10000)
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
      else
        out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    } else {
      // i has already moved past the sequence, so its bytes start at i - n.
      out.append(s.substr(i - n, n));
    }
  }
  out += '"';
  return out;
}

// Works on bytes, so any non-ASCII text is quoted, even if Quote then changes nothing in it. An
// empty text is not quoted and leaves just "name=".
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
  // Indent -1 keeps the JSON on one line; the replace handler substitutes invalid UTF-8 inside
  // nested strings, where the default would throw out of the logging call.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// mu guards both sinks and is held during writes as well. A null file means no file sink; the
// defaults let records reach standard error before Initialize.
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

}  // namespace

Field Err(const srvc::base::Error& error) { return Field{"error", error.Text()}; }

namespace {

// Builds the coloured and the plain form of one line in the same pass; either
// output may be absent.
struct LineBuilder {
  std::string* color;
  std::string* plain;

  void Put(std::string_view s) {
    if (color) color->append(s);
    if (plain) plain->append(s);
  }
  // `s` wrapped in the colour codes, innermost first.
  void Put(std::string_view s, std::initializer_list<int> codes) {
    if (color) {
      // Codes are emitted last to first: {kRed, kBold} gives ESC[1m, ESC[31m, the text, then two
      // resets.
      for (auto it = std::rbegin(codes); it != std::rend(codes); ++it) *color += fmt::format("\x1b[{}m", *it);
      color->append(s);
      for (size_t i = 0; i < codes.size(); ++i) color->append("\x1b[0m");
    }
    if (plain) plain->append(s);
  }
};

void BuildLine(const Record& record, LineBuilder out) {
  out.Put(TimePart(record.time), {kDarkGray});
  out.Put(" ");
  const char* level = LevelText(record.level);
  switch (record.level) {
    // Log drops trace records, so this case is reached only through FormatLine.
    case Level::kTrace:
      out.Put(level, {kMagenta});
      break;
    case Level::kDebug:
      out.Put(level, {kYellow});
      break;
    case Level::kInfo:
      out.Put(level, {kGreen});
      break;
    case Level::kWarn:
      out.Put(level, {kRed});
      break;
    default:
      out.Put(level, {kRed, kBold});
      break;
  }
  if (!record.message.empty()) {
    out.Put(" ");
    if (record.level >= Level::kInfo) {
      out.Put(record.message, {kBold});
    } else {
      out.Put(record.message);
    }
  }
  // Sorts pointers, leaving the caller's record untouched and its values uncopied.
  std::vector<const Field*> fields;
  fields.reserve(record.fields.size());
  for (const auto& f : record.fields) fields.push_back(&f);
  // Fields b, error, a come out as error, a, b. The stable sort keeps fields of the same name in
  // the order given.
  std::stable_sort(fields.begin(), fields.end(), [](const Field* a, const Field* b) {
    bool ae = a->key == "error", be = b->key == "error";
    if (ae != be) return ae;
    return a->key < b->key;
  });
  for (const Field* f : fields) {
    out.Put(" ");
    out.Put(f->key + "=", {kCyan});
    std::string value = ValueText(f->value);
    if (f->key == "error") {
      out.Put(value, {kRed, kBold});
    } else {
      out.Put(value);
    }
  }
  out.Put("\n");
}

// Whether standard error goes anywhere: a daemon started in the background
// has it on the null device, where formatting lines would be wasted work.
bool StderrWrites() {
  struct stat err {
  }, null{};
  // Fails when standard error is closed, which counts as no console.
  if (::fstat(STDERR_FILENO, &err) != 0) return false;
  // Files and pipes count as output, and so does a character device when the null device cannot be
  // examined for comparison.
  if (!S_ISCHR(err.st_mode) || ::stat("/dev/null", &null) != 0) return true;
  return err.st_rdev != null.st_rdev;
}

}  // namespace

std::string FormatLine(const Record& record, bool color) {
  std::string line;
  BuildLine(record, color ? LineBuilder{&line, nullptr} : LineBuilder{nullptr, &line});
  return line;
}

srvc::base::Status Initialize() {
  Options options;
  options.log_dir = params::LogDir;
  return Initialize(options);
}

// Every step that can fail runs before the state is touched, so a failed call leaves the earlier
// set-up working.
srvc::base::Status Initialize(const Options& options) {
  std::unique_ptr<RotatingFile> file;
  if (!options.log_dir.empty()) {
    QV_RETURN_IF_ERROR(srvc::base::MkdirAll(options.log_dir, 0700));
    file = std::make_unique<RotatingFile>(options.log_dir, "mirrend", ".log", options.max_file_bytes,
                                          options.max_backups, options.max_age);
    // A link or someone else's file at the log's name is refused now, with
    // the reason, rather than losing every line later.
    QV_RETURN_IF_ERROR(CheckLogFile(file->path()));
  }
  State& state = GetState();
  std::lock_guard lock(state.mu);
  // Checked once here: redirecting standard error later is not noticed until the next Initialize.
  state.console = options.console && StderrWrites();
  // Destroys any earlier file object under the lock, when no Log call can be writing to it.
  state.file = std::move(file);
  return {};
}

// The answer is a snapshot; Initialize may change the sinks right after it.
bool Enabled(Level level) {
  if (level < Level::kDebug) return false;
  State& state = GetState();
  std::lock_guard lock(state.mu);
  return state.console || state.file != nullptr;
}

void Log(Level level, std::string message, std::vector<Field> fields) {
  if (level < Level::kDebug) return;
  State& state = GetState();
  bool console, file;
  {
    std::lock_guard lock(state.mu);
    console = state.console;
    file = state.file != nullptr;
  }
  // Formatted once, and only in the forms that a sink writes.
  if (!console && !file) return;
  Record record{level, std::chrono::system_clock::now(), std::move(message), std::move(fields)};
  std::string colored, plain;
  BuildLine(record, LineBuilder{console ? &colored : nullptr, file ? &plain : nullptr});
  // Initialize may have run since the first lock, so each sink must be set both then and now: a
  // removed file would be a null pointer, and a new sink has no line formatted for it.
  std::lock_guard lock(state.mu);
  if (state.console && console) (void)srvc::base::WriteAll(STDERR_FILENO, colored);
  if (state.file && file) state.file->Write(plain);
}

namespace {
std::vector<Field> PairsToFields(const std::vector<nlohmann::json>& kv) {
  std::vector<Field> fields;
  // Comparing i + 1 stops before a last key without a value and copes with an empty list: of
  // "url", "x", 7, "y", "n" only url=x becomes a field.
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
