// The parser child as the browser meets it: the real program in its parser mode, driven through
// tests/parser_harness.py, which writes frames to its standard input and reports every frame,
// byte and line the child wrote and how it ended.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"

namespace {

using namespace kes;
namespace fs = std::filesystem;

// Both hello() and run() default to this value, so a test that passes neither gets a handshake
// that succeeds. A test of a refusal overrides one side and leaves the other alone.
constexpr std::string_view kToken = "T0k3n";
// The id that open() and event() send and that render() expects back. It also becomes part of the
// cache URLs checked further down.
constexpr std::string_view kSession = "0b7a3c1e-5d2f-4e8a-9c6b-1f2e3d4c5b6a";

// What one run of the child left behind, copied by run() from the harness's JSON report.
struct Outcome {
  // Stays at -100 when the report could not be parsed, so such a run matches none of the exit
  // codes the tests expect (0 and 1).
  int exit = -100;
  json::Array frames;
  // Raw output including the four length bytes before each frame, for the test that checks exact
  // bytes. The other tests compare the decoded frames.
  std::string stdout_hex;
  std::string stderr_text;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes must be read as unsigned: with a signed char, 0xEF would be negative and c >> 4
  // would index before the start of digits. As it stands, 0x1B gives index 1 and then 11, which is
  // "1b".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

json::Value object(std::initializer_list<json::Object::Member> members) {
  return json::Value(json::Object(members));
}

// The protocol is a json::Value rather than an int so that tests can also send 1.5, -3 or the
// string "2".
json::Value hello(std::string_view token = kToken, json::Value protocol = json::Value(1)) {
  return object({{"type", "hello"}, {"token", json::Value(token)}, {"protocol", protocol}});
}
const json::Value kAbort = object({{"type", "abort"}});
json::Value event(json::Value value) {
  return object({{"type", "event"}, {"session_id", json::Value(kSession)}, {"event", value}});
}

// Gives each test a temporary tree with an allowed folder and a cache folder side by side.
// Anything placed directly in root_ is therefore outside both, which is what the escape tests rely
// on.
class ParserChild : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters, so this must be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/kes-parser-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    allowed_ = root_ / "allowed";
    cache_ = root_ / "cache";
    fs::create_directories(allowed_);
    fs::create_directories(cache_);
    // The file that open() names as file_path, so scripts reach it through session.filePath. The é
    // takes two bytes in UTF-8, so a read that mishandled the encoding would show up.
    write_file(allowed_ / "a.txt", "héllo");
  }
  // remove_all deletes a symlink itself and does not follow it, so links made by the tests need no
  // special care here.
  void TearDown() override { fs::remove_all(root_); }

  // The `open` frame for `script` (written to a file of its own), with `drop` left out.
  json::Value open(std::string_view script, std::vector<std::string> permissions = {"read-file"},
                   std::string_view drop = "") {
    // The counter gives each call its own file. Tests build several open frames before running any
    // of them, and with one shared name the last script would replace the earlier ones.
    const fs::path parser = root_ / ("parser" + std::to_string(++scripts_) + ".js");
    write_file(parser, script);
    json::Array perms;
    for (auto& p : permissions) perms.emplace_back(p);
    json::Object frame{{"type", json::Value("open")},
                       {"session_id", json::Value(kSession)},
                       {"allowed_dir", json::Value(allowed_.string())},
                       {"cache_dir", json::Value(cache_.string())},
                       {"parser", json::Value(parser.string())},
                       {"permissions", json::Value(std::move(perms))},
                       {"plugin_dir", json::Value(root_.string())},
                       {"plugin_id", json::Value("demo")},
                       {"file_path", json::Value((allowed_ / "a.txt").string())},
                       {"file_name", json::Value("a.txt")}};
    // Removing the key from a complete frame leaves one defect only, so the child's message can be
    // tied to that field. An empty drop keeps the frame whole.
    if (!drop.empty()) frame.erase(drop);
    return json::Value(std::move(frame));
  }

  // Runs one child to its end and returns what it did. A harness that fails, or prints something
  // other than JSON, fails the test here. The child's own exit status is data in the report and is
  // left to the caller to judge.
  Outcome run(json::Array frames, std::optional<std::string_view> token = kToken) {
    json::Object scenario{{"frames", json::Value(std::move(frames))}};
    // An absent token and an empty one are different scenarios: nullopt leaves the key out, while
    // "" sets it to an empty string. FrameLoopCases uses both.
    if (token) scenario.set("token", json::Value(*token));
    const fs::path input = root_ / "scenario.json";
    write_file(input, json::to_string(json::Value(std::move(scenario))));
    const std::string command = std::string("python3 ") + KES_SOURCE_DIR +
                                "/tests/parser_harness.py " + KES_BINARY_DIR + "/kestrova < " +
                                input.string();
    // The output is drained to end of file before pclose. Waiting first could hang, because a
    // harness blocked on a full pipe would not exit.
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // This status belongs to the python3 command, not to the parser child, so it must be 0 even in
    // tests that expect the child to exit with 1.
    EXPECT_EQ(::pclose(pipe), 0) << out;
    auto report = json::parse(out);
    EXPECT_TRUE(report) << out;
    Outcome o;
    if (!report) return o;
    o.exit = static_cast<int>(report->find("exit")->as_i64());
    o.frames = report->find("frames")->as_array();
    o.stdout_hex = report->find("stdout_hex")->as_string();
    o.stderr_text = report->find("stderr")->as_string();
    return o;
  }

