// Parses 1,000,000 realistic addresses (long queries, IDN hosts, IPv6, relative forms) and
// prints the rate; then the rate for addresses whose hosts all need UTS #46, once with a few
// hosts met over and over and once with every host new. Each rate is the best of five rounds.
// Built with the url module; not run by ctest.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "url/url.h"

namespace {

struct Input {
  std::string text;
  bool relative;
};

std::vector<Input> make_inputs(std::size_t count) {
  static const char* kHosts[] = {"www.example.com",         "news.example.org",
                                 "api.service.example.net", "cdn-7.static.example.io",
                                 "shop.example.co.uk",      "localhost"};
  static const char* kIdnHosts[] = {"bücher.example", "münchen.de", "例え.テスト", "пример.рф",
                                    "faß.de"};
  static const char* kWords[] = {"search", "products", "item",     "2024", "images", "v2",
                                 "users",  "profile",  "settings", "docs", "a%20b",  "index.html"};
  std::mt19937 rng(42);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::vector<Input> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string path;
    for (std::size_t s = 0, n = 1 + pick(5); s < n; ++s) {
      path += "/";
      path += kWords[pick(std::size(kWords))];
    }
    std::string query;
    if (pick(3) != 0) {
      query = "?q=url+parser+benchmark&hl=en&num=" + std::to_string(pick(100)) +
              "&utm_source=newsletter&utm_medium=email&utm_campaign=spring_sale_2024&sid=" +
              std::to_string(rng());
    }
    std::string fragment = pick(5) == 0 ? "#section-" + std::to_string(pick(10)) : "";
    unsigned kind = static_cast<unsigned>(pick(100));
    if (kind < 55) {
      out.push_back(
          {"https://" + std::string(kHosts[pick(std::size(kHosts))]) + path + query + fragment,
           false});
    } else if (kind < 63) {
      out.push_back({"http://" + std::string(kHosts[pick(std::size(kHosts))]) + ":" +
                         std::to_string(1024 + pick(60000)) + path + "/../x" + query,
                     false});
    } else if (kind < 70) {
      out.push_back(
          {"https://" + std::string(kIdnHosts[pick(std::size(kIdnHosts))]) + path + query, false});
    } else if (kind < 75) {
      out.push_back({"http://[2001:db8::" + std::to_string(pick(9999)) + "]:8080" + path, false});
    } else if (kind < 78) {
      out.push_back(
          {"http://192.168." + std::to_string(pick(256)) + "." + std::to_string(pick(256)) + path,
           false});
    } else if (kind < 93) {
      static const char* kRelative[] = {"../", "./", "", "/", "?", "#", "//other.example.com/"};
      std::string rel = kRelative[pick(std::size(kRelative))];
      if (rel == "?") {
        out.push_back({query.empty() ? "?page=2" : query, true});
      } else if (rel == "#") {
        out.push_back({"#top", true});
      } else {
        out.push_back({rel + path.substr(1) + query, true});
      }
    } else {
      out.push_back({"file:///home/user/Documents" + path, false});
    }
  }
  return out;
}

// Addresses whose every host is non-ASCII: `distinct` different hosts, repeated in turn.
std::vector<Input> make_idn_inputs(std::size_t count, std::size_t distinct) {
  static const char* kLabels[] = {"bücher", "münchen", "例え", "пример", "faß", "café", "ñandú"};
  static const char* kTlds[] = {"example", "de", "テスト", "рф", "com"};
  std::vector<Input> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t h = i % distinct;
    std::string host = kLabels[h % std::size(kLabels)];
    host += std::to_string(h);
    host += ".";
    host += kTlds[h % std::size(kTlds)];
    out.push_back({"https://" + host + "/a/b?q=1", false});
  }
  return out;
}

// The best of five rounds, so that other work on a shared machine counts as little as it can.
double rate(const std::vector<Input>& inputs, std::size_t parses, const kes::url::Url* base,
            std::size_t& bytes) {
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < parses; ++i) {
      const Input& in = inputs[i % inputs.size()];
      auto u = kes::url::parse(in.text, in.relative ? base : nullptr);
      bytes += u ? u->href().size() : 0;
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    best = std::max(best, static_cast<double>(parses) / seconds.count());
  }
  return best;
}

}  // namespace

int main() {
  constexpr std::size_t kParses = 1'000'000;
  const std::vector<Input> inputs = make_inputs(10'000);
  auto base = kes::url::parse("https://www.example.com/dir/sub/page.html?x=1#old");
  if (!base) return 1;

  std::size_t bytes = 0, failures = 0;
  // Warm the per-thread buffers and the caches before timing.
  for (const auto& in : inputs) {
    auto u = kes::url::parse(in.text, in.relative ? &*base : nullptr);
    failures += u ? 0 : 1;
  }
  const double mixed = rate(inputs, kParses, &*base, bytes);
  std::printf("mixed: %.0f URLs/s (%zu output bytes, %zu failures in list)\n", mixed, bytes,
              failures);

  // 8 hosts fit the per-thread memory; 100,000 distinct hosts never meet it twice in a row.
  constexpr std::size_t kIdnParses = 200'000;
  for (std::size_t distinct : {std::size_t(8), std::size_t(100'000)}) {
    const std::vector<Input> idn = make_idn_inputs(distinct < 100 ? 10'000 : distinct, distinct);
    std::size_t idn_bytes = 0;
    const double r = rate(idn, kIdnParses, nullptr, idn_bytes);
    std::printf("IDN hosts, %zu distinct: %.0f URLs/s (%.2f us each)\n", distinct, r, 1e6 / r);
  }
  return 0;
}
