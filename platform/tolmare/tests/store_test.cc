// The library's services against a real store in a temporary home.

#include "temp_home.h"
#include "tolmare/account_api.h"
#include "tolmare/api.h"
#include "tolmare/home.h"
#include "tolmare/system_api.h"
#include "tolmare/testing/control.h"

using namespace qvsync;

class StoreTest : public TempHome {};

// The account is the e-mail by which the services find the user; an empty one counts as nobody
// being signed in.
std::shared_ptr<Api> apiFor(const std::string& account) {
  return std::make_shared<Api>("Test Client", "https://rest.test", "https://grpc.test", account);
}

TEST_F(StoreTest, HomeFollowsTheOverride) {
  auto home = homeDirectory();
  ASSERT_TRUE(home);
  // dir_ is the value that TempHome::SetUp put into TOLMARE_HOME.
  EXPECT_EQ(home.value(), dir_);
  EXPECT_EQ(daemonRootDirectory().value(), dir_ / "mirrend");
}

TEST_F(StoreTest, HomeDefaultsToThePerUserConfigDirectory) {
  // SetUp has set TOLMARE_HOME, which wins over the other variables, so it must go before the
  // default can be seen. None of the variables is put back, which relies on each case running in a
  // process of its own.
  unsetenv("TOLMARE_HOME");
  setenv("HOME", "/home/someone", 1);
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(homeDirectory().value(), std::filesystem::path("/home/someone/.config/Quorvane Software"));
  // XDG_CONFIG_HOME takes the place of the whole $HOME/.config part, so HOME no longer shows in
  // the result.
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(homeDirectory().value(), std::filesystem::path("/cfg/Quorvane Software"));
  // With both variables gone there is no base folder left, and the call has to fail rather than
  // give a relative path.
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  auto none = homeDirectory();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), SyncError::home_unavailable);
}

TEST_F(StoreTest, GetUserGivesTheAccountsUser) {
  auto seeded = control::addUser("ada@example.com", {"Ada", "Lovelace", "ada", "pic.png"});
  ASSERT_TRUE(seeded) << seeded.error().message();

  auto user = AccountApi(apiFor("ada@example.com")).getUser(true);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user.value().id, seeded.value().id);
  EXPECT_EQ(user.value().userspaceId, seeded.value().userspaceId);
  // The user's own workspace has an id apart from the user's id, so code that mixes up the two
  // gets a wrong answer.
  EXPECT_NE(user.value().userspaceId, user.value().id);
  EXPECT_EQ(user.value().profile.lastname, "Lovelace");

  // The stored user has a profile, but passing false leaves it empty in the result.
  auto bare = AccountApi(apiFor("ada@example.com")).getUser(false);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare.value().profile.firstname, "");
}

TEST_F(StoreTest, GetUserErrors) {
  ASSERT_TRUE(control::addUser("ada@example.com"));
  // An account the store does not know is not_found, while no account at all is not_authenticated.
  EXPECT_EQ(AccountApi(apiFor("bob@example.com")).getUser(true).error(), SyncError::not_found);
  EXPECT_EQ(AccountApi(apiFor("")).getUser(true).error(), SyncError::not_authenticated);
  // E-mails are matched exactly.
  EXPECT_EQ(AccountApi(apiFor("ADA@example.com")).getUser(true).error(), SyncError::not_found);
  EXPECT_EQ(control::addUser("ada@example.com").error(), SyncError::invalid_argument);
}

TEST_F(StoreTest, PlantedFailuresAreUsedUpOneByOne) {
  ASSERT_TRUE(control::addUser("ada@example.com"));
  // Plants two failures under the operation's name. The first two calls use them up, the count
  // going from 2 to 1 to 0, and the third call succeeds.
  ASSERT_TRUE(control::failOperation("AccountApi::getUser", 2, SyncError::server_unavailable));
  AccountApi account(apiFor("ada@example.com"));
  EXPECT_EQ(account.getUser(true).error(), SyncError::server_unavailable);
  EXPECT_EQ(control::remainingFailures("AccountApi::getUser").value(), 1);
  EXPECT_EQ(account.getUser(true).error(), SyncError::server_unavailable);
  EXPECT_TRUE(account.getUser(true));
  EXPECT_EQ(control::remainingFailures("AccountApi::getUser").value(), 0);
  // Other operations are not touched.
  ASSERT_TRUE(control::failOperation("SystemApi::getVersion", 1, SyncError::internal));
  EXPECT_TRUE(account.getUser(true));
  // The count replaces what was planted before instead of adding to it, so 0 removes the failure
  // that is still waiting.
  ASSERT_TRUE(control::failOperation("SystemApi::getVersion", 0, SyncError::internal));
  EXPECT_EQ(control::remainingFailures("SystemApi::getVersion").value(), 0);
}

TEST_F(StoreTest, ServerVersionComesFromTheStore) {
  SystemApi system(apiFor("ada@example.com"));
  // A store without a version reports an error, not an empty string.
  EXPECT_EQ(system.getVersion().error(), SyncError::server_unavailable);
  ASSERT_TRUE(control::setServerVersion("6.2.1"));
  EXPECT_EQ(system.getVersion().value(), "6.2.1");
}

TEST_F(StoreTest, CreateFromAuthenticatedUser) {
  auto none = Api::createFromAuthenticatedUser("Blender");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), SyncError::not_authenticated);

  // No user was added in this test, so signing in does not depend on one. Both addresses given
  // here have to come back from the created Api.
  ASSERT_TRUE(control::signIn("ada@example.com", "https://rest.example", "https://grpc.example"));
  auto api = Api::createFromAuthenticatedUser("Blender");
  ASSERT_TRUE(api) << api.error().message();
  EXPECT_EQ(api.value()->getClientName(), "Blender");
  EXPECT_EQ(api.value()->getAccount(), "ada@example.com");
  EXPECT_EQ(api.value()->getApi(), "https://rest.example");
  EXPECT_EQ(api.value()->getGrpcApi(), "https://grpc.example");

  // The sign-in is looked up on each call, so a new Api can no longer be made once the user has
  // signed out.
  ASSERT_TRUE(control::signOut());
  EXPECT_EQ(Api::createFromAuthenticatedUser("Blender").error(), SyncError::not_authenticated);
}

TEST_F(StoreTest, ProjectsNeedAnExistingWorkspace) {
  ProjectObject p;
  p.workspaceId = "no-such-workspace";
  p.name = "Film";
  EXPECT_EQ(control::addProject(p).error(), SyncError::not_found);
  auto ws = control::addWorkspace("Studio");
  ASSERT_TRUE(ws);
  p.workspaceId = ws.value();
  p.path = (dir_ / "projects" / "film").string();
  auto stored = control::addProject(p);
  ASSERT_TRUE(stored) << stored.error().message();
  // The test sets no id on p; the stored project comes back with one.
  EXPECT_EQ(stored.value().id.size(), 36u);
}
