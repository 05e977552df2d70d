// Export and import on a real gRPC server on loopback, over real stores and
// the stand-in backend.
#include "mirr/server/export_service.h"

#include "backend_fixture.h"
#include "mirr/grpc_client/calls.h"
#include "mirrend/export.grpc.pb.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace std::chrono_literals;

namespace mirr::server {
namespace {

using core::AccessRule;

// Each row goes through ReplaceImportedIDs in place and is compared whole, so a row checks the
// replaced ids and the bytes around them together. Rows whose two strings are equal hold text that
// has to come through untouched.
TEST(ReplaceImportedIDs, RewritesOnlyMappedVersion4Ids) {
  const std::string a = "0b6f2a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::string b = "7d3c9e10-aaaa-4bbb-9ccc-123456789abc";
  // Every id in the map, old or new, has 4 as the first digit of its third group, the mark of
  // version 4. The fourth groups start with 8, 9, a and b in turn, which covers the four digits
  // the UUID variant allows there.
  const std::string na = "11111111-2222-4333-a444-555555555555";
  const std::string nb = "66666666-7777-4888-b999-000000000000";
  const std::map<std::string, std::string> ids = {{a, na}, {b, nb}};
  // The map's keys are lowercase, so this spelling of a mapped id counts as other text and has to
  // stay as it is.
  std::string upper = a;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // A well-formed version 4 id that is no key of the map. Its row puts it before a mapped id, so
  // passing over the unknown one must not end the scan.
  const std::string unknown = "9f8e7d6c-5b4a-4321-8fed-cba987654321";
  const std::string v1 = "0b6f2a3e-1c2d-1e5f-8a9b-0c1d2e3f4a5b";  // not version 4
  struct Case {
    // In the row a + a the second id begins at offset 36, right behind the first with no
    // separator, so matching may not depend on a delimiter. The row with a zero byte gives
    // explicit lengths, because a string built from a plain literal would end at that byte.
    std::string in, out;
  } cases[] = {
      {"", ""},
      {a, na},
      {"{\"x\":\"" + a + "\",\"y\":\"" + b + "\"}", "{\"x\":\"" + na + "\",\"y\":\"" + nb + "\"}"},
      {a + a, na + na},
      {upper, upper},
      {unknown + " " + a, unknown + " " + na},
      {v1, v1},
      {std::string("\0", 1) + a + std::string("\xff", 1), std::string("\0", 1) + na + std::string("\xff", 1)},
  };
  for (const auto& c : cases) {
    // The rewrite changes its argument, so it works on a copy and the input remains available for
    // the failure message.
    std::string got = c.in;
    ReplaceImportedIDs(got, ids);
    EXPECT_EQ(got, c.out) << c.in;
  }
}

// Every rule made here has the level WRITER, so the tests tell rules apart by class and principal
// alone.
AccessRule Rule(AccessRule::Class cls, const std::string& principal) {
  AccessRule r;
  r.set_class_(cls);
  r.set_principal(principal);
  r.set_level(AccessRule::WRITER);
  return r;
}

// Puts the export service behind a real server and reaches it through a stub. A test prepares data
// in the inherited store and backend, calls Export or Import, and then reads the backend's
// recorded calls and stored data to see what the service did there.
class ExportServiceTest : public synctest::BackendStoreTest {
 protected:
  void SetUp() override {
    // The base is set up first here and torn down last in TearDown, so the server runs entirely
    // within the lifetime of the inherited state.
    BackendStoreTest::SetUp();
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose a free port, so parallel runs do not collide. The chosen
    // number is in port once BuildAndStart has returned, which is why the channel is created after
    // it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    grpc::ChannelArguments args;
    // Without this, a proxy named in the environment could be used even for the loopback address.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    stub_ = mirrend::ExportService::NewStub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
  }
  void TearDown() override {
    // Calls still running when the two seconds are over are cancelled, so a stuck handler does not
    // hold up the teardown for want of a deadline.
    server_->Shutdown(std::chrono::system_clock::now() + 2s);
    BackendStoreTest::TearDown();
  }
  // The service learns the session from request metadata, so both calls below attach it. They use
  // a new ClientContext every time, because gRPC does not allow one to serve a second call.
  void Meta(grpc::ClientContext& ctx) {
    ctx.AddMetadata("qv-session-client", session_.ClientName);
    ctx.AddMetadata("qv-session-api", session_.API);
    ctx.AddMetadata("qv-session-grpc-api", session_.GrpcAPI);
    ctx.AddMetadata("qv-session-account", session_.Account);
  }
  grpc::Status Export(const mirrend::ExportRequest& req, mirrend::ExportResponse* out) {
    grpc::ClientContext ctx;
    Meta(ctx);
    return stub_->Export(&ctx, req, out);
  }
  grpc::Status Import(const mirrend::ImportRequest& req) {
    grpc::ClientContext ctx;
    Meta(ctx);
    mirrend::ImportResponse out;
    auto st = stub_->Import(&ctx, req, &out);
    // Checked on every import of the suite: the result flag has to agree with the status. After a
    // failure the response keeps its defaults, so the flag reads false.
    EXPECT_EQ(out.result(), st.ok());
    return st;
  }
  // Creates the group at the backend with the session directly, not through the service under
  // test. A failure is recorded without ending the test, and the caller then gets an empty id; a
  // fatal assertion cannot be used in a function that returns a value.
  std::string MakeGroup(const std::string& name) {
    core::CreateGroupRequest req;
    req.set_workspace_id(ws_);
    req.mutable_group()->set_name(name);
    req.mutable_group()->set_kind("team");
    auto r = grpc_client::CreateGroup(srvc::base::Context::Background(), session_, req);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r->group().id() : "";
  }
  // Builds the message without storing it. The id is new on every call, so two objects of the same
  // kind and resource are still different objects.
  core::Object Obj(const std::string& kind, const std::string& resource, std::map<std::string, std::string> tags = {}) {
    core::Object o;
    o.set_id(synctest::NewId());
    o.set_kind(kind);
    o.set_resource(resource);
    for (auto& [k, v] : tags) (*o.mutable_tags())[k] = v;
    return o;
  }
  // The object id is taken as given, which lets a test build a document for an object that does
  // not exist.
  core::Document Doc(const std::string& object_id, const std::string& content) {
    core::Document d;
    d.set_id(synctest::NewId());
    d.set_object_id(object_id);
    d.set_content_data(content);
    return d;
  }
  // Flattens the commands of all recorded calls of a method into one list, by call and then by
  // position in the call. UnpackTo is false for a command of another type, which filters creates
  // from deletes. The call's code is not looked at, so a command listed here was sent but not
  // necessarily accepted.
  template <class Cmd, class Req>
  std::vector<Cmd> Sent(const std::string& method) {
    std::vector<Cmd> out;
    for (const auto& call : backend_->Calls().Calls(method)) {
      for (const auto& any : call.template RequestAs<Req>()->commands()) {
        Cmd cmd;
        if (any.UnpackTo(&cmd)) out.push_back(cmd);
      }
    }
    return out;
  }

