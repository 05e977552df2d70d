// The library's file services on real folders in a temporary home: where
// ids go when files and whole projects move or are copied, and the value
// rules of variables and versions.

#include "paths.h"
#include "signed_in_home.h"
#include "tolmare/api_version.h"
#include "tolmare/copy_service.h"
#include "tolmare/object_api.h"
#include "tolmare/projects_api.h"
#include "tolmare/testing/control.h"

using namespace qvsync;
namespace fs = std::filesystem;

class ServicesTest : public SignedInHome {
 protected:
  // A project folder with shots/a.blend in it.
  ProjectObject project(const std::string& name) {
    // The qualified name is needed: this function hides the one in the base class, so a plain
    // project(name) would call itself without end.
    auto p = SignedInHome::project(name);
    fs::create_directories(dir_ / name / "shots");
    std::ofstream(dir_ / name / "shots" / "a.blend") << name;
    return p;
  }

  // Gives the error's message in place of an id on failure, so a test can compare either outcome
  // with one EXPECT_EQ.
  std::string fileId(const fs::path& path) {
    auto file = ObjectApi(api_).identifyFile(path.string());
    return file ? file.value().id : file.error().message();
  }

  // Looks the id up within the given project, by its workspace too, so the same id can be asked of
  // two projects in turn.
  std::string pathOf(const std::string& id, const ProjectObject& in) {
    auto path = ObjectApi(api_).resolvePath(in, id, in.workspaceId, ObjectType::File, nullptr, nullptr);
    return path ? path.value() : path.error().message();
  }
};

TEST_F(ServicesTest, RenamesCarryIdsAcrossProjectsAndDropThemOutsideAny) {
  auto film = project("film"), ads = project("ads");
  CopyService copies(api_);
  std::string id = fileId(dir_ / "film" / "shots" / "a.blend");
  // fileId also returns error texts, so the length tells an id from a message such as "not found",
  // which has 9 characters.
  ASSERT_EQ(id.size(), 36u);

  ASSERT_TRUE(copies.renameFile((dir_ / "film/shots/a.blend").string(), (dir_ / "ads/moved.blend").string()));
  EXPECT_EQ(pathOf(id, ads), (dir_ / "ads" / "moved.blend").string());
  EXPECT_EQ(pathOf(id, film), "not found");
  EXPECT_EQ(fileId(dir_ / "ads" / "moved.blend"), id);

  // The home folder itself is no project, so this move takes the file out of ads: the old id stops
  // resolving there, and asking for an id at the new place fails.
  ASSERT_TRUE(copies.renameFile((dir_ / "ads/moved.blend").string(), (dir_ / "loose.blend").string()));
  EXPECT_EQ(pathOf(id, ads), "not found");
  EXPECT_EQ(fileId(dir_ / "loose.blend"), "path in no project");
}

TEST_F(ServicesTest, AMovedProjectFolderKeepsItsProjectAndIds) {
  auto film = project("film");
  std::string id = fileId(dir_ / "film" / "shots" / "a.blend");
  fs::create_directories(dir_ / "archive");
  // The project root itself moves here, so its stored path has to follow. The film object still
  // holds the old path, which is why the project is read again before the id is resolved.
  ASSERT_TRUE(CopyService(api_).renameFolder((dir_ / "film").string(), (dir_ / "archive" / "film").string()));
  auto moved = ProjectsApi(api_).getProject(film.id, film.workspaceId);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved.value().path, (dir_ / "archive" / "film").string());
  EXPECT_EQ(pathOf(id, moved.value()), (dir_ / "archive" / "film" / "shots" / "a.blend").string());
}

TEST_F(ServicesTest, ACopiedProjectFolderIsNoSecondPlaceOfThatProject) {
  auto film = project("film"), ads = project("ads");
  std::string id = fileId(dir_ / "film" / "shots" / "a.blend");
  ASSERT_TRUE(CopyService(api_).copyFolder((dir_ / "film").string(), (dir_ / "ads" / "film-copy").string(), false,
                                           std::nullopt));
  // With its own project.json the copy would claim to be film. Without it, the lookup below finds
  // the enclosing project, ads, as the owner.
  EXPECT_FALSE(fs::exists(dir_ / "ads" / "film-copy" / ".qv" / "project.json"));
  auto owner = ProjectsApi(api_).getProjectForPath(Url{(dir_ / "ads" / "film-copy" / "shots" / "a.blend").string()});
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner.value().id, ads.id);
  std::string copyId = fileId(dir_ / "ads" / "film-copy" / "shots" / "a.blend");
  // An id names one place: the copied file may not share it, and the original id still has to lead
  // into film.
  EXPECT_NE(copyId, id);
  EXPECT_EQ(pathOf(id, film), (dir_ / "film" / "shots" / "a.blend").string());
}