  // Runs a script after a good handshake. The first `abort` ends the session's event loop, the
  // second one (back in the frame loop) the child, with exit status 0.
  Outcome run_script(std::string_view script, std::vector<std::string> permissions = {"read-file"},
                     json::Array events = {}) {
    // The order is fixed by the protocol: the handshake, then open, then the events while the
    // session is running, then the two aborts. The ack is therefore the first frame in the result,
    // and callers skip or count it.
    json::Array frames{hello(), open(script, std::move(permissions))};
    for (auto& e : events) frames.push_back(std::move(e));
    frames.push_back(kAbort);
    frames.push_back(kAbort);
    return run(std::move(frames));
  }

  // The one frame a probe script pushed, as the object its html holds.
  static json::Value probed(const Outcome& o) {
    // Takes the first render frame that is not a done frame. The type is tested first, so "done"
    // is looked up only on render frames; the ack is passed over before its missing field could be
    // dereferenced.
    for (const json::Value& f : o.frames) {
      if (f.find("type")->as_string() == "render" && !f.find("done")->as_bool()) {
        auto v = json::parse(f.find("html")->as_string());
        EXPECT_TRUE(v);
        return v ? *v : json::Value();
      }
    }
    // Shows stderr because a probe script that failed before its push leaves no render frame.
    ADD_FAILURE() << "no render frame; stderr: " << o.stderr_text;
    return {};
  }

  fs::path root_, allowed_, cache_;
  int scripts_ = 0;
};

// A script helper that runs named probes and pushes {name: "ok:<json>" | "err:<message>"}.
constexpr std::string_view kProbe = R"(
const out = {};
function probe(name, f) {
  try { const v = f(); out[name] = "ok:" + (v === undefined ? "" : JSON.stringify(v)); }
  catch (e) { out[name] = "err:" + (e instanceof Error ? e.message : String(e)); }
}
)";

// The expected text of a render frame without events. A frame that carries an events array has one
// more key, so the case that needs it spells out its JSON by hand.
std::string render(std::uint32_t seq, std::string_view html, bool done,
                   std::string_view mode = "append") {
  return json::to_string(object({{"type", "render"},
                                 {"session_id", json::Value(kSession)},
                                 {"seq", json::Value(seq)},
                                 {"mode", json::Value(mode)},
                                 {"html", json::Value(html)},
                                 {"done", json::Value(done)}}));
}

// Serialises the received frames with the same function that builds the expected ones, so a failed
// comparison prints readable JSON and an extra or changed field counts as a difference.
std::vector<std::string> texts(const json::Array& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(json::to_string(f));
  return out;
}

TEST_F(ParserChild, HandshakeAckIsExactlyThirtyOneBytes) {
  const Outcome o = run({hello(), kAbort});
  // The JSON text is 27 bytes long, which is 0x1b, and the length before it is four bytes with the
  // highest first: 4 + 27 = 31. Comparing the hex also shows that nothing else was written to
  // standard output.
  EXPECT_EQ(o.stdout_hex, "0000001b" + hex(R"({"protocol":1,"type":"ack"})"));
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.stderr_text, "");
}

