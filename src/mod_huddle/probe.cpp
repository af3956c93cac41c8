#include "mod_huddle/probe.h"

#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <map>
#include <mutex>

#include "json/json.h"
#include "logger/logger.h"
#include "mod_huddle/registry.h"
#include "runtime/asio.h"
#include "runtime/runtime.h"

namespace kes::mod_huddle::probe {
namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

struct Endpoint {
  std::string group{kGroup};
  std::uint16_t port = kPort;
  std::chrono::milliseconds rebind{std::chrono::seconds(kRebindSeconds)};
};

std::mutex& endpoint_mutex() {
  static std::mutex m;
  return m;
}
Endpoint& endpoint_setting() {
  static Endpoint e;
  return e;
}
Endpoint current_endpoint() {
  std::lock_guard lock(endpoint_mutex());
  return endpoint_setting();
}

void log_debug(const std::string& line) {
  logger::log(logger::Level::Debug, line);
}

const std::string* string_member(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const json::Value* member = value.find(key);
  return member && member->is_string() ? &member->as_string() : nullptr;
}

// One socket on the probe port for every hosted room. All of its state lives on its strand.
// It is a service of the runtime's io_context and ends with it: its strand, socket and timer belong
// to that context, so a runtime started again after stop() gets a responder of its own instead of
// one whose strand points into a context that is gone.
class Responder final : public asio::execution_context::service {
 public:
  using key_type = Responder;
  static inline asio::execution_context::id id;

  explicit Responder(asio::io_context& io) : service(io), strand_(asio::make_strand(io)) {}

  void add(std::uint64_t token, std::string huddle_no, std::string name, std::string nick,
           std::uint16_t port) {
    asio::post(strand_, [this, token, no = std::move(huddle_no), name = std::move(name),
                         nick = std::move(nick), port]() mutable {
      rooms_[no] = Served{token, std::move(name), std::move(nick), port};
      served_count_ = rooms_.size();
      if (socket_) {
        log_debug("huddle 探测监听 :" + std::to_string(bound_port_) + "（群 " + no + "）");
      } else if (!retry_) {
        open();
      }
    });
  }

  void remove(std::uint64_t token, std::string huddle_no) {
    asio::post(strand_, [this, token, no = std::move(huddle_no)] {
      auto it = rooms_.find(no);
      if (it == rooms_.end() || it->second.token != token) return;
      rooms_.erase(it);
      served_count_ = rooms_.size();
      if (rooms_.empty()) close();
    });
  }

  // Every room out and the socket closed; `done` runs on the strand once it is.
  void clear(std::function<void()> done) {
    asio::post(strand_, [this, done = std::move(done)] {
      rooms_.clear();
      served_count_ = 0;
      close();
      done();
    });
  }

  std::size_t served() const { return served_count_; }
  bool bound() const { return is_bound_; }

 private:
  // The context ends (its threads joined, its queued handlers about to be dropped unrun): the
  // socket and the timer go now, while the services they were made with still exist, and the port
  // is free for the next context's responder.
  void shutdown() override {
    rooms_.clear();
    served_count_ = 0;
    close();
  }

  struct Served {
    std::uint64_t token = 0;
    std::string name;
    std::string nick;
    std::uint16_t port = 0;
  };

  void open() {
    const Endpoint where = current_endpoint();
    boost::system::error_code ec;
    socket_.emplace(strand_);
    socket_->open(udp::v4(), ec);
    if (!ec) socket_->bind(udp::endpoint(asio::ip::address_v4::any(), where.port), ec);
    if (ec) {
      log_debug("huddle 探测监听失败(:" + std::to_string(where.port) + "): " + ec.message());
      socket_.reset();
      schedule_rebind(where.rebind);
      return;
    }
    bound_port_ = where.port;
    is_bound_ = true;
    // Without the group (no multicast route, a unicast test address) probes sent to the port
    // itself are still answered.
    boost::system::error_code join_ec;
    const auto group = asio::ip::make_address_v4(where.group, join_ec);
    if (!join_ec && group.is_multicast())
      socket_->set_option(asio::ip::multicast::join_group(group, asio::ip::address_v4::any()),
                          join_ec);
    for (const auto& [no, room] : rooms_)
      log_debug("huddle 探测监听 :" + std::to_string(bound_port_) + "（群 " + no + "）");
    receive();
  }