TEST_F(ServicesTest, AGivenWorkspaceMustBeTheTargetsAndNothingIsCopiedOtherwise) {
  project("film");
  auto other = control::addWorkspace("other");
  ASSERT_TRUE(other);
  CopyService copies(api_);
  auto target = dir_ / "film" / "b.blend";
  // The other workspace does exist, so the refusal comes from the mismatch with film's workspace
  // and not from an unknown id.
  EXPECT_EQ(copies.copyFile((dir_ / "film/shots/a.blend").string(), target.string(), false, other.value()).error(),
            SyncError::invalid_argument);
  // The refusal has to come before the copy starts, or a rejected call would leave a file behind.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(copies.copyFile((dir_ / "film/shots/a.blend").string(), target.string(), false, workspace_));
}

TEST_F(ServicesTest, VariablesAreReplacedOnceInTheirOwnBrackets) {
  CopyService copies(api_);
  // The keys include their brackets. In "plain [c] [" nothing changes: the key "plain" has no
  // brackets, "[c]" has no entry, and the last bracket is never closed.
  const std::map<std::string, std::string> vars{
      {"[a]", "1"}, {"[ab]", "2"}, {"{a}", "3"}, {"[loop]", "[a]"}, {"plain", "x"}};
  struct Case {
    const char* text;
    VariableIdentifier identifier;
    const char* expected;
  };
  const Case cases[] = {
      {"[a]-[ab]-{a}", VariableIdentifier::SquareBrackets, "1-2-{a}"},
      {"[a]-[ab]-{a}", VariableIdentifier::CurlyBrackets, "[a]-[ab]-3"},
      {"[loop]", VariableIdentifier::SquareBrackets, "[a]"},  // a value is not searched again
      {"plain [c] [", VariableIdentifier::SquareBrackets, "plain [c] ["},
      {"", VariableIdentifier::SquareBrackets, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(copies.resolveVariables(c.text, vars, c.identifier), c.expected) << c.text;
}

TEST(ApiVersionTest, TextsAndOrder) {
  // Absent parts count as 0, and nothing after a part that is no number is used: "1.x.3" gives
  // 1.0.0, not 1.0.3. A fourth part is dropped.
  const std::pair<const char*, const char*> texts[] = {
      {"1.0.2", "1.0.2"}, {"2", "2.0.0"},      {"1.39", "1.39.0"},   {"1.x.3", "1.0.0"},
      {"", "0.0.0"},      {"-1.2.3", "0.0.0"}, {"1.2.3.4", "1.2.3"},
  };
  for (const auto& [text, expected] : texts) EXPECT_EQ(ApiVersion(text).toString(), expected) << text;
  // The parts compare as numbers; as text, "1.10.0" would sort before "1.9.9".
  EXPECT_LT(ApiVersion(1, 9, 9), ApiVersion(1, 10, 0));
  EXPECT_EQ(ApiVersion("1.39.0"), ApiVersion(1, 39, 0));
}

TEST_F(ServicesTest, TemplateEntriesThatWouldShareOneNameAreRefusedBeforeAnythingIsWritten) {
  project("film");
  auto tpl = dir_ / "tpl";
  fs::create_directories(tpl);
  std::ofstream(tpl / "[a].txt") << "a";
  std::ofstream(tpl / "[b].txt") << "b";
  // With both variables set to "x", "[a].txt" and "[b].txt" would each become "x.txt". The clash
  // has to be found before the target folder is made, so not even an empty job folder may remain.
  auto made =
      CopyService(api_).copyFromTemplate(tpl.string(), (dir_ / "film" / "job").string(), {{"[a]", "x"}, {"[b]", "x"}},
                                         true, VariableIdentifier::SquareBrackets, false, std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), SyncError::already_exists);
  EXPECT_FALSE(fs::exists(dir_ / "film" / "job"));
}
