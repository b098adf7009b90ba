#include "archive/string_list_member.h"

#include <gtest/gtest.h>

#include "archive/testing/test_json.h"

namespace tov {
namespace {

// What the edits wrote before members were spliced: the member decoded and
// written whole, and the overlay file's indented form of that.
std::string written(const StringLists& lists) { return testing::written(lists).str(); }
std::string indented(std::string_view text) {
  std::string out;
  appendRawJson(out, text, /*indent=*/true, /*depth=*/1);
  return out;
}

StringLists decoded(std::string_view text) {
  StringLists lists;
  EXPECT_TRUE(json::decodeRaw(text, &lists).ok()) << text;
  return lists;
}

std::shared_ptr<const StringListMember> built(std::string_view text) {
  auto m = StringListMember::build(json::RawMap{{"m", text}}, "m");
  EXPECT_TRUE(m.ok()) << text;
  return m.ok() ? *m : nullptr;
}

// A member from another writer (keys out of order, spacing, a duplicate key,
// a null and an empty list, escapes the writer spells its own way) is
// rewritten as the edits write it; each splice gives what decoding, changing
// and writing the whole member gives, compact and indented.
TEST(StringListMemberTest, SplicesGiveTheTextsOfTheWholeMemberWrittenAgain) {
  const std::string source =
      R"({"m": ["x"], "b":["1","2"], "d": null, "b":["3"], "f":[], "a\u0026<": ["\"q\"", "\u3042"], "z/": ["y"]})";
  auto member = built(source);
  ASSERT_TRUE(member);
  StringLists expected = decoded(source);
  EXPECT_EQ(member->text(), written(expected));
  EXPECT_EQ(member->indented(), indented(member->text()));
  EXPECT_TRUE(member->standsFor(source));

  using Changes = std::map<std::string, List<std::string>>;
  const Changes steps[] = {
      {{"b", List<std::string>{"3", "4"}}},                                    // one list replaced
      {{"0", List<std::string>{"first"}}, {"zz", List<std::string>{"last"}}},  // new keys at both ends
      {{"c", List<std::string>{"<&>"}}, {"d", List<std::string>{"was null"}}, {"e", List<std::string>()}},
      {{"a&<", List<std::string>{"\"q\"", "\u3042", "r"}}, {"m", List<std::string>{"x", "y"}}},
  };
  for (const Changes& changes : steps) {
    SCOPED_TRACE(changes.begin()->first);
    auto next = member->with(changes);
    for (const auto& [key, list] : changes) expected.lists[key] = list;
    EXPECT_EQ(next->text(), written(expected));
    EXPECT_EQ(next->indented(), indented(next->text()));
    EXPECT_EQ(next->parent(), member);
    std::vector<std::string> keys;
    for (const auto& [key, list] : changes) keys.push_back(key);
    EXPECT_EQ(next->changedKeys(), keys);
    for (const auto& [key, list] : expected.lists) EXPECT_EQ(next->find(key), list) << key;
    EXPECT_EQ(next->find("absent"), std::nullopt);
    EXPECT_TRUE(next->standsFor(next->text()));
    member = next;
  }
}

TEST(StringListMemberTest, EmptyAbsentAndUndecodableMembers) {
  for (std::string_view text : {std::string_view("{}"), std::string_view("null")}) {
    auto member = built(text);
    ASSERT_TRUE(member);
    EXPECT_EQ(member->text(), "{}");
    EXPECT_EQ(member->indented(), "{}");
    auto one = member->with({{"k", List<std::string>{"v"}}});
    EXPECT_EQ(one->text(), R"({"k":["v"]})");
    EXPECT_EQ(one->indented(), indented(one->text()));
  }
  auto absent = StringListMember::build(json::RawMap{}, "m");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ((*absent)->text(), "{}");

  // The error of reading the member whole.
  const json::RawMap bad{{"m", R"({"k":[1]})"}};
  StringLists lists;
  Error read = json::readField(bad, "m", &lists);
  ASSERT_TRUE(read);
  EXPECT_EQ(StringListMember::build(bad, "m").error().message(), read.message());
}

}  // namespace
}  // namespace tov
