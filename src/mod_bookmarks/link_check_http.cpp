// The link check's HTTP client over libcurl. One share handle per run pools connections, DNS
// answers and TLS sessions; each worker drives its own easy handle through a multi handle, so a
// cancel is seen within one poll interval even while a server keeps a request waiting.
//
// curl never follows a redirect itself: every Location is classified again (http and https only,
// no local host unless the run allows it) before it gets a request, and one time limit spans all
// hops of one check. No cookies, and no header of ours beyond the User-Agent.
#include <curl/curl.h>

#include <array>
#include <mutex>
#include <string>
#include <utility>

#include "mod_bookmarks/link_check.h"
#include "url/url.h"

namespace kes::mod_bookmarks::linkcheck {

namespace {

constexpr int kMaxRedirects = 10;
constexpr int kPollMs = 100;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

LinkCheckOutcome failure(std::string kind, std::string detail) {
  return {std::move(kind), std::move(detail), std::nullopt, true};
}

LinkCheckOutcome outcome_of_error(CURLcode code, const char* error_buffer) {
  const std::string text =
      error_buffer && *error_buffer ? std::string(error_buffer) : curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return failure("超时", "请求超时");
    case CURLE_COULDNT_RESOLVE_HOST:
      return failure("域名解析失败", "找不到服务器（DNS 解析失败）");
    case CURLE_COULDNT_CONNECT:
      return failure("连接失败", "无法建立连接");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return failure("连接失败", text);
    case CURLE_URL_MALFORMAT:
      return failure("URL 非法", text);
    case CURLE_SSL_CONNECT_ERROR:
      return failure("TLS 错误", "TLS 握手失败：" + text);
    default:
      return failure("请求失败", text);
  }
}

}  // namespace

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {
    global_init_once();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpClient::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpClient::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~HttpClient() { curl_share_cleanup(share_); }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const { return options_; }
  CURLSH* share() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HttpClient*>(self)->mutex_of(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<HttpClient*>(self)->mutex_of(data).unlock();
  }
  std::mutex& mutex_of(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return mutexes_[i < mutexes_.size() ? i : 0];
  }

  HttpClientOptions options_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

std::shared_ptr<HttpClient> make_http_client(HttpClientOptions options) {
  return std::make_shared<HttpClient>(std::move(options));
}

namespace {

// The GET after a refused HEAD ends at the first body byte: only its status counts.
size_t stop_at_body(char*, size_t, size_t, void* seen_body) {
  *static_cast<bool*>(seen_body) = true;
  return 0;
}

class CurlSession final : public HttpSession {
 public:
  explicit CurlSession(std::shared_ptr<HttpClient> client) : client_(std::move(client)) {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    // curl adds "Accept: */*" unless told not to; the request carries no header of ours but
    // the User-Agent.
    no_accept_ = curl_slist_append(nullptr, "Accept:");
  }
  ~CurlSession() override {
    curl_slist_free_all(no_accept_);
    curl_multi_cleanup(multi_);
    curl_easy_cleanup(easy_);
  }

  std::optional<LinkCheckOutcome> check(std::string_view url,
                                        const std::atomic<bool>& cancel) override {
    const auto deadline = std::chrono::steady_clock::now() + client_->options().time_limit;
    auto head = request(url, /*head=*/true, deadline, cancel);
    if (!head) return std::nullopt;
    // Servers that refuse HEAD get one GET; its status replaces the first answer's.
    if (head->status && (*head->status == 403 || *head->status == 405 || *head->status == 501)) {
      return request(url, /*head=*/false, deadline, cancel);
    }
    return head;
  }

 private:
  struct Hop {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string location;  // absolute, as curl resolved it; empty when none
    bool cancelled = false;
  };

  // One request and its redirect chain; the judged outcome, none when cancelled.
  std::optional<LinkCheckOutcome> request(std::string_view first_url, bool head,
                                          std::chrono::steady_clock::time_point deadline,
                                          const std::atomic<bool>& cancel) {
    std::string url(first_url);
    for (int redirects = 0;; ++redirects) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return failure("超时", "请求超时");
      Hop hop = perform(url, head, left, cancel);
      if (hop.cancelled) return std::nullopt;
      if (hop.code != CURLE_OK) return outcome_of_error(hop.code, error_);
      const bool redirect = hop.status >= 300 && hop.status < 400 && !hop.location.empty();
      if (!redirect) {
        LinkCheckOutcome out = judge_status(static_cast<unsigned>(hop.status));
        out.fetched = true;
        return out;
      }
      if (redirects == kMaxRedirects) return failure("重定向超限", "重定向次数超过上限");
      if (!may_follow(hop.location)) return failure("重定向失败", "服务器要求重定向但被拒绝");
      url = std::move(hop.location);
    }
  }

  bool may_follow(std::string_view location) const {
    auto parsed = url::parse(location);
    if (!parsed || !parsed->is_http_or_https()) return false;
    return client_->options().allow_local || !is_local_host(parsed->hostname());
  }

  Hop perform(const std::string& url, bool head, std::chrono::milliseconds left,
              const std::atomic<bool>& cancel) {
    curl_easy_reset(easy_);
    error_[0] = '\0';
    bool seen_body = false;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_SHARE, client_->share());
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, client_->options().user_agent.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, no_accept_);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (head) {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &stop_at_body);
      curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &seen_body);
    }

    Hop hop;
    curl_multi_add_handle(multi_, easy_);
    int running = 1;
    while (running) {
      if (curl_multi_perform(multi_, &running) != CURLM_OK) break;
      if (!running) break;
      if (cancel.load(std::memory_order_relaxed)) {
        hop.cancelled = true;
        break;
      }
      curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr);
    }
    if (!hop.cancelled) {
      hop.code = CURLE_GOT_NOTHING;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) hop.code = msg->data.result;
      }
      // The body was refused on purpose: the answer's head is all that was wanted.
      if (hop.code == CURLE_WRITE_ERROR && seen_body) hop.code = CURLE_OK;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &hop.status);
      char* location = nullptr;
      if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
        hop.location = location;
    }
    curl_multi_remove_handle(multi_, easy_);
    return hop;
  }

  std::shared_ptr<HttpClient> client_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* no_accept_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
};

}  // namespace

std::unique_ptr<HttpSession> open_session(const std::shared_ptr<HttpClient>& client) {
  return std::make_unique<CurlSession>(client);
}

}  // namespace kes::mod_bookmarks::linkcheck