  // Members are destroyed in reverse order, so the stub goes first, then the server, and last the
  // service that the server was given by plain pointer.
  ExportServer service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<mirrend::ExportService::Stub> stub_;
};

// Full gRPC method names, used both to look up recorded calls and to plan faults. Creates and
// deletes of objects share one Update method, as do those of documents, so the command type has to
// tell them apart.
const char* kObjUpdate = "/core.ObjectService/Update";
const char* kDocUpdate = "/core.DocumentService/Update";
const char* kGroupCreate = "/core.WorkspaceGroupService/Create";
const char* kGroupDelete = "/core.WorkspaceGroupService/Delete";

// The request overlaps on purpose: object a matches both object includes, and the group and the
// repo r1 are named twice. The answer has to hold two objects, one group and two repos all the
// same.
TEST_F(ExportServiceTest, ExportKeepsLiveMatchesOnceAndOnlyRulesOfRequestedGroups) {
  const std::string g = MakeGroup("editors");
  const std::string other = MakeGroup("others");
  auto store = Online();
  // Of the four rules on this object, one names the user, one a group that is not requested and
  // one the workspace. Just the rule for g, the third, may survive the export.
  auto a = Obj("note", "a", {{"t", "1"}});
  *a.add_access() = Rule(AccessRule::USER, backend_->User().user_id);
  *a.add_access() = Rule(AccessRule::GROUP, other);
  *a.add_access() = Rule(AccessRule::GROUP, g);
  *a.add_access() = Rule(AccessRule::WORKSPACE, ws_);
  auto b = Obj("note", "b", {{"t", "2"}});
  auto c = Obj("other", "c");
  // Matches the include by kind, so its deletion is the one thing that can keep it out of the
  // answer.
  auto gone = Obj("note", "gone");
  ASSERT_TRUE(store.objects().Create({a, b, c, gone}).ok());
  ASSERT_TRUE(store.objects().Delete({gone.id()}).ok());
  auto d = Doc(a.id(), "hello");
  *d.add_access() = Rule(AccessRule::GROUP, g);
  *d.add_access() = Rule(AccessRule::USER, backend_->User().user_id);
  auto dgone = Doc(a.id(), "bye");
  ASSERT_TRUE(store.documents().Create("r1", {d, dgone}).ok());
  ASSERT_TRUE(store.documents().Delete("r1", {dgone.id()}).ok());

  mirrend::ExportRequest req;
  req.set_workspace_id(ws_);
  // This names no user the test has created, yet it is expected back unchanged.
  req.add_user_ids("u-1");
  req.add_group_ids(g);
  req.add_group_ids(g);
  // This include matches a and b, while the next one narrows the same kind to the tag t = 1 and
  // matches a again.
  req.add_object_includes()->add_kind("note");
  auto* inc = req.add_object_includes();
  inc->add_kind("note");
  (*inc->mutable_tags())["t"] = "1";
  req.add_document_includes()->set_repo_name("r1");
  req.add_document_includes()->set_repo_name("r1");
  // A repo that gets no documents still has to appear in the answer, with an empty list.
  req.add_document_includes()->set_repo_name("empty");
  mirrend::ExportResponse res;
  auto st = Export(req, &res);
  ASSERT_TRUE(st.ok()) << st.error_message();
  const auto& data = res.data();
  ASSERT_EQ(data.user_ids_size(), 1);
  EXPECT_EQ(data.user_ids(0), "u-1");
  ASSERT_EQ(data.groups_size(), 1);
  EXPECT_EQ(data.groups(0).id(), g);
  EXPECT_EQ(data.groups(0).name(), "editors");
  std::map<std::string, core::Object> objects;
  for (const auto& o : data.objects()) objects[o.id()] = o;
  // The map folds duplicates and the list does not, so equal sizes prove that no object came
  // twice. Had a been listed for both includes, the list would have 3 entries against 2 in the
  // map.
  EXPECT_EQ(objects.size(), static_cast<size_t>(data.objects_size()));
  EXPECT_EQ(objects.size(), 2u);
  ASSERT_TRUE(objects.count(a.id()));
  EXPECT_TRUE(objects.count(b.id()));
  ASSERT_EQ(objects[a.id()].access_size(), 1);
  EXPECT_EQ(objects[a.id()].access(0).principal(), g);
  // This object was created without rules, so the loop accepts an empty list and checks the
  // principal of whatever is there.
  for (const auto& rule : objects[b.id()].access()) EXPECT_EQ(rule.principal(), g);
  std::map<std::string, mirrend::ExportedRepo> repos;
  for (const auto& r : data.repos()) repos[r.repo_name()] = r;
  // Three includes make two entries. The size is asserted on the list itself, since repos[name]
  // would quietly add an empty entry for a missing name.
  ASSERT_EQ(data.repos_size(), 2);
  ASSERT_EQ(repos["r1"].documents_size(), 1);
  EXPECT_EQ(repos["r1"].documents(0).id(), d.id());
  ASSERT_EQ(repos["r1"].documents(0).access_size(), 1);
  EXPECT_EQ(repos["r1"].documents(0).access(0).principal(), g);
  EXPECT_EQ(repos["empty"].documents_size(), 0);

  // Each search carries the workspace and the include's fields only.
  auto searches = backend_->Calls().Calls("/core.ObjectService/SearchStream");
  // One search for each object include, in request order, which makes searches[1] the tagged one.
  // The overlap is therefore removed from the results, not by merging searches. This is read
  // before the second export below adds calls of its own.
  ASSERT_EQ(searches.size(), 2u);
  const auto* second = searches[1].RequestAs<core::SearchStreamObjectsRequest>();
  EXPECT_EQ(second->workspace_id(), ws_);
  EXPECT_EQ(second->tags().at("t"), "1");
  EXPECT_EQ(second->sync_at(), 0);
  EXPECT_TRUE(second->access_id().empty());

  // Without group ids every rule drops out.
  req.clear_group_ids();
  res.Clear();
  ASSERT_TRUE(Export(req, &res).ok());
  for (const auto& o : res.data().objects()) EXPECT_EQ(o.access_size(), 0) << o.id();
  for (const auto& r : res.data().repos()) {
    for (const auto& doc : r.documents()) EXPECT_EQ(doc.access_size(), 0);
  }
  EXPECT_EQ(res.data().groups_size(), 0);
}

// The groups are resolved before any object search starts, so an unknown group id ends the export
// with no search sent.
TEST_F(ExportServiceTest, ExportAnswersTheFirstFailureAndNothingElse) {
  mirrend::ExportRequest req;
  req.set_workspace_id(ws_);
  req.add_group_ids(synctest::NewId());  // no such group
  req.add_object_includes()->add_kind("note");
  mirrend::ExportResponse res;
  auto st = Export(req, &res);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(res.data().groups_size(), 0);
  EXPECT_EQ(backend_->Calls().Count("/core.ObjectService/SearchStream"), 0u);
}

TEST_F(ExportServiceTest, ImportRewritesIdsAndReferences) {
  const std::string g_old = synctest::NewId();
  // No group in the imported data has this id, so the rule that names it has to keep its
  // principal.
  const std::string foreign_group = synctest::NewId();
  const std::string user = backend_->AddUser("newcomer@example.org").user_id;
  auto o2 = Obj("imp.b", "b");
  std::string upper = o2.id();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // This object refers to o2 in its resource, a tag key, a tag value and its props, and it is sent
  // ahead of o2. The new ids of the whole data must therefore be known before the first object is
  // rewritten.
  auto o1 = Obj("imp.a", "see " + o2.id(), {{o2.id(), o2.id()}});
  o1.set_props_data("{\"peer\":\"" + o2.id() + "\",\"by\":\"" + user + "\",\"up\":\"" + upper + "\"}");
  *o1.add_access() = Rule(AccessRule::USER, user);
  *o1.add_access() = Rule(AccessRule::USER, backend_->User().user_id);
  *o1.add_access() = Rule(AccessRule::GROUP, g_old);
  *o1.add_access() = Rule(AccessRule::WORKSPACE, ws_);
  *o1.add_access() = Rule(AccessRule::GROUP, foreign_group);
  // No imported object has this id, so the document that points to it keeps the reference.
  const std::string outside = synctest::NewId();
  auto d1 = Doc(o1.id(), "of " + o1.id());
  auto d2 = Doc(outside, "x");

  mirrend::ImportRequest req;
  req.set_workspace_id(ws_);
  auto* data = req.mutable_data();
  data->add_user_ids(user);
  auto* grp = data->add_groups();
  grp->set_id(g_old);
  grp->set_name("editors");
  grp->set_kind("team");
  *data->add_objects() = o1;
  *data->add_objects() = o2;
  auto* repo = data->add_repos();
  repo->set_repo_name("r");
  *repo->add_documents() = d1;
  *repo->add_documents() = d2;
  auto st = Import(req);
  ASSERT_TRUE(st.ok()) << st.error_message();

  auto members = backend_->Calls().Calls("/core.WorkspaceService/AddMember");
  ASSERT_EQ(members.size(), 1u);
  const auto* m = members[0].RequestAs<core::AddWorkspaceMemberRequest>();
  EXPECT_EQ(m->user_id(), user);
  EXPECT_EQ(m->level(), 65535u);
  EXPECT_FALSE(m->pending());

  auto groups = backend_->Calls().Calls(kGroupCreate);
  ASSERT_EQ(groups.size(), 1u);
  // The new id is read from the request, which shows that the import chooses it and sends it along
  // with the group.
  const auto& g_new = groups[0].RequestAs<core::CreateGroupRequest>()->group();
  EXPECT_NE(g_new.id(), g_old);
  EXPECT_TRUE(srvc::records::UUID::Parse(g_new.id()).ok());
  EXPECT_EQ(g_new.name(), "editors");

  auto created = Sent<core::CreateObjectCommand, core::UpdateObjectsRequest>(kObjUpdate);
  ASSERT_EQ(created.size(), 2u);
  const auto& n1 = created[0].object();
  const auto& n2 = created[1].object();
  EXPECT_EQ(n1.kind(), "imp.a");
  // The new object ids are compared with every old id of the data, those of documents and the
  // group included.
  std::set<std::string> old_ids = {o1.id(), o2.id(), d1.id(), d2.id(), g_old};
  EXPECT_FALSE(old_ids.count(n1.id()));
  EXPECT_FALSE(old_ids.count(n2.id()));
  EXPECT_EQ(n1.resource(), "see " + n2.id());
  ASSERT_EQ(n1.tags().size(), 1u);
  EXPECT_EQ(n1.tags().begin()->first, o2.id());  // keys stay
  EXPECT_EQ(n1.tags().begin()->second, n2.id());
  EXPECT_EQ(n1.props_data(), "{\"peer\":\"" + n2.id() + "\",\"by\":\"" + user + "\",\"up\":\"" + upper + "\"}");
  // Five rules go in and two come out: both user rules and the workspace rule are dropped. The
  // group rules keep their order, the first with the new group id and the second unchanged.
  ASSERT_EQ(n1.access_size(), 2);
  EXPECT_EQ(n1.access(0).class_(), AccessRule::GROUP);
  EXPECT_EQ(n1.access(0).principal(), g_new.id());
  EXPECT_EQ(n1.access(1).principal(), foreign_group);

  auto docs = Sent<core::CreateDocumentCommand, core::UpdateDocumentsRequest>(kDocUpdate);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_NE(docs[0].document().id(), d1.id());
  EXPECT_EQ(docs[0].document().object_id(), n1.id());
  EXPECT_EQ(docs[0].document().content_data(), "of " + n1.id());
  EXPECT_EQ(docs[1].document().object_id(), outside);
  // The commands above show what was sent; these two lines show that the backend holds it under
  // the new ids.
  EXPECT_TRUE(backend_->Data().FindDocument(ws_, "r", docs[0].document().id()).has_value());
  EXPECT_TRUE(Remote(n1.id()).has_value());

  // A second import of the same data makes an independent copy.
  ASSERT_TRUE(Import(req).ok());
  // The recorded calls were not cleared in between, so the list holds 2 + 2 creates and index 2 is
  // the second copy of o1.
  auto again = Sent<core::CreateObjectCommand, core::UpdateObjectsRequest>(kObjUpdate);
  ASSERT_EQ(again.size(), 4u);
  EXPECT_NE(again[2].object().id(), n1.id());
}

TEST_F(ExportServiceTest, ImportWithoutDataIsRefusedBeforeAnyCall) {
  mirrend::ImportRequest req;
  req.set_workspace_id(ws_);
  // Drops calls recorded during setup, so that the count of zero speaks for the import alone.
  backend_->Calls().Clear();
  auto st = Import(req);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(backend_->Calls().Count(), 0u);
}

TEST_F(ExportServiceTest, FailedGroupUndoesEarlierGroupsAndKeepsMembers) {
  mirrend::ImportRequest req;
  req.set_workspace_id(ws_);
  auto* data = req.mutable_data();
  const std::string user = backend_->AddUser("newcomer@example.org").user_id;
  data->add_user_ids(user);
  for (const char* name : {"one", "two", "three"}) {
    auto* g = data->add_groups();
    g->set_id(synctest::NewId());
    g->set_name(name);
  }
  *data->add_objects() = Obj("imp.a", "a");
  // The first create is served, the second refused.
  backend_->Faults().Plan(standin::backend::Transport::kAny, kGroupCreate, standin::backend::Fault{}, 1);
  backend_->Faults().FailNext(standin::backend::Transport::kAny, kGroupCreate,
                              grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no more groups"), 3);
  backend_->Calls().Clear();
  auto st = Import(req);
  ASSERT_FALSE(st.ok());
  // The caller has to see the failure that stopped the import, even though the undo has made calls
  // of its own since then.
  EXPECT_NE(st.error_message().find("no more groups"), std::string::npos) << st.error_message();
  // No object was created; the undo's object removal has nothing to remove.
  EXPECT_TRUE((Sent<core::CreateObjectCommand, core::UpdateObjectsRequest>(kObjUpdate).empty()));
  EXPECT_TRUE((Sent<core::DeleteObjectCommand, core::UpdateObjectsRequest>(kObjUpdate).empty()));

  auto made = backend_->Calls().Calls(kGroupCreate);
  // One create that was served and at least one that was refused; how often the refused one is
  // sent is left open.
  ASSERT_GE(made.size(), 2u);
  ASSERT_EQ(made[0].code, grpc::StatusCode::OK);
  const std::string first = made[0].RequestAs<core::CreateGroupRequest>()->group().id();
  auto deleted = backend_->Calls().Calls(kGroupDelete);
  // Exactly one delete, for the first group. The second was refused and the third would follow it,
  // so neither has anything to undo.
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].RequestAs<core::DeleteGroupRequest>()->group_id(), first);
  EXPECT_EQ(deleted[0].code, grpc::StatusCode::OK);