// Each case starts a fresh child, since most of them end it. Standard error, exit status and
// frames are compared together, so a refusal that still sent an ack would fail.
TEST_F(ParserChild, FrameLoopCases) {
  const std::string ack = json::to_string(object({{"protocol", 1}, {"type", "ack"}}));
  struct Case {
    const char* name;
    json::Array frames;
    std::optional<std::string_view> token;
    int exit;
    std::string stderr_text;  // exact, or a prefix when it ends in "…"
    std::vector<std::string> out;
  };
  const std::string mismatch = "[parser-host] 握手令牌不匹配（拒绝伪调用）\n";
  // Some cases hold two defects to fix the order of checks: hello("U", 2) has a wrong token and a
  // high protocol, and the token message must win. An empty token is refused even when the
  // variable is empty as well. Protocols 1.5, -3 and "2" each get an ack, which also shows that a
  // repeated hello is accepted. The length 01000001 is 16777217, one more than 2^24, and is
  // refused without a body following it.
  const Case cases[] = {
      {"wrong token", {hello("U"), kAbort}, kToken, 1, mismatch, {}},
      {"token before protocol", {hello("U", 2), kAbort}, kToken, 1, mismatch, {}},
      {"unset variable", {hello(), kAbort}, std::nullopt, 1, mismatch, {}},
      {"empty variable and empty token", {hello(""), kAbort}, "", 1, mismatch, {}},
      {"token not a string",
       {object({{"type", "hello"}, {"token", 5}}), kAbort},
       kToken,
       1,
       mismatch,
       {}},
      {"protocol above 1",
       {hello(kToken, 2), kAbort},
       kToken,
       1,
       "[parser-host] 协议版本 2 高于宿主支持 1\n",
       {}},
      {"odd protocols count as 0",
       {hello(kToken, 1.5), hello(kToken, -3), hello(kToken, "2"), kAbort},
       kToken,
       0,
       "",
       {ack, ack, ack}},
      {"open before hello", {object({{"type", "open"}}), kAbort}, kToken, 1, mismatch, {}},
      {"abort first", {kAbort}, kToken, 0, "", {}},
      {"end of input",
       {hello()},
       kToken,
       1,
       "[parser-host] 读帧失败: failed to fill whole buffer\n",
       {ack}},
      {"event outside a session",
       {hello(), event(nullptr)},
       kToken,
       1,
       "[parser-host] 未知帧类型: event\n",
       {ack}},
      {"not an object",
       {hello(), json::Value(json::Array{json::Value(1)})},
       kToken,
       1,
       "[parser-host] 未知帧类型: \n",
       {ack}},
      {"zero length",
       {object({{"raw_hex", "00000000"}})},
       kToken,
       1,
       "[parser-host] 帧解析失败: …",
       {}},
      {"too long",
       {object({{"raw_hex", "01000001"}})},
       kToken,
       1,
       "[parser-host] 读帧失败: 帧超长（16777217 字节）\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(c.frames, c.token);
    EXPECT_EQ(o.exit, c.exit);
    if (c.stderr_text.ends_with("…")) {
      // The ellipsis is one character but three bytes in UTF-8, hence the 3. Leaving part of it in
      // the prefix would make the comparison fail.
      const std::string prefix = c.stderr_text.substr(0, c.stderr_text.size() - 3);
      EXPECT_TRUE(o.stderr_text.starts_with(prefix)) << o.stderr_text;
      // The detail after the prefix is free, but it must stay on one line.
      EXPECT_EQ(std::count(o.stderr_text.begin(), o.stderr_text.end(), '\n'), 1);
    } else {
      EXPECT_EQ(o.stderr_text, c.stderr_text);
    }
    EXPECT_EQ(texts(o.frames), c.out);
  }
}

// A defective open frame ends the child with status 1, unlike a script that fails once the frame
// has been accepted.
TEST_F(ParserChild, OpenFieldsAreCheckedInOrder) {
  const std::string script = "host.done()";
  struct Case {
    const char* name;
    json::Value frame;
    std::string message;
  };
  // A field of the wrong type is reported in the same words as a missing one.
  json::Value number_id = open(script);
  number_id.as_object().set("session_id", json::Value(7));
  // Two defects in one frame: plugin_id is gone and allowed_dir does not exist. The message
  // expected below names the folder, so the folder has to be checked before plugin_id is looked
  // at.
  json::Value no_folder_no_plugin = open(script, {}, "plugin_id");
  no_folder_no_plugin.as_object().set("allowed_dir", json::Value((root_ / "nope").string()));
  json::Value missing_cache = open(script);
  missing_cache.as_object().set("cache_dir", json::Value((root_ / "gone").string()));
  // The path exists but is a folder, so the script check must ask for a file and not merely for
  // existence.
  json::Value folder_parser = open(script);
  folder_parser.as_object().set("parser", json::Value(allowed_.string()));
  std::vector<Case> cases = {
      {"session id a number", number_id, "open 帧缺少字段: session_id"},
      {"folder checked before plugin_id", no_folder_no_plugin,
       "允许读取目录不存在: " + (root_ / "nope").string()},
      {"cache folder", missing_cache, "缓存目录不存在: " + (root_ / "gone").string()},
      {"parser names a folder", folder_parser, "解析脚本不存在: " + allowed_.string()},
  };
  // permissions and plugin_dir are not in this list, so the test makes no claim about frames that
  // lack them.
  for (const char* field : {"session_id", "allowed_dir", "cache_dir", "parser", "plugin_id",
                            "file_path", "file_name"}) {
    cases.push_back({field, open(script, {}, field), std::string("open 帧缺少字段: ") + field});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run({hello(), c.frame, kAbort});
    // The abort after the open frame would have given status 0, so 1 shows that the child stopped
    // before reading it.
    EXPECT_EQ(o.exit, 1);
    EXPECT_EQ(o.stderr_text, "[parser-host] " + c.message + "\n");
    EXPECT_EQ(o.frames.size(), 1u);  // the ack alone
  }
}

TEST_F(ParserChild, EchoScriptRendersTheFileThenAbortEndsTheChild) {
  const Outcome o = run_script("host.push(host.readText(session.filePath)); host.done()");
  // The done frame repeats the sequence number of the last push and does not take a new one, which
  // is why both render frames carry 1.
  EXPECT_EQ(texts(o.frames),
            (std::vector<std::string>{json::to_string(object({{"protocol", 1}, {"type", "ack"}})),
                                      render(1, "héllo", false), render(1, "", true)}));
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.stderr_text, "");
}