  void close() {
    ++generation_;
    if (retry_) {
      retry_->cancel();
      retry_.reset();
    }
    if (socket_) {
      boost::system::error_code ignored;
      socket_->close(ignored);
      socket_.reset();
    }
    is_bound_ = false;
  }

  void schedule_rebind(std::chrono::milliseconds delay) {
    retry_.emplace(strand_, delay);
    retry_->async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      retry_.reset();
      if (!rooms_.empty() && !socket_) open();
    });
  }

  void receive() {
    socket_->async_receive_from(
        asio::buffer(buffer_), from_,
        [this, generation = generation_](const boost::system::error_code& ec, std::size_t size) {
          // A completion of a socket closed since (and perhaps reopened) is not this loop's.
          if (!socket_ || generation != generation_ || ec == asio::error::operation_aborted) return;
          if (ec) {
            // Signals, a full send queue and a refused earlier answer are passing troubles.
            if (ec == asio::error::interrupted || ec == asio::error::no_buffer_space ||
                ec == asio::error::connection_refused) {
              receive();
              return;
            }
            close();
            schedule_rebind(current_endpoint().rebind);
            return;
          }
          answer(std::string_view(buffer_.data(), size));
          receive();
        });
  }

  void answer(std::string_view datagram) {
    auto asked = probed_number(datagram);
    if (!asked) return;
    auto it = rooms_.find(*asked);
    if (it == rooms_.end()) return;
    const std::string text = answer_text(answer_ip(from_) + ":" + std::to_string(it->second.port),
                                         it->first, it->second.name, it->second.nick);
    boost::system::error_code ignored;
    socket_->send_to(asio::buffer(text), from_, 0, ignored);
  }

  // The local address this node reaches the prober through; the prober's own address when the
  // route cannot be read.
  std::string answer_ip(const udp::endpoint& prober) {
    boost::system::error_code ec;
    udp::socket route(strand_.get_inner_executor());
    route.open(udp::v4(), ec);
    if (!ec) route.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (!ec) route.connect(prober, ec);
    udp::endpoint local;
    if (!ec) local = route.local_endpoint(ec);
    if (ec || local.address().is_unspecified()) return prober.address().to_string();
    return local.address().to_string();
  }

  asio::strand<asio::io_context::executor_type> strand_;
  std::map<std::string, Served> rooms_;
  std::optional<udp::socket> socket_;
  std::optional<asio::steady_timer> retry_;
  std::array<char, kBufferSize> buffer_{};
  udp::endpoint from_;
  std::uint16_t bound_port_ = 0;
  std::uint64_t generation_ = 0;
  std::atomic<std::size_t> served_count_{0};
  std::atomic<bool> is_bound_{false};
};

// The running context's responder, made on first use (which starts the runtime).
Responder& responder() {
  return asio::use_service<Responder>(runtime::io_context());
}

// The responder if the runtime runs and its context has one: asking must neither start the runtime
// nor make a responder. A runtime thread runs, so it does not ask (stop() holds the runtime's lock
// while it joins the runtime's threads).
Responder* existing_responder() {
  if (!runtime::on_runtime_thread() && !runtime::running()) return nullptr;
  asio::io_context& io = runtime::io_context();
  return asio::has_service<Responder>(io) ? &asio::use_service<Responder>(io) : nullptr;
}

class ServedRoom final : public TaskHandle {
 public:
  ServedRoom(std::uint64_t token, std::string huddle_no)
      : token_(token), huddle_no_(std::move(huddle_no)) {}
  // A room served by a context that has ended went with it; a responder made since never saw
  // this token.
  void abort() override {
    if (aborted_.exchange(true)) return;
    if (Responder* r = existing_responder()) r->remove(token_, huddle_no_);
  }
  bool running() const override { return !aborted_; }

 private:
  std::uint64_t token_;
  std::string huddle_no_;
  std::atomic<bool> aborted_{false};
};

}  // namespace

std::string probe_text(std::string_view huddle_no) {
  json::Object probe;
  probe.set("huddleNo", json::Value(huddle_no));
  probe.set("type", json::Value("probe"));
  probe.set("ver", json::Value(1));
  return json::to_string(json::Value(std::move(probe)));
}

