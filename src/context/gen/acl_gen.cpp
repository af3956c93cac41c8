// kes_acl_gen CATALOGUE SHELL_MODULES HOLDINGS OUT_CPP
//
// Turns the command catalogue, the shell modules' manifests and the per-kind holdings into the
// access data compiled into the program: every manifest with its permissions and default set,
// and the command access table expanded row by row. Any name that does not resolve (a command
// the catalogue lacks, a permission or set a manifest lacks, an undeclared scope) fails the build.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& message) {
  std::cerr << "kes_acl_gen: " << message << "\n";
  std::exit(1);
}

struct Line {
  std::string file;
  int number = 0;
  std::vector<std::string> words;
  int indent = 0;
  std::string where() const { return file + ":" + std::to_string(number); }
};

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Directive lines with their continuation lines (indented by four or more blanks) joined on.
std::vector<Line> read_directives(const std::string& path) {
  std::vector<Line> out;
  std::istringstream in(read_all(path));
  int number = 0;
  for (std::string text; std::getline(in, text);) {
    ++number;
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos || text[first] == '#') continue;
    if (text.find('\t') != std::string::npos) die(path + ":" + std::to_string(number) + ": tab");
    auto words = split_words(text);
    if (first >= 4) {
      if (out.empty()) die(path + ":" + std::to_string(number) + ": continuation of nothing");
      out.back().words.insert(out.back().words.end(), words.begin(), words.end());
      continue;
    }
    out.push_back(Line{path, number, std::move(words), static_cast<int>(first)});
  }
  return out;
}

