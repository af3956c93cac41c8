/*
 * Parses version text and assembles the context record from fixed texts, the icon, the access
 * rules and an asset table. The start-up entry runs build_app_context on its own thread and blocks
 * until that thread has finished, so the caller sees an ordinary synchronous call. Every failure
 * travels back as text in the Result, the first failing step ending the build. No state outlives a
 * call.
 */
#include "context/context.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <string>

namespace kes::context {
namespace {

// kBigStackThreadFailure spells this size out as "8MiB", so the two must change together.
constexpr std::size_t kBuilderStack = 8u * 1024 * 1024;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Reads one of the three core numbers; whole serves only the error text. "0" passes, while "" and
// "01" are refused.
Result<std::uint64_t> numeric_part(std::string_view part, std::string_view whole) {
  if (part.empty() || (part.size() > 1 && part[0] == '0'))
    return fail("invalid version " + std::string(whole));
  std::uint64_t n = 0;
  for (char c : part) {
    // The bound is tested before multiplying, so n * 10 + 9 cannot wrap: n may be at most
    // 1844674407370955160, which makes 18446744073709551609 the largest result.
    if (!is_digit(c) || n > (UINT64_MAX - 9) / 10)
      return fail("invalid version " + std::string(whole));
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones of a pre-release carry no
// leading zero.
bool valid_identifiers(std::string_view text, bool numeric_without_zero) {
  std::size_t from = 0;
  for (;;) {
    std::size_t dot = text.find('.', from);
    std::string_view id = text.substr(from, dot == std::string_view::npos ? dot : dot - from);
    // Also catches a leading, doubled or trailing dot: for "rc." the second round starts at the
    // end of the text and finds nothing.
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
      numeric = numeric && is_digit(c);
    }
    if (numeric_without_zero && numeric && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    from = dot + 1;
  }
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The plus is cut off before the dash is looked for, because build metadata may itself hold a
  // dash: "1.2.3+a-b" has no pre-release.
  if (std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build_metadata = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build_metadata, false))
      return fail("invalid version " + std::string(text));
    core = core.substr(0, plus);
  }
  if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true))
      return fail("invalid version " + std::string(text));
    core = core.substr(0, dash);
  }
  std::size_t first = core.find('.');
  std::size_t second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (second == std::string_view::npos) return fail("invalid version " + std::string(text));
  auto major = numeric_part(core.substr(0, first), text);
  auto minor = numeric_part(core.substr(first + 1, second - first - 1), text);
  auto patch = numeric_part(core.substr(second + 1), text);
  if (!major || !minor || !patch) return fail("invalid version " + std::string(text));
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

Result<AppContext> build_app_context(AssetTable assets) {
  AppContext ctx;
  ctx.config.identifier = std::string(kIdentifier);
  ctx.config.product_name = std::string(kProductName);
  ctx.config.main_binary_name = std::string(kMainBinaryName);
  ctx.config.version = std::string(kVersionText);

  auto version = parse_semver(kVersionText);
  if (!version) return fail(version.error());
  ctx.package = PackageIdentity{std::string(kProductName), std::move(*version), "",
                                std::string(kProductName), std::string(kMainBinaryName)};

  ctx.default_window_icon = default_window_icon();
  auto rules = build_access_rules();
  if (!rules) return fail(rules.error());
  ctx.access = std::move(*rules);
  // Copies of the context share this one immutable table instead of duplicating it.
  ctx.assets = std::make_shared<const AssetTable>(std::move(assets));
  return ctx;
}

Result<AppContext> build_context_on_big_stack() {
  // Lives on the caller's stack and is written by the builder thread, so no path may return
  // between a successful pthread_create and the join.
  struct Job {
    Result<AppContext> out =
        fail("building the application context failed: the builder did not run");
  } job;
  // The plus turns the captureless lambda into the plain function pointer pthread_create takes;
  // the job therefore arrives through data.
  auto body = +[](void* data) -> void* {
    auto* j = static_cast<Job*>(data);
    // Nothing may unwind out of the thread: running out of memory becomes a failed result.
    try {
      auto built = build_app_context(AssetTable::embedded());
      if (built)
        j->out = std::move(built);
      else
        j->out = fail("building the application context failed: " + built.error());
    } catch (const std::exception& e) {
      j->out = fail(std::string("building the application context failed: ") + e.what());
    } catch (...) {
      j->out = fail("building the application context failed");
    }
    return nullptr;
  };
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail(std::string(kBigStackThreadFailure));
  pthread_attr_setstacksize(&attr, kBuilderStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, body, &job);
  // Released before rc is looked at, so both outcomes free it; a running thread no longer needs
  // its attributes.
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(std::string(kBigStackThreadFailure));
  pthread_join(thread, nullptr);
  // A member of a local is not moved implicitly on return, hence the explicit move.
  return std::move(job.out);
}

}  // namespace kes::context
