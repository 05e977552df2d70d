// Templates, thumbnails, settings, project configuration, the timeline and
// project export and import, on real folders and images in a temporary home.

#include "signed_in_home.h"
#include "tolmare/config_service.h"
#include "tolmare/exchange_service.h"
#include "tolmare/object_api.h"
#include "tolmare/projects_api.h"
#include "tolmare/settings_service.h"
#include "tolmare/testing/control.h"
#include "tolmare/thumbnail_service.h"
#include "tolmare/timeline_api.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QImage>
#include <nlohmann/json.hpp>

using namespace qvsync;
namespace fs = std::filesystem;

// Fixture on top of SignedInHome, whose dir_, api_, user_ and project() the tests use. It adds a
// way to put files on disk and a way to read the store without going through the services under
// test.
class ProjectServicesTest : public SignedInHome {
 protected:
  // Replaces the whole file if it exists. The stream is a temporary, so it is flushed and closed
  // when the statement ends and the next line of a test already sees the full text.
  void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  // One column of the first row a query over the store file gives.
  std::string query(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open((dir_ / "tolmare" / "state.db").c_str(), &db);
    sqlite3_stmt* st = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(st, 0);
      // The text belongs to the statement and is gone after finalize, so it is copied into the
      // string first.
      out = text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    // Must come before the close, which SQLite refuses while a statement is open. After a failed
    // prepare st is null and this does nothing.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
};

TEST_F(ProjectServicesTest, ConfigIsReadFromDiskAndFollowsItsChanges) {
  auto root = dir_ / "film";
  fs::create_directories(root);
  // Built before any config file exists and kept for the whole test, so each later expectation
  // also shows that the service notices changes on disk.
  ConfigService config(root.string());
  EXPECT_FALSE(config.isValid());
  EXPECT_EQ(config.configPath(), "");
  // The arguments are key, section and fallback; the fallback comes back unchanged when the key is
  // missing.
  EXPECT_EQ(config.get("auto_lock", "git", "false"), "false");
  EXPECT_TRUE(config.getList("lock_patterns", "git", ",").empty());

  // The hidden folder serves when "quorvane" has none.
  write(root / ".qv" / "config.ini",
        "top = 1\n; a comment\n[git]\nauto_lock = true\n"
        "lock_patterns = content/*, assets/temp/*\n# another\n[empty]\n");
  EXPECT_TRUE(config.isValid());
  EXPECT_EQ(config.configPath(), (root / ".qv" / "config.ini").string());
  // A key above the first section header is filed under "General".
  EXPECT_EQ(config.get("top", "General", ""), "1");
  EXPECT_EQ(config.keys("General"), std::vector<std::string>{"top"});
  EXPECT_EQ(config.get("auto_lock", "git", "false"), "true");
  EXPECT_EQ(config.getList("lock_patterns", "git", ","), (std::vector<std::string>{"content/*", "assets/temp/*"}));
  EXPECT_EQ(config.getList("lock_patterns", "git", "/"),
            (std::vector<std::string>{"content", "*, assets", "temp", "*"}));
  // Sections keep the order of the file, since sorting would put "empty" before "git". A section
  // without keys is listed too.
  EXPECT_EQ(config.sections(), (std::vector<std::string>{"General", "git", "empty"}));
  EXPECT_TRUE(config.keys("empty").empty());
  EXPECT_FALSE(config.contains("auto_lock", "General"));

  // "quorvane" wins over ".qv" once it appears.
  write(root / "quorvane" / "config.ini", "[git]\nauto_lock = no\n");
  EXPECT_EQ(config.get("auto_lock", "git", ""), "no");
  EXPECT_EQ(config.configPath(), (root / "quorvane" / "config.ini").string());

  // Malformed files are found but hold nothing.
  for (const char* text : {"[git\nx = 1\n", "no equals sign\n", "[a]\nx = 1\nx = 2\n", "[a]\n[a]\n", "= 1\n"}) {
    SCOPED_TRACE(text);
    write(root / "quorvane" / "config.ini", text);
    EXPECT_FALSE(config.isValid());
    EXPECT_EQ(config.configPath(), (root / "quorvane" / "config.ini").string());
    // The third text does hold x = 1 in [a] before its error, yet the fallback is expected, so
    // nothing parsed before an error may be kept.
    EXPECT_EQ(config.get("x", "a", "d"), "d");
    // The valid file in ".qv" is still there. A broken "quorvane" file hides it all the same; only
    // removing that file, as below, brings the old values back.
    EXPECT_TRUE(config.sections().empty());
  }
  fs::remove(root / "quorvane" / "config.ini");
  EXPECT_EQ(config.get("auto_lock", "git", ""), "true");
}

TEST_F(ProjectServicesTest, LocalSettingsArePrivateAndMergeWritersOfOtherKeys) {
  SettingsService first(api_), second(api_);
  ASSERT_TRUE(first.load("tool", "shot", true, std::nullopt));
  // Both services load before either writes, so the second one knows nothing of the keys the first
  // is about to store.
  ASSERT_TRUE(second.load("tool", "shot", true, std::nullopt));
  first.set("a", std::string("one"));
  first.set("f", 0.1f);
  first.set("gone", true);
  ASSERT_TRUE(first.serialize());
  second.set("b", int32_t{2});
  second.set("m", std::map<std::string, std::string>{{"k", "v"}});
  ASSERT_TRUE(second.serialize());
  // Serializing merges with the file as it is now: "a", "f" and "gone" came from the first service
  // after the second had loaded.
  EXPECT_EQ(second.keys(), (std::vector<std::string>{"a", "b", "f", "gone", "m"}));
  // The first service has not loaded again since "b" and "m" were written. The child below still
  // expects both, so a removal may take away only its own key.
  first.remove("gone");
  ASSERT_TRUE(first.serialize());

  // In another process, as another script run would see it.
  pid_t child = fork();
  if (child == 0) {
    SettingsService reader(api_);
    // The key list is compared first. The && chain stops there on a mismatch, so get() is
    // dereferenced only for keys that are known to exist.
    bool ok = bool(reader.load("tool", "shot", true, std::nullopt)) &&
              reader.keys() == std::vector<std::string>{"a", "b", "f", "m"} && reader.get("a")->textValue == "one" &&
              reader.get("b")->intValue == 2 && reader.get("f")->floatValue == 0.1f &&
              reader.get("m")->mapValue == std::map<std::string, std::string>{{"k", "v"}};
    // Leaves without running exit handlers or the rest of the test in the child. A failed
    // expectation here would not reach the parent, so the result travels as the exit code.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed by a signal has no exit code, hence the check of WIFEXITED before the status is
  // used.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  fs::path file(first.filePath());
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Climbs from the file's own folder up to, but not including, dir_ / "tolmare". The walk relies
  // on the settings file lying somewhere below that folder.
  for (fs::path folder = file.parent_path(); folder != dir_ / "tolmare"; folder = folder.parent_path()) {
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }

  // A clear removes what is stored; texts that are not UTF-8 are refused.
  ASSERT_TRUE(second.clear());
  // The byte 0xff cannot occur in UTF-8. The value is taken here and refused only by serialize().
  second.set("bad", std::string("\xff"));
  EXPECT_EQ(second.serialize().error(), SyncError::invalid_argument);
  // The refused value stays pending and would fail each further serialize(), so it has to be
  // removed before the service can write again.
  second.remove("bad");
  ASSERT_TRUE(second.serialize());
  SettingsService again(api_);
  ASSERT_TRUE(again.load("tool", "shot", true, std::nullopt));
  EXPECT_TRUE(again.keys().empty());
}

TEST_F(ProjectServicesTest, SettingsNamesStayFolderNamesAndUnreadableFilesFailTheLoad) {
  for (const char* name : {"", ".", "..", "a/b", "../x"}) {
    SettingsService s(api_);
    // Each name is tried in both name positions, as either one becomes part of the path.
    EXPECT_EQ(s.load(std::string(name), std::nullopt, false, std::nullopt).error(), SyncError::invalid_argument)
        << name;
    EXPECT_EQ(s.load(std::nullopt, std::string(name), false, std::nullopt).error(), SyncError::invalid_argument)
        << name;
  }
  SettingsService nul(api_);
  // The explicit length of 3 keeps the embedded NUL; built from the bare literal, the string would
  // end after "a" and be a valid name.
  EXPECT_EQ(nul.load(std::string("a\0b", 3), std::nullopt, false, std::nullopt).error(), SyncError::invalid_argument);

  // Without names the load looks for default/settings.json under the given folder. The text is
  // well-formed JSON, but its "int" holds a string, so it is the typed value that fails the load.
  write(dir_ / "own" / "default" / "settings.json", "{\"k\": {\"int\": \"x\"}}");
  SettingsService broken(api_);
  EXPECT_EQ(broken.load(std::nullopt, std::nullopt, true, (dir_ / "own").string()).error(),
            SyncError::store_unavailable);
  // After a failed load there is nothing to write to, so serialize() reports not_found.
  EXPECT_EQ(broken.serialize().error(), SyncError::not_found);

  auto signedOut = std::make_shared<Api>("Test", "", "", "");
  // The third argument of load() decides whether a user is needed: with the same Api, false
  // succeeds and true ends in not_authenticated.
  SettingsService machine(signedOut), user(signedOut);
  EXPECT_TRUE(machine.load(std::nullopt, std::nullopt, false, std::nullopt));
  EXPECT_EQ(user.load(std::nullopt, std::nullopt, true, std::nullopt).error(), SyncError::not_authenticated);
}

TEST_F(ProjectServicesTest, SharedSettingsBelongToWorkspaceMembers) {
  auto film = project("film");
  SharedSettingsService writer(api_);
  ASSERT_TRUE(writer.load(film.id, film.workspaceId, "pipeline"));
  writer.set("tags", std::vector<std::string>{"a", "b"});
  ASSERT_TRUE(writer.serialize());

  SharedSettingsService projectSet(api_), workspaceSet(api_);
  ASSERT_TRUE(projectSet.load(film.id, film.workspaceId, "pipeline"));
  EXPECT_EQ(projectSet.get("tags")->listValue, (std::vector<std::string>{"a", "b"}));
  // The same name without a project is a set of its own, so the project's "tags" must not show up
  // in it.
  ASSERT_TRUE(workspaceSet.load(film.workspaceId, "pipeline"));
  EXPECT_FALSE(workspaceSet.contains("tags"));

  // Someone else's workspace: only its members reach its settings.
  ASSERT_TRUE(control::addUser("bob@example.com"));
  auto bob = std::make_shared<Api>("Test", "", "", "bob@example.com");
  SharedSettingsService outsider(bob);
  EXPECT_EQ(outsider.load(film.id, film.workspaceId, "pipeline").error(), SyncError::permission_denied);
  // An unknown workspace is not_found even for an outsider, while an existing one he does not
  // belong to gave permission_denied above.
  EXPECT_EQ(outsider.load("no-such-workspace", "pipeline").error(), SyncError::not_found);
  EXPECT_EQ(SharedSettingsService(api_).load("no-such-project", film.workspaceId, "pipeline").error(),
            SyncError::not_found);
}

TEST_F(ProjectServicesTest, TimelineChannelAndJournalEntries) {
  auto film = project("film");
  TimelineApi timeline(api_);
  // Two layers: the call succeeds, and the optional inside is empty. A project without a channel
  // is no error, unlike the unknown project further down.
  EXPECT_FALSE(timeline.getChannel(film).value().has_value());
  TimelineChannel channel;
  channel.id = "git";
  channel.name = "Git";
  channel.icon = Icon{":/icons/git.svg", std::nullopt};
  channel.metadata = {{"remote", "origin"}};
  channel.features.sparse = true;
  channel.features.version = 3;
  ASSERT_TRUE(timeline.addChannel(film, channel));
  EXPECT_EQ(timeline.addChannel(film, channel).error(), SyncError::already_exists);

  auto stored = timeline.getChannel(film).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "Git");
  EXPECT_EQ(stored->icon->path, ":/icons/git.svg");
  EXPECT_FALSE(stored->icon->color);
  EXPECT_EQ(stored->metadata.at("remote"), "origin");
  EXPECT_TRUE(stored->features.sparse);
  EXPECT_EQ(stored->features.version, 3);

  // An update replaces the stored channel as a whole, so an icon left unset here is cleared and
  // does not keep its old value.
  channel.icon.reset();
  channel.name = "Renamed";
  ASSERT_TRUE(timeline.updateChannel(film, channel));
  EXPECT_FALSE(timeline.getChannel(film).value()->icon);
  TimelineChannel other = channel;
  // Channel ids are compared with case, so "GIT" must neither update nor remove "git".
  other.id = "GIT";
  EXPECT_EQ(timeline.updateChannel(film, other).error(), SyncError::not_found);
  EXPECT_EQ(timeline.removeChannel(film, "GIT").error(), SyncError::not_found);
  ASSERT_TRUE(timeline.removeChannel(film, "git"));
  EXPECT_FALSE(timeline.getChannel(film).value());
  ProjectObject unknown = film;
  unknown.id = "nope";
  EXPECT_EQ(timeline.getChannel(unknown).error(), SyncError::not_found);

  write(dir_ / "film" / "a.txt", "a");
  // Registers the file, which gives it the id that the journal entry has to refer to.
  auto file = ObjectApi(api_).identifyFile((dir_ / "film" / "a.txt").string());
  ASSERT_TRUE(file);
  auto request = std::make_shared<RequestAddHistoryCustomEntry>();
  request->text = "approved";
  request->objectId = file.value().id;
  request->objectType = ObjectType::File;
  // An entry can be written only in the name of the signed-in user; any other id is refused.
  request->userId = "someone-else";
  JournalEntryCreator journal(api_);
  EXPECT_EQ(journal.addJournalEntry(film.id, film.workspaceId, request).error(), SyncError::permission_denied);
  request->userId = user_.id;
  // The id belongs to a file, so claiming a folder is a mismatch and is refused even though the
  // object exists.
  request->objectType = ObjectType::Folder;
  EXPECT_EQ(journal.addJournalEntry(film.id, film.workspaceId, request).error(), SyncError::invalid_argument);
  request->objectType = ObjectType::File;
  auto entry = journal.addJournalEntry(film.id, film.workspaceId, request);
  ASSERT_TRUE(entry) << entry.error().message();
  // In SQLite, || with a NULL gives NULL, so a match also proves that no column is empty. The
  // final 1 is the entry's number: the two refused requests before it used none up.
  EXPECT_EQ(query("SELECT text || '|' || object_id || '|' || object_type || '|' || journal_type || '|' || number "
                  "FROM timeline_entries"),
            "approved|" + file.value().id + "|0|history.custom|1");
}

TEST_F(ProjectServicesTest, ExportThenImportIntoAnotherFolder) {
  auto film = project("film");
  write(dir_ / "film" / "shots" / "a.blend", "a");
  ASSERT_TRUE(ObjectApi(api_).identifyFile((dir_ / "film" / "shots" / "a.blend").string()));
  auto folder = ObjectApi(api_).identifyFolder((dir_ / "film" / "shots").string());
  ASSERT_TRUE(folder);
  ASSERT_TRUE(ObjectApi(api_).setFolderIcon(folder.value(), Icon{":/i.svg", "green"}));
  write(dir_ / "film" / "gone.txt", "x");
  ASSERT_TRUE(ObjectApi(api_).identifyFile((dir_ / "film" / "gone.txt").string()));
  // The record stays in the store while its file is gone, which is the case the export has to
  // leave out.
  fs::remove(dir_ / "film" / "gone.txt");
  // Changes the store only; the film object in hand stays as it was. The import below still finds
  // "ACME", so the export must read the stored project.
  ASSERT_TRUE(ProjectsApi(api_).setProjectMetadata(film.id, {{"client", "ACME"}}, film.workspaceId));
  TimelineChannel channel;
  channel.id = "git";
  ASSERT_TRUE(TimelineApi(api_).addChannel(film, channel));

  ExchangeService exchange(api_);
  // The folder passed must be the project's own, or the export is refused.
  EXPECT_EQ(exchange.exportProject(film, (dir_ / "elsewhere").string(), std::nullopt).error(),
            SyncError::invalid_argument);
  auto data = exchange.exportProject(film, film.path.value(), std::nullopt);
  ASSERT_TRUE(data) << data.error().message();
  auto doc = nlohmann::json::parse(data.value());
  // The two are a.blend and its folder "shots".
  EXPECT_EQ(doc["objects"].size(), 2u);  // the removed file is not exported
  EXPECT_EQ(doc["members"].size(), 1u);
  // An empty member list means no members, whereas nullopt above applied no filter and kept the
  // one member.
  EXPECT_EQ(nlohmann::json::parse(
                exchange.exportProject(film, film.path.value(), std::vector<std::string>{}).value())["members"]
                .size(),
            0u);

  // The files travel with the folder; the records come from the export.
  fs::create_directories(dir_ / "copy" / "shots");
  fs::copy_file(dir_ / "film" / "shots" / "a.blend", dir_ / "copy" / "shots" / "a.blend");
  ASSERT_TRUE(exchange.importProject(data.value(), (dir_ / "copy").string(), user_.userspaceId));
  auto imported = ProjectsApi(api_).getProjectForPath(Url{(dir_ / "copy").string()});
  ASSERT_TRUE(imported);
  // The import creates a new project with new ids, so the original and the copy can live in one
  // store.
  EXPECT_NE(imported.value().id, film.id);
  EXPECT_EQ(imported.value().name, "film");
  EXPECT_EQ(imported.value().metadata.at("client"), "ACME");
  auto copiedFolder = ObjectApi(api_).identifyFolder((dir_ / "copy" / "shots").string());
  ASSERT_TRUE(copiedFolder);
  EXPECT_NE(copiedFolder.value().id, folder.value().id);
  ASSERT_TRUE(copiedFolder.value().icon);
  // The green icon was set only on the original folder, so this is the imported record and not one
  // freshly made by identifyFolder().
  EXPECT_EQ(copiedFolder.value().icon->color, "green");
  EXPECT_EQ(TimelineApi(api_).getChannel(imported.value()).value()->id, "git");

  // Text that would register paths outside the project is refused whole.
  for (const char* path : {"../outside", "/etc/passwd", "a/../../b", "", "a//b"}) {
    // Each round starts from a fresh copy of the good export and spoils a single path; the other
    // object stays valid, and the import must fail nevertheless.
    auto bad = doc;
    bad["objects"][0]["path"] = path;
    EXPECT_EQ(exchange.importProject(bad.dump(), (dir_ / "bad").string(), user_.userspaceId).error(),
              SyncError::invalid_argument)
        << path;
  }
  EXPECT_EQ(exchange.importProject("not json", (dir_ / "bad").string(), user_.userspaceId).error(),
            SyncError::invalid_argument);
  // None of the refused imports may leave a project folder behind.
  EXPECT_FALSE(fs::exists(dir_ / "bad" / ".qv"));
  // The folder already holds the project imported above, and a second import must not replace it.
  EXPECT_EQ(exchange.importProject(data.value(), (dir_ / "copy").string(), user_.userspaceId).error(),
            SyncError::already_exists);
}

TEST_F(ProjectServicesTest, TemplatesAreProjectsWithATemplateType) {
  auto made = ProjectsApi(api_).createProject(Url{(dir_ / "templates" / "ad").string()}, "ad", std::nullopt,
                                              std::nullopt, TemplateInfo{TemplateType::File}, false, std::nullopt);
  ASSERT_TRUE(made) << made.error().message();
  // Read back from the store, so the template type is shown to be saved and not just echoed by
  // createProject().
  auto stored = ProjectsApi(api_).getProject(made.value().id, made.value().workspaceId);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored.value().templateType, TemplateType::File);
  EXPECT_FALSE(project("plain").templateType);
  // A template needs its folder; creating from a server-side source is not kept here.
  EXPECT_EQ(ProjectsApi(api_)
                .createProject(std::nullopt, "x", std::nullopt, std::nullopt, TemplateInfo{TemplateType::Folder}, false,
                               std::nullopt)
                .error(),
            SyncError::invalid_argument);
  EXPECT_EQ(
      ProjectsApi(api_)
          .createProject(Url{(dir_ / "y").string()}, "y", std::nullopt, Url{"/z"}, std::nullopt, false, std::nullopt)
          .error(),
      SyncError::invalid_argument);
}