TEST_F(ParserChild, WithoutReadFileTheSessionFailsAndTheChildGoesOn) {
  // The second hello stands where a running session would have read its events. Its ack proves
  // that the failed session returned control to the frame loop, and one abort is then enough to
  // end the child.
  const Outcome o =
      run({hello(), open("host.push(host.readText(session.filePath)); host.done()", {}), hello(),
           kAbort});
  ASSERT_EQ(o.frames.size(), 3u);
  const json::Value& error = o.frames[1];
  EXPECT_EQ(error.find("type")->as_string(), "error");
  EXPECT_EQ(error.find("session_id")->as_string(), kSession);
  const std::string& message = error.find("message")->as_string();
  EXPECT_TRUE(message.starts_with("解析脚本执行失败: 插件未声明 read-file 权限")) << message;
  EXPECT_EQ(o.frames[2].find("type")->as_string(), "ack");  // still reading frames
  EXPECT_EQ(o.exit, 0);
}

// Each case runs one script after a good handshake and compares the frames that follow the ack.
TEST_F(ParserChild, ScriptFixtures) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> frames;  // after the ack
    std::string stderr_text;
    json::Array events = {};
  };
  // A refused push still uses up its number: 'Append' takes 1, so 'b' is 2, 'c' is 3 and done
  // repeats 3. Blank events text leaves the key out, while '[]' keeps an empty array. The slice to
  // 16 characters keeps exactly the fixed start of the message. In the surrogate case the C++
  // literal is split before "b", since b is a hex digit and would be read as part of the \xBD
  // escape. Handlers that throw for events 1 and 2 do not end the session, as the third event is
  // still delivered.
  const Case cases[] = {
      {"seq skips a refused push",
       "try { host.push('a', 'Append') } catch (e) { host.error(e.message) }\n"
       "host.push('b', null); host.push('c', 'replace'); host.done()",
       {json::to_string(object({{"type", "error"},
                                {"session_id", json::Value(kSession)},
                                {"message", "push mode 无效（append/replace）: Append"}})),
        render(2, "b", false), render(3, "c", false, "replace"), render(3, "", true)},
       ""},
      {"blank and empty events",
       "host.push('x', null, '   '); host.push('y', undefined, '[]');\n"
       "try { host.push('z', null, '[1,') } catch (e) { host.error(e.message.slice(0, 16)) }",
       {render(1, "x", false),
        R"({"done":false,"events":[],"html":"y","mode":"append","seq":2,"session_id":")" +
            std::string(kSession) + R"(","type":"render"})",
        json::to_string(object({{"type", "error"},
                                {"session_id", json::Value(kSession)},
                                {"message", "events JSON 无效: "}}))},
       ""},
      {"two done frames",
       "host.push('a'); host.done(); host.done()",
       {render(1, "a", false), render(1, "", true), render(1, "", true)},
       ""},
      {"lone surrogates become U+FFFD",
       "host.push('a\\uD800b'); host.log('x\\uDC00y')",
       {render(1,
               "a\xEF\xBF\xBD"
               "b",
               false)},
       "x\xEF\xBF\xBDy\n"},
      {"handler: throws, then sees sorted keys, __proto__ and U+2028",
       "host.onEvent = e => {\n"
       "  if (e === 1) throw new Error('x');\n"
       "  if (e === 2) throw 'plain';\n"
       "  host.push(Object.keys(e).join() + '|' + (e.s === '\\u2028'));\n"
       "}",
       {render(1, "__proto__,a,b,s|true", false)},
       "",
       {event(1), event(2),
        event(object({{"b", 1}, {"a", 0}, {"__proto__", 5}, {"s", "\u2028"}}))}},
      {"async handler stops at await",
       "host.onEvent = async e => { host.push('before'); await null; host.push('after') }",
       {render(1, "before", false)},
       "",
       {event(nullptr)}},
      {"handler looked up once; global onEvent ignored",
       "function onEvent() { host.push('global') }\n"
       "host.onEvent = e => { host.push('first'); host.onEvent = () => host.push('second') }",
       {render(1, "first", false), render(2, "first", false)},
       "",
       {event(nullptr), event(nullptr)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run_script(c.script, {"read-file"}, c.events);
    std::vector<std::string> got = texts(o.frames);
    ASSERT_FALSE(got.empty()) << o.stderr_text;
    // Drops the ack, which the expected lists leave out. The assertion before it matters, since
    // erasing from an empty vector is undefined.
    got.erase(got.begin());
    EXPECT_EQ(got, c.frames);
    // This case prints a stack trace whose exact text is left open, so its parts are checked
    // separately. The branch is chosen by the case's name, so renaming the case sends it to the
    // exact comparison below.
    if (std::string_view(c.name).starts_with("handler: throws")) {
      EXPECT_TRUE(o.stderr_text.starts_with("[parser-host] onEvent 异常: x\n")) << o.stderr_text;
      EXPECT_NE(o.stderr_text.find("eval_script"), std::string::npos);
      EXPECT_NE(o.stderr_text.find("[parser-host] onEvent 异常: plain\n"), std::string::npos);
    } else {
      EXPECT_EQ(o.stderr_text, c.stderr_text);
    }
    EXPECT_EQ(o.exit, 0);
  }
}

