// Build-time generator: turns the command catalogue (catalogue.tsv) into C++ — one tag type per
// command with its argument record, the argument readers in catalogue order, and the dispatch
// table — and into the front end's TypeScript map of every command's arguments and reply. Any
// malformed line stops the build with its line number.
//
//   kes_catalogue_gen <catalogue.tsv> <out-dir>
//   writes <out-dir>/commands/catalogue_gen.h and <out-dir>/commands/catalogue_gen.cpp
//   kes_catalogue_gen --ts <catalogue.tsv> <file.ts>
//   writes the TypeScript map (committed as ui/src/catalogue.gen.ts, so that the front end type
//   checks on its own)
//   kes_catalogue_gen --check-ts <catalogue.tsv> <file.ts>
//   fails when <file.ts> is not what --ts would write
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Arg {
  std::string key;
  std::string type;  // catalogue type, without the optional mark
  bool optional = false;
  std::string supplied;  // "app", "webview" or "window" for values the shell supplies
};

struct Command {
  std::string name, kind, module, args_text, result, body;  // body: another command's name
  std::vector<Arg> args;
  int line = 0;
};

[[noreturn]] void die(int line, const std::string& why) {
  std::cerr << "catalogue.tsv:" << line << ": " << why << "\n";
  std::exit(1);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

bool is_ident(const std::string& s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// The C++ type of a catalogue type, or nothing when the type is not known.
std::optional<std::string> cpp_type(const std::string& t) {
  static const std::map<std::string, std::string> plain = {
      {"string", "std::string"},       {"bool", "bool"},         {"i32", "std::int32_t"},
      {"i64", "std::int64_t"},         {"u32", "std::uint32_t"}, {"u64", "std::uint64_t"},
      {"usize", "::kes::json::Usize"}, {"f64", "double"},        {"value", "::kes::json::Value"}};
  if (auto it = plain.find(t); it != plain.end()) return it->second;
  auto inner = [&](const char* prefix) -> std::optional<std::string> {
    std::string p = prefix;
    if (t.size() > p.size() + 1 && t.compare(0, p.size(), p) == 0 && t.back() == '>')
      return t.substr(p.size(), t.size() - p.size() - 1);
    return std::nullopt;
  };
  if (auto e = inner("list<")) {
    auto et = cpp_type(*e);
    if (!et) return std::nullopt;
    return "std::vector<" + *et + ">";
  }
  if (auto e = inner("map<")) {
    auto et = cpp_type(*e);
    if (!et) return std::nullopt;
    return "std::map<std::string, " + *et + ">";
  }
  // An argument record, named in kes::commands by commands/arg_records.h.
  if (is_ident(t) && std::isupper(static_cast<unsigned char>(t[0]))) return "::kes::commands::" + t;
  return std::nullopt;
}

// The TypeScript type of a catalogue type, as the reply's JSON reads. Argument and reply records
// are looked up in the front end's `Records` map, so a record the front end has not described
// fails its type check. A `value` is any JSON the page must inspect itself: `unknown`.
std::optional<std::string> ts_type(const std::string& t) {
  static const std::map<std::string, std::string> plain = {
      {"string", "string"}, {"bool", "boolean"}, {"i32", "number"},   {"i64", "number"},
      {"u32", "number"},    {"u64", "number"},   {"usize", "number"}, {"f64", "number"},
      {"value", "unknown"}, {"null", "null"}};
  if (auto it = plain.find(t); it != plain.end()) return it->second;
  if (!t.empty() && t.back() == '?') {
    auto inner = ts_type(t.substr(0, t.size() - 1));
    if (!inner) return std::nullopt;
    return *inner + " | null";
  }
  auto inner = [&](const char* prefix) -> std::optional<std::string> {
    std::string p = prefix;
    if (t.size() > p.size() + 1 && t.compare(0, p.size(), p) == 0 && t.back() == '>')
      return ts_type(t.substr(p.size(), t.size() - p.size() - 1));
    return std::nullopt;
  };
  if (auto e = inner("list<")) {
    if (e->find(' ') != std::string::npos) return "(" + *e + ")[]";
    return *e + "[]";
  }
  if (auto e = inner("map<")) return "Record<string, " + *e + ">";
  if (is_ident(t) && std::isupper(static_cast<unsigned char>(t[0]))) return "Records['" + t + "']";
  return std::nullopt;
}

std::string member_name(const std::string& key) {
  static const std::set<std::string> reserved = {
      "and",      "auto",     "bool",      "break",    "case",      "catch",   "char",   "class",
      "const",    "continue", "default",   "delete",   "do",        "double",  "else",   "enum",
      "explicit", "export",   "extern",    "false",    "float",     "for",     "friend", "goto",
      "if",       "inline",   "int",       "long",     "namespace", "new",     "not",    "operator",
      "or",       "private",  "protected", "public",   "register",  "return",  "short",  "signed",
      "sizeof",   "static",   "struct",    "switch",   "template",  "this",    "throw",  "true",
      "try",      "typedef",  "union",     "unsigned", "using",     "virtual", "void",   "volatile",
      "while",    "xor"};
  return reserved.count(key) ? key + "_" : key;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::vector<Command> read_catalogue(const std::string& path) {
  std::ifstream in(path);
  if (!in) die(0, "cannot open " + path);
  std::vector<Command> out;
  std::set<std::string> names;
  std::string text;
  int line = 0;
  while (std::getline(in, text)) {
    ++line;
    if (!text.empty() && text.back() == '\r') die(line, "carriage return in line");
    if (text.empty() || text[0] == '#') continue;
    auto cols = split(text, '\t');
    if (cols.size() < 5 || cols.size() > 6) die(line, "expected 5 or 6 tab-separated columns");
    Command c;
    c.line = line;
    c.name = cols[0];
    c.kind = cols[1];
    c.module = cols[2];
    c.args_text = cols[3];
    c.result = cols[4];
    if (!is_ident(c.name) || c.name != [&] {
          std::string lower;
          for (char ch : c.name) lower += static_cast<char>(std::tolower(ch));
          return lower;
        }())
      die(line, "command name must be lower-case snake_case: " + c.name);
    if (!names.insert(c.name).second) die(line, "duplicate command " + c.name);
    if (c.kind != "sync" && c.kind != "async" && c.kind != "inline")
      die(line, "kind must be sync, async or inline");
    if (!is_ident(c.module)) die(line, "bad module name");
    if (c.result.empty()) die(line, "empty result column");
    if (cols.size() == 6 && !cols[5].empty()) {
      for (const auto& note : split(cols[5], ' ')) {
        if (note.rfind("body=", 0) == 0)
          c.body = note.substr(5);
        else
          die(line, "unknown note " + note);
      }
    }
    if (c.args_text != "-") {
      std::set<std::string> keys;
      for (const auto& tok : split(c.args_text, ' ')) {
        Arg a;
        if (tok == "@app" || tok == "@webview" || tok == "@window") {
          a.supplied = tok.substr(1);
        } else {
          auto colon = tok.find(':');
          if (colon == std::string::npos) die(line, "argument without type: " + tok);
          a.key = tok.substr(0, colon);
          a.type = tok.substr(colon + 1);
          if (!a.type.empty() && a.type.back() == '?') {
            a.optional = true;
            a.type.pop_back();
          }
          if (!is_ident(a.key)) die(line, "bad argument key: " + a.key);
          if (!cpp_type(a.type)) die(line, "unknown argument type: " + a.type);
          if (!keys.insert(a.key).second) die(line, "duplicate argument key: " + a.key);
        }
        c.args.push_back(a);
      }
    }
    out.push_back(std::move(c));
  }
  for (const auto& c : out) {
    if (c.body.empty()) continue;
    bool found = false;
    for (const auto& o : out) {
      if (o.name != c.body) continue;
      found = true;
      if (!o.body.empty()) die(c.line, "body=" + c.body + " names a command that borrows a body");
      if (o.args_text != c.args_text) die(c.line, "body=" + c.body + " needs the same arguments");
    }
    if (!found) die(c.line, "body=" + c.body + " names no command");
  }
  return out;
}

void write_if_changed(const std::filesystem::path& path, const std::string& text) {
  std::ifstream old(path, std::ios::binary);
  if (old) {
    std::stringstream ss;
    ss << old.rdbuf();
    if (ss.str() == text) return;
  }
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) die(0, "cannot write " + path.string());
}

std::string kind_enum(const std::string& kind) {
  if (kind == "sync") return "Kind::Sync";
  if (kind == "async") return "Kind::Async";
  return "Kind::Inline";
}

// The front end's map: for every command the named arguments a page passes (values the shell
// supplies itself are left out) and the reply. A reply column that names no type is left
// `unknown`, with the column's text beside it.
std::string typescript_map(const std::vector<Command>& cmds) {
  std::ostringstream ts;
  ts << "// Generated from src/commands/catalogue.tsv by kes_catalogue_gen. Do not edit: after a\n"
        "// change to the catalogue run `cmake --build build --target catalogue_ts`.\n"
        "import type { Records } from './records';\n\n"
        "/** The named arguments of each catalogue command, as the page passes them. */\n"
        "export interface CatalogueArgs {\n";
  for (const auto& c : cmds) {
    std::string fields;
    for (const auto& a : c.args) {
      if (!a.supplied.empty()) continue;
      if (!fields.empty()) fields += "; ";
      std::string t = *ts_type(a.type);
      fields += a.key + (a.optional ? "?: " + t + " | null" : ": " + t);
    }
    ts << "  " << c.name << ": "
       << (fields.empty() ? "Record<string, never>" : "{ " + fields + " }") << ";\n";
  }
  ts << "}\n\n/** What a successful reply of each catalogue command carries. */\n"
        "export interface CatalogueReplies {\n";
  for (const auto& c : cmds) {
    auto t = ts_type(c.result);
    ts << "  " << c.name << ": " << (t ? *t : "unknown") << ";";
    if (!t) ts << "  // " << c.result;
    ts << "\n";
  }
  ts << "}\n\nexport type CatalogueCommand = keyof CatalogueArgs;\n";
  return ts.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && (std::string(argv[1]) == "--ts" || std::string(argv[1]) == "--check-ts")) {
    std::string text = typescript_map(read_catalogue(argv[2]));
    std::filesystem::path target = argv[3];
    if (std::string(argv[1]) == "--ts") {
      write_if_changed(target, text);
      return 0;
    }
    std::ifstream old(target, std::ios::binary);
    std::stringstream ss;
    if (old) ss << old.rdbuf();
    if (!old || ss.str() != text) {
      std::cerr << target.string() << " does not match catalogue.tsv: regenerate it with "
                << "`cmake --build <build-dir> --target catalogue_ts` and commit it\n";
      return 1;
    }
    return 0;
  }
  if (argc != 3) {
    std::cerr << "usage: kes_catalogue_gen <catalogue.tsv> <out-dir>\n"
                 "       kes_catalogue_gen --ts|--check-ts <catalogue.tsv> <file.ts>\n";
    return 2;
  }
  auto cmds = read_catalogue(argv[1]);
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < cmds.size(); ++i) index[cmds[i].name] = i;

  std::ostringstream h;
  h << "// Generated from src/commands/catalogue.tsv by kes_catalogue_gen. Do not edit.\n"
       "#pragma once\n\n#include <cstddef>\n#include <cstdint>\n#include <map>\n"
       "#include <optional>\n#include <string>\n#include <string_view>\n#include <vector>\n\n"
       "#include \"commands/arg_records.h\"\n#include \"json/json.h\"\n\n"
       "namespace kes::commands {\n\ninline constexpr std::size_t kCommandCount = "
    << cmds.size()
    << ";\n\n// One tag per command: its name, its place in the catalogue, the slot of its body "
       "and\n"
       "// the arguments its body receives, read in catalogue order.\nnamespace cmd {\n\n";
  // Commands that borrow a body come last, after the command whose arguments they share.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < cmds.size(); ++i) {
      const auto& c = cmds[i];
      if ((pass == 0) != c.body.empty()) continue;
      h << "struct " << c.name
        << " {\n  static constexpr std::string_view name = " << quoted(c.name)
        << ";\n  static constexpr std::size_t index = " << i << ";\n";
      if (!c.body.empty()) {
        h << "  static constexpr std::size_t body_index = " << index[c.body]
          << ";\n  using Args = " << c.body << "::Args;\n};\n\n";
        continue;
      }
      h << "  static constexpr std::size_t body_index = index;\n  struct Args {\n";
      for (const auto& a : c.args) {
        if (a.supplied == "webview")
          h << "    std::string webview;  // label of the calling web view\n";
        if (a.supplied == "window")
          h << "    std::string window;  // label of the calling window\n";
        if (!a.supplied.empty()) continue;
        std::string t = *cpp_type(a.type);
        if (a.optional) t = "std::optional<" + t + ">";
        h << "    " << t << " " << member_name(a.key) << "{};\n";
      }
      h << "  };\n};\n\n";
    }
  }
  h << "}  // namespace cmd\n\n}  // namespace kes::commands\n";

  std::ostringstream cpp;
  cpp << "// Generated from src/commands/catalogue.tsv by kes_catalogue_gen. Do not edit.\n"
         "#include \"commands/catalogue_gen.h\"\n#include \"commands/wrapper.h\"\n\n"
         "namespace kes::commands {\nnamespace {\n\n";
  // A command that borrows another's body still reads (and names itself in) its own arguments.
  for (const auto& c : cmds) {
    cpp << "Result<cmd::" << c.name << "::Args> read_" << c.name
        << "([[maybe_unused]] const Call& call) {\n  cmd::" << c.name << "::Args a;\n";
    for (const auto& a : c.args) {
      if (a.supplied == "webview") cpp << "  a.webview = call.webview_label;\n";
      if (a.supplied == "window") {
        cpp << "  if (call.webview_label.empty() || call.webview_label != call.window_label)\n"
               "    return fail(std::string(kNotAWebviewWindow));\n"
               "  a.window = call.window_label;\n";
      }
      if (!a.supplied.empty()) continue;
      std::string t = *cpp_type(a.type);
      cpp << "  {\n    auto v = json::" << (a.optional ? "opt_arg<" : "arg<") << t
          << ">(call.args, " << quoted(c.name) << ", " << quoted(a.key)
          << ");\n    if (!v) return fail(std::move(v).error());\n    a." << member_name(a.key)
          << " = std::move(*v);\n  }\n";
    }
    cpp << "  return a;\n}\n\n";
  }
  cpp << "}  // namespace\n\n";
  for (const auto& c : cmds) {
    cpp << "template <>\nResult<cmd::" << c.name << "::Args> read_args<cmd::" << c.name
        << ">(const Call& call) {\n  return read_" << c.name << "(call);\n}\n";
  }
  cpp << "\nnamespace {\nconstexpr CommandEntry kEntries[] = {\n";
  for (const auto& c : cmds) {
    cpp << "    {" << quoted(c.name) << ", " << kind_enum(c.kind) << ", " << quoted(c.module)
        << ", " << quoted(c.args_text) << ", " << quoted(c.result) << ", cmd::" << c.name
        << "::body_index, &run_command<cmd::" << c.name << ">},\n";
  }
  cpp << "};\n}  // namespace\n\nstd::span<const CommandEntry> catalogue() { return kEntries; }\n\n"
         "}  // namespace kes::commands\n";

  std::filesystem::path out = argv[2];
  write_if_changed(out / "commands" / "catalogue_gen.h", h.str());
  write_if_changed(out / "commands" / "catalogue_gen.cpp", cpp.str());
  return 0;
}