TEST_F(ProjectServicesTest, ThumbnailsAreAttachedCachedAndGenerated) {
  auto film = project("film");
  write(dir_ / "film" / "scene.blend", "scene");
  // Wider than a preview may be and exactly 2:1, so that scaling gives whole numbers below.
  QImage big(800, 400, QImage::Format_RGB32);
  big.fill(Qt::red);
  ASSERT_TRUE(big.save(QString::fromStdString((dir_ / "big.jpg").string()), "JPEG"));
  QImage small(40, 30, QImage::Format_RGB32);
  small.fill(Qt::blue);
  ASSERT_TRUE(small.save(QString::fromStdString((dir_ / "film" / "small.png").string()), "PNG"));
  // The name says PNG but the content is text, so a check of the extension alone would accept it.
  write(dir_ / "not-an-image.png", "text");

  auto file = ObjectApi(api_).identifyFile((dir_ / "film" / "scene.blend").string()).value();
  ThumbnailService thumbnails(api_);
  std::string scene = (dir_ / "film" / "scene.blend").string();
  EXPECT_FALSE(thumbnails.getPreviewImage(file, scene, std::nullopt));
  EXPECT_EQ(thumbnails.setThumbnails(film, file, (dir_ / "not-an-image.png").string(), std::nullopt).error(),
            SyncError::invalid_argument);
  EXPECT_EQ(thumbnails.setThumbnails(film, file, (dir_ / "missing.png").string(), std::nullopt).error(),
            SyncError::not_found);
  FileObject stranger = file;
  // The id looks like a path that climbs out of its folder. It matches no registered file, so the
  // call ends in not_found.
  stranger.id = "../../escape";
  EXPECT_EQ(thumbnails.setThumbnails(film, stranger, (dir_ / "big.jpg").string(), std::nullopt).error(),
            SyncError::not_found);

  // Only the detail image is given. The preview must stay absent, as it is not derived from the
  // detail image.
  ASSERT_TRUE(thumbnails.setThumbnails(film, file, std::nullopt, (dir_ / "big.jpg").string()));
  EXPECT_FALSE(thumbnails.getPreviewImage(file, scene, std::nullopt));
  auto detail = thumbnails.getDetailImage(file, scene, std::nullopt);
  ASSERT_TRUE(detail);
  // The source was a JPEG and is read back strictly as PNG: images are converted when stored, and
  // the detail image keeps its full size.
  QImage read(QString::fromStdString(*detail), "PNG");
  EXPECT_EQ(read.size(), QSize(800, 400));

  // Generation: images only, scaled down, cached under the file's hash.
  std::vector<std::string> paths{(dir_ / "big.jpg").string(), (dir_ / "film" / "small.png").string(), scene};
  auto out = dir_ / "out";
  auto done = thumbnails.generateThumbnails(film, film.workspaceId, paths, out.string(), true, true);
  // Returns the paths that gave thumbnails, in the order they were passed; the .blend file is
  // skipped without failing the others.
  EXPECT_EQ(done, (std::vector<std::string>{paths[0], paths[1]}));
  // 800 x 400 is fitted into 256 by the factor 0.32, giving 256 x 128. The suffix follows the full
  // file name, extension included.
  EXPECT_EQ(QImage(QString::fromStdString((out / "big.jpg_pt.png").string()), "PNG").size(), QSize(256, 128));
  EXPECT_EQ(QImage(QString::fromStdString((out / "big.jpg_dt.png").string()), "PNG").size(), QSize(800, 400));
  // Already smaller than the limit, so it keeps its size and is not enlarged.
  EXPECT_EQ(QImage(QString::fromStdString((out / "small.png_pt.png").string()), "PNG").size(), QSize(40, 30));
  EXPECT_FALSE(fs::exists(out / "scene.blend_pt.png"));

  ColorApi colors(api_);
  // Reads the colour configuration anew on each call, so the same path gives another hash once the
  // project's config.ini has changed.
  auto hashFor = [&](const std::string& path) {
    return ThumbnailService::computeSimpleFileHash(path,
                                                   colors.getConfigHash(colors.getConfig("", film).value()).value());
  };
  // No file object is passed, so the image can be found only by its hash.
  auto cachedPreview = thumbnails.getPreviewImage(std::nullopt, paths[0], hashFor(paths[0]));
  ASSERT_TRUE(cachedPreview);
  EXPECT_EQ(QImage(QString::fromStdString(*cachedPreview), "PNG").size(), QSize(256, 128));
  // Another colour configuration, or a changed file, has no cached image.
  write(dir_ / "film" / "quorvane" / "config.ini", "[color]\nspace = linear\n");
  EXPECT_FALSE(thumbnails.getPreviewImage(std::nullopt, paths[0], hashFor(paths[0])));
  // A file that cannot be found has no hash, which is reported as an empty result.
  EXPECT_FALSE(ThumbnailService::computeSimpleFileHash((dir_ / "missing").string(), std::nullopt));
}
