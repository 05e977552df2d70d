/*
 * Checks what a linker handle does with a pushed archive, seen through its C interface: which
 * callbacks run, in what order, with what data, and which result code comes back. Test archives
 * are built in memory with the archive writer and pushed through the fixture. The callbacks are
 * plain functions, so they reach the test's Recorder through the handle's user data, which must be
 * set before the first push. Further tests cover version and argument checks, and hold the archive
 * writer against the reader.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dovavavad/archive.h"
#include "dovavavad/dovavavad_linker.h"

namespace ar = dovavavad::archive;

namespace {

// One string per callback, tagged xml:, asm: or file:, so a single vector comparison checks both
// order and content. lastName keeps the last file name as the UTF-16 that arrived, because the
// strings in calls lose non-ASCII characters.
struct Recorder {
  std::vector<std::string> calls;
  std::u16string lastName;
};

// The cast relies on SetUp having stored a Recorder pointer; nothing checks the type behind the
// void pointer.
Recorder* recorderOf(DovavavadLinkerHandle_* handle) {
  void* p = nullptr;
  dovavavadLinkerHandleGetUserData(handle, &p);
  return static_cast<Recorder*>(p);
}

// The description arrives without a size and is read up to its first NUL. One inside the text
// would cut it short, and the archive writer refuses such a description.
void onXml(DovavavadLinkerHandle_* h, uint32_t, const char* xml) {
  recorderOf(h)->calls.push_back(std::string("xml:") + xml);
}
// Records the size and the first six bytes, so the assembly must have at least six. A four-byte
// body behind the eight-byte header gives asm:12:DVVASM.
void onAsm(DovavavadLinkerHandle_* h, uint32_t, const uint8_t* data, size_t size) {
  recorderOf(h)->calls.push_back("asm:" + std::to_string(size) + ":" + std::string(data, data + 6));
}
void onExtra(DovavavadLinkerHandle_* h, const char16_t* name, const uint8_t* data, size_t size) {
  // Copied before the loop below, which moves name to its end.
  recorderOf(h)->lastName = name;
  std::string n;
  // Works per UTF-16 unit, so a character outside the basic plane turns into two question marks.
  for (; *name; ++name) n += *name < 0x80 ? char(*name) : '?';
  recorderOf(h)->calls.push_back("file:" + n + ":" + std::string(data, data + size));
}

// A literal passed here ends at its first NUL because it becomes a std::string first. Data with an
// embedded NUL needs a string of explicit length or a byte list.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A writer failure is recorded but the test goes on, with whatever the writer left in the result.
std::vector<uint8_t> archiveOf(const std::vector<ar::Entry>& entries) {
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_TRUE(ar::write(entries, out, error)) << error;
  return out;
}

class LinkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dovavavadLinkerContextInit(&ctx, 0x10003, 0), 0);
    // The cast hides the signature from the compiler, so onXml, onAsm and onExtra must match by
    // hand what the linker calls for ids 2, 3 and 6.
    ASSERT_EQ(dovavavadLinkerContextSetCallback(ctx, 2, reinterpret_cast<DovavavadLinkerCallback>(&onXml)), 0);
    ASSERT_EQ(dovavavadLinkerContextSetCallback(ctx, 3, reinterpret_cast<DovavavadLinkerCallback>(&onAsm)), 0);
    ASSERT_EQ(dovavavadLinkerContextSetCallback(ctx, 6, reinterpret_cast<DovavavadLinkerCallback>(&onExtra)), 0);
    ASSERT_EQ(dovavavadLinkerHandleInit(&handle, ctx), 0);
    // rec is a fixture member and so outlives the handle, which TearDown releases.
    ASSERT_EQ(dovavavadLinkerHandleSetUserData(handle, &rec), 0);
  }
  // The handle goes before the context it was made from.
  void TearDown() override {
    EXPECT_EQ(dovavavadLinkerHandleRelease(handle), 0);
    EXPECT_EQ(dovavavadLinkerContextRelease(ctx), 0);
  }
  int push(const std::vector<uint8_t>& data) {
    return dovavavadLinkerHandlePushAssemblyMemory(handle, data.data(), data.size());
  }
  uint32_t lastVersion() {
    // The start value would show a call that reports success without writing the version.
    uint32_t v = 12345;
    EXPECT_EQ(dovavavadLinkerHandleGetLastDVVASMVersion(handle, &v), 0);
    return v;
  }
  DovavavadLinkerContext_* ctx = nullptr;
  DovavavadLinkerHandle_* handle = nullptr;
  Recorder rec;
};

TEST_F(LinkerTest, CallsDescriptionThenAssemblyThenFilesInArchiveOrder) {
  // Files and the description come before the assembly in the archive; the
  // callbacks still see description, assembly, then files in their order.
  auto archive = archiveOf({
      {ar::EntryKind::File, "b.txt", bytes("B")},
      {ar::EntryKind::Xml, "", bytes("<dvvdescription/>")},
      {ar::EntryKind::File, "a/x.png", bytes("A")},
      {ar::EntryKind::Assembly, "", ar::makeAssembly(1, bytes("body"))},
  });
  EXPECT_EQ(push(archive), 0);
  EXPECT_EQ(rec.calls,
            (std::vector<std::string>{"xml:<dvvdescription/>", "asm:12:DVVASM", "file:b.txt:B", "file:a/x.png:A"}));
  EXPECT_EQ(lastVersion(), 1u);
}

// The accented letter is two bytes in UTF-8 and one unit in UTF-16. The emoji is four bytes and
// becomes the surrogate pair D83C DFA8.
TEST_F(LinkerTest, FileNamesReachTheCallbackAsUtf16) {
  auto archive = archiveOf({{ar::EntryKind::Assembly, "", ar::makeAssembly(1, {})},
                            {ar::EntryKind::File, "caf\xc3\xa9/\xf0\x9f\x8e\xa8.png", bytes("x")}});
  EXPECT_EQ(push(archive), 0);
  EXPECT_EQ(rec.lastName, u"caf\u00e9/\U0001F3A8.png");
}

TEST_F(LinkerTest, RefusedPushesCallNothing) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int result;
    uint32_t version;
  };
  // The version is the one found in the header even when the push is refused for it: 2 for the
  // newer assembly, 0 where no header could be read. An empty vector may hand over a null pointer
  // with size 0, which counts as not an archive; null with a non-zero size is an invalid argument,
  // as a later test checks.
  const std::vector<Case> cases = {
      {"not an archive", bytes("PK\x03\x04 something else"), DovavavadLinkerResult_NotAnArchive, 0},
      {"empty", {}, DovavavadLinkerResult_NotAnArchive, 0},
      {"no assembly", archiveOf({{ar::EntryKind::Xml, "", bytes("<x/>")}}), DovavavadLinkerResult_MissingAssembly, 0},
      {"assembly without header", archiveOf({{ar::EntryKind::Assembly, "", bytes("DVVAS")}}),
       DovavavadLinkerResult_UnsupportedAssembly, 0},
      {"newer assembly", archiveOf({{ar::EntryKind::Assembly, "", ar::makeAssembly(2, {})}}),
       DovavavadLinkerResult_UnsupportedAssembly, 2},
      {"assembly version 0", archiveOf({{ar::EntryKind::Assembly, "", ar::makeAssembly(0, {})}}),
       DovavavadLinkerResult_UnsupportedAssembly, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so that a stray call is charged to the case that made it.
    rec.calls.clear();
    EXPECT_EQ(push(c.data), c.result);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(lastVersion(), c.version);
  }
}

TEST_F(LinkerTest, UnregisteredCallbacksAreSkipped) {
  // The handle already exists, so this also shows that a change on the context reaches it.
  ASSERT_EQ(dovavavadLinkerContextSetCallback(ctx, 2, nullptr), 0);
  auto archive =
      archiveOf({{ar::EntryKind::Xml, "", bytes("<x/>")}, {ar::EntryKind::Assembly, "", ar::makeAssembly(1, {})}});
  EXPECT_EQ(push(archive), 0);
  // Size 8 is the header alone, as the body is empty.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"asm:8:DVVASM"}));
}

TEST_F(LinkerTest, AThrowingCallbackEndsThePushWithAFailure) {
  // The plus sign turns the lambda into a plain function pointer, which the cast needs. The
  // exception must end inside the push and come back as a result code.
  ASSERT_EQ(dovavavadLinkerContextSetCallback(
                ctx, 3,
                reinterpret_cast<DovavavadLinkerCallback>(
                    +[](DovavavadLinkerHandle_*, uint32_t, const uint8_t*, size_t) { throw std::runtime_error("x"); })),
            0);
  auto archive =
      archiveOf({{ar::EntryKind::Assembly, "", ar::makeAssembly(1, {})}, {ar::EntryKind::File, "f", bytes("F")}});
  EXPECT_EQ(push(archive), DovavavadLinkerResult_CallbackFailed);
  // The throwing lambda took the place of onAsm and records nothing. An empty list therefore means
  // the file callback, still registered, was not reached.
  EXPECT_TRUE(rec.calls.empty());
}

TEST(LinkerApi, ContextRefusesOtherApiVersionsAndUnknownCallbacks) {
  // Starts as a non-null value so that the check can see the refused init clear it.
  DovavavadLinkerContext_* ctx = reinterpret_cast<DovavavadLinkerContext_*>(1);
  EXPECT_EQ(dovavavadLinkerContextInit(&ctx, 0x20000, 0), DovavavadLinkerResult_UnsupportedApiVersion);
  EXPECT_EQ(ctx, nullptr);
  // 0x10004 is one above the version the fixture uses; the older 0x10000 is accepted below.
  EXPECT_EQ(dovavavadLinkerContextInit(&ctx, 0x10004, 0), DovavavadLinkerResult_UnsupportedApiVersion);
  EXPECT_EQ(dovavavadLinkerContextInit(nullptr, 0x10003, 0), DovavavadLinkerResult_InvalidArgument);
  ASSERT_EQ(dovavavadLinkerContextInit(&ctx, 0x10000, 7), 0);
  // An unknown id is refused even when the call would just clear it.
  EXPECT_EQ(dovavavadLinkerContextSetCallback(ctx, 5, nullptr), DovavavadLinkerResult_UnknownCallback);
  DovavavadLinkerHandle_* h = nullptr;
  ASSERT_EQ(dovavavadLinkerHandleInit(&h, ctx), 0);
  void* ud = reinterpret_cast<void*>(1);
  EXPECT_EQ(dovavavadLinkerHandleGetUserData(h, &ud), 0);
  EXPECT_EQ(ud, nullptr);
  uint32_t v = 9;
  EXPECT_EQ(dovavavadLinkerHandleGetLastDVVASMVersion(h, &v), 0);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(dovavavadLinkerHandlePushAssemblyMemory(h, nullptr, 3), DovavavadLinkerResult_InvalidArgument);
  EXPECT_EQ(dovavavadLinkerHandleRelease(h), 0);
  EXPECT_EQ(dovavavadLinkerContextRelease(ctx), 0);
}

TEST(ArchiveWriter, RefusesWhatTheReaderWouldRefuse) {
  struct Case {
    const char* name;
    std::vector<ar::Entry> entries;
  };
  // Entries are valid except for the point named, with the limits exceeded by one. The name with a
  // NUL needs its explicit length of 3, or the string would end after the a. Repeating one file
  // name is allowed, so the last case fails on its count.
  const std::vector<Case> cases = {
      {"empty file name", {{ar::EntryKind::File, "", bytes("x")}}},
      {"name too long", {{ar::EntryKind::File, std::string(ar::kMaxNameBytes + 1, 'n'), bytes("x")}}},
      {"name not UTF-8", {{ar::EntryKind::File, "bad\xff", bytes("x")}}},
      {"name with NUL", {{ar::EntryKind::File, std::string("a\0b", 3), bytes("x")}}},
      {"named description", {{ar::EntryKind::Xml, "d.xml", bytes("<x/>")}}},
      {"two descriptions", {{ar::EntryKind::Xml, "", bytes("<x/>")}, {ar::EntryKind::Xml, "", bytes("<y/>")}}},
      {"two assemblies",
       {{ar::EntryKind::Assembly, "", ar::makeAssembly(1, {})},
        {ar::EntryKind::Assembly, "", ar::makeAssembly(1, {})}}},
      {"NUL in description", {{ar::EntryKind::Xml, "", {'<', 0, '>'}}}},
      {"too many entries", std::vector<ar::Entry>(ar::kMaxEntries + 1, ar::Entry{ar::EntryKind::File, "f", {}})},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_FALSE(ar::write(c.entries, out, error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(ArchiveWriter, WrittenArchivesReadBack) {
  // Includes an empty file and two files of the same name: both must come back as separate entries
  // in their written order, not merged.
  std::vector<ar::Entry> entries = {{ar::EntryKind::Xml, "", bytes("<d/>")},
                                    {ar::EntryKind::Assembly, "", ar::makeAssembly(1, bytes("xyz"))},
                                    {ar::EntryKind::File, "t/w.png", {}},
                                    {ar::EntryKind::File, "t/w.png", bytes("second")}};
  std::vector<uint8_t> out;
  std::string error;
  ASSERT_TRUE(ar::write(entries, out, error)) << error;
  ar::ReadResult r = ar::read(out.data(), out.size());
  ASSERT_TRUE(r.ok()) << ar::describe(r.error);
  ASSERT_EQ(r.entries.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(r.entries[i].kind, entries[i].kind);
    EXPECT_EQ(r.entries[i].name, entries[i].name);
    EXPECT_EQ(std::vector<uint8_t>(r.entries[i].data, r.entries[i].data + r.entries[i].size), entries[i].data);
  }
  EXPECT_EQ(ar::assemblyVersion(r.entries[1].data, r.entries[1].size), std::optional<uint16_t>(1));
}

}  // namespace