// However a script runs out of memory (its own heap, or a host function's copy of a large file),
// the session ends with the memory error and the child ends, so its memory goes back at once.
TEST_F(ParserChild, RunningOutOfMemoryEndsTheSessionAndTheChild) {
  { std::ofstream big(allowed_ / "big.bin", std::ios::binary); }
  // 2 GiB is eight times the 256 MiB named in the message. The shift is done in uintmax_t because
  // 2 << 30 does not fit a 32-bit int. The file has to exist before it can be resized, hence the
  // empty stream above.
  fs::resize_file(allowed_ / "big.bin", std::uintmax_t{2} << 30);  // sparse: costs no disk
  // The second script catches the failure and then throws something else, and the memory error
  // must still be the one reported. The third runs out inside a handler, after the start
  // succeeded. The last allocates nothing in the script itself, only through the host's read.
  const struct {
    const char* name;
    std::string script;
    json::Array events;
  } cases[] = {
      {"the heap", "var a = []; for (;;) a.push('x'.repeat(1 << 20) + a.length);", {}},
      {"a caught failure does not hide it",
       "var a = []; try { for (;;) a.push(new Array(100000).fill(a.length)); } catch (e) {}\n"
       "throw new Error('later');",
       {}},
      {"an event handler",
       "host.onEvent = () => { var a = []; for (;;) a.push(new Array(100000).fill(1)); };",
       {event(nullptr)}},
      {"a host function's copy",
       "host.readFile(session.filePath.replace('a.txt', 'big.bin'));",
       {}},
  };
  const std::string text = "解析脚本内存超过上限（256 MiB），已终止";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run_script(c.script, {"read-file"}, c.events);
    // The ack and one error frame, with nothing after them.
    ASSERT_EQ(o.frames.size(), 2u) << o.stderr_text;
    EXPECT_EQ(json::to_string(o.frames[1]),
              json::to_string(object({{"type", "error"},
                                      {"session_id", json::Value(kSession)},
                                      {"message", json::Value(text)}})));
    EXPECT_EQ(o.stderr_text, "[parser-host] " + text + "\n");
    // Two aborts were waiting, and either would have led to status 0, so the child must have ended
    // by itself.
    EXPECT_EQ(o.exit, 1);
  }
}

TEST_F(ParserChild, ThrowingTopLevelSendsOneErrorFrameWithTheStack) {
  // No session runs after the failed start, so the event reaches the frame loop, which does not
  // know it.
  const Outcome o =
      run({hello(), open("host.onEvent = () => host.push('no');\nthrow new Error('boom')"),
           event(nullptr)});
  ASSERT_EQ(o.frames.size(), 2u) << o.stderr_text;
  // The thrown message comes first and the stack follows after a line break, so only the start is
  // compared exactly and the script's name is searched for in the rest.
  const std::string& message = o.frames[1].find("message")->as_string();
  EXPECT_TRUE(message.starts_with("解析脚本执行失败: boom\n")) << message;
  EXPECT_NE(message.find("eval_script"), std::string::npos) << message;
  EXPECT_EQ(o.stderr_text, "[parser-host] 未知帧类型: event\n");
  EXPECT_EQ(o.exit, 1);
}

TEST_F(ParserChild, ReadProbes) {
  write_file(allowed_ / "sub" / "x.txt", "sub-x");
  // Split for the same reason as above: A is a hex digit and would be taken into the \xBF escape.
  write_file(allowed_ / "bom.bin",
             "\xEF\xBB\xBF"
             "A");
  write_file(allowed_ / "ff.bin", "\xFF");
  write_file(root_ / "secret.txt", "secret");
  // The link's own path is inside the allowed folder and only its target is outside, so a check
  // made on the unresolved path would let it through.
  fs::create_symlink(root_ / "secret.txt", allowed_ / "link.txt");
  // The name starts with "allowed", so a check that compared paths as plain text, without regard
  // to folder boundaries, would accept it.
  fs::create_directories(root_ / "allowed2");
  write_file(root_ / "allowed2" / "y.txt", "sibling");
  // The raw string is broken once to insert the absolute path of the file outside. Inside it,
  // "sub\\x.txt" reaches the script as written, so JavaScript sees a single backslash.
  const std::string script = std::string(kProbe) + R"(
probe("dotdot", () => host.readText("../secret.txt"));
probe("dotdot_missing", () => host.readText("../none.txt"));
probe("inner_dotdot", () => host.readText("sub/../a.txt"));
probe("backslash", () => host.readText("sub\\x.txt"));
probe("absolute_in", () => host.readText(session.filePath));
probe("absolute_out", () => host.readText(")" +
                             (root_ / "secret.txt").string() + R"("));
probe("sibling_prefix", () => host.readText("../allowed2/y.txt"));
probe("link_out", () => host.readText("link.txt"));
probe("folder", () => host.readText(""));
probe("bom_bytes", () => host.readFile("bom.bin"));
probe("bom_text", () => { const t = host.readText("bom.bin"); return [t.length, t.charCodeAt(0)]; });
probe("ff_text", () => host.readText("ff.bin").charCodeAt(0));
probe("number", () => host.readText(5));
probe("missing", () => host.readText());
host.push(JSON.stringify(out));
)";
  const json::Value got = probed(run_script(script));
  // A missing target outside gives the system's error and not the out-of-bounds one, so the path
  // is resolved before it is compared. The byte order mark is kept: readFile gives 239,187,191,65,
  // and readText gives two characters, the first being 65279. The invalid byte 0xFF becomes 65533,
  // which is U+FFFD. A number is refused and not turned into a string.
  const std::pair<const char*, std::string> expected[] = {
      {"dotdot", "err:读取越界（超出允许目录）: ../secret.txt"},
      {"dotdot_missing", "err:目标不可访问: No such file or directory (os error 2)"},
      {"inner_dotdot", "ok:\"héllo\""},
      {"backslash", "ok:\"sub-x\""},
      {"absolute_in", "ok:\"héllo\""},
      {"absolute_out", "err:读取越界（超出允许目录）: " + (root_ / "secret.txt").string()},
      {"sibling_prefix", "err:读取越界（超出允许目录）: ../allowed2/y.txt"},
      {"link_out", "err:读取越界（超出允许目录）: link.txt"},
      {"folder", "err:读取文件失败: Is a directory (os error 21)"},
      {"bom_bytes", "ok:[239,187,191,65]"},
      {"bom_text", "ok:[2,65279]"},
      {"ff_text", "ok:65533"},
      {"number", "err:expected a string, got number"},
      {"missing", "err:missing argument 1"},
  };
  for (const auto& [name, want] : expected) {
    SCOPED_TRACE(name);
    const json::Value* v = got.find(name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->as_string(), want);
  }
}