  // The user added before the failure stays a member without access.
  core::ListWorkspaceMembersRequest list;
  list.set_workspace_id(ws_);
  core::ListWorkspaceMembersResponse members;
  standin::backend::Caller owner{backend_->User().user_id};
  ASSERT_TRUE(backend_->Data().ListWorkspaceMembers(owner, list, &members).ok());
  // The level is checked inside a loop that would pass silently if the user were not listed, hence
  // the flag.
  bool found = false;
  for (const auto& m : members.members()) {
    if (m.user_id() == user) {
      found = true;
      EXPECT_EQ(m.level(), 65535u);
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(ExportServiceTest, UndoRemovesDocumentsObjectsGroupsInOrderAndSparesExistingFiles) {
  // A file already in the target: the import's file of the same resource is
  // answered by it, and the undo must leave it alone.
  auto existing = Obj("file.1", "/shared/a.txt");
  auto target = Online();
  ASSERT_TRUE(target.objects().Create({existing}).ok());

  mirrend::ImportRequest req;
  req.set_workspace_id(ws_);
  auto* data = req.mutable_data();
  auto* g = data->add_groups();
  g->set_id(synctest::NewId());
  g->set_name("editors");
  // Its id differs from that of the existing file; kind and resource are what the two have in
  // common.
  auto file = Obj("file.1", "/shared/a.txt");
  auto note = Obj("imp.a", "n");
  *data->add_objects() = file;
  *data->add_objects() = note;
  auto* r1 = data->add_repos();
  r1->set_repo_name("r1");
  *r1->add_documents() = Doc(note.id(), "one");
  // The failure lands here because the documents of each repo go out in a call of their own, in
  // the order of the data. The first call, for r1, is served and leaves a document for the undo to
  // remove.
  auto* r2 = data->add_repos();
  r2->set_repo_name("r2");
  *r2->add_documents() = Doc(note.id(), "two");

  // r1's documents are created, r2's refused.
  backend_->Faults().Plan(standin::backend::Transport::kAny, kDocUpdate, standin::backend::Fault{}, 1);
  backend_->Faults().FailNext(standin::backend::Transport::kAny, kDocUpdate,
                              grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "repository is closed"), 3);
  backend_->Calls().Clear();
  auto st = Import(req);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error_message().find("repository is closed"), std::string::npos) << st.error_message();

  std::string new_note, new_doc, new_group;
  uint64_t doc_delete = 0, obj_delete = 0, group_delete = 0;
  std::vector<std::string> object_deletes;
  // A single pass over all recorded calls, picking out the new ids and the sequence numbers of the
  // deletes. It relies on call order: new_group must be set before the group delete is compared
  // with it. RequestAs gives null for a request of another type, so each branch handles its own
  // message.
  for (const auto& call : backend_->Calls().Calls()) {
    if (call.method == kGroupCreate && call.code == grpc::StatusCode::OK) {
      new_group = call.RequestAs<core::CreateGroupRequest>()->group().id();
    } else if (call.method == kGroupDelete) {
      EXPECT_EQ(call.RequestAs<core::DeleteGroupRequest>()->group_id(), new_group);
      group_delete = call.seq;
    }
    if (const auto* u = call.RequestAs<core::UpdateObjectsRequest>()) {
      for (const auto& any : u->commands()) {
        core::CreateObjectCommand c;
        core::DeleteObjectCommand d;
        // The kind is checked because a create for the imported file may be among the commands
        // too, and its id is not the one wanted.
        if (any.UnpackTo(&c) && c.object().kind() == "imp.a") new_note = c.object().id();
        if (any.UnpackTo(&d)) {
          object_deletes.push_back(d.object_id());
          obj_delete = call.seq;
        }
      }
    }
    if (const auto* u = call.RequestAs<core::UpdateDocumentsRequest>()) {
      for (const auto& any : u->commands()) {
        core::CreateDocumentCommand c;
        core::DeleteDocumentCommand d;
        // The document for r2 is also sent as a create but refused, so repo and code together pick
        // the one that really came into being.
        if (any.UnpackTo(&c) && u->repo_name() == "r1" && call.code == grpc::StatusCode::OK) {
          new_doc = c.document().id();
        }
        if (any.UnpackTo(&d)) {
          EXPECT_EQ(u->repo_name(), "r1");
          EXPECT_EQ(d.document_id(), new_doc);
          doc_delete = call.seq;
        }
      }
    }
  }
  ASSERT_FALSE(new_note.empty());
  ASSERT_FALSE(new_doc.empty());
  // Comparing the whole list proves two things: the note was deleted once, and no delete was sent
  // for the file under any id.
  EXPECT_EQ(object_deletes, std::vector<std::string>{new_note});
  // Zero means that no delete was seen, and it would satisfy the next comparison unnoticed. With
  // this check first, the two below also prove that the object and group deletes took place.
  EXPECT_GT(doc_delete, 0u);
  EXPECT_LT(doc_delete, obj_delete);
  EXPECT_LT(obj_delete, group_delete);

  auto kept = Remote(existing.id());
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(kept->deleted());
  auto removed = Remote(new_note);
  // The backend may drop a removed object or keep it marked as deleted; either counts as removed.
  EXPECT_TRUE(!removed.has_value() || removed->deleted());
  auto doc = backend_->Data().FindDocument(ws_, "r1", new_doc);
  EXPECT_TRUE(!doc.has_value() || doc->deleted());
}

// Even offline the group is created at the backend before the objects are refused, so the undo has
// one group to delete there.
TEST_F(ExportServiceTest, OfflineImportOfAFileIsRefusedAndItsGroupRemoved) {
  objtest::SetOffline(session_, true);
  mirrend::ImportRequest req;
  req.set_workspace_id(ws_);
  auto* g = req.mutable_data()->add_groups();
  g->set_id(synctest::NewId());
  g->set_name("editors");
  // The note stands before the file, so an import that stored objects one at a time would already
  // have written it when the file was refused.
  auto note = Obj("imp.a", "n");
  *req.mutable_data()->add_objects() = note;
  *req.mutable_data()->add_objects() = Obj("file.1", "/offline.txt");
  backend_->Calls().Clear();
  auto st = Import(req);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error_message().find("err_offline_mode_unsupported"), std::string::npos) << st.error_message();
  auto made = backend_->Calls().Calls(kGroupCreate);
  auto deleted = backend_->Calls().Calls(kGroupDelete);
  ASSERT_EQ(made.size(), 1u);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].RequestAs<core::DeleteGroupRequest>()->group_id(),
            made[0].RequestAs<core::CreateGroupRequest>()->group().id());
  // The whole batch was refused: no local row of the other object either.
  storetest::RawDb raw(StorePath(ws_));
  // Counts rows in the store's database directly, so a row that the store itself might not list
  // would still show. The value comes back as text.
  EXPECT_EQ(raw.One("SELECT count(*) FROM local_objects WHERE kind = 'imp.a'"), "0");
}

}  // namespace
}  // namespace mirr::server
