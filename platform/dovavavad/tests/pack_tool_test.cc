// Runs the real dvvar-pack tool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dovavavad/archive.h"
#include "dovavavad/graph.h"
#include "srvc/base/testing/temp_dir.h"

// POSIX leaves this declaration to the program; it hands the test's environment on to the tool.
extern char** environ;

namespace fs = std::filesystem;
namespace ar = dovavavad::archive;

namespace {

// A file that cannot be opened gives an empty string, not a failure.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The exit code stays -1 if the tool did not start, and is -1 too if a signal ended it.
struct Outcome {
  int exitCode = -1;
  std::string err;
};

// Starts the tool directly, without a shell, so arguments such as a name with an invalid byte
// arrive unchanged. Its error output goes to a file in dir and is read back after it exits.
Outcome pack(const std::vector<std::string>& args, const fs::path& dir) {
  const fs::path errFile = dir / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Truncated on open, so a second run in the same folder does not see the first one's messages.
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> all = {DVVAR_PACK_EXE};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers lead into the strings of all, which must not change from here until the spawn.
  // The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  Outcome o;
  if (posix_spawn(&pid, DVVAR_PACK_EXE, &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    ADD_FAILURE() << "cannot start " << DVVAR_PACK_EXE;
    return o;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The wait comes before the read below, as the tool may still be writing its messages until it
  // exits.
  waitpid(pid, &status, 0);
  o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.err = slurp(errFile);
  return o;
}

class PackTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // These streams are temporaries that close at the end of their statement, so the contents are
    // on disk before the tool runs.
    std::ofstream(dir / "d.xml") << "<dvvdescription asmuid=\"1\"/>";
    std::ofstream(dir / "body") << "body";
    std::ofstream(dir / "icon.png") << "png";
  }
  std::string p(const std::string& name) const { return (dir / name).string(); }
  // Must stay above dir: members are initialised in declaration order and dir takes its value from
  // temp.
  srvc::base::TempDir temp{"dvvar-pack"};
  const fs::path dir = temp.path();
};

TEST_F(PackTool, MakesAnAssemblyAndAnArchiveThatReadBack) {
  ASSERT_EQ(pack({"asm", "-o", p("g.dvvasm"), "--version", "1", p("body")}, dir).exitCode, 0);
  std::string assembly = slurp(dir / "g.dvvasm");
  // Six letters, then the version as two bytes, low byte first. The length 8 keeps the trailing
  // zero byte, which a plain literal would lose.
  EXPECT_EQ(assembly, std::string("DVVASM\x01\x00", 8) + "body");
  ASSERT_EQ(pack({"archive", "-o", p("a.dvvar"), "--xml", p("d.xml"), "--asm", p("g.dvvasm"), "--file",
                  "thumbs/icon.png=" + p("icon.png")},
                 dir)
                .exitCode,
            0);
  std::string data = slurp(dir / "a.dvvar");
  ar::ReadResult r = ar::read(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  ASSERT_TRUE(r.ok()) << ar::describe(r.error);
  // Description, assembly, file: the order of the arguments, which the indices below rely on.
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[2].name, "thumbs/icon.png");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.entries[1].data), r.entries[1].size), assembly);
}

TEST_F(PackTool, CompilesTheReadableGraphForm) {
  // Covers a comment line and a reference: @1 must come out as a parameter holding uid 1.
  std::ofstream(dir / "g.txt") << "# a graph\ninput 1 float4 1,0,0,1\noutput 2 image solid color=@1 size=2,2\n";
  ASSERT_EQ(pack({"asm", "-o", p("g.dvvasm"), "--graph", p("g.txt")}, dir).exitCode, 0);
  std::string bytes = slurp(dir / "g.dvvasm");
  dovavavad::graph::Graph g;
  std::string error;
  ASSERT_TRUE(dovavavad::graph::decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                       dovavavad::graph::Form::Assembly, g, error))
      << error;
  ASSERT_EQ(g.outputs.size(), 1u);
  EXPECT_EQ(g.outputs[0].params[0].uid, 1u);

  // Output 2 refers to input 3, which the graph does not define; the message has to name both,
  // along with the source file.
  std::ofstream(dir / "bad.txt") << "input 1 float4 1,0,0,1\noutput 2 image solid color=@3\n";
  Outcome o = pack({"asm", "-o", p("out"), "--graph", p("bad.txt")}, dir);
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_NE(o.err.find("bad.txt: output 2 refers to the unknown input 3"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(dir / "out"));
  // The same graph compiled above, so the refusal comes from giving --version together with
  // --graph.
  o = pack({"asm", "-o", p("out"), "--graph", p("g.txt"), "--version", "1"}, dir);
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(PackTool, RefusesBadInputWithoutLeavingAnOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  };
  // Exit code 1 stands for input the tool cannot use, 2 for a wrong command line, which prints the
  // usage text. Version 70000 does not fit the two bytes of the header, whose largest value is
  // 65535.
  const std::vector<Case> cases = {
      {"missing description", {"archive", "-o", p("out"), "--xml", p("nope.xml")}, 1, "cannot open"},
      {"assembly without header", {"archive", "-o", p("out"), "--asm", p("body")}, 1, "is not an assembly"},
      {"file without a name", {"archive", "-o", p("out"), "--file", "=" + p("icon.png")}, 1, "NAME=PATH"},
      {"name not UTF-8", {"archive", "-o", p("out"), "--file", "bad\xff=" + p("icon.png")}, 1, "invalid file name"},
      {"two descriptions",
       {"archive", "-o", p("out"), "--xml", p("d.xml"), "--xml", p("d.xml")},
       1,
       "more than one description"},
      {"version out of range", {"asm", "-o", p("out"), "--version", "70000"}, 1, "invalid version"},
      {"no output", {"archive", "--xml", p("d.xml")}, 2, "Usage:"},
      {"unknown mode", {"zip", "-o", p("out")}, 2, "Usage:"},
      {"output folder missing", {"asm", "-o", p("no/such/dir/out")}, 1, "cannot create"},
  };
  for (const Case& c : cases) {
    Outcome o = pack(c.args, dir);
    EXPECT_EQ(o.exitCode, c.exitCode) << c.name;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.name << ": " << o.err;
    EXPECT_FALSE(fs::exists(dir / "out")) << c.name;
  }
  // Refused runs must not leave temporary files behind either.
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

}  // namespace
