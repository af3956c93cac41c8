#include "app/open_args.h"

#include <system_error>
#include <utility>

#include "app/app_state.h"
#include "logger/logger.h"
#include "tab/pages.h"

namespace kes::lib {
namespace fs = std::filesystem;

std::vector<std::string> collect_open_args(std::span<const std::string> args) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    if (arg.find("://") != std::string::npos) {
      out.push_back(arg);
    } else if (arg.find('.') != std::string::npos && !arg.starts_with('-')) {
      out.push_back(arg);
    }
  }
  return out;
}

std::string file_url(const fs::path& absolute) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char ch : absolute.string()) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::vector<std::string> file_args_as_urls(std::span<const std::string> args, const fs::path& cwd) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& arg : args) {
    if (arg.empty() || arg.find("://") != std::string::npos) {
      out.push_back(arg);
      continue;
    }
    fs::path candidate(arg);
    if (candidate.is_relative()) {
      // Without a known working folder a relative name cannot be placed.
      if (!cwd.is_absolute()) {
        out.push_back(arg);
        continue;
      }
      candidate = cwd / candidate;
    }
    std::error_code ec;
    if (fs::exists(candidate, ec)) {
      out.push_back(file_url(candidate.lexically_normal()));
    } else {
      out.push_back(arg);
    }
  }
  return out;
}

std::vector<std::string> accepted_open_args(std::span<const std::string> argv,
                                            const fs::path& cwd) {
  if (argv.empty()) return {};
  // The acceptance rule judges the text as it was typed; only an accepted path becomes a file
  // URL, since the URL would always contain "://" and so slip past the rule.
  return file_args_as_urls(collect_open_args(argv.subspan(1)), cwd);
}

}  // namespace kes::lib

namespace kes::app {

void open_urls(AppState& state, const UrlOpener& opener, std::vector<std::string> texts) {
  if (texts.empty()) return;
  auto target = opener.target_window ? opener.target_window() : std::nullopt;
  if (!target) {
    enum class Outcome { Queued, InitDone, Poisoned } outcome = Outcome::Poisoned;
    // Lock order: init_done, then pending_urls (init takes the list under the same lock).
    kes::ignore(state.init_done.with([&](bool& init_done) {
      if (init_done) {
        outcome = Outcome::InitDone;
        return;
      }
      auto appended = state.pending_urls.with([&](std::vector<std::string>& pending) {
        for (auto& text : texts) pending.push_back(std::move(text));
      });
      if (appended) outcome = Outcome::Queued;
    }),
                "only a poisoned lock fails, and the state is past help then");
    if (outcome != Outcome::InitDone) return;
    // Init may have opened the first window after the look above and before it set the flag;
    // look once more so that such addresses are not lost.
    target = opener.target_window ? opener.target_window() : std::nullopt;
    if (!target) return;
  }
  for (const auto& text : texts) {
    auto opened = opener.open_tab ? opener.open_tab(*target, text)
                                  : Result<void>(fail("no tab opener installed"));
    if (!opened)
      logger::error("[url-open] 打开 " + tab::address_for_log(text) + " 失败: " + opened.error());
  }
}

Result<std::vector<std::string>> finish_init_take_pending(AppState& state) {
  auto taken = state.init_done.with([&](bool& init_done) {
    init_done = true;
    return state.pending_urls.with(
        [](std::vector<std::string>& pending) { return std::exchange(pending, {}); });
  });
  if (!taken) return fail(std::move(taken).error());
  return std::move(*taken);
}

}  // namespace kes::app

namespace kes::lib {

void open_urls_task(app::AppState& state, const app::UrlOpener& opener,
                    std::vector<std::string> texts) {
  app::open_urls(state, opener, std::move(texts));
}

void second_instance(app::AppState& state, const app::UrlOpener& opener, const TaskSpawner& spawn,
                     std::span<const std::string> argv, const fs::path& cwd) {
  auto accepted = accepted_open_args(argv, cwd);
  if (accepted.empty()) return;
  spawn([&state, opener, list = std::move(accepted)]() mutable {
    open_urls_task(state, opener, std::move(list));
  });
}

}  // namespace kes::lib
