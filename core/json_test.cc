#include <gtest/gtest.h>

#include "core/json_read.h"
#include "core/json_writer.h"

namespace tov {
namespace {

TEST(JsonWriterTest, EscapesAndNullLists) {
  JsonWriter w;
  List<std::string> never;
  w.beginObject()
      .field("b", "<a&b>\xE2\x80\xA8\"\n\x01\xff")
      .stringList("never", never)
      .stringList("empty", List<std::string>::emptyList())
      .field("n", 3)
      .endObject();
  EXPECT_EQ(w.str(),
            "{\"b\":\"\\u003ca\\u0026b\\u003e\\u2028\\\"\\n\\u0001\xEF\xBF\xBD\",\"never\":null,\"empty\":[],\"n\":3}");
}

TEST(JsonWriterTest, IndentsTwoSpacesAndReindentsRawValuesInOrder) {
  JsonWriter w(/*indent=*/true);
  w.beginObject().key("raw").raw("{ \"z\" : [1, {}], \"a\":\"<\" , \"e\": [ ] }").key("s").beginArray().endArray();
  w.endObject();
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"raw\": {\n"
            "    \"z\": [\n"
            "      1,\n"
            "      {}\n"
            "    ],\n"
            "    \"a\": \"\\u003c\",\n"
            "    \"e\": []\n"
            "  },\n"
            "  \"s\": []\n"
            "}");
}

TEST(JsonReadTest, CompactKeepsStringsAndRejectsInvalid) {
  EXPECT_EQ(*json::compactJSON("{ \"a b\" : [ 1 , \"x  <y>\" ] }"), "{\"a b\":[1,\"x  <y>\"]}");
  for (const char* bad : {"{", "{\"a\":tru}", "[1 2]", "{\"a\":1} x", ""}) {
    EXPECT_FALSE(json::compactJSON(bad).ok()) << bad;
  }
}

TEST(JsonReadTest, RawObjectKeepsMemberTextsAndRejectsBrokenInput) {
  Bytes doc(std::string_view("{ \"b\" : [1, 2] ,\n \"a\": {\"x\": \"y\"}, \"s\": \"t\\u00e9\" , \"b\": null }"));
  auto root = json::parseRawObject(doc);
  ASSERT_TRUE(root.ok()) << root.error().message();
  EXPECT_EQ(root->at("a"), "{\"x\": \"y\"}");
  EXPECT_EQ(root->at("s"), "\"t\\u00e9\"");
  EXPECT_EQ(root->at("b"), "null") << "a later duplicate wins";
  for (const char* bad : {"{\"a\":\"x\\qy\"}", "{\"a\":[1 2]}", "[1]", "{\"a\":1} x", "{\"a\":\"\xff\"}",
                          "{\"a\":\"tab\there\"}", "{\"a\":1", "{\"a\":\"\\u12\"}"}) {
    EXPECT_FALSE(json::parseRawObject(Bytes(std::string_view(bad))).ok()) << bad;
  }
}

TEST(JsonReadTest, ReadFieldEmptyForMissingOrNullErrorForWrongType) {
  Bytes doc(std::string_view("{\"list\":[\"a\",\"b\"],\"nul\":null,\"text\":\"x\"}"));
  auto root = *json::parseRawObject(doc);
  List<std::string> out;
  EXPECT_TRUE(json::readField(root, "missing", &out).ok());
  EXPECT_TRUE(out.isNull());
  EXPECT_TRUE(json::readField(root, "nul", &out).ok());
  EXPECT_TRUE(out.isNull());
  EXPECT_TRUE(json::readField(root, "list", &out).ok());
  EXPECT_EQ(out.items(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(json::readField(root, "text", &out).ok());
}

}  // namespace
}  // namespace tov
