/*
 * Builds the shared state record, draws unique labels from its locked counter, and publishes the
 * record through one atomic pointer that install_app_state sets and app_state() reads.
 */
#include "app/app_state.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kes::app {
namespace {

std::atomic<AppState*> g_state{nullptr};

}  // namespace

AppState::AppState() : label_seq(std::uint64_t{0}), init_done(false) {}

std::unique_ptr<AppState> AppState::create() {
  return std::make_unique<AppState>();
}

std::vector<std::string> AppState::window_labels() {
  std::vector<std::string> labels;
  // Labels are copied under the lock, so the result outlives later changes to the table.
  kes::ignore(windows.with([&](std::vector<WindowTabs>& table) {
    for (const auto& w : table) labels.push_back(w.label);
  }),
              "only a poisoned lock fails, and the state is past help then");
  return labels;
}

Result<std::uint64_t> AppState::next_label_seq() {
  // Increment and read share one lock hold, so concurrent callers never draw the same number.
  return label_seq.with([](std::uint64_t& n) { return ++n; });
}

Result<std::string> AppState::next_label(std::string_view prefix) {
  auto n = next_label_seq();
  if (!n) return fail(std::move(n).error());
  return std::string(prefix) + std::to_string(*n);
}

AppState& app_state() {
  // Pairs with the release in install_app_state: a thread that sees the pointer also sees the
  // record's earlier writes.
  AppState* state = g_state.load(std::memory_order_acquire);
  if (!state) {
    std::fputs("state not managed for field: kes::app::AppState was never handed to the shell\n",
               stderr);
    std::abort();
  }
  return *state;
}

AppState* install_app_state(AppState* state) {
  return g_state.exchange(state, std::memory_order_acq_rel);
}

}  // namespace kes::app
