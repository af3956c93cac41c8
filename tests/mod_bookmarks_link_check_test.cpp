/*
 * Checks the bookmark link checker from address classification up to whole runs with a database, a
 * cache and local HTTP servers. Plain tests cover the pure functions; the fixture installs an
 * application state with its own bookmark store and replaces the event sink. A run started there
 * reads the bookmarks, reports through progress and done events, and stores verdicts by address.
 * The sink and the test body share the event list under one mutex, and tests wait on a condition
 * variable for events. A run must be shut down before the state or sink it uses goes away.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "events/events.h"
#include "json/json.h"
#include "mod_bookmarks/link_check.h"
#include "mod_bookmarks/model.h"
#include "mod_bookmarks/store.h"
#include "support/http_routes.h"
#include "util/clock.h"

namespace kes::mod_bookmarks::linkcheck {
namespace {

using namespace std::chrono_literals;
using records::LinkCheckOptions;
using testing::RouteServer;

// Turns on all three kinds of check, so a test switches off what it wants excluded. The scope is
// left at its default.
LinkCheckOptions options_with(bool local, std::uint32_t concurrency = 4,
                              std::uint64_t timeout = 10) {
  LinkCheckOptions o;
  o.checkHttp = o.checkFile = o.checkAbout = true;
  o.checkLocalhost = local;
  o.concurrency = concurrency;
  o.timeoutSecs = timeout;
  return o;
}

// ---- what is checked, and the outcome texts ----

TEST(LinkCheckClassify, TargetsAndHostKeys) {
  const LinkCheckOptions remote_only = options_with(false);
  const LinkCheckOptions local = options_with(true);
  LinkCheckOptions no_http = remote_only;
  no_http.checkHttp = false;
  LinkCheckOptions no_local_kinds = remote_only;
  no_local_kinds.checkFile = no_local_kinds.checkAbout = false;
  const struct {
    const char* url;
    LinkCheckOptions options;
    TargetKind kind;
    const char* key;
  } cases[] = {
      {"  HTTP://Example.COM/A  ", remote_only, TargetKind::Remote, "http://example.com:80"},
      {"http://example.com:80/x", remote_only, TargetKind::Remote, "http://example.com:80"},
      {"https://example.com/", remote_only, TargetKind::Remote, "https://example.com:443"},
      {"https://example.com:8443/", remote_only, TargetKind::Remote, "https://example.com:8443"},
      {"http://[2001:db8::1]:81/", remote_only, TargetKind::Remote, "http://[2001:db8::1]:81"},
      {"http://exa mple.com/", remote_only, TargetKind::Remote, "bad:http://exa mple.com/"},
      {"http://localhost/", remote_only, TargetKind::Skip, ""},
      {"http://LOCALHOST:9/", remote_only, TargetKind::Skip, ""},
      {"http://[::1]/", remote_only, TargetKind::Skip, ""},
      {"http://127.8.0.1/", remote_only, TargetKind::Skip, ""},
      {"http://localhost./", remote_only, TargetKind::Skip, ""},
      {"http://app.localhost/", remote_only, TargetKind::Skip, ""},
      {"http://[::ffff:127.0.0.1]/", remote_only, TargetKind::Skip, ""},
      {"http://[::ffff:7f00:1]/", remote_only, TargetKind::Skip, ""},
      {"http://[::127.0.0.1]/", remote_only, TargetKind::Skip, ""},
      {"http://[::]/", remote_only, TargetKind::Skip, ""},
      {"http://[0:0:0:0:0:0:0:1]/", remote_only, TargetKind::Skip, ""},
      {"http://0.0.0.0/", remote_only, TargetKind::Skip, ""},
      {"http://0/", remote_only, TargetKind::Skip, ""},
      {"http://2130706433/", remote_only, TargetKind::Skip, ""},
      {"http://0x7f.1/", remote_only, TargetKind::Skip, ""},
      {"http://[::ffff:8.8.8.8]/", remote_only, TargetKind::Remote, "http://[::ffff:808:808]:80"},
      {"http://128.0.0.1/", remote_only, TargetKind::Remote, "http://128.0.0.1:80"},
      {"http://localhost.example/", remote_only, TargetKind::Remote, "http://localhost.example:80"},
      {"http://localhost/", local, TargetKind::Remote, "http://localhost:80"},
      {"http://example.com/", no_http, TargetKind::Skip, ""},
      {"ftp://example.com/", remote_only, TargetKind::Skip, ""},
      {"javascript:alert(1)", remote_only, TargetKind::Skip, ""},
      {"example.com/page", remote_only, TargetKind::Skip, ""},
      {"   ", remote_only, TargetKind::Skip, ""},
      {"FILE:", remote_only, TargetKind::File, ""},
      {"about:nothing", remote_only, TargetKind::About, ""},
      {"file:///tmp", no_local_kinds, TargetKind::Skip, ""},
      {"about:blank", no_local_kinds, TargetKind::Skip, ""},
  };
  for (const auto& c : cases) {
    const LinkCheckTarget t = classify_url(c.url, c.options);
    EXPECT_EQ(t.kind, c.kind) << c.url;
    EXPECT_EQ(t.host_key, c.key) << c.url;
  }
}

// The border lies between 399 and 400: below it the kind is empty, which means no fault. A code
// without a known reason phrase, such as 599, is still a fault but has an empty detail.
TEST(LinkCheckOutcomes, StatusJudgement) {
  const struct {
    unsigned status;
    const char* kind;
    const char* detail;
  } cases[] = {
      {200, "", ""},
      {399, "", ""},
      {400, "HTTP 400", "Bad Request"},
      {404, "HTTP 404", "Not Found"},
      {413, "HTTP 413", "Content Too Large"},
      {422, "HTTP 422", "Unprocessable Content"},
      {599, "HTTP 599", ""},
  };
  for (const auto& c : cases) {
    const LinkCheckOutcome o = judge_status(c.status);
    EXPECT_EQ(o.kind, c.kind) << c.status;
    EXPECT_EQ(o.detail, c.detail) << c.status;
    EXPECT_EQ(o.status, c.status);
  }
}

TEST(LinkCheckOutcomes, LocalChecks) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  // The process id makes it unlikely that a file of this name exists.
  const std::string missing = dir + "/kes-no-such-file-" + std::to_string(::getpid());
  // An empty host and "localhost" both mean this machine; another host cannot be turned into a
  // local path. An existing folder counts as found, just as a file does.
  const struct {
    std::string url;
    const char* kind;
    std::string detail;
  } cases[] = {
      {"file:", "URL 非法", "无法解析 file 路径"},
      {"file://otherhost/x", "URL 非法", "无法解析 file 路径"},
      {"file://" + missing, "文件不存在", missing},
      {"file://" + dir, "", ""},
      {"file://localhost" + dir, "", ""},
  };
  for (const auto& c : cases) {
    const LinkCheckOutcome o = check_file_url(c.url);
    EXPECT_EQ(o.kind, c.kind) << c.url;
    EXPECT_EQ(o.detail, c.detail) << c.url;
  }
  EXPECT_EQ(check_about_url("about:blank").kind, "");
  EXPECT_EQ(check_about_url("about:bookmarks").kind, "");
  // Page names are compared with case, so "Blank" is unknown although "blank" exists.
  const LinkCheckOutcome unknown = check_about_url("about:Blank");
  EXPECT_EQ(unknown.kind, "内部页不存在");
  EXPECT_EQ(unknown.detail, "about:Blank");
}

// The time limit is held between 3 and 60 seconds and the worker count between 1 and 16, so a zero
// never means "no limit" or "no workers".
TEST(LinkCheckOutcomes, LimitsAreClamped) {
  EXPECT_EQ(time_limit_of(0), 3s);
  EXPECT_EQ(time_limit_of(2), 3s);
  EXPECT_EQ(time_limit_of(10), 10s);
  EXPECT_EQ(time_limit_of(600), 60s);
  EXPECT_EQ(worker_limit_of(0), 1u);
  EXPECT_EQ(worker_limit_of(3), 3u);
  EXPECT_EQ(worker_limit_of(100), 16u);
}

// ---- the store, the cache and the runs ----

struct Event {
  std::string name;
  std::string target;
  json::Value payload;
};

// Gives each test its own state, database file and event record, and puts back the global state
// and sink afterwards.
class LinkCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kes-linkcheck-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes leftovers of an earlier process that had the same id, so the store starts empty.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    state_ = app::AppState::create();
    previous_ = app::install_app_state(state_.get());
    auto conn = store::open_file(dir_ / "bookmarks.db");
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(state_->bookmarks_db.with(
        [&](std::optional<db::Connection>& slot) { slot = std::move(*conn); }));
    // The sink captures this fixture, so it has to be replaced before the fixture is destroyed;
    // TearDown does that.
    previous_sink_ = events::set_sink(
        [this](std::string_view name, const events::Target& target, std::string_view payload) {
          auto value = json::parse(payload);
          std::lock_guard lock(mutex_);
          // A payload that does not parse is recorded as a default value, so the event still
          // counts and a comparison of its content fails.
          events_.push_back({std::string(name), target.text(), value ? *value : json::Value()});
          changed_.notify_all();
        });
    // Other hosts than the test's own are never asked: no proxy may stand in between.
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("all_proxy");
    ::unsetenv("ALL_PROXY");
  }
  // The order matters: the run is stopped first, since it uses the sink, the installed state and
  // the database. The state is released before its folder is deleted.
  void TearDown() override {
    shutdown();
    // Pacing is global, so a test's shortened pauses must not leak into the one that measures the
    // real spacing.
    set_pacing({});
    clock::set_source({});
    events::set_sink(std::move(previous_sink_));
    app::install_app_state(previous_);
    state_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Returns 0 on failure, after recording it. ASSERT macros cannot be used here because they
  // return without a value.
  store::Id add(const std::string& url, store::Id parent = 0, const std::string& title = "t") {
    auto id = store::with_store(*state_, [&](db::Connection& conn) {
      return store::insert_node(conn, parent, title, url, {}, std::nullopt, std::nullopt,
                                std::nullopt);
    });
    EXPECT_TRUE(id) << id.error();
    return id ? *id : 0;
  }

  // The done event of the run, waited for (not timed).
  json::Value wait_done(std::chrono::milliseconds limit = 60s) {
    // The predicate is checked before the first wait, so an event that has already arrived is not
    // missed. The payload is copied while the lock is held, because a new event could move the
    // vector's elements.
    std::unique_lock lock(mutex_);
    const bool seen = changed_.wait_for(lock, limit, [&] { return find_locked(kDoneEvent); });
    EXPECT_TRUE(seen) << "no linkcheck://done";
    const Event* e = find_locked(kDoneEvent);
    return e ? e->payload : json::Value();
  }
  // Counts from the last clear_events, and returns false if the limit passes first.
  bool wait_progress(std::size_t count, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return of(kProgressEvent).size() >= count; });
  }
  // The caller must hold the mutex. The wait predicates use this form, as events() would lock the
  // same non-recursive mutex again.
  std::vector<Event> of(std::string_view name) {
    std::vector<Event> out;
    for (const Event& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::vector<Event> events(std::string_view name) {
    std::lock_guard lock(mutex_);
    return of(name);
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Starts a run and waits until its slot is free again.
  json::Value run_to_end(const LinkCheckOptions& options) {
    // wait_done returns the first done event it finds, so one left from an earlier run would end
    // the wait at once.
    clear_events();
    auto started = start(*state_, "win-1", options);
    EXPECT_TRUE(started) << started.error();
    json::Value done = wait_done();
    // The done event can arrive while the run is still winding down; a following start could then
    // be refused as busy.
    shutdown();
    return done;
  }
  // Looks among verdicts that have not expired. An empty optional means no live row, whereas a row
  // with an empty kind means the address was fine.
  std::optional<store::CachedVerdict> cached(const std::string& url) {
    auto map = store::linkcheck_live_verdicts(*state_);
    EXPECT_TRUE(map) << map.error();
    if (!map) return std::nullopt;
    auto it = map->find(url);
    if (it == map->end()) return std::nullopt;
    return it->second;
  }
  // Builds the complete object, so a comparison also fails on an extra or missing field.
  static json::Value done_payload(std::uint64_t total, std::uint64_t done, std::uint64_t abnormal,
                                  bool cancelled) {
    return json::Value(json::Object{{"total", json::Value(total)},
                                    {"done", json::Value(done)},
                                    {"abnormal", json::Value(abnormal)},
                                    {"cancelled", json::Value(cancelled)}});
  }

  std::filesystem::path dir_;
  std::unique_ptr<app::AppState> state_;
  // Not owned; kept so that TearDown can install it again.
  app::AppState* previous_ = nullptr;
  events::Sink previous_sink_;
  // Guards events_, which the sink fills and the tests read.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;

 private:
  // The mutex must be held for the call and for as long as the returned pointer is used.
  const Event* find_locked(std::string_view name) {
    for (const Event& e : events_)
      if (e.name == name) return &e;
    return nullptr;
  }
};

// Row a is first stored with expiry 1000 and then replaced with expiry 2000, while b keeps 1000.
// At second 1000 the query returns a alone, the purge removes b, and the clear removes the one row
// left.
TEST_F(LinkCheckTest, CacheUpsertExpiryAndClear) {
  const store::LinkVerdict first[] = {{"http://a/", "超时", "请求超时", std::nullopt},
                                      {"http://b/", "", "", 200}};
  ASSERT_EQ(*store::linkcheck_cache_put(*state_, first, 1000), 2);
  const store::LinkVerdict again[] = {{"http://a/", "", "", 204}};
  ASSERT_EQ(*store::linkcheck_cache_put(*state_, again, 2000), 1);

  auto live = store::with_store(
      *state_, [](db::Connection& c) { return store::query_live_verdicts(c, 1000); });
  ASSERT_TRUE(live) << live.error();
  // At its expiry second a row is neither read nor kept.
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ(live->at("http://a/").kind, "");
  EXPECT_EQ(live->at("http://a/").status, 204);
  EXPECT_EQ(*store::linkcheck_cache_purge(*state_, 1000), 1);
  EXPECT_EQ(*store::linkcheck_cache_clear(*state_), 1);
  EXPECT_EQ(*store::linkcheck_cache_clear(*state_), 0);
}

TEST_F(LinkCheckTest, FailedBatchLeavesTheTableAsItWas) {
  // The trigger makes the third insert fail after two have succeeded, which shows whether the
  // batch is one transaction.
  ASSERT_TRUE(store::with_store(*state_, [](db::Connection& c) {
    return c.execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON linkcheck_cache WHEN NEW.url = 'http://bad/' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }));
  const store::LinkVerdict batch[] = {
      {"http://a/", "", "", 200}, {"http://b/", "", "", 200}, {"http://bad/", "", "", 200}};
  auto put = store::linkcheck_cache_put(*state_, batch, 5000);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), "refused");
  // A count of 0 means the two good rows were rolled back as well.
  EXPECT_EQ(*store::linkcheck_cache_clear(*state_), 0);
}

// Of the addresses, dead, fine, unchecked and the file count, giving a total of 4; the ftp address
// is skipped and the folder has none. Three have verdicts. The dead address appears once in the
// counts but yields a hit for each of its two bookmarks, so with the file there are three hits.
TEST_F(LinkCheckTest, CacheLoadCountsAddressesOnceAndFaultsPerBookmark) {
  const store::Id folder = add("");
  add("http://dead.example/", folder, "one");
  add("http://dead.example/", folder, "two");
  add("http://fine.example/", folder);
  add("http://unchecked.example/", folder);
  add("file:///no/such/file");
  add("ftp://skipped.example/");
  const store::LinkVerdict rows[] = {{"http://dead.example/", "HTTP 410", "Gone", 410},
                                     {"http://fine.example/", "", "", 200},
                                     {"file:///no/such/file", "文件不存在", "/no/such/file", {}}};
  // These rows are judged against the current clock, so the expiry has to lie ahead of it.
  ASSERT_TRUE(store::linkcheck_cache_put(*state_, rows, clock::now_secs() + 60));

  auto all = load_cache(*state_, options_with(false));
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->total, 4);
  EXPECT_EQ(all->done, 3);
  // In listing order: by parent, so the top-level file bookmark comes first.
  ASSERT_EQ(all->hits.size(), 3u);
  EXPECT_EQ(all->hits[0].kind, "文件不存在");
  EXPECT_EQ(all->hits[1].bm.title, "one");
  EXPECT_EQ(all->hits[2].bm.title, "two");
  EXPECT_EQ(all->hits[2].status, 410);

  LinkCheckOptions scoped = options_with(false);
  scoped.checkFile = false;
  auto without_files = load_cache(*state_, scoped);
  // File rows no longer count, even though the table holds one.
  EXPECT_EQ(without_files->total, 3);
  EXPECT_EQ(without_files->done, 2);
  EXPECT_EQ(without_files->hits.size(), 2u);
  scoped.scopeParent = folder;
  // File checks are on again, yet the file bookmark lies outside the folder, so the total stays at
  // 3.
  scoped.checkFile = true;
  auto in_folder = load_cache(*state_, scoped);
  EXPECT_EQ(in_folder->total, 3);
  EXPECT_EQ(in_folder->done, 2);
}

TEST_F(LinkCheckTest, EmptyScopeSendsOneEmptyProgressAndDone) {
  add("ftp://skipped.example/");
  // Even with nothing to check a run must finish with a done event, otherwise a listener would
  // wait forever.
  EXPECT_EQ(run_to_end(options_with(false)), done_payload(0, 0, 0, false));
  const auto progress = events(kProgressEvent);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(json::to_string(progress[0].payload), R"({"done":0,"hits":[],"total":0})");
  EXPECT_EQ(progress[0].target, "win-1");
}

TEST_F(LinkCheckTest, LocalPhaseFaultsAndCacheRows) {
  add("about:blank");
  add("about:nowhere", 0, "a");
  add("about:nowhere", 0, "b");
  add("file:///kes/no/such/path");
  // Total and done count addresses: about:blank, about:nowhere and the file. Abnormal counts
  // bookmarks, and about:nowhere has two, so it is 3 as well although about:blank is fine.
  EXPECT_EQ(run_to_end(options_with(false)), done_payload(3, 3, 3, false));
  const auto progress = events(kProgressEvent);
  ASSERT_EQ(progress.size(), 1u);
  const json::Array& hits = progress[0].payload.find("hits")->as_array();
  ASSERT_EQ(hits.size(), 3u);
  // The file comes ahead of the about pages in the hits, although it was added last.
  EXPECT_EQ(hits[0].find("kind")->as_string(), "文件不存在");
  EXPECT_EQ(hits[0].find("detail")->as_string(), "/kes/no/such/path");
  EXPECT_TRUE(hits[0].find("status")->is_null());
  EXPECT_EQ(hits[2].find("bm")->find("title")->as_string(), "b");
  ASSERT_TRUE(cached("about:nowhere"));
  EXPECT_EQ(cached("about:nowhere")->kind, "内部页不存在");
  EXPECT_EQ(cached("about:blank")->kind, "");
}

// A route holds the answer to HEAD, the answer to GET, a redirect target and a delay. A 405 to
// HEAD says nothing about the page, so a GET decides; a 404 is accepted as the verdict.
TEST_F(LinkCheckTest, HeadRefusedGetsGetAndMissingPageIsAFault) {
  RouteServer server;
  server.add("/head405", {405, 200, "", 0ms});
  server.add("/gone", {404, 404, "", 0ms});
  // The first value is the pause between requests to one host; shortened here, since both
  // addresses share a host.
  set_pacing({10ms, 10ms});
  add(server.url("/head405"));
  add(server.url("/gone"), 0, "first");
  add(server.url("/gone"), 0, "second");

  // Two addresses are done, while the two abnormal ones are the two bookmarks of /gone.
  EXPECT_EQ(run_to_end(options_with(true)), done_payload(2, 2, 2, false));

  auto ok = cached(server.url("/head405"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kind, "");
  EXPECT_EQ(ok->status, 200);
  auto gone = cached(server.url("/gone"));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->kind, "HTTP 404");
  EXPECT_EQ(gone->detail, "Not Found");

  std::vector<std::string> asked;
  for (const auto& r : server.requests()) asked.push_back(r.method + " " + r.path);
  // One request per address, whatever the number of bookmarks; a 404 gets no GET.
  EXPECT_EQ(asked, (std::vector<std::string>{"HEAD /head405", "GET /head405", "HEAD /gone"}));
  // One progress event per bookmark after the local phase's one.
  const auto progress = events(kProgressEvent);
  // One event from the local phase plus one for each of the three bookmarks.
  ASSERT_EQ(progress.size(), 4u);
  std::size_t hits = 0;
  for (const auto& e : progress) hits += e.payload.find("hits")->as_array().size();
  // The hits are summed over the events because each event carries its own.
  EXPECT_EQ(hits, 2u);
}

TEST_F(LinkCheckTest, RedirectsAreFollowedByClassifiedHops) {
  RouteServer server;
  // A chain of ten redirects passes; eleven are too many.
  for (int i = 1; i <= 11; ++i)
    server.add("/r" + std::to_string(i), {302, 302, "/r" + std::to_string(i - 1), 0ms});
  // The end of the chain: /r10 needs ten hops to get here and /r11 needs eleven.
  server.add("/r0", {200, 200, "", 0ms});
  server.add("/to-ftp", {301, 301, "ftp://127.0.0.1/", 0ms});
  server.add("/to-local", {301, 301, server.url("/r0"), 0ms});
  set_pacing({0ms, 10ms});
  add(server.url("/r10"));
  add(server.url("/r11"));
  add(server.url("/to-ftp"));
  // The two faults are /r11 and /to-ftp; the chain of exactly ten is still accepted.
  EXPECT_EQ(run_to_end(options_with(true)), done_payload(3, 3, 2, false));
  EXPECT_EQ(cached(server.url("/r10"))->kind, "");
  EXPECT_EQ(cached(server.url("/r10"))->status, 200);
  EXPECT_EQ(cached(server.url("/r11"))->kind, "重定向超限");
  EXPECT_EQ(cached(server.url("/r11"))->detail, "重定向次数超过上限");
  EXPECT_EQ(cached(server.url("/to-ftp"))->kind, "重定向失败");
  EXPECT_EQ(cached(server.url("/to-ftp"))->detail, "服务器要求重定向但被拒绝");

  // Without local hosts, a hop to 127.0.0.1 is refused and never asked. The machine's own name
  // reaches it without being one of the local names, so the first request goes out; its hop to
  // 127.0.0.1 does not.
  ASSERT_TRUE(store::linkcheck_cache_clear(*state_));
  RouteServer named(true);
  named.add("/to-local", {301, 301, server.url("/r0"), 0ms});
  char host[256] = {};
  // The array is zeroed and its last byte is withheld from the call, so the name stays terminated
  // even if it is cut.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string via_any = named.url("/to-local", host);
  // If the machine's name were classed as local, the address would be skipped and the rest of the
  // test would show nothing about hops.
  ASSERT_EQ(classify_url(via_any, options_with(false)).kind, TargetKind::Remote);
  add(via_any);
  // This server already answered the first half of the test, so what counts is that the number
  // does not grow.
  const std::size_t before = server.requests().size();
  run_to_end(options_with(false));
  auto refused = cached(via_any);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, "重定向失败");
  EXPECT_EQ(server.requests().size(), before);
  const auto asked = named.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked.back().path, "/to-local");
}

// An imported file may aim the check at this machine's services in any spelling of its address.
TEST_F(LinkCheckTest, LocalSpellingsAreNeverRequested) {
  RouteServer server;
  // The route would answer with success, so any request that got out would reach the server and be
  // recorded.
  server.add("/", {200, 200, "", 0ms});
  const std::string port = std::to_string(server.port());
  for (const char* host : {"[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "0.0.0.0", "0", "localhost."})
    add(std::string("http://") + host + ":" + port + "/");
  run_to_end(options_with(false));
  // The evidence is taken at the server, which also catches a request whose outcome was thrown
  // away.
  EXPECT_TRUE(server.requests().empty());
}

// Each way a request can fail, as the user reads it. Every address is on a host of its own, so no
// host spacing stretches the run; the time-out takes the shortest limit, three seconds.
TEST_F(LinkCheckTest, ClientFailuresBecomeOutcomes) {
  // A port that was just free: nothing listens there.
  std::uint16_t closed_port = 0;
  {
    // The server lives just long enough to be given a port; leaving the block closes it.
    RouteServer gone;
    closed_port = gone.port();
  }
  // Answers plain HTTP at once to whatever it is sent, where the address asks for TLS.
  const int plain_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one at bind; getsockname then fills it into
  // the same structure for the address below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(plain_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(plain_fd, 4), 0);
  socklen_t addr_len = sizeof addr;
  ::getsockname(plain_fd, reinterpret_cast<sockaddr*>(&addr), &addr_len);
  // Serves a single connection. If accept fails, as it does when the socket is shut down without a
  // caller, the thread simply ends.
  std::thread plain([plain_fd] {
    const int conn = ::accept(plain_fd, nullptr, nullptr);
    if (conn < 0) return;
    const char answer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(conn, answer, sizeof answer - 1);
    ::close(conn);
  });
  RouteServer stalled;
  // The answer is held back for 30 seconds, ten times the limit this run uses.
  stalled.add("/slow", {200, 200, "", 30s});
  const std::string tls = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  struct Case {
    std::string url;
    std::string kind;
    std::string detail;  // the start of it, when the rest is the client's own text
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", "连接失败", "无法建立连接"},
      {"http://exa mple.com/", "URL 非法", ""},
      {tls, "TLS 错误", "TLS 握手失败："},
      {"http://no-such-host.invalid/", "域名解析失败", "找不到服务器（DNS 解析失败）"},
      {stalled.url("/slow"), "超时", "请求超时"},
  };
  for (const auto& c : cases) add(c.url);
  // Eight workers let the five addresses run side by side, so the slow one does not hold up the
  // others.
  run_to_end(options_with(true, 8, 3));
  ::shutdown(plain_fd, SHUT_RDWR);
  // The shutdown before this wakes a thread still waiting in accept; joining without it could
  // hang. The descriptor is closed after the join, so the thread never uses a closed or reused
  // number.
  plain.join();
  ::close(plain_fd);
  for (const auto& c : cases) {
    auto row = cached(c.url);
    ASSERT_TRUE(row) << c.url;
    EXPECT_EQ(row->kind, c.kind) << c.url;
    // An empty expected detail matches whatever text there is, which leaves the wording for the
    // bad address open.
    EXPECT_TRUE(row->detail.starts_with(c.detail)) << c.url << ": " << row->detail;
  }
  // The TLS text carries the client's reason after the colon.
  EXPECT_GT(cached(tls)->detail.size(), std::string("TLS 握手失败：").size());
}

// Slow by nature: the host spacing is the real three seconds. The gaps are measured at the server.
TEST_F(LinkCheckTest, OneHostIsSpacedAndASecondRunAsksNothing) {
  RouteServer server;
  for (const char* p : {"/a", "/b", "/c"}) server.add(p, {200, 200, "", 0ms});
  for (const char* p : {"/a", "/b", "/c"}) add(server.url(p));

  EXPECT_EQ(run_to_end(options_with(true)), done_payload(3, 3, 0, false));
  const auto first = server.requests();
  ASSERT_EQ(first.size(), 3u);
  // Three requests give two gaps, and each must be at least the full spacing, because the first
  // value of the pacing was not shortened.
  for (std::size_t i = 1; i < first.size(); ++i)
    EXPECT_GE(first[i].at - first[i - 1].at, 3s) << "request " << i;

  const auto again_started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_to_end(options_with(true)), done_payload(3, 3, 0, false));
  // Still the three requests of the first run: all verdicts came from the cache.
  EXPECT_EQ(server.requests().size(), 3u);
  // Cached outcomes cost no pause either.
  EXPECT_LT(std::chrono::steady_clock::now() - again_started, 3s);
}

// The answer would take 30 seconds and the time limit is 60, so neither can end the run within the
// expected 1.5 seconds.
TEST_F(LinkCheckTest, CancelCutsOffAnAnswerUnderWay) {
  RouteServer server;
  server.add("/slow", {200, 200, "", 30s});
  add(server.url("/slow"));
  ASSERT_TRUE(start(*state_, "win-1", options_with(true, 4, 60)));
  // The cancel must hit a request that is already out; earlier it would merely stop the run before
  // asking.
  ASSERT_TRUE(server.wait_for_requests(1, 20s));

  // There is one slot for a run per state, and a second start is refused with an error instead of
  // being queued.
  auto busy = start(*state_, "win-1", options_with(true));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), kBusyText);

  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(cancel(*state_));
  // A cancelled run still sends its done event, with the aborted address left out of the done
  // count.
  EXPECT_EQ(wait_done(10s), done_payload(1, 0, 0, true));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1500ms);
  shutdown();
  // The aborted address is neither counted nor remembered, and the slot is free again.
  EXPECT_FALSE(cached(server.url("/slow")));
  ASSERT_TRUE(state_->link_check.with([](auto& slot) { EXPECT_FALSE(slot); }));
  // Cancelling with no run in progress is accepted as a success.
  EXPECT_TRUE(cancel(*state_));
}

TEST_F(LinkCheckTest, CancelEndsTheHostSpacingPause) {
  RouteServer server;
  server.add("/a", {200, 200, "", 0ms});
  server.add("/b", {200, 200, "", 0ms});
  add(server.url("/a"));
  add(server.url("/b"));
  // The pause is far longer than the waits below, so the run can end in time only if the cancel
  // interrupts the pause.
  set_pacing({30s, 100ms});
  ASSERT_TRUE(start(*state_, "win-1", options_with(true)));
  // The local phase's event, then the first address's.
  ASSERT_TRUE(wait_progress(2));
  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(cancel(*state_));
  // The first address was finished before the cancel and keeps its count; the second was still
  // waiting for its turn, hence 1 of 2.
  EXPECT_EQ(wait_done(10s), done_payload(2, 1, 0, true));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
  // Ending the pause early must not let the second request slip out.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace kes::mod_bookmarks::linkcheck