std::string answer_text(std::string_view addr, std::string_view huddle_no, std::string_view name,
                        std::string_view nick) {
  json::Object answer;
  answer.set("addr", json::Value(addr));
  answer.set("huddleNo", json::Value(huddle_no));
  answer.set("name", json::Value(name));
  answer.set("nick", json::Value(nick));
  return json::to_string(json::Value(std::move(answer)));
}

std::optional<std::string> probed_number(std::string_view datagram) {
  auto value = json::parse(datagram);
  if (!value) return std::nullopt;
  const std::string* type = string_member(*value, "type");
  if (!type || *type != "probe") return std::nullopt;
  const std::string* number = string_member(*value, "huddleNo");
  if (!number) return std::nullopt;
  return *number;
}

std::optional<records::ProbeHit> hit_of(std::string_view datagram, std::string_view huddle_no) {
  auto value = json::parse(datagram);
  if (!value) return std::nullopt;
  const std::string* number = string_member(*value, "huddleNo");
  const std::string* addr = string_member(*value, "addr");
  if (!number || *number != huddle_no || !addr) return std::nullopt;
  records::ProbeHit hit;
  hit.huddleNo = std::string(huddle_no);
  if (const auto* name = string_member(*value, "name")) hit.name = *name;
  if (const auto* nick = string_member(*value, "nick")) hit.nick = *nick;
  hit.addr = *addr;
  return hit;
}

std::shared_ptr<TaskHandle> serve(HuddleState& state, const std::string& huddle_no,
                                  const std::string& name, const std::string& nick,
                                  std::uint16_t hub_port) {
  (void)state;
  static std::atomic<std::uint64_t> next_token{1};
  const std::uint64_t token = next_token++;
  responder().add(token, huddle_no, name, nick, hub_port);
  return std::make_shared<ServedRoom>(token, huddle_no);
}

bool stop_serving(std::chrono::steady_clock::time_point deadline) {
  Responder* r = existing_responder();
  if (!r) return true;
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  r->clear([closed] { closed->set_value(); });
  return done.wait_until(deadline) == std::future_status::ready;
}

std::size_t served_rooms() {
  const Responder* r = existing_responder();
  return r ? r->served() : 0;
}

bool responder_bound() {
  const Responder* r = existing_responder();
  return r && r->bound();
}

Result<std::optional<records::ProbeHit>> query(std::string_view huddle_no) {
  using Found = std::optional<records::ProbeHit>;
  if (!records::is_group_no(huddle_no)) return fail(std::string(code::kNoInvalid));
  const Endpoint where = current_endpoint();
  asio::io_context io;
  udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return fail("探测套接字失败: " + ec.message());
  const auto group = asio::ip::make_address_v4(where.group, ec);
  if (ec) return fail("探测发送失败: " + ec.message());
  const std::string probe = probe_text(huddle_no);
  socket.send_to(asio::buffer(probe), udp::endpoint(group, where.port), 0, ec);
  if (ec) return fail("探测发送失败: " + ec.message());

  Found hit;
  std::array<char, kBufferSize> buffer{};
  udp::endpoint from;
  asio::steady_timer deadline(io, std::chrono::milliseconds(kWaitMs));
  deadline.async_wait([&](const boost::system::error_code& e) {
    if (!e) socket.cancel(ec);
  });
  std::function<void()> receive = [&] {
    socket.async_receive_from(asio::buffer(buffer), from,
                              [&](const boost::system::error_code& e, std::size_t size) {
                                if (e == asio::error::operation_aborted) return;
                                // An ICMP refusal of the probe is passing; any other failure
                                // ends the wait with nothing found.
                                if (e && e != asio::error::connection_refused) {
                                  deadline.cancel();
                                  return;
                                }
                                if (!e)
                                  hit = hit_of(std::string_view(buffer.data(), size), huddle_no);
                                if (hit) {
                                  deadline.cancel();
                                  return;
                                }
                                receive();
                              });
  };
  receive();
  io.run();
  return hit;
}

void set_endpoint_for_tests(std::string group, std::uint16_t port) {
  std::lock_guard lock(endpoint_mutex());
  endpoint_setting().group = std::move(group);
  endpoint_setting().port = port;
}

void set_rebind_delay_for_tests(std::chrono::milliseconds delay) {
  std::lock_guard lock(endpoint_mutex());
  endpoint_setting().rebind = delay;
}

}  // namespace kes::mod_huddle::probe
