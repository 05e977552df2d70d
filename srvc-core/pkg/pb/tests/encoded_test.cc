// A list of messages kept encoded: what goes in comes out, in order, across
// its blocks; a packed value that does not decode is refused.

#include "srvc/pb/encoded.h"
#include "srvc/pb/any.h"

#include "core/access.pb.h"
#include "core/objects.pb.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <ranges>
#include <string>
#include <vector>

namespace {

using google::protobuf::util::MessageDifferencer;
using srvc::pb::EncodedList;

static_assert(std::ranges::input_range<const EncodedList<core::Object>>);

core::Object Obj(int i, size_t props) {
  core::Object o;
  o.set_id("id-" + std::to_string(i));
  (*o.mutable_tags())["n"] = std::to_string(i);
  o.add_access()->set_principal("p-" + std::to_string(i));
  o.set_props_data(std::string(props, 'x'));
  o.set_synced_at(i);
  return o;
}

TEST(EncodedList, GivesBackWhatWentInInOrderAcrossBlocks) {
  // Sizes that fill blocks unevenly, an empty message (no bytes at all) and
  // one larger than a block, each at a block's edge or within one.
  std::vector<core::Object> in;
  for (int i = 0; i < 3000; ++i) in.push_back(Obj(i, static_cast<size_t>(i % 97) * 3));
  in.insert(in.begin() + 1000, core::Object());
  in.insert(in.begin() + 2000, Obj(-1, size_t{200} << 10));
  in.push_back(core::Object());

  EncodedList<core::Object> list;
  for (size_t i = 0; i < in.size(); ++i) {
    if (i % 2 == 0) {
      list.Add(in[i]);
    } else {
      ASSERT_TRUE(list.AddPacked(srvc::pb::Pack(in[i])).ok()) << i;
    }
  }
  ASSERT_EQ(list.size(), in.size());
  size_t n = 0;
  for (const core::Object& out : list) {
    ASSERT_LT(n, in.size());
    EXPECT_TRUE(MessageDifferencer::Equals(out, in[n])) << n;
    ++n;
  }
  EXPECT_EQ(n, in.size());

  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(list.begin() == list.end());
}

TEST(EncodedList, RefusesWhatDoesNotDecodeAndKeepsTheRest) {
  EncodedList<core::Object> list;
  list.Add(Obj(1, 10));

  google::protobuf::Any other = srvc::pb::Pack(core::AccessRule());
  auto wrong_type = list.AddPacked(other);
  ASSERT_FALSE(wrong_type.ok());
  EXPECT_EQ(wrong_type.error().Text(), "mismatched message type: got \"core.AccessRule\", want \"core.Object\"");

  google::protobuf::Any broken = srvc::pb::Pack(Obj(2, 10));
  broken.mutable_value()->push_back('\x0a');  // a field's tag, then nothing
  auto undecodable = list.AddPacked(broken);
  ASSERT_FALSE(undecodable.ok());
  EXPECT_EQ(undecodable.error().Text(), "cannot decode the packed value as core.Object");

  list.Add(Obj(3, 10));
  ASSERT_EQ(list.size(), 2u);
  std::vector<std::string> ids;
  for (const auto& o : list) ids.push_back(o.id());
  EXPECT_EQ(ids, (std::vector<std::string>{"id-1", "id-3"}));
}

}  // namespace
