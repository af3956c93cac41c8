// Tests of the JSON layer: the text reader's failures and positions, numbers, the two layouts
// (checked against expectations made once with Python's json module, kept under
// tests/fixtures/json), typed reading texts, records on both roads, command arguments, replies
// and the kes-json tool.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"

namespace json = kes::json;
using json::Array;
using json::Value;

namespace {

// Reads the whole file byte for byte; binary mode keeps line endings as they are on disk, which
// the exact comparisons below rely on. A file that can't be opened yields an empty string, not an
// error, so callers need a check that fails on empty text: the float test counts its lines, and
// the layout test asserts that its input parses.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KES_SOURCE_DIR) + "/tests/fixtures/json/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives the reader's message. A text that parses after all comes back as "parsed: " plus its
// compact form, so the comparison fails and shows what the reader made of it.
std::string parse_error(std::string_view text) {
  auto v = json::parse(text);
  return v ? "parsed: " + json::to_string(*v) : v.error();
}

// The mirror of parse_error, for texts that should be accepted: a rejection comes back prefixed
// with "error: ", which can't be mistaken for compact JSON.
std::string compact(std::string_view text) {
  auto v = json::parse(text);
  return v ? json::to_string(*v) : "error: " + v.error();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Text reader

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(JsonReader, FailuresCarryMessageLineAndColumn) {
  const std::vector<ErrorCase> cases = {
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nulx", "expected ident at line 1 column 4"},
      {"trux", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"-a", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xE4\xB8\"", "invalid unicode code point at line 1 column 4"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,\n2,\n]", "trailing comma at line 3 column 1"},
      {"{\"a\":1}x", "trailing characters at line 1 column 8"},
      {"{}\n  {}", "trailing characters at line 2 column 3"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
  };
  // EXPECT rather than ASSERT, so one wrong row doesn't hide the rows after it; the text is
  // printed because the rows have no other label.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.error) << "text: " << c.text;
  }
}

// The limit holds for arrays and objects alike: 127 open levels parse, and the bracket that would
// open level 128 is refused as soon as it is read.
TEST(JsonReader, NestingStopsAtTheHundredTwentyEighthLevel) {
  for (char open : {'[', '{'}) {
    // Builds a closed, valid text with the given depth, so depth is the sole reason it can fail.
    // The innermost object is a bare "{", because a key there would need a value as well: two
    // levels give {"k":{}}.
    auto nest = [open](int levels) {
      std::string text;
      for (int i = 0; i < levels; ++i) {
        if (open == '[') {
          text += "[";
        } else {
          text += i + 1 < levels ? "{\"k\":" : "{";
        }
      }
      for (int i = 0; i < levels; ++i) text += open == '[' ? "]" : "}";
      return text;
    };
    EXPECT_TRUE(json::parse(nest(127))) << open;
    auto deep = json::parse(nest(128));
    ASSERT_FALSE(deep) << open;
    // Column of the 128th opening bracket. Arrays take one byte a level, so it is 128. Each outer
    // object level is the five bytes {"k": and the last brace follows 127 of them, so it is 127 *
    // 5 + 1 = 636.
    const int column = open == '[' ? 128 : 127 * 5 + 1;
    EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column " + std::to_string(column));
  }
}

TEST(JsonReader, WhitespaceIsOnlySpaceTabLineFeedAndReturn) {
  EXPECT_EQ(compact(" \t\r\n[ 1 ,\t2 ]\r\n "), "[1,2]");
  EXPECT_EQ(parse_error("\f1"), "expected value at line 1 column 1");
  // The literal is split because a hex escape takes as many hex digits as follow it: written in
  // one piece, \xA01 would be read as a single escape. The two bytes are a UTF-8 no-break space,
  // refused at its first byte.
  EXPECT_EQ(parse_error("\xC2\xA0"
                        "1"),
            "expected value at line 1 column 1");
}

// One number text with the form it is written back in and the answers of the three type queries.
// The queries aren't exclusive: a non-negative integer that fits i64 answers yes to both is_u64
// and is_i64.
struct NumberCase {
  std::string text;
  std::string written;
  Value::Kind kind;
  bool is_u64;
  bool is_i64;
  bool is_f64;
};

// The text decides between integer and float. A fraction or exponent makes a float even when the
// value is whole, so 1e2 comes back as 100.0. "-0" is a float too, since an integer can't hold the
// sign of zero. Underflow isn't an error as overflow is: 1e-400 becomes 0.0, whereas 1e400 is
// refused in the failure table above. A zero mantissa makes even a huge exponent harmless.
TEST(JsonReader, NumbersKeepTheirKind) {
  const std::vector<NumberCase> cases = {
      {"0", "0", Value::Kind::Number, true, true, false},
      {"18446744073709551615", "18446744073709551615", Value::Kind::Number, true, false, false},
      {"9223372036854775807", "9223372036854775807", Value::Kind::Number, true, true, false},
      {"-9223372036854775808", "-9223372036854775808", Value::Kind::Number, false, true, false},
      {"-1", "-1", Value::Kind::Number, false, true, false},
      // Past u64 / i64 an integer is read as a float.
      {"18446744073709551616", "1.8446744073709552e19", Value::Kind::Number, false, false, true},
      {"-9223372036854775809", "-9.223372036854776e18", Value::Kind::Number, false, false, true},
      {"-0", "-0.0", Value::Kind::Number, false, false, true},
      {"1.0", "1.0", Value::Kind::Number, false, false, true},
      {"1e2", "100.0", Value::Kind::Number, false, false, true},
      {"1e-400", "0.0", Value::Kind::Number, false, false, true},
      {"-1e-400", "-0.0", Value::Kind::Number, false, false, true},
      {"0e99999999999", "0.0", Value::Kind::Number, false, false, true},
      {"5e-324", "5e-324", Value::Kind::Number, false, false, true},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    // ASSERT, because the following lines dereference v. The streamed operands are evaluated only
    // when the assertion fails, so v.error() isn't called on a result that holds a value.
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(v->is_u64(), c.is_u64) << c.text;
    EXPECT_EQ(v->is_i64(), c.is_i64) << c.text;
    EXPECT_EQ(v->is_f64(), c.is_f64) << c.text;
    EXPECT_EQ(json::to_string(*v), c.written) << c.text;
  }
  // The extremes are compared as integers as well. A double has 53 bits of precision, so a detour
  // through one would turn 18446744073709551615 into 2^64.
  EXPECT_EQ(json::parse("18446744073709551615")->as_u64(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json::parse("-9223372036854775808")->as_i64(),
            std::numeric_limits<std::int64_t>::min());
}

TEST(JsonReader, StringsDecodeEscapesAndSurrogatePairs) {
  auto v = json::parse(R"("\"\\\/\b\f\n\r\t\u00e9\u4E2D\ud83d\ude00")");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->as_string(), "\"\\/\b\f\n\r\t\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  // Built by count, because the literal "\0" would be taken as a C string and compare as empty.
  EXPECT_EQ(json::parse(R"("\u0000")")->as_string(), std::string(1, '\0'));
  EXPECT_EQ(json::parse("\"\xE4\xB8\xAD\xE6\x96\x87\"")->as_string(), "中文");
}

// The later value replaces the earlier one whole, even when its type differs: "a" goes from 2 to
// an object. The five pairs leave three keys, written in key order and not in the order they
// arrived.
TEST(JsonReader, LaterDuplicateKeyReplacesEarlierOne) {
  auto v = json::parse(R"({"b":1,"a":2,"b":3,"a":{"x":1},"c":null})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_string(*v), R"({"a":{"x":1},"b":3,"c":null})");
  EXPECT_EQ(v->as_object().size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// Writer

TEST(JsonWriter, FloatsUseShortestDigitsAndTheLayoutRule) {
  std::istringstream lines(fixture("floats.txt"));
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    std::string literal = line.substr(0, tab);
    std::string expected = line.substr(tab + 1);
    double d = std::strtod(literal.c_str(), nullptr);
    EXPECT_EQ(json::format_double(d), expected) << literal;
    auto parsed = json::parse(literal);
    ASSERT_TRUE(parsed) << literal;
    // Literals that the reader keeps as integers are left out of the second check, since they are
    // written without the fraction or exponent that the float layout may add.
    if (parsed->is_f64()) {
      EXPECT_EQ(json::to_string(*parsed), expected) << literal;
    }
    ++checked;
  }
  // Without this the test would pass with a missing or empty fixture, as the loop would never run.
  EXPECT_GT(checked, 0);
}

// JSON has no spelling for NaN or infinity. A Value made from NaN is already null, so to_string
// alone doesn't exercise the float path; format_double and the Writer are therefore called
// directly as well.
TEST(JsonWriter, NonFiniteFloatsAreWrittenAsNull) {
  EXPECT_EQ(json::to_string(Value(std::nan(""))), "null");
  EXPECT_EQ(json::to_string(Value(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(json::format_double(-std::numeric_limits<double>::infinity()), "null");
  std::string out;
  json::Writer w(out);
  w.begin_array();
  // A non-finite number still counts as an element, so the comma before 1.0 is written and the
  // array stays valid JSON.
  w.number(std::nan(""));
  w.number(1.0);
  w.end_array();
  EXPECT_EQ(out, "[null,1.0]");
}

TEST(JsonWriter, StringEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tab\t\"quote\" \x01", R"("tab\t\"quote\" \u0001")"},
      {"\\ / \b\f\n\r", R"("\\ / \b\f\n\r")"},
      {std::string("\0\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"书签 é 😀", "\"书签 é 😀\""},
      {"", "\"\""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(json::to_string(Value(text)), expected);
  }
}

// Compares whole files byte for byte. to_string adds no newline at the end, so the expected files
// must not have one either; an editor that appends one breaks this test.
TEST(JsonWriter, LayoutsMatchPythonJsonModule) {
  auto v = json::parse(fixture("layout_input.json"));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(json::to_string(*v, json::Layout::Compact), fixture("layout_compact.json"));
  EXPECT_EQ(json::to_string(*v, json::Layout::Pretty), fixture("layout_pretty.json"));
}

// An empty array or object stays on one line at any depth, as the inner [] shows. Other containers
// put one element on a line, two spaces deeper than their parent.
TEST(JsonWriter, PrettyLayoutOfSmallValues) {
  EXPECT_EQ(json::to_string(Value(Array{}), json::Layout::Pretty), "[]");
  EXPECT_EQ(json::to_string(Value(json::Object{}), json::Layout::Pretty), "{}");
  EXPECT_EQ(json::to_string(Value(5), json::Layout::Pretty), "5");
  Value v;
  v["a"] = Array{Value(1), Value(Array{})};
  EXPECT_EQ(json::to_string(v, json::Layout::Pretty), "{\n  \"a\": [\n    1,\n    []\n  ]\n}");
}

// Mixes hand-made begin, key and end calls with a ready Value. Keys written by hand keep the order
// of the calls, z before a, while the object inside the Value comes out sorted, a before b.
TEST(JsonWriter, WriterComposesWithValuesInBothLayouts) {
  for (auto layout : {json::Layout::Compact, json::Layout::Pretty}) {
    std::string out;
    json::Writer w(out, layout);
    w.begin_object();
    w.key("z");
    // The Value is written at the depth where the writer stands: in the pretty layout its keys are
    // indented by four spaces, not two.
    w.value(*json::parse(R"({"b":[1,{}],"a":null})"));
    w.key("a");
    w.begin_array();
    w.string("x");
    w.boolean(false);
    w.number(std::int64_t{-3});
    w.end_array();
    w.end_object();
    auto reparsed = json::parse(out);
    ASSERT_TRUE(reparsed) << out;
    // Parsing again sorts the outer keys too, so both layouts must come back to one and the same
    // compact text. The checks below then pin the exact bytes of each layout.
    EXPECT_EQ(json::to_string(*reparsed), R"({"a":["x",false,-3],"z":{"a":null,"b":[1,{}]}})");
    if (layout == json::Layout::Compact) {
      EXPECT_EQ(out, R"({"z":{"a":null,"b":[1,{}]},"a":["x",false,-3]})");
    } else {
      EXPECT_EQ(out,
                "{\n  \"z\": {\n    \"a\": null,\n    \"b\": [\n      1,\n      {}\n    ]\n  },\n"
                "  \"a\": [\n    \"x\",\n    false,\n    -3\n  ]\n}");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Value and Object

TEST(JsonValue, ObjectKeepsKeysInByteOrder) {
  json::Object o;
  o.set("b", 1);
  o.set("B", 2);
  o.set("\xC3\xA9", 3);
  o.set("a", 4);
  o.set("b", 5);
  o["_"] = "x";
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "_", "a", "b", "\xC3\xA9"}));
  EXPECT_EQ(*o.find("b"), Value(5));
  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.erase("a"));
  EXPECT_FALSE(o.contains("a"));
  EXPECT_EQ(o.size(), 4u);
}

// Indexing turns a null Value into an object, one level at a time, so v["a"]["b"] builds both
// levels. find never converts: on null, a number or an array it returns nullptr, the same answer
// as for an absent key.
TEST(JsonValue, IndexingMakesObjectsAndFindIsSafe) {
  Value v;
  EXPECT_EQ(v.find("a"), nullptr);
  v["a"]["b"] = 1;
  EXPECT_TRUE(v.is_object());
  ASSERT_NE(v.find("a"), nullptr);
  EXPECT_EQ(*v.find("a")->find("b"), Value(1));
  EXPECT_TRUE(v["missing"].is_null());
  EXPECT_EQ(Value(5).find("a"), nullptr);
  EXPECT_EQ(Value(Array{}).find("a"), nullptr);
}

// Equality looks at the number's kind as well as its size: 1 and 1.0 differ, while the width of
// the C++ type a number came from doesn't matter. Converting is a separate step, as_f64.
TEST(JsonValue, IntegersAndFloatsAreDistinct) {
  EXPECT_EQ(Value(5), Value(std::uint8_t{5}));
  EXPECT_EQ(Value(-5), Value(std::int64_t{-5}));
  EXPECT_FALSE(Value(1) == Value(1.0));
  EXPECT_TRUE(Value(-1).is_i64());
  EXPECT_FALSE(Value(-1).is_u64());
  EXPECT_EQ(Value(3).as_f64(), 3.0);
  EXPECT_TRUE(Value(std::nan("")).is_null());
  EXPECT_EQ(Value("x"), Value(std::string("x")));
}

// ---------------------------------------------------------------------------------------------
// Typed reading

TEST(JsonTyped, FoundAndExpectedTexts) {
  struct Case {
    std::string text;
    std::string error;
    // Each row reads a different C++ type, so the read is wrapped in a function that gives back
    // just the error text, or nothing when the read succeeded.
    std::function<std::optional<std::string>(const Value&)> read;
  };
  // Generic because json::read returns a different result type for each target. The lambdas in the
  // table hold it by reference, so it must be declared before the table and outlive it.
  auto err = [](auto result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::vector<Case> cases = {
      {"null", "invalid type: null, expected a string",
       [&](const Value& v) { return err(json::read<std::string>(v)); }},
      {"5", "invalid type: integer `5`, expected a string",
       [&](const Value& v) { return err(json::read<std::string>(v)); }},
      {"\"true\"", "invalid type: string \"true\", expected a boolean",
       [&](const Value& v) { return err(json::read<bool>(v)); }},
      {"true", "invalid type: boolean `true`, expected u64",
       [&](const Value& v) { return err(json::read<std::uint64_t>(v)); }},
      {"1.5", "invalid type: floating point `1.5`, expected i64",
       [&](const Value& v) { return err(json::read<std::int64_t>(v)); }},
      {"3.0", "invalid type: floating point `3.0`, expected u32",
       [&](const Value& v) { return err(json::read<std::uint32_t>(v)); }},
      {"1e21", "invalid type: floating point `1e21`, expected i32",
       [&](const Value& v) { return err(json::read<std::int32_t>(v)); }},
      {"-1", "invalid value: integer `-1`, expected u64",
       [&](const Value& v) { return err(json::read<std::uint64_t>(v)); }},
      {"4294967296", "invalid value: integer `4294967296`, expected u32",
       [&](const Value& v) { return err(json::read<std::uint32_t>(v)); }},
      {"256", "invalid value: integer `256`, expected u8",
       [&](const Value& v) { return err(json::read<std::uint8_t>(v)); }},
      {"65536", "invalid value: integer `65536`, expected u16",
       [&](const Value& v) { return err(json::read<std::uint16_t>(v)); }},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32",
       [&](const Value& v) { return err(json::read<std::int32_t>(v)); }},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64",
       [&](const Value& v) { return err(json::read<std::int64_t>(v)); }},
      {"-3", "invalid value: integer `-3`, expected usize",
       [&](const Value& v) { return err(json::read<json::Usize>(v)); }},
      {"\"x\"", "invalid type: string \"x\", expected f64",
       [&](const Value& v) { return err(json::read<double>(v)); }},
      {"[1]", "invalid type: sequence, expected a string",
       [&](const Value& v) { return err(json::read<std::string>(v)); }},
      {"{}", "invalid type: map, expected a sequence",
       [&](const Value& v) { return err(json::read<std::vector<int>>(v)); }},
      {"[]", "invalid type: sequence, expected a map",
       [&](const Value& v) { return err(json::read<std::map<std::string, int>>(v)); }},
      {"[\"a\",2,true]", "invalid type: integer `2`, expected a string",
       [&](const Value& v) { return err(json::read<std::vector<std::string>>(v)); }},
      {"{\"a\":1,\"b\":\"x\"}", "invalid type: string \"x\", expected i32",
       [&](const Value& v) { return err(json::read<std::map<std::string, std::int32_t>>(v)); }},
      {R"("a\"b\\c\n\t\u0001")", R"(invalid type: string "a\"b\\c\n\t\u{1}", expected u64)",
       [&](const Value& v) { return err(json::read<std::uint64_t>(v)); }},
      {"\"中文\"", "invalid type: string \"中文\", expected a boolean",
       [&](const Value& v) { return err(json::read<bool>(v)); }},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    // A read that succeeds by mistake gives nullopt, which never equals the expected text, so it
    // fails here too.
    EXPECT_EQ(c.read(*v), c.error) << c.text;
  }
}

// The one numeric conversion accepted here is from integer to double. Null reads as an empty
// optional, the 64-bit limits arrive exact, and reading a Value as a Value gives an equal one.
TEST(JsonTyped, AcceptedValues) {
  EXPECT_EQ(*json::read<double>(Value(3)), 3.0);
  EXPECT_EQ(*json::read<double>(Value(-3)), -3.0);
  EXPECT_EQ(*json::read<std::uint64_t>(*json::parse("18446744073709551615")),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*json::read<std::int64_t>(*json::parse("-9223372036854775808")),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(static_cast<std::size_t>(*json::read<json::Usize>(Value(7))), 7u);
  EXPECT_EQ(*json::read<std::optional<std::string>>(Value()), std::nullopt);
  EXPECT_EQ(*json::read<std::optional<std::string>>(Value("x")), std::optional<std::string>("x"));
  auto map = json::read<std::map<std::string, int>>(*json::parse(R"({"b":2,"a":1})"));
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(*json::read<Value>(*json::parse("[1,{}]")), *json::parse("[1,{}]"));
}

// Three sizes of enumeration, because the error text lists one, two, or three and more variants
// with different wording.
enum class Kind1 { Only };
enum class Kind2 { User, Webview };
enum class Kind3 { User, Webview, Pagepush };

// The specialization must be declared before the first use that would instantiate the template for
// this type. The entries' order is also the order in which error messages list the texts.
template <>
inline constexpr auto json::enum_variants<Kind1> =
    std::to_array<json::Variant<Kind1>>({{Kind1::Only, "only"}});
template <>
inline constexpr auto json::enum_variants<Kind2> =
    std::to_array<json::Variant<Kind2>>({{Kind2::User, "user"}, {Kind2::Webview, "webview"}});
template <>
inline constexpr auto json::enum_variants<Kind3> = std::to_array<json::Variant<Kind3>>(
    {{Kind3::User, "user"}, {Kind3::Webview, "webview"}, {Kind3::Pagepush, "pagepush"}});

// Matching is case-sensitive, so "User" isn't "user", and an empty string is just another unknown
// variant. A value that isn't text gets the type error instead. Writing uses the same table in the
// other direction.
TEST(JsonTyped, EnumerationsReadTheirTextsExactly) {
  EXPECT_EQ(json::read<Kind1>(Value("x")).error(), "unknown variant `x`, expected `only`");
  EXPECT_EQ(json::read<Kind2>(Value("User")).error(),
            "unknown variant `User`, expected `user` or `webview`");
  EXPECT_EQ(json::read<Kind3>(Value("")).error(),
            "unknown variant ``, expected one of `user`, `webview`, `pagepush`");
  EXPECT_EQ(json::read<Kind3>(Value(1)).error(),
            "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(*json::read<Kind3>(Value("pagepush")), Kind3::Pagepush);
  EXPECT_EQ(json::write(Kind3::Webview), "\"webview\"");
  EXPECT_EQ(json::to_value(Kind2::User), Value("user"));
  // Read from text, the same error gains a position: the last byte of the offending string. In
  // ["user", "nope"] the closing quote of "nope" is byte 15.
  auto from_text = json::read_text<std::vector<Kind2>>(R"(["user", "nope"])");
  ASSERT_FALSE(from_text);
  EXPECT_EQ(from_text.error(),
            "unknown variant `nope`, expected `user` or `webview` at line 1 column 15");
}

// ---------------------------------------------------------------------------------------------
// Records

struct DownloadItem {
  std::string id;
  std::string url;
  std::string filename;
  std::string destination;
  std::optional<bool> success;
  std::optional<std::uint64_t> size;
  // The initial value doesn't make the key optional: leaving it out is still "missing field
  // `created_at`", because its field entry has no Read::Default.
  std::int64_t created_at = 0;
  std::optional<bool> interrupted;
  std::optional<std::string> win_id;

  // The name that error messages show after "struct"; it needn't match the C++ type, as the
  // records below show.
  static constexpr std::string_view json_name = "DownloadItem";
  // The order of this tuple is part of the format: it is the order of keys in directly written
  // text, the order of elements when the record is read from an array, and the order in which
  // missing fields are looked for. Moving an entry changes all three. Absent::Null writes an empty
  // optional as null.
  static constexpr auto json_fields() {
    using namespace kes::json;
    return std::tuple{field("id", &DownloadItem::id),
                      field("url", &DownloadItem::url),
                      field("filename", &DownloadItem::filename),
                      field("destination", &DownloadItem::destination),
                      field("success", &DownloadItem::success, Absent::Null),
                      field("size", &DownloadItem::size, Absent::Null),
                      field("created_at", &DownloadItem::created_at),
                      field("interrupted", &DownloadItem::interrupted, Absent::Null),
                      field("win_id", &DownloadItem::win_id, Absent::Null)};
  }
  bool operator==(const DownloadItem&) const = default;
};

// Its zeros are starting values for C++ code and not defaults for the reader: an array with three
// numbers is refused. From an array the order is x, y, w, h.
struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  static constexpr std::string_view json_name = "AnchorRect";
  static constexpr auto json_fields() {
    using namespace kes::json;
    return std::tuple{field("x", &Rect::x), field("y", &Rect::y), field("w", &Rect::w),
                      field("h", &Rect::h)};
  }
};

struct Adjust {
  double dx = 0, dy = 0;
  static constexpr std::string_view json_name = "AnchorAdjust";
  static constexpr auto json_fields() {
    using namespace kes::json;
    return std::tuple{field("dx", &Adjust::dx), field("dy", &Adjust::dy)};
  }
};

// JSON keys and member names are separate, as winId and win_id show. Absent acts on writing and
// Read on reading: adjust may be left out of the input, yet it is always written.
struct Anchor {
  std::string win_id;
  Rect rect;
  Adjust adjust;
  std::string rid;
  std::optional<Value> payload;
  static constexpr std::string_view json_name = "AnchorRequest";
  static constexpr auto json_fields() {
    using namespace kes::json;
    return std::tuple{field("winId", &Anchor::win_id), field("rect", &Anchor::rect),
                      field("adjust", &Anchor::adjust, Read::Default), field("rid", &Anchor::rid),
                      field("payload", &Anchor::payload, Absent::Omit, Read::Default)};
  }
};

// Puts a plain optional next to two defaulted fields. Leaving title out is fine in an object but
// not in an array that ends before it, since it lacks Read::Default.
struct Entry {
  std::string url;
  std::optional<std::string> title;
  std::vector<std::string> tags;
  // Not zero on purpose: a reader that reset an absent count to 0 instead of keeping the member's
  // initial value would be noticed.
  std::uint32_t count = 7;
  static constexpr std::string_view json_name = "Entry";
  static constexpr auto json_fields() {
    using namespace kes::json;
    return std::tuple{field("url", &Entry::url), field("title", &Entry::title, Absent::Omit),
                      field("tags", &Entry::tags, Read::Default),
                      field("count", &Entry::count, Read::Default)};
  }
};

// Leaves success, size and interrupted empty, so that nulls show up in the output, and puts
// non-ASCII text in the path.
DownloadItem sample_download() {
  DownloadItem d;
  d.id = "3f0c";
  d.url = "https://example.com/a.zip";
  d.filename = "a.zip";
  d.destination = "/home/u/下载/a.zip";
  d.created_at = 1700000000;
  d.win_id = "win-1";
  return d;
}

// json::write goes through the fields straight into text, so the declared order stays.
// json::to_value builds an Object first, and that sorts by key. Both results, and the pretty text,
// must read back to an equal record.
TEST(JsonRecord, DirectRoadKeepsDeclaredOrderValueRoadSortsKeys) {
  DownloadItem d = sample_download();
  EXPECT_EQ(json::write(d), R"({"id":"3f0c","url":"https://example.com/a.zip","filename":"a.zip",)"
                            R"("destination":"/home/u/下载/a.zip","success":null,"size":null,)"
                            R"("created_at":1700000000,"interrupted":null,"win_id":"win-1"})");
  Value v = json::to_value(d);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "destination", "filename", "id",
                                            "interrupted", "size", "success", "url", "win_id"}));
  EXPECT_EQ(*json::read<DownloadItem>(v), d);
  EXPECT_EQ(*json::read_text<DownloadItem>(json::write(d)), d);
  EXPECT_EQ(*json::read_text<DownloadItem>(json::write(d, json::Layout::Pretty)), d);
}

TEST(JsonRecord, AbsentNullWritesNullOmitLeavesKeyOut) {
  Entry e{"u", std::nullopt, {}, 0};
  EXPECT_EQ(json::write(e), R"({"url":"u","tags":[],"count":0})");
  EXPECT_EQ(json::to_string(json::to_value(e)), R"({"count":0,"tags":[],"url":"u"})");
  // An empty string is a value, not an absence, so the title now appears.
  e.title = "";
  EXPECT_EQ(json::write(e), R"({"url":"u","title":"","tags":[],"count":0})");
  Anchor a;
  a.win_id = "win-1";
  a.rid = "openpopup";
  EXPECT_EQ(json::write(a), R"({"winId":"win-1","rect":{"x":0.0,"y":0.0,"w":0.0,"h":0.0},)"
                            R"("adjust":{"dx":0.0,"dy":0.0},"rid":"openpopup"})");
}

// One input, shared by the tests of both roads, which use it with different expected texts.
struct RecordCase {
  std::string text;
  std::string error;  // empty: reads
};

// Errors on this road have no position, as a Value doesn't remember where it came from. Elements
// are read before the length is judged: an array with ten elements and a bad fourth reports the
// fourth. Too short and too long arrays get different texts; null fills an optional slot, but the
// slot must be there. Unknown keys are skipped, "ID" among them, since names are case-sensitive.
TEST(JsonRecord, ReadingFromValues) {
  const std::vector<RecordCase> cases = {
      {"{}", "missing field `id`"},
      {R"({"url":"u","filename":"f","destination":"d","created_at":1})", "missing field `id`"},
      {R"({"id":"i","url":"u","filename":"f","destination":"d"})", "missing field `created_at`"},
      {R"({"id":5,"url":7})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"i","url":"u","filename":"f","destination":"d","created_at":-1,"size":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":"i","url":"u","filename":"f","destination":"d","created_at":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"("x")", "invalid type: string \"x\", expected struct DownloadItem"},
      {"7", "invalid type: integer `7`, expected struct DownloadItem"},
      {"null", "invalid type: null, expected struct DownloadItem"},
      {R"(["i","u","f","d",null])",
       "invalid length 5, expected struct DownloadItem with 9 elements"},
      {"[]", "invalid length 0, expected struct DownloadItem with 9 elements"},
      {R"(["i","u","f","d",null,null,1,null,null,0])",
       "invalid length 10, expected fewer elements in array"},
      {R"(["i","u","f",4,null,null,1,null,null,0])",
       "invalid type: integer `4`, expected a string"},
      {R"(["i","u","f","d",true,12,1,null,"win-2"])", ""},
      {R"({"id":"i","url":"u","filename":"f","destination":"d","created_at":1,)"
       R"("ID":1,"extra":{"deep":[1,2]},"success":null})",
       ""},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto d = json::read<DownloadItem>(*v);
    // Turns success into an empty string, which is how a row says that its input should be read.
    EXPECT_EQ(d ? std::string() : d.error(), c.error) << c.text;
  }
  // Checks that elements land in the right members: the fifth is success, the sixth size, the
  // eighth interrupted, with null leaving it empty.
  auto positional =
      json::read<DownloadItem>(*json::parse(R"(["i","u","f","d",true,12,1,null,"w"])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->success, true);
  EXPECT_EQ(positional->size, 12u);
  EXPECT_EQ(positional->interrupted, std::nullopt);
  EXPECT_EQ(positional->win_id, "w");
}

// Reading without a Value in between can notice a repeated known key, and does so at that key's
// closing quote, before its value: column 14 in {"id":"a","id":"b"}. Repeated unknown keys pass,
// but their values must still be valid JSON. A wrong scalar is reported at its last byte, a wrong
// array or object just before its bracket: in {"id":[1]} the bracket is byte 7 and the error says
// 6.
TEST(JsonRecord, ReadingStraightFromText) {
  const std::vector<RecordCase> cases = {
      {"{}", "missing field `id` at line 1 column 2"},
      {"{\n  \"url\": \"u\"\n}", "missing field `id` at line 3 column 1"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","other":1,"other":2,"id" :"b"})", "duplicate field `id` at line 1 column 35"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":[1]})", "invalid type: sequence, expected a string at line 1 column 6"},
      {R"({"id":"i","size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
      {R"("x")", "invalid type: string \"x\", expected struct DownloadItem at line 1 column 3"},
      {R"(["i","u"])",
       "invalid length 2, expected struct DownloadItem with 9 elements at line 1 column 9"},
      {R"(["i","u","f","d",null,null,1,null,null,0,0])",
       "invalid length 11, expected fewer elements in array at line 1 column 43"},
      {R"({"id":"i",})", "trailing comma at line 1 column 11"},
      {R"({"id":"i")", "EOF while parsing an object at line 1 column 9"},
      {R"({"id":"i","x":[1,}})", "expected value at line 1 column 18"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"id":"i","url":"u","filename":"f","destination":"d","created_at":1} x)",
       "trailing characters at line 1 column 70"},
      {R"({"id":"i","url":"u","filename":"f","destination":"d","created_at":1,)"
       R"("unknown":{"a":[1,{"b":null}]},"win_id":null})",
       ""},
  };
  for (const auto& c : cases) {
    auto d = json::read_text<DownloadItem>(c.text);
    EXPECT_EQ(d ? std::string() : d.error(), c.error) << c.text;
  }
}

TEST(JsonRecord, DefaultsAndOptionalFields) {
  auto e = json::read<Entry>(*json::parse(R"({"url":"u"})"));
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->count, 7u);
  EXPECT_TRUE(e->tags.empty());
  EXPECT_EQ(e->title, std::nullopt);
  // Positional: a defaulted field may be left off the end; a plain optional one may not.
  EXPECT_TRUE(json::read<Entry>(*json::parse(R"(["u",null])")));
  // One element fills url; title is next and isn't defaulted, so the length stops at 1. With
  // ["u",null] just tags and count remain, and both have defaults.
  EXPECT_EQ(json::read<Entry>(*json::parse(R"(["u"])")).error(),
            "invalid length 1, expected struct Entry with 4 elements");
  EXPECT_EQ(json::read_text<Entry>(R"(["u"])").error(),
            "invalid length 1, expected struct Entry with 4 elements at line 1 column 5");

  // A nested record takes the array form as well, here inside an outer one in object form.
  auto a = json::read<Anchor>(*json::parse(R"({"winId":"w","rect":[10,20,1,1],"rid":"r"})"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->rect.x, 10.0);
  EXPECT_EQ(a->rect.h, 1.0);
  EXPECT_EQ(a->adjust.dx, 0.0);
  EXPECT_FALSE(a->payload.has_value());
  // The length error names the first missing required position, past the defaulted one.
  EXPECT_EQ(json::read<Anchor>(*json::parse(R"(["w",[1,2,3,4]])")).error(),
            "invalid length 3, expected struct AnchorRequest with 5 elements");
  EXPECT_EQ(json::read_text<Anchor>(R"(["w",[1,2,3,4]])").error(),
            "invalid length 3, expected struct AnchorRequest with 5 elements at line 1 column 15");
  // rid is absent too, but the field declared first is the one named.
  EXPECT_EQ(json::read<Anchor>(*json::parse(R"({"rect":[1,2,3,4]})")).error(),
            "missing field `winId`");
  EXPECT_EQ(json::read<Anchor>(*json::parse(R"({"winId":"w","rect":[1,2,3,4]})")).error(),
            "missing field `rid`");
  EXPECT_EQ(json::read<Anchor>(*json::parse(R"({"winId":"w","rect":[1,2,3],"rid":"r"})")).error(),
            "invalid length 3, expected struct AnchorRect with 4 elements");
  // The wrong type of x is reported although y, w and h are missing: missing fields are looked for
  // after the given ones have been read.
  EXPECT_EQ(json::read<Anchor>(*json::parse(R"({"winId":"w","rect":{"x":"1"},"rid":"r"})")).error(),
            "invalid type: string \"1\", expected f64");
  EXPECT_EQ(json::read<Anchor>(*json::parse(R"({"winId":"w","rect":"r","rid":"r"})")).error(),
            "invalid type: string \"r\", expected struct AnchorRect");
  auto twice = json::read_text<Anchor>(R"({"winId":"w","rect":[0,0,0,0],"rid":"a","rid":"b"})");
  EXPECT_EQ(twice.error(), "duplicate field `rid` at line 1 column 45");
  // Through an in-memory value a repeated key arrives once, with its later value.
  auto later =
      json::read<Anchor>(*json::parse(R"({"winId":"w","rect":[0,0,0,0],"rid":"a","rid":"b"})"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->rid, "b");
}

// One bad element fails the whole list, with the error of the first one: the third entry lacks
// url, and the wrong type in the fourth is never reported. Good entries aren't returned in part.
TEST(JsonRecord, ListsFailWholeOnOneBadElement) {
  auto list = json::read<std::vector<Entry>>(
      *json::parse(R"([{"url":"a"},{"url":"b"},{"title":"t"},{"url":5}])"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "missing field `url`");
  auto text = json::read_text<std::vector<Entry>>("[{\"url\":\"a\"},\n {\"url\":5}]");
  EXPECT_EQ(text.error(), "invalid type: integer `5`, expected a string at line 2 column 9");
  // Each element picks its own form, so objects and arrays can be mixed in one list.
  auto ok = json::read_text<std::vector<Entry>>(R"([{"url":"a"},["b",null,["x"],3]])");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].tags, std::vector<std::string>{"x"});
  EXPECT_EQ((*ok)[1].count, 3u);
  // The duplicate check belongs to records. A plain map read from text takes the later value, as
  // the Value road does.
  auto map = json::read_text<std::map<std::string, int>>(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("a"), 3);
  EXPECT_EQ(json::read_text<std::vector<int>>("[1,2,]").error(),
            "trailing comma at line 1 column 6");
  // Column 0, because the wrong bracket is seen but not yet consumed.
  EXPECT_EQ(json::read_text<std::vector<int>>("{}").error(),
            "invalid type: map, expected a sequence at line 1 column 0");
}

// The typed outer array counts toward the limit along with the generic levels inside it. The text
// has no closing brackets, so the limit must trip at byte 128, before the end of input could be
// reported.
TEST(JsonRecord, TextReadingKeepsTheNestingLimit) {
  std::string deep(200, '[');
  auto v = json::read_text<std::vector<Value>>(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "recursion limit exceeded at line 1 column 128");
}

// A record with a special form: a string, or a map with one key.
struct Shortcut {
  std::string key;
  std::string action;
};

// A hand-written codec supplies what the field list would otherwise provide: read, the expected
// text for errors, write and to_value. It must be declared before the first use that needs it for
// this type.
template <>
struct json::Codec<Shortcut> {
  static kes::Result<Shortcut> read(const Value& v) {
    if (v.is_string()) return Shortcut{v.as_string(), ""};
    // The size check must come before begin() is dereferenced. An empty object, or one with two
    // keys, falls through to the type error.
    if (v.is_object() && v.as_object().size() == 1) {
      const auto& [k, a] = *v.as_object().begin();
      // An action that isn't a string fails with the string reader's own message and not with the
      // text of expecting().
      auto action = json::read<std::string>(a);
      if (!action) return kes::fail(action.error());
      return Shortcut{k, *action};
    }
    return kes::fail(json::invalid_type(v, expecting()));
  }
  static std::string expecting() { return "a string or a single-key map"; }
  // Writes the bare string when there is no action. {"k":""} therefore reads in but comes out as
  // "k".
  static void write(json::Writer& w, const Shortcut& s) {
    if (s.action.empty()) {
      w.string(s.key);
      return;
    }
    w.begin_object();
    w.key(s.key);
    w.string(s.action);
    w.end_object();
  }
  // Must choose between the two forms by the same test as write, or the two roads would produce
  // different JSON for one shortcut.
  static Value to_value(const Shortcut& s) {
    if (s.action.empty()) return s.key;
    Value v;
    v[s.key] = s.action;
    return v;
  }
};

// A list reaches the codec for its elements on both roads. When reading from text, the position is
// added to the codec's own message: the 5 in ["a", 5] is byte 7.
TEST(JsonRecord, HandWrittenCodecsTakeBothRoads) {
  std::vector<Shortcut> list{{"Ctrl+Q", ""}, {"Ctrl+T", "new_tab"}};
  EXPECT_EQ(json::write(list), R"(["Ctrl+Q",{"Ctrl+T":"new_tab"}])");
  auto back = json::read<std::vector<Shortcut>>(json::to_value(list));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[1].action, "new_tab");
  auto text = json::read_text<std::vector<Shortcut>>(R"(["a", 5])");
  EXPECT_EQ(text.error(),
            "invalid type: integer `5`, expected a string or a single-key map at line 1 column 7");
}

// ---------------------------------------------------------------------------------------------
// Command arguments and replies

TEST(JsonArgs, FramesEveryFailure) {
  auto args = json::CallArgs::from_json(
      *json::parse(R"({"winId":"win-1","count":-1,"url":null,"flag":"true","extra":1})"));
  EXPECT_EQ(*json::arg<std::string>(args, "create_tab", "winId"), "win-1");
  EXPECT_EQ(json::arg<std::string>(args, "view_source_meta", "tabId").error(),
            "invalid args `tabId` for command `view_source_meta`: command view_source_meta "
            "missing required key tabId");
  EXPECT_EQ(json::arg<std::string>(args, "create_tab", "url").error(),
            "invalid args `url` for command `create_tab`: invalid type: null, expected a string");
  EXPECT_EQ(
      json::arg<std::uint64_t>(args, "zoom_set", "count").error(),
      "invalid args `count` for command `zoom_set`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(json::arg<bool>(args, "tab_mute", "flag").error(),
            "invalid args `flag` for command `tab_mute`: invalid type: string \"true\", expected a "
            "boolean");
  auto missing = json::opt_arg<std::string>(args, "create_tab", "title");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
  auto null = json::opt_arg<std::string>(args, "create_tab", "url");
  ASSERT_TRUE(null);
  EXPECT_EQ(*null, std::nullopt);
  EXPECT_EQ(json::opt_arg<std::string>(args, "create_tab", "count").error(),
            "invalid args `count` for command `create_tab`: invalid type: integer `-1`, expected a "
            "string");

  // A bytes payload has no keys to look up, so even the optional form fails instead of answering
  // that the argument is absent.
  auto bytes = json::CallArgs::from_bytes("\x01\x02");
  const std::string bytes_error =
      "invalid args `winId` for command `create_tab`: command create_tab expected a value for "
      "key winId but the IPC call used a bytes payload";
  EXPECT_EQ(json::arg<std::string>(bytes, "create_tab", "winId").error(), bytes_error);
  EXPECT_EQ(json::opt_arg<std::string>(bytes, "create_tab", "winId").error(), bytes_error);
}

// The record reader's message is kept whole behind the frame. It names the inner record where
// reading failed, AnchorRect, and not the argument's own type.
TEST(JsonArgs, RecordArgumentsPassTheirReaderText) {
  auto args = json::CallArgs::from_json(*json::parse(R"({"req":{"winId":"w","rect":[1,2,3]}})"));
  EXPECT_EQ(json::arg<Anchor>(args, "anchor_request", "req").error(),
            "invalid args `req` for command `anchor_request`: invalid length 3, expected struct "
            "AnchorRect with 4 elements");
}

// A resolved body is JSON text, and a result without a value gives null. A rejected body is the
// plain message; json() is what quotes and escapes it. For a resolved reply json() adds nothing,
// so the string isn't quoted twice.
TEST(JsonReply, ResultsAndErrors) {
  auto ok = json::reply(kes::Result<DownloadItem>(sample_download()));
  EXPECT_TRUE(ok.resolved());
  // The first twelve bytes are enough to show that the direct road was taken: sorted keys would
  // start with created_at.
  EXPECT_EQ(ok.body.substr(0, 12), R"({"id":"3f0c")");
  auto list = json::reply(kes::Result<std::vector<Entry>>(std::vector<Entry>{}));
  EXPECT_EQ(list.body, "[]");
  auto nothing = json::reply(kes::Result<void>());
  EXPECT_EQ(nothing.body, "null");
  auto value = json::reply(kes::Result<Value>(*json::parse(R"({"b":1,"a":[]})")));
  EXPECT_EQ(value.body, R"({"a":[],"b":1})");
  auto err = json::reply(kes::Result<Value>(kes::fail("书签数据库未初始化")));
  EXPECT_FALSE(err.resolved());
  EXPECT_EQ(err.body, "书签数据库未初始化");
  EXPECT_EQ(json::reply_error("say \"no\"").json(), R"("say \"no\"")");
  EXPECT_EQ(json::reply_value(std::string("x")).json(), R"("x")");
}

// An element whose codec fails while writing. It has no read, as nothing here reads it.
struct Broken {};
template <>
struct json::Codec<Broken> {
  static std::string expecting() { return "broken"; }
  static void write(json::Writer& w, const Broken&) {
    w.begin_array();
    // Failing doesn't end the write: end_array still runs, so the failure must be remembered until
    // the reply is made.
    w.fail("cannot write this");
    w.end_array();
  }
  static Value to_value(const Broken&) { return {}; }
};

// The failure sits inside a list element and still rejects the whole reply. The body is the
// message after "JSON error: ", with nothing of the brackets already written.
TEST(JsonReply, WritingFailureRejectsWithJsonError) {
  auto r = json::reply(kes::Result<std::vector<Broken>>(std::vector<Broken>{Broken{}}));
  EXPECT_FALSE(r.resolved());
  EXPECT_EQ(r.body, "JSON error: cannot write this");
}

// ---------------------------------------------------------------------------------------------
// The kes-json tool

namespace {

// The exit code stays at -1 unless the tool ended by itself, a value that no normal exit can have.
struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Gives each test a fresh directory under /tmp and removes it with its contents afterwards, so
// tests that run in parallel don't share files.
class KesJsonTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the six X
    // characters in place. The path is copied into dir_ after that, once the name is final.
    char pattern[] = "/tmp/kes-json-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the built tool once through the shell and collects its exit code and both streams. The
  // three files are overwritten by each call, so a test may call this in a loop. mode is put into
  // the command unquoted and has to be a plain word; the file paths are quoted.
  ToolRun run(const std::string& mode, const std::string& content) {
    auto file = dir_ / "input.json";
    // The unnamed stream is closed at the end of this statement, so the content is on disk before
    // the tool opens the file.
    std::ofstream(file, std::ios::binary) << content;
    auto out = dir_ / "out.txt";
    auto err = dir_ / "err.txt";
    std::string command = std::string(KES_BINARY_DIR) + "/kes-json " + mode + " '" + file.string() +
                          "' >'" + out.string() + "' 2>'" + err.string() + "'";
    int status = std::system(command.c_str());
    ToolRun r;
    // std::system returns a wait status and not the exit code. The code can be taken from it only
    // if the process exited normally; otherwise -1 is reported, which matches no expected value.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    auto slurp = [](const std::filesystem::path& p) {
      std::ifstream in(p, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    };
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  std::filesystem::path dir_;
};

}  // namespace

// On success the tool prints the layout and one newline, leaves stderr empty and exits with 0. On
// failure stdout stays empty, the reader's message goes to stderr as it stands, and the exit code
// is 1. The first row also shows that values are rewritten: 2.50 becomes 2.5.
TEST_F(KesJsonTool, PrintsLayoutsAndReportsFailures) {
  struct Case {
    std::string mode;
    std::string input;
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"compact", "{ \"b\": [1, 2.50], \"a\": \"中\" }", 0, "{\"a\":\"中\",\"b\":[1,2.5]}\n", ""},
      {"pretty", "{\"b\":[],\"a\":{\"c\":1e21}}", 0,
       "{\n  \"a\": {\n    \"c\": 1e21\n  },\n  \"b\": []\n}\n", ""},
      {"compact", "\xEF\xBB\xBF{}", 1, "", "expected value at line 1 column 1\n"},
      {"pretty", "[1,2,]", 1, "", "trailing comma at line 1 column 6\n"},
      {"compact", "{\"a\":1}x", 1, "", "trailing characters at line 1 column 8\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.mode, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.input;
    EXPECT_EQ(r.out, c.out) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
  }
}

// Ties the tool to the library: its output is the same expected file that to_string is held to,
// plus the newline that the tool adds.
TEST_F(KesJsonTool, ReformatsTheLayoutFixture) {
  auto r = run("pretty", fixture("layout_input.json"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, fixture("layout_pretty.json") + "\n");
}
