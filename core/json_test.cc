/*
 * Checks the exact output of JsonWriter and the results of the JSON reader, including its Japanese
 * error messages. The reader tests mostly go through parseRawObject, which yields raw member
 * texts, and then decode those texts with readField or decodeRaw. Raw texts are views into the
 * input, so code that looks at members keeps the Bytes in a local variable for as long as the map
 * is used. The last test switches the parser's kernel for the whole process and compares what each
 * one reads, then selects the default again.
 */
#include <gtest/gtest.h>

#include "core/json_read.h"
#include "core/json_writer.h"

namespace tov {
namespace {

// The one string value walks through the escaping paths: "<", "&" and ">", the three bytes of
// U+2028, a quote, a newline, a control byte with no short escape, and a byte that is not UTF-8.
// The two lists are both empty and differ only in having been set, which decides between null and
// [].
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
  // One container is open when raw() runs, so the copied members are indented by four spaces. The
  // keys must come out as z, a, e, not sorted, and the empty containers must close on their own
  // line even when the input has a space inside.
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
  // In order: an unclosed object, a misspelled literal, a missing comma, text after the root
  // value, and no value at all.
  for (const char* bad : {"{", "{\"a\":tru}", "[1 2]", "{\"a\":1} x", ""}) {
    EXPECT_FALSE(json::compactJSON(bad).ok()) << bad;
  }
}

TEST(JsonReadTest, RawObjectKeepsMemberTextsAndRejectsBrokenInput) {
  // The member "b" appears twice with different types, so the lookup below shows which one the map
  // kept.
  Bytes doc(std::string_view("{ \"b\" : [1, 2] ,\n \"a\": {\"x\": \"y\"}, \"s\": \"t\\u00e9\" , \"b\": null }"));
  auto root = json::parseRawObject(doc);
  ASSERT_TRUE(root.ok()) << root.error().message();
  EXPECT_EQ(root->at("a"), "{\"x\": \"y\"}");
  EXPECT_EQ(root->at("s"), "\"t\\u00e9\"");
  EXPECT_EQ(root->at("b"), "null") << "a later duplicate wins";
  // Some of these faults lie inside a member's value that nobody decodes, such as a bad escape, a
  // missing comma, a byte that is not UTF-8 or a raw tab. They are still refused because
  // parseRawObject validates the values it does not hand out.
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
  // Only absence and null count as empty; a value of another type is reported, so a caller can
  // tell the two cases apart.
  EXPECT_FALSE(json::readField(root, "text", &out).ok());
}

// Wraps `inner` in `levels` arrays as the member "x" of a root object, so the
// text nests levels + 1 deep.
std::string nestedMember(int levels, const std::string& inner = "") {
  return "{\"x\":" + std::string(levels, '[') + inner + std::string(levels, ']') + "}";
}

// The Bytes is a temporary that dies with this statement, so only the error is returned and never
// the map, whose views would dangle.
Error parseObject(const std::string& text) { return json::parseRawObject(Bytes(std::string_view(text))).error(); }

TEST(JsonReadTest, NestingIsLimitedToTenThousandLevels) {
  // 9999 arrays plus the root object make exactly 10000 levels, the deepest text accepted; one
  // more array is refused.
  EXPECT_TRUE(parseObject(nestedMember(9999)).ok());
  const std::string tooDeep = "JSON構文エラー: 入れ子が深すぎます（10000段まで）";
  EXPECT_EQ(parseObject(nestedMember(10000)).message(), tooDeep);
  // Deep enough to exhaust any thread's stack if the walk recursed without bound.
  EXPECT_EQ(parseObject(nestedMember(100000)).message(), tooDeep);
  // Nothing after the 100000 opening brackets closes them, yet the depth message is the one
  // expected, not one about the missing ends.
  EXPECT_EQ(parseObject("{\"x\":" + std::string(50000, '[') + std::string(50000, '{') + "}").message(), tooDeep);

  // Typed decoding walks unknown members with the same bound.
  List<std::string> list;
  // 20001 levels read into a flat list of strings: the depth limit must be reported rather than
  // the wrong element type.
  EXPECT_EQ(json::decodeRaw("[" + std::string(20000, '[') + std::string(20000, ']') + "]", &list).message(), tooDeep);
  // An array root counts as a level too, so this text is 9999 deep and is copied unchanged.
  EXPECT_EQ(json::compactJSON(std::string(9999, '[') + std::string(9999, ']')).value(),
            std::string(9999, '[') + std::string(9999, ']'));
}

TEST(JsonReadTest, LoneSurrogateEscapesDecodeAsReplacementCharacter) {
  struct Case {
    std::string literal, want;
  } cases[] = {
      {"\"a\\ud83d\"", "a\uFFFD"},
      {"\"\\udc00b\"", "\uFFFDb"},
      {"\"\\ud83d\\ud83d\\ude00\"", "\uFFFD\U0001F600"},
      {"\"\\ud83d\\u0041\\n\"", "\uFFFDA\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    std::string out;
    ASSERT_TRUE(json::decodeRaw(c.literal, &out).ok());
    EXPECT_EQ(out, c.want);
  }
  // In keys too, while raw member texts stay byte for byte.
  Bytes doc(std::string_view("{\"k\\udc00\":\"\\ud83d\"}"));
  auto root = json::parseRawObject(doc);
  ASSERT_TRUE(root.ok()) << root.error().message();
  // The map is searched by the unescaped key, while the value still holds the six characters of
  // its escape between quotes.
  EXPECT_EQ(root->at("k\uFFFD"), "\"\\ud83d\"");
  std::string out;
  // Only well-formed escapes are replaced. "q" is not a hex digit, so this is an error, placed at
  // the backslash in column 2, after the opening quote.
  EXPECT_EQ(json::decodeRaw("\"\\ud83q\"", &out).message(), "JSON構文エラー: 文字列の中に不正なエスケープがあります（1行2列）");
}

TEST(JsonReadTest, NumbersOutsideSixtyFourBitsAreValidJson) {
  // The values lie just past the limits: above the largest unsigned 64-bit integer, one below the
  // smallest signed one, and above the largest double. The space before the brace must not become
  // part of the text of "c".
  Bytes doc(std::string_view("{\"a\":18446744073709552000,\"b\":-9223372036854775809,\"c\":1.8e308 }"));
  auto root = json::parseRawObject(doc);
  ASSERT_TRUE(root.ok()) << root.error().message();
  EXPECT_EQ(root->at("a"), "18446744073709552000");
  EXPECT_EQ(root->at("c"), "1.8e308");
  // The last text has more digits than 64 bits can hold and then a stray letter, so accepting big
  // numbers must not skip the check of what follows them.
  for (const char* bad : {"{\"a\":01}", "{\"a\":1.}", "{\"a\":-}", "{\"a\":1e}", "{\"a\":99999999999999999999x}"}) {
    EXPECT_FALSE(parseObject(bad).ok()) << bad;
  }
  // Validation accepts any size, but a typed decoder has to fit its target and refuses the same
  // number.
  int64_t n = 0;
  EXPECT_EQ(json::decodeRaw("18446744073709552000", &n).message(), "JSONの数値が整数ではありません");
}

// The array "[1]" is good JSON of the wrong shape and gets a type error, while "[1,]" is also not
// an object but must give the syntax error, which comes first.
TEST(JsonReadTest, NullIsAnEmptyObjectAndTextThatIsNotJsonIsASyntaxError) {
  auto root = json::parseRawObject(Bytes(std::string_view(" null ")));
  ASSERT_TRUE(root.ok()) << root.error().message();
  EXPECT_TRUE(root->empty());
  struct Case {
    std::string text, want;
  } cases[] = {
      {"nul", "JSON構文エラー: true・false・nullのつづりが違います（1行1列）"},
      {"", "JSON構文エラー: 中身がありません（1行1列）"},
      {"[1]", "JSONの型が違います: オブジェクトが必要です（配列）"},
      {"[1,]", "JSON構文エラー: "},
      {"[1]]", "JSON構文エラー: "},
      {"1 2", "JSON構文エラー: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got = parseObject(c.text).message();
    // An expected text that ends in a space is compared as a prefix, leaving the rest of the
    // message open; the others must match in full.
    EXPECT_EQ(c.want.back() == ' ' ? got.substr(0, c.want.size()) : got, c.want);
  }
}


// In the second case the two Japanese characters count as one column each, so the misspelled word
// starts at column 8, although it is the twelfth byte of the text.
TEST(JsonReadTest, SyntaxErrorsSayWhereInJapanese) {
  // The place is the first byte that stops the text being JSON (a string
  // that never closes: its opening quote); columns count characters.
  struct Case {
    std::string text, place;
  } cases[] = {
      {"{\"a\":\n  \"abc}", "（2行3列）"},
      {"{\"名前\": tru}", "（1行8列）"},
      {"[1,\n2,\n]", "（3行1列）"},
      {"{\"a\":1} x", "（1行9列）"},
      {"{\"a\":\"\xff\"}", "（1行7列）"},
      {"{\"a\":[1,2}", "（1行10列）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got = parseObject(c.text).message();
    EXPECT_TRUE(got.ends_with(c.place)) << got;
    std::string words = got;
    for (std::string_view name : {"JSON", "UTF-8"}) {
      // The two allowed names are cut out first; any Latin letter left over then fails the check
      // below.
      for (size_t at; (at = words.find(name)) != std::string::npos;) words.erase(at, name.size());
    }
    EXPECT_EQ(words.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"), std::string::npos)
        << "the parser's own English stays out: " << got;
  }
}

}  // namespace
}  // namespace tov

namespace tov {
namespace {

// What reading `text` gives: each member's raw text and its decoded string
// (where it is one), or the error.
std::string readingOf(const std::string& text) {
  const Bytes bytes(text);  // the raw member texts point into it
  auto root = json::parseRawObject(bytes);
  if (!root.ok()) return "error: " + root.error().message();
  std::string out;
  for (const auto& [key, raw] : *root) {
    std::string s;
    Error e = json::decodeRaw(raw, &s);
    out += key + "=" + std::string(raw) + " -> " + (e ? "error: " + e.message() : s) + "\n";
  }
  return out;
}

TEST(JsonKernelTest, EveryKernelThisCPURunsReadsTheSame) {
  // Texts longer than one block of every kernel, with escapes, multi-byte
  // characters and faults at many offsets, so block edges fall inside them.
  std::vector<std::string> texts;
  // The text ends in a lone surrogate escape followed by a three-byte character, so replacement is
  // compared across kernels as well.
  const std::string jp = "日本語のテキスト、\\\"引用\\\"と\\\\と\\u00e9と\\ud83d\\ude00と\\ud83d。";
  // The lead grows from 0 to 69 bytes in steps of 3, which gives 24 leads and 144 texts.
  for (size_t pad = 0; pad < 70; pad += 3) {
    const std::string lead(pad, 'a');
    texts.push_back("{\"s\":\"" + lead + jp + jp + "\",\"n\":[1,-2.5e3,123456789012345678901234567890],\"t\":true}");
    texts.push_back("{\"s\":\"" + lead + jp + "\xff" + jp + "\"}");       // invalid UTF-8
    texts.push_back("{\"s\":\"" + lead + jp + "\x01" + "\"}");            // a raw control character
    texts.push_back("{\"s\":\"" + lead + jp + "\\x\"}");                  // a bad escape
    texts.push_back("{\"s\":\"" + lead + jp + "\",\"n\":[1 2]}");         // a syntax error
    texts.push_back("{\"s\":\"" + lead + jp + "\"} " + lead + "x");       // trailing garbage
  }
  auto best = json::chooseKernel();
  ASSERT_TRUE(best.ok()) << best.error().message();
  std::vector<std::string> want;
  // The readings under the default kernel serve as the reference for each named one.
  for (const auto& t : texts) want.push_back(readingOf(t));

  for (const char* name : {"haswell", "westmere", "fallback"}) {
    auto chosen = json::chooseKernel(name);
    if (!chosen.ok()) {  // this CPU cannot run it; the portable kernel runs everywhere
      EXPECT_STRNE(name, "fallback");
      continue;
    }
    ASSERT_EQ(*chosen, name);
    // Asks the library itself, since equal readings would prove nothing if the kernel had not
    // really changed.
    EXPECT_EQ(simdjson::get_active_implementation()->name(), name);
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(readingOf(texts[i]), want[i]) << name << ": " << texts[i];
  }

  auto unknown = json::chooseKernel("quantum");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "JSONの解析カーネルがありません: quantum");
  // Besides checking that the same default is picked, this leaves it active for whatever runs next
  // in the process.
  EXPECT_EQ(*json::chooseKernel(), *best);
}

}  // namespace
}  // namespace tov