std::vector<std::string> read_catalogue(const std::string& path) {
  std::vector<std::string> names;
  std::istringstream in(read_all(path));
  for (std::string text; std::getline(in, text);) {
    if (text.empty() || text[0] == '#') continue;
    std::string name = text.substr(0, text.find('\t'));
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

std::string dashed(const std::string& command) {
  std::string out = command;
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed, denied;
  std::optional<std::vector<std::string>> scope_urls;
};

struct Manifest {
  std::string key;
  std::string command_module;  // "" for the application's own commands
  std::map<std::string, Permission> permissions;
  std::vector<std::string> default_set;
};

struct Grant {
  int kind = 0;
  int origin = 0;  // 0 local, n the remote pattern n-1
  std::uint64_t scope = 0;
};

struct Kind {
  std::string pattern;
  bool remote = false;
  std::vector<std::string> app;    // commands
  std::vector<std::string> shell;  // "<manifest>:<id>[@scope]"
  std::string where;
};

void add_permission(Manifest& m, Permission p, const std::string& where) {
  std::string id = p.identifier;
  if (!m.permissions.emplace(id, std::move(p)).second)
    die(where + ": permission " + id + " twice in " + m.key);
}

std::vector<Manifest> read_shell_modules(const std::string& path) {
  std::vector<Manifest> out;
  for (const Line& line : read_directives(path)) {
    const auto& w = line.words;
    if (w[0] == "module") {
      if (w.size() != 3) die(line.where() + ": module <key> <command module>");
      for (const auto& m : out)
        if (m.key == w[1]) die(line.where() + ": manifest " + w[1] + " twice");
      out.push_back(Manifest{w[1], w[2] == "-" ? "" : w[2], {}, {}});
      continue;
    }
    if (out.empty()) die(line.where() + ": " + w[0] + " outside a module");
    Manifest& m = out.back();
    if (w[0] == "commands") {
      for (std::size_t i = 1; i < w.size(); ++i) {
        add_permission(m, Permission{"allow-" + dashed(w[i]), {w[i]}, {}, std::nullopt},
                       line.where());
        add_permission(m, Permission{"deny-" + dashed(w[i]), {}, {w[i]}, std::nullopt},
                       line.where());
      }
    } else if (w[0] == "permission") {
      if (w.size() < 2) die(line.where() + ": permission <identifier> ...");
      Permission p{w[1], {}, {}, std::nullopt};
      for (std::size_t i = 2; i < w.size(); ++i) {
        const std::string& a = w[i];
        if (a.rfind("allow=", 0) == 0) {
          p.allowed.push_back(a.substr(6));
        } else if (a.rfind("deny=", 0) == 0) {
          p.denied.push_back(a.substr(5));
        } else if (a.rfind("scope=", 0) == 0) {
          if (!p.scope_urls) p.scope_urls.emplace();
          p.scope_urls->push_back(a.substr(6));
        } else {
          die(line.where() + ": unknown permission field " + a);
        }
      }
      add_permission(m, std::move(p), line.where());
    } else if (w[0] == "default") {
      m.default_set.assign(w.begin() + 1, w.end());
    } else {
      die(line.where() + ": unknown directive " + w[0]);
    }
  }
  // Every permission names commands of its own module; every default member resolves.
  for (const auto& m : out) {
    std::set<std::string> commands;
    for (const auto& [id, p] : m.permissions)
      if (id.rfind("allow-", 0) == 0 && p.allowed.size() == 1 &&
          id == "allow-" + dashed(p.allowed[0]))
        commands.insert(p.allowed[0]);
    for (const auto& [id, p] : m.permissions) {
      for (const auto& c : p.allowed)
        if (!commands.count(c)) die(path + ": " + m.key + " " + id + " allows unknown " + c);
      for (const auto& c : p.denied)
        if (!commands.count(c)) die(path + ": " + m.key + " " + id + " denies unknown " + c);
    }
    for (const auto& member : m.default_set) {
      if (m.command_module.empty() && m.key == "core") {
        std::size_t colon = member.rfind(':');
        std::string target = member.substr(0, colon);
        bool found =
            colon != std::string::npos && member.substr(colon + 1) == "default" &&
            std::any_of(out.begin(), out.end(), [&](const Manifest& o) { return o.key == target; });
        if (!found) die(path + ": core default member " + member + " names no set");
      } else if (!m.permissions.count(member)) {
        die(path + ": " + m.key + " default member " + member + " is no permission");
      }
    }
  }
  return out;
}

struct Holdings {
  std::map<std::string, std::string> exceptions;  // command -> identifier
  std::vector<std::string> default_set;           // commands
  std::map<std::uint64_t, std::vector<std::string>> scopes;
  std::vector<std::string> remote;
  std::vector<Kind> kinds;
};

Holdings read_holdings(const std::string& path) {
  Holdings h;
  for (const Line& line : read_directives(path)) {
    const auto& w = line.words;
    if (w[0] == "exception") {
      if (w.size() != 3) die(line.where() + ": exception <command> <identifier>");
      h.exceptions[w[1]] = w[2];
    } else if (w[0] == "default") {
      h.default_set.assign(w.begin() + 1, w.end());
    } else if (w[0] == "scope") {
      if (w.size() < 3) die(line.where() + ": scope <id> <url>...");
      std::uint64_t id = std::stoull(w[1]);
      if (id == 0 || h.scopes.count(id)) die(line.where() + ": scope id " + w[1]);
      h.scopes[id].assign(w.begin() + 2, w.end());
    } else if (w[0] == "remote") {
      h.remote.assign(w.begin() + 1, w.end());
    } else if (w[0] == "kind") {
      if (w.size() < 2 || w.size() > 3 || (w.size() == 3 && w[2] != "local+remote"))
        die(line.where() + ": kind <pattern> [local+remote]");
      for (const auto& k : h.kinds)
        if (k.pattern == w[1]) die(line.where() + ": kind " + w[1] + " twice");
      h.kinds.push_back(Kind{w[1], w.size() == 3, {}, {}, line.where()});
    } else if (w[0] == "app" || w[0] == "shell") {
      if (h.kinds.empty()) die(line.where() + ": " + w[0] + " outside a kind");
      auto& list = w[0] == "app" ? h.kinds.back().app : h.kinds.back().shell;
      list.insert(list.end(), w.begin() + 1, w.end());
    } else {
      die(line.where() + ": unknown directive " + w[0]);
    }
  }
  if (h.remote.empty()) die(path + ": no remote patterns");
  return h;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string string_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += quoted(s) + ", ";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) die("usage: kes_acl_gen CATALOGUE SHELL_MODULES HOLDINGS OUT_CPP");
  const std::vector<std::string> catalogue = read_catalogue(argv[1]);
  const std::set<std::string> known(catalogue.begin(), catalogue.end());
  if (known.size() != catalogue.size()) die(std::string(argv[1]) + ": a command twice");
  std::vector<Manifest> shell = read_shell_modules(argv[2]);
  const Holdings h = read_holdings(argv[3]);
  const std::string holdings_path = argv[3];

  // The application's manifest: one allow permission per catalogue command.
  Manifest app{"__app-acl__", "", {}, {}};
  for (const auto& [command, id] : h.exceptions)
    if (!known.count(command)) die(holdings_path + ": exception for unknown command " + command);
  std::map<std::string, std::string> app_identifier;
  for (const auto& command : catalogue) {
    auto ex = h.exceptions.find(command);
    std::string id = ex != h.exceptions.end() ? ex->second : "allow-" + dashed(command);
    app_identifier[command] = id;
    add_permission(app, Permission{id, {command}, {}, std::nullopt}, argv[1]);
  }
  std::set<std::string> seen_default;
  for (const auto& command : h.default_set) {
    if (!known.count(command))
      die(holdings_path + ": default set names unknown command " + command);
    if (!seen_default.insert(command).second)
      die(holdings_path + ": " + command + " twice in default");
    app.default_set.push_back(app_identifier[command]);
  }

  auto find_manifest = [&](const std::string& key) -> Manifest* {
    for (auto& m : shell)
      if (m.key == key) return &m;
    return nullptr;
  };

  // Rows: command key -> grants, in kind order.
  std::map<std::string, std::vector<Grant>> rows;
  std::map<std::string, std::vector<std::string>> global_scopes;
  std::set<std::string> held_app;
  for (std::size_t k = 0; k < h.kinds.size(); ++k) {
    const Kind& kind = h.kinds[k];
    const int origins = kind.remote ? 1 + static_cast<int>(h.remote.size()) : 1;
    auto grant = [&](const std::string& key, std::uint64_t scope) {
      for (int o = 0; o < origins; ++o) rows[key].push_back(Grant{static_cast<int>(k), o, scope});
    };
    for (const auto& token : kind.app) {
      std::vector<std::string> commands;
      if (token == "@default") {
        commands = h.default_set;
      } else if (token[0] == '@') {
        die(kind.where + ": unknown set " + token);
      } else {
        if (!known.count(token))
          die(kind.where + ": " + kind.pattern + " holds unknown command " + token);
        commands = {token};
      }
      for (const auto& c : commands) {
        grant(c, 0);
        held_app.insert(c);
      }
    }
    for (const auto& token : kind.shell) {
      std::string name = token;
      std::uint64_t scope = 0;
      if (auto at = name.find('@'); at != std::string::npos) {
        scope = std::stoull(name.substr(at + 1));
        if (!h.scopes.count(scope)) die(kind.where + ": " + token + " names undeclared scope");
        name = name.substr(0, at);
      }
      std::size_t colon = name.rfind(':');
      if (colon == std::string::npos) die(kind.where + ": " + token + " needs <manifest>:<id>");
      Manifest* m = find_manifest(name.substr(0, colon));
      if (!m) die(kind.where + ": " + token + " names no manifest");
      std::string id = name.substr(colon + 1);
      // A set counts as its members; a member of the core set names another manifest's set.
      std::vector<std::pair<Manifest*, std::string>> reached;
      if (id == "default") {
        for (const auto& member : m->default_set) {
          if (m->key == "core") {
            Manifest* target = find_manifest(member.substr(0, member.rfind(':')));
            for (const auto& inner : target->default_set) reached.push_back({target, inner});
          } else {
            reached.push_back({m, member});
          }
        }
      } else {
        if (!m->permissions.count(id)) die(kind.where + ": " + token + " names no permission");
        reached.push_back({m, id});
      }
      for (const auto& [owner, pid] : reached) {
        const Permission& p = owner->permissions.at(pid);
        if (!p.denied.empty()) die(kind.where + ": " + token + " would hold a denial");
        for (const auto& c : p.allowed) grant("plugin:" + owner->command_module + "|" + c, scope);
        if (p.scope_urls) {
          auto& g = global_scopes[owner->command_module];
          g.insert(g.end(), p.scope_urls->begin(), p.scope_urls->end());
        }
      }
    }
  }
  for (const auto& c : catalogue)
    if (!held_app.count(c))
      std::cerr << "kes_acl_gen: warning: no window kind holds " << c << "; pages cannot call it\n";

  // Output.
  std::ostringstream o;
  o << "// Generated by kes_acl_gen from catalogue.tsv, shell_modules.txt and holdings.txt.\n"
       "// Do not edit.\n"
       "#include \"context/acl_data.h\"\n\n"
       "namespace kes::context::acl_data {\nnamespace {\n\n";
  std::vector<const Manifest*> all{&app};
  for (const auto& m : shell) all.push_back(&m);
  int list_no = 0;
  auto emit_list = [&](const std::vector<std::string>& items) {
    std::string name = "kList" + std::to_string(list_no++);
    o << "constexpr std::string_view " << name << "[] = {" << string_list(items)
      << (items.empty() ? "\"\"" : "") << "};\n";
    return items.empty() ? std::string("std::span<const std::string_view>()")
                         : "std::span<const std::string_view>(" + name + ")";
  };
  std::vector<std::string> manifest_rows;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Manifest& m = *all[i];
    std::vector<std::string> perm_rows;
    for (const auto& [id, p] : m.permissions) {
      std::string scope = p.scope_urls ? emit_list(*p.scope_urls) : "{}";
      perm_rows.push_back("{" + quoted(id) + ", " + quoted(p.allowed.empty() ? "" : p.allowed[0]) +
                          ", " + quoted(p.denied.empty() ? "" : p.denied[0]) + ", " + scope + ", " +
                          (p.scope_urls ? "true" : "false") + "}");
      if (p.allowed.size() > 1 || p.denied.size() > 1) die(m.key + " " + id + ": several commands");
    }
    std::string def = emit_list(m.default_set);
    std::string perms = "kPerms" + std::to_string(i);
    if (perm_rows.empty()) {
      manifest_rows.push_back("{" + quoted(m.key) + ", {}, " + def + "}");
      continue;
    }
    o << "constexpr Permission " << perms << "[] = {\n";
    for (const auto& r : perm_rows) o << "    " << r << ",\n";
    o << "};\n";
    manifest_rows.push_back("{" + quoted(m.key) + ", " + perms + ", " + def + "}");
  }
  o << "\nconstexpr Manifest kManifests[] = {\n";
  for (const auto& r : manifest_rows) o << "    " << r << ",\n";
  o << "};\n\n";

  std::vector<std::string> kind_names;
  for (const auto& k : h.kinds) kind_names.push_back(k.pattern);
  o << "constexpr std::string_view kKinds[] = {" << string_list(kind_names) << "};\n";
  o << "constexpr std::string_view kRemote[] = {" << string_list(h.remote) << "};\n\n";

  o << "constexpr Grant kGrants[] = {\n";
  std::vector<std::string> row_lines;
  std::size_t first = 0;
  for (const auto& [key, grants] : rows) {
    o << "    ";
    for (const auto& g : grants) o << "{" << g.kind << ", " << g.origin << ", " << g.scope << "}, ";
    o << "\n";
    row_lines.push_back("{" + quoted(key) + ", " + std::to_string(first) + ", " +
                        std::to_string(grants.size()) + "}");
    first += grants.size();
  }
  o << "};\n\nconstexpr Row kRows[] = {\n";
  for (const auto& r : row_lines) o << "    " << r << ",\n";
  o << "};\n\n";

  std::vector<std::string> scope_rows, global_rows;
  for (const auto& [id, urls] : h.scopes)
    scope_rows.push_back("{" + std::to_string(id) + ", " + emit_list(urls) + "}");
  for (const auto& [module, urls] : global_scopes)
    global_rows.push_back("{" + quoted(module) + ", " + emit_list(urls) + "}");
  // Zero-length arrays do not exist: an empty table becomes an empty span.
  auto emit_table = [&](const char* type, const char* name, const std::vector<std::string>& items) {
    if (items.empty()) return;
    o << "constexpr " << type << " " << name << "[] = {\n";
    for (const auto& r : items) o << "    " << r << ",\n";
    o << "};\n";
  };
  auto span_of = [](const char* type, const char* name, bool empty) {
    return empty ? std::string("std::span<const ") + type + ">()" : std::string(name);
  };
  if (rows.empty()) die("no window kind holds anything");
  emit_table("Scope", "kScopes", scope_rows);
  emit_table("GlobalScope", "kGlobalScopes", global_rows);
  o << "\n}  // namespace\n\n"
       "std::span<const Manifest> manifests() { return kManifests; }\n"
       "std::span<const std::string_view> kinds() { return kKinds; }\n"
       "std::span<const std::string_view> remote_patterns() { return kRemote; }\n"
       "std::span<const Grant> grants() { return kGrants; }\n"
       "std::span<const Row> rows() { return kRows; }\n"
       "std::span<const Scope> command_scopes() { return "
    << span_of("Scope", "kScopes", scope_rows.empty()) << "; }\n"
    << "std::span<const GlobalScope> global_scopes() { return "
    << span_of("GlobalScope", "kGlobalScopes", global_rows.empty()) << "; }\n\n"
    << "}  // namespace kes::context::acl_data\n";

  std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
  out << o.str();
  if (!out) die(std::string("cannot write ") + argv[4]);
  return 0;
}