// "../nowhere" would give a path error if it were looked at, so the permission message shows that
// permission is checked first. The zip functions depend on the same permission as plain reads.
TEST_F(ParserChild, ReadFileIsRefusedWithoutPermissionEvenOutside) {
  const std::string script = std::string(kProbe) + R"(
probe("outside", () => host.readFile("../nowhere"));
probe("zip", () => host.zipList("x.zip"));
host.push(JSON.stringify(out));
)";
  const json::Value got = probed(run_script(script, {"write-cache"}));
  EXPECT_EQ(got.find("outside")->as_string(), "err:插件未声明 read-file 权限");
  EXPECT_EQ(got.find("zip")->as_string(), "err:插件未声明 read-file 权限");
}

TEST_F(ParserChild, ZipProbes) {
  // Python's zipfile writes the archives: a folder entry first, a deflated and a stored member,
  // one with its CRC broken, an empty archive.
  const std::string make =
      "python3 -c \"import zipfile,sys\n"
      "d=sys.argv[1]\n"
      "with zipfile.ZipFile(d+'/a.zip','w') as z:\n"
      "  z.writestr('docs/','')\n"
      "  z.writestr('docs/a.txt','hello zip'*50,zipfile.ZIP_DEFLATED)\n"
      "  z.writestr('raw.bin',b'\\\\x00\\\\x01',zipfile.ZIP_STORED)\n"
      "zipfile.ZipFile(d+'/empty.zip','w').close()\n"
      "with zipfile.ZipFile(d+'/bad.zip','w') as z:\n"
      "  z.writestr('s.txt','abcdef',zipfile.ZIP_STORED)\n"
      "b=bytearray(open(d+'/bad.zip','rb').read())\n"
      "i=b.find(b'abcdef'); b[i]=ord('X')\n"
      "open(d+'/bad.zip','wb').write(b)\n\" " +
      allowed_.string();
  ASSERT_EQ(std::system(make.c_str()), 0);
  const std::string script = std::string(kProbe) + R"(
probe("list", () => host.zipList("a.zip"));
probe("empty", () => host.zipList("empty.zip"));
probe("read", () => host.zipRead("a.zip", "docs/a.txt").length);
probe("stored", () => host.zipRead("a.zip", "raw.bin"));
probe("case", () => host.zipRead("a.zip", "DOCS/a.txt"));
probe("crc", () => host.zipRead("bad.zip", "s.txt"));
probe("not_zip", () => host.zipList("a.txt"));
probe("one_arg", () => host.zipRead("a.zip"));
host.push(JSON.stringify(out));
)";
  const json::Value got = probed(run_script(script));
  // Names come in the order they were written, and the folder entry is listed with its trailing
  // slash.
  EXPECT_EQ(got.find("list")->as_string(), R"(ok:["docs/","docs/a.txt","raw.bin"])");
  EXPECT_EQ(got.find("empty")->as_string(), "ok:[]");
  // "hello zip" has 9 characters and is repeated 50 times, so the unpacked length is 450.
  EXPECT_EQ(got.find("read")->as_string(), "ok:450");
  EXPECT_EQ(got.find("stored")->as_string(), "ok:[0,1]");
  // Entry names are matched with their case. The comparison stops at the opening bracket, so what
  // the message says after it is not fixed here.
  EXPECT_TRUE(got.find("case")->as_string().starts_with("err:zip 条目不存在: DOCS/a.txt（"));
  EXPECT_TRUE(got.find("crc")->as_string().starts_with("err:解压失败: "))
      << got.find("crc")->as_string();
  EXPECT_TRUE(got.find("not_zip")->as_string().starts_with("err:zip 解析失败: "))
      << got.find("not_zip")->as_string();
  EXPECT_EQ(got.find("one_arg")->as_string(), "err:missing argument 2");
}

