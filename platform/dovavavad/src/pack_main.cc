// dvvar-pack: makes assemblies and package archives.
//
//   dvvar-pack asm -o OUT [--version N] [BODY]
//   dvvar-pack asm -o OUT --graph FILE    (readable source form, see graph_text.cc)
//   dvvar-pack archive -o OUT [--xml FILE] [--asm FILE] [--file NAME=PATH]...
//
// Files are written through a temporary file in the same folder and renamed,
// so a failed run never leaves a half-written output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dovavavad/archive.h"
#include "dovavavad/dovavavad_linker.h"
#include "dovavavad/graph.h"

namespace ar = dovavavad::archive;

namespace {

// Turns a command line into one output file: the inputs are read whole into memory, the archive or
// graph library builds the bytes from them, and the result is put in place by a rename. main picks
// the command from argv[1], and the command functions walk the arguments from index 2. The file
// helpers return false and fill an error string, which the commands pass to fail for exit code 1,
// while a malformed command line gives the usage text and exit code 2. Writing comes last, so a
// refused input leaves the output path untouched.
const char kUsage[] =
    "Usage:\n"
    "  dvvar-pack asm -o OUT [--version N] [BODY]\n"
    "  dvvar-pack asm -o OUT --graph FILE\n"
    "  dvvar-pack archive -o OUT [--xml FILE] [--asm FILE] [--file NAME=PATH]...\n";

// Replaces the contents of out rather than appending, but clears it after the open, so a file that
// cannot be opened leaves out as it was. The size is not asked for beforehand; reading goes on
// until read returns 0.
bool readFile(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  out.clear();
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close, which may itself change errno.
      error = "cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return true;
}

bool writeFileAtomically(const std::string& path, const std::vector<uint8_t>& data, std::string& error) {
  // mkostemp needs the six X at the very end and overwrites them in place, hence the writable,
  // NUL-terminated copy below. The suffix is added to the full path because rename cannot move a
  // file across file systems.
  std::string tmp = path + ".tmpXXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "cannot create a file beside " + path + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "cannot write " + path + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(name.data());
      return false;
    }
    // write may take fewer bytes than asked, so the next round starts at the first byte not yet
    // written.
    done += size_t(n);
  }
  // mkostemp creates the file readable by its owner alone, so the mode is widened here. fsync
  // comes before the rename so that the final name does not point at data that has not reached the
  // disk.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(name.data());
    return false;
  }
  if (::rename(name.data(), path.c_str()) != 0) {
    error = "cannot replace " + path + ": " + std::strerror(errno);
    ::unlink(name.data());
    return false;
  }
  return true;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "dvvar-pack: %s\n", message.c_str());
  return 1;
}

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Has two ways to get its bytes: a graph source that is parsed and encoded as an assembly, or an
// optional raw body wrapped with a version number.
int runAsm(int argc, char** argv) {
  std::string out, bodyPath, graphPath;
  bool versionGiven = false;
  unsigned long version = DOVAVAVAD_LINKER_DVVASM_VERSION;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // An option that lacks its value fails this test, is then refused as a body because of its
    // leading dash, and ends in the usage text.
    if (a == "-o" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--version" && i + 1 < argc) {
      const char* text = argv[++i];
      char* end = nullptr;
      errno = 0;
      version = std::strtoul(text, &end, 10);
      // end == text catches text without digits, *end catches a tail as in "12x", and errno
      // catches overflow. The upper limit lets the later cast to uint16_t keep the whole value.
      if (errno != 0 || end == text || *end != '\0' || version > 0xFFFF)
        return fail(std::string("invalid version \"") + text + "\" (0 to 65535)");
      // Remembered apart from the number, so that --graph can refuse even a --version equal to the
      // default.
      versionGiven = true;
    } else if (a == "--graph" && i + 1 < argc) {
      graphPath = argv[++i];
    } else if (!a.empty() && a[0] != '-' && bodyPath.empty()) {
      bodyPath = a;
    } else {
      return usage();
    }
  }
  if (out.empty()) return usage();
  std::string error;
  if (!graphPath.empty()) {
    if (!bodyPath.empty() || versionGiven) return fail("--graph takes neither a body nor --version");
    std::vector<uint8_t> text;
    if (!readFile(graphPath, text, error)) return fail(error);
    dovavavad::graph::Graph g;
    if (!dovavavad::graph::parseSource(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), g,
                                       error))
      return fail(graphPath + ": " + error);
    if (!writeFileAtomically(out, dovavavad::graph::encode(g, dovavavad::graph::Form::Assembly), error))
      return fail(error);
    return 0;
  }
  std::vector<uint8_t> body;
  // Without a body argument the vector stays empty and the assembly is made with an empty body.
  if (!bodyPath.empty() && !readFile(bodyPath, body, error)) return fail(error);
  if (!writeFileAtomically(out, ar::makeAssembly(uint16_t(version), body), error)) return fail(error);
  return 0;
}

// Entries go into the archive in command-line order. When -o is repeated, the last one counts.
int runArchive(int argc, char** argv) {
  std::string out;
  std::vector<ar::Entry> entries;
  std::string error;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // All options of this command take a value, so a last argument standing alone is a usage
    // error.
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (a == "-o") {
      out = value;
    } else if (a == "--xml" || a == "--asm") {
      ar::Entry e{a == "--xml" ? ar::EntryKind::Xml : ar::EntryKind::Assembly, {}, {}};
      if (!readFile(value, e.data, error)) return fail(error);
      // The data is checked here so that the message can name the offending path.
      if (e.kind == ar::EntryKind::Assembly && !ar::assemblyVersion(e.data.data(), e.data.size()))
        return fail(value + " is not an assembly (make one with \"dvvar-pack asm\")");
      entries.push_back(std::move(e));
    } else if (a == "--file") {
      size_t eq = value.find('=');
      // The first equals sign splits the value, so "a=b=c" means name "a" and path "b=c". An empty
      // name or an empty path is refused.
      if (eq == std::string::npos || eq == 0 || eq + 1 == value.size())
        return fail("--file needs NAME=PATH, got \"" + value + "\"");
      ar::Entry e{ar::EntryKind::File, value.substr(0, eq), {}};
      if (!readFile(value.substr(eq + 1), e.data, error)) return fail(error);
      entries.push_back(std::move(e));
    } else {
      return usage();
    }
  }
  if (out.empty()) return usage();
  std::vector<uint8_t> bytes;
  if (!ar::write(entries, bytes, error)) return fail(error);
  if (!writeFileAtomically(out, bytes, error)) return fail(error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  if (command == "asm") return runAsm(argc, argv);
  if (command == "archive") return runArchive(argc, argv);
  return usage();
}