TEST_F(ParserChild, CacheProbes) {
  write_file(root_ / "outside.txt", "keep");
  // The link points at a file that already exists, so a write that followed it would change
  // outside.txt. Its content is compared again at the end.
  fs::create_symlink(root_ / "outside.txt", cache_ / "trap.txt");
  // A link to a file that does not exist yet resolves nowhere, so only opening without
  // following links keeps the write from creating it outside.
  fs::create_symlink(root_ / "created-outside.txt", cache_ / "dangling.txt");
  fs::create_directories(root_ / "elsewhere");
  // Here a folder on the way is the link, while the last part of the path is an ordinary new name.
  // Checking only the last part would not catch it.
  fs::create_directory_symlink(root_ / "elsewhere", cache_ / "door");
  // The probes run in this order in one session and share the cache folder. "a\\b.txt" is a single
  // backslash to JavaScript and has to act as a folder separator, which the check on a/b.txt
  // confirms. A Uint8Array is refused, while its buffer is accepted.
  const std::string script = std::string(kProbe) + R"(
probe("fractions", () => host.writeCache("out/a.bin", [3.7, NaN, 255, 0.2, -0.5]));
probe("string", () => host.writeCache("a\\b.txt", "zé"));
probe("buffer", () => host.writeCache("buf.bin", new Uint8Array([1, 2]).buffer));
probe("empty", () => host.writeCache("empty.bin", []));
probe("too_big", () => host.writeCache("big.bin", [256]));
probe("bool_element", () => host.writeCache("bool.bin", [true]));
probe("typed_array", () => host.writeCache("typed/t.bin", new Uint8Array([1])));
probe("dotdot", () => host.writeCache("../x", "a"));
probe("deep_dotdot", () => host.writeCache("a/../../x", "a"));
probe("inner_dotdot", () => host.writeCache("a/../ok.txt", "ok"));
probe("absolute", () => host.writeCache("/x", "a"));
probe("backslash_absolute", () => host.writeCache("\\x", "a"));
probe("link_last", () => host.writeCache("trap.txt", "overwritten"));
probe("link_dangling", () => host.writeCache("dangling.txt", "a"));
probe("link_folder", () => host.writeCache("door/new.txt", "a"));
probe("url", () => host.cacheUrl("img/a.png"));
probe("url_backslash", () => host.cacheUrl("img\\a.png"));
probe("url_dot", () => host.cacheUrl("./img/a.png"));
probe("url_empty", () => host.cacheUrl(""));
probe("url_dotdot", () => host.cacheUrl("../x"));
host.push(JSON.stringify(out));
)";
  const json::Value got = probed(run_script(script, {"write-cache"}));
  const std::string url = "ok:\"plugin-cache://localhost/" + std::string(kSession);
  const std::string outside = "err:写入越界（超出缓存目录）: ";
  const std::string wrong_kind = "err:writeCache 数据须为字符串/ArrayBuffer/数字数组";
  // too_big and bool_element are missing from this table because only the start of their messages
  // is fixed; they are checked after the loop. cacheUrl refuses "../x" with the same words as
  // writeCache, although it writes nothing.
  const std::pair<const char*, std::string> expected[] = {
      {"fractions", "ok:"},
      {"string", "ok:"},
      {"buffer", "ok:"},
      {"empty", "ok:"},
      {"typed_array", wrong_kind},
      {"dotdot", outside + "../x"},
      {"deep_dotdot", outside + "a/../../x"},
      {"inner_dotdot", "ok:"},
      {"absolute", "err:写入越界（不允许绝对路径）"},
      {"backslash_absolute", "err:写入越界（不允许绝对路径）"},
      {"link_last", outside + "trap.txt"},
      {"link_dangling", outside + "dangling.txt"},
      {"link_folder", outside + "door/new.txt"},
      {"url", url + "/img/a.png\""},
      {"url_backslash", url + "/img/a.png\""},
      {"url_dot", url + "/img/a.png\""},
      {"url_empty", url + "/\""},
      {"url_dotdot", outside + "../x"},
  };
  for (const auto& [name, want] : expected) {
    SCOPED_TRACE(name);
    ASSERT_NE(got.find(name), nullptr);
    EXPECT_EQ(got.find(name)->as_string(), want);
  }
  EXPECT_TRUE(got.find("too_big")->as_string().starts_with("err:数组数据转换失败: "));
  EXPECT_TRUE(got.find("bool_element")->as_string().starts_with("err:数组数据转换失败: "));
  // Fractions are cut towards zero and NaN becomes 0, so 3.7, NaN, 255, 0.2 and -0.5 give 3, 0,
  // 255, 0 and 0. The length 5 is given because the literal contains zero bytes and would
  // otherwise end after the first one.
  EXPECT_EQ(read_file(cache_ / "out" / "a.bin"), std::string("\x03\x00\xff\x00\x00", 5));
  EXPECT_EQ(read_file(cache_ / "a" / "b.txt"), "zé");
  EXPECT_EQ(read_file(cache_ / "buf.bin"), std::string("\x01\x02", 2));
  EXPECT_TRUE(fs::exists(cache_ / "empty.bin"));
  EXPECT_EQ(read_file(cache_ / "ok.txt"), "ok");
  EXPECT_TRUE(fs::is_directory(cache_ / "typed"));  // made before the data was refused
  // An error message alone would not prove that nothing was written, so the places the escapes
  // aimed at are checked on disk as well.
  EXPECT_FALSE(fs::exists(root_ / "x"));
  EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "new.txt"));
  EXPECT_EQ(read_file(root_ / "outside.txt"), "keep");
  EXPECT_FALSE(fs::exists(root_ / "created-outside.txt"));
  // Folders that writeCache creates are open to their owner only, which is mode 0700.
  EXPECT_EQ(fs::status(cache_ / "out").permissions() & fs::perms::all, fs::perms::owner_all);
}

// Past its folder's cap, or where it would leave less free disk than the reserve, writeCache ends
// the session and the child, as running out of memory does, whether or not the script catches it.
TEST_F(ParserChild, WritesPastTheCacheBoundsEndTheSessionAndTheChild) {
  // With a cap of 4096, the first write uses 3000 bytes. The second reaches the same file through
  // './a' and still counts 3000, where adding both would give 6000 and stop too early. The third
  // would bring the total to 5000 and ends the session, so 'survived' is not pushed even though
  // the script catches the exception.
  const std::string script =
      "host.writeCache('a', 'x'.repeat(3000)); host.writeCache('./a', 'y'.repeat(3000));"
      "try { host.writeCache('b', 'z'.repeat(2000)); } catch (e) {} host.push('survived');";
  const struct {
    const char* name;
    std::uint64_t limit, reserve;
    std::string text, left;
  } cases[] = {
      // Rewriting a file counts its new size only.
      {"the folder's cap", 4096, 0, "缓存超过上限（4 KiB），已终止解析", std::string(3000, 'y')},
      {"the disk's reserve", 1 << 20, std::uint64_t{1} << 62,
       "磁盘剩余空间不足（须保留 4294967296 GiB），已终止解析", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same fixture, so the file left by the first would otherwise be found by
    // the second.
    fs::remove_all(cache_);
    fs::create_directories(cache_);
    json::Value frame = open(script, {"write-cache"});
    frame.as_object().set("cache_limit", json::Value(c.limit));
    frame.as_object().set("disk_reserve", json::Value(c.reserve));
    const Outcome o = run(json::Array{hello(), std::move(frame), kAbort, kAbort});
    ASSERT_EQ(o.frames.size(), 2u) << o.stderr_text;
    EXPECT_EQ(json::to_string(o.frames[1]),
              json::to_string(object({{"type", "error"},
                                      {"session_id", json::Value(kSession)},
                                      {"message", json::Value(c.text)}})));
    EXPECT_EQ(o.stderr_text, "[parser-host] " + c.text + "\n");
    EXPECT_EQ(o.exit, 1);
    // A missing file counts as empty text, which is what the reserve case expects. In the cap case
    // the 3000 y's show that the rewrite finished before the refused write.
    EXPECT_EQ(fs::exists(cache_ / "a") ? read_file(cache_ / "a") : "", c.left);
    EXPECT_FALSE(fs::exists(cache_ / "b"));
  }
}

// Reading the array's element runs script code, so host.push is entered while writeCache is still
// collecting its data. The inner push takes number 1 and goes out first, the outer write then
// finishes with the value 7, and the session carries on to number 2.
TEST_F(ParserChild, AGetterInWriteCacheDataMayCallHostFunctions) {
  const Outcome o = run_script(
      "const a = [0];\n"
      "Object.defineProperty(a, 0, { get() { host.push('inner'); return 7 } });\n"
      "host.writeCache('re.bin', a); host.push('after')",
      {"write-cache"});
  const std::vector<std::string> want = {render(1, "inner", false), render(2, "after", false)};
  std::vector<std::string> got = texts(o.frames);
  ASSERT_FALSE(got.empty()) << o.stderr_text;
  got.erase(got.begin());
  EXPECT_EQ(got, want);
  EXPECT_EQ(read_file(cache_ / "re.bin"), "\x07");
  EXPECT_EQ(o.exit, 0);
}

// The path "../x" is out of bounds too, so getting the permission message shows that permission is
// checked before the path. cacheUrl only builds a text and works for a plugin that may read but
// not write.
TEST_F(ParserChild, WriteCacheNeedsItsPermissionButCacheUrlDoesNot) {
  const std::string script = std::string(kProbe) + R"(
probe("write", () => host.writeCache("../x", "a"));
probe("url", () => host.cacheUrl("a.png"));
host.push(JSON.stringify(out));
)";
  const json::Value got = probed(run_script(script, {"read-file"}));
  EXPECT_EQ(got.find("write")->as_string(), "err:插件未声明 write-cache 权限");
  EXPECT_EQ(got.find("url")->as_string(),
            "ok:\"plugin-cache://localhost/" + std::string(kSession) + "/a.png\"");
}

}  // namespace
