#include "mdns/responder.h"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/unicast.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <optional>
#include <thread>

#include "mdns/zone.h"
#include "netinfo/netinfo.h"

namespace tessary::mdns {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

constexpr unsigned short kMdnsPort = 5353;
constexpr int kProbes = 3;
constexpr auto kProbeGap = 250ms;
constexpr int kAnnouncements = 2;
constexpr auto kAnnouncementGap = 1s;
constexpr auto kLostTieBreakPause = 1s;
// After this many conflicts in a row the next probe waits kConflictPause (a rival that
// claims every name we try must not make us flood the network).
constexpr int kConflictBurst = 15;
constexpr auto kConflictPause = 5s;
// Legacy (one-shot) askers cache for no longer than this.
constexpr std::uint32_t kLegacyTtl = 10;

#ifdef SO_REUSEPORT
// Lets the socket share port 5353 with a system responder that sets it too.
using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
#endif

asio::ip::address_v4 group() {
  return asio::ip::make_address_v4("224.0.0.251");
}

asio::ip::address_v4 to_asio(const platform::Ipv4& a) {
  return asio::ip::address_v4(a);
}

Error asio_error(const boost::system::error_code& ec, std::string context) {
  return Error(ec.message()).context(std::move(context));
}

std::chrono::milliseconds random_delay(int up_to_ms) {
  std::array<unsigned char, 2> bytes{};
  platform::random_bytes(bytes);
  return std::chrono::milliseconds((bytes[0] << 8 | bytes[1]) % (up_to_ms + 1));
}

bool names_instance(const dns::Record& r, const dns::Name& instance) {
  return dns::same_name(r.name, instance) ||
         (r.type == dns::type::kPtr && r.data == dns::ptr_data(instance));
}

}  // namespace

class Responder::Impl {
 public:
  Impl(std::string host_fqdn, std::uint16_t port, Log log)
      : socket_(io_), timer_(io_), log_(std::move(log)) {
    id_.host = dns::name_from_text(host_fqdn);
    id_.instance = "Tessary";
    id_.port = port;
  }

  ~Impl() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Result<void> open() {
    boost::system::error_code ec;
    if (socket_.open(udp::v4(), ec); ec)
      return std::unexpected(asio_error(ec, "abrindo o socket do mDNS"));
    socket_.set_option(udp::socket::reuse_address(true), ec);
#ifdef SO_REUSEPORT
    socket_.set_option(reuse_port(true), ec);
#endif
    if (socket_.bind(udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), ec); ec)
      return std::unexpected(asio_error(ec, "abrindo a porta 5353 do mDNS"));
    // 255 hops: receivers may check that an answer came from this link.
    socket_.set_option(asio::ip::multicast::hops(255), ec);
    socket_.set_option(asio::ip::unicast::hops(255), ec);
    // Other programs on this PC (a system responder's browsers) hear us too; our own packets
    // come back and are recognised as ours by their data.
    socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
    receive();
    thread_ = std::thread([this] {
      platform::set_thread_name("mdns");
      io_.run();
    });
    return {};
  }

  // Runs f on the responder's thread and waits for its result.
  template <class F>
  auto on_loop(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  Result<void> set_addresses(const std::vector<platform::Ipv4>& wanted) {
    boost::system::error_code ec;
    for (const auto& a : joined_)
      if (std::find(wanted.begin(), wanted.end(), a) == wanted.end())
        socket_.set_option(asio::ip::multicast::leave_group(group(), to_asio(a)), ec);
    std::vector<platform::Ipv4> joined;
    std::optional<Error> failure;
    for (const auto& a : wanted) {
      if (std::find(joined_.begin(), joined_.end(), a) == joined_.end()) {
        socket_.set_option(asio::ip::multicast::join_group(group(), to_asio(a)), ec);
        if (ec && ec != asio::error::address_in_use) {
          failure = asio_error(ec, "entrando no grupo do mDNS em " + to_string(a));
          continue;
        }
      }
      joined.push_back(a);
    }
    joined_ = std::move(joined);

    // Addresses this PC no longer has leave the caches now rather than when they expire.
    std::vector<dns::Record> gone;
    for (const auto& r : on_air_)
      if (r.type == dns::type::kA &&
          std::none_of(wanted.begin(), wanted.end(),
                       [&](const platform::Ipv4& a) { return r.data == dns::a_data(a); }))
        gone.push_back(r);
    withdraw(gone);

    id_.addresses = wanted;
    if (joined_.empty()) {
      stop_claiming();
      return std::unexpected(failure ? std::move(*failure) : Error("nenhum endereço para o mDNS"));
    }
    conflicts_ = 0;
    claim(random_delay(250));
    return {};
  }

  void goodbye() {
    stop_claiming();
    withdraw(on_air_);
  }

 private:
  enum class Phase { idle, probing, announced };

  void receive() {
    socket_.async_receive_from(asio::buffer(buffer_), from_,
                               [this](boost::system::error_code ec, std::size_t n) {
                                 if (ec == asio::error::operation_aborted) return;
                                 // A datagram that filled the buffer was cut: too big to read.
                                 if (!ec && n <= dns::kMaxMessage) on_packet(n);
                                 receive();
                               });
  }

  void on_packet(std::size_t size) {
    auto message = dns::decode(std::span<const std::uint8_t>(buffer_.data(), size));
    if (!message) return;
    if (message->is_response()) {
      // Answers from any other port are not multicast DNS.
      if (from_.port() == kMdnsPort) on_response(*message);
    } else {
      on_query(*message, from_);
    }
  }

  void on_response(const dns::Message& m) {
    if (phase_ == Phase::idle) return;
    Clash clash = find_clash(m, id_, phase_ == Phase::probing);
    if (clash == Clash::none) return;
    if (clash == Clash::host) {
      // The host name is fixed (the certificate and the phone's links carry it): step back
      // rather than point phones at another machine. The next address change tries again.
      log_("mDNS: o nome " + dns::name_text(id_.host) + " já está em uso na rede");
      goodbye();
      return;
    }
    dns::Name old_instance = id_.instance_name();
    std::vector<dns::Record> old;
    for (const auto& r : on_air_)
      if (names_instance(r, old_instance)) old.push_back(r);
    withdraw(old);
    std::string previous = std::exchange(id_.instance, alternative_instance(id_.instance));
    log_("mDNS: o nome \"" + previous + "\" já está em uso; anunciando como \"" + id_.instance +
         "\"");
    claim(++conflicts_ > kConflictBurst ? std::chrono::milliseconds(kConflictPause)
                                        : random_delay(250));
  }

  void on_query(const dns::Message& m, const udp::endpoint& from) {
    if (phase_ == Phase::probing) {
      // Someone probes for our names at the same time: the later records win; we wait and
      // probe again, and then see their answers.
      if (probe_beats_ours(m, id_)) claim(kLostTieBreakPause);
      return;
    }
    if (phase_ != Phase::announced) return;
    auto reply = answer(m, id_);
    if (!reply) return;
    dns::Message out;
    out.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    out.answers = std::move(reply->answers);
    out.additionals = std::move(reply->additionals);
    if (from.port() != kMdnsPort) {
      // A one-shot asker (a plain DNS resolver): a unicast answer in plain DNS form.
      out.id = m.id;
      out.questions = m.questions;
      for (auto* section : {&out.answers, &out.additionals})
        for (auto& r : *section) {
          r.ttl = std::min(r.ttl, kLegacyTtl);
          r.cache_flush = false;
        }
      send_to(out, from);
    } else if (reply->unicast) {
      send_to(out, from);
    } else {
      auto now = MulticastPacer::Clock::now();
      bool defending = !m.authorities.empty();  // a probe for one of our names
      out.answers = pacer_.admit(out.answers, now, defending);
      if (out.answers.empty()) return;
      out.additionals = pacer_.admit(out.additionals, now, defending);
      send(out);
    }
  }

  void claim(std::chrono::milliseconds delay) {
    phase_ = Phase::probing;
    step_ = 0;
    after(delay, [this] { probe_step(); });
  }

  void stop_claiming() {
    phase_ = Phase::idle;
    ++generation_;
    timer_.cancel();
  }

  void probe_step() {
    if (step_ < kProbes) {
      send(probe(id_));
      ++step_;
      after(kProbeGap, [this] { probe_step(); });
      return;
    }
    phase_ = Phase::announced;
    conflicts_ = 0;
    step_ = 0;
    announce_step();
  }

  void announce_step() {
    auto records = records_of(id_);
    send(announcement(records));
    pacer_.sent(records, MulticastPacer::Clock::now());
    for (const auto& r : records)
      if (std::none_of(on_air_.begin(), on_air_.end(),
                       [&](const dns::Record& x) { return x.same_record(r); }))
        on_air_.push_back(r);
    if (++step_ < kAnnouncements) after(kAnnouncementGap, [this] { announce_step(); });
  }

  // Sends these records with TTL 0 and forgets them.
  void withdraw(std::vector<dns::Record> records) {
    if (records.empty()) return;
    send(announcement(records, true));
    std::erase_if(on_air_, [&](const dns::Record& r) {
      return std::any_of(records.begin(), records.end(),
                         [&](const dns::Record& x) { return x.same_record(r); });
    });
  }

  template <class F>
  void after(std::chrono::milliseconds delay, F next) {
    unsigned generation = ++generation_;
    timer_.expires_after(delay);
    timer_.async_wait([this, generation, next](boost::system::error_code ec) {
      if (!ec && generation == generation_) next();
    });
  }

  // Multicast on every joined interface. Send failures are the network's business (a cable
  // pulled): the next change of addresses starts over.
  void send(const dns::Message& m) {
    auto bytes = dns::encode(m);
    boost::system::error_code ec;
    for (const auto& a : joined_) {
      socket_.set_option(asio::ip::multicast::outbound_interface(to_asio(a)), ec);
      socket_.send_to(asio::buffer(bytes), udp::endpoint(group(), kMdnsPort), 0, ec);
    }
  }

  void send_to(const dns::Message& m, const udp::endpoint& to) {
    auto bytes = dns::encode(m);
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(bytes), to, 0, ec);
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  udp::socket socket_;
  asio::steady_timer timer_;
  std::thread thread_;
  Log log_;

  // Everything below belongs to the responder's thread.
  std::array<std::uint8_t, dns::kMaxMessage + 1> buffer_{};
  udp::endpoint from_;
  Identity id_;
  std::vector<platform::Ipv4> joined_;
  std::vector<dns::Record> on_air_;  // announced and not withdrawn: what caches may hold
  MulticastPacer pacer_;
  Phase phase_ = Phase::idle;
  int step_ = 0;
  int conflicts_ = 0;
  unsigned generation_ = 0;
};

Result<std::unique_ptr<Responder>> Responder::start(std::string host_fqdn, std::uint16_t port,
                                                    Log log) {
  auto impl = std::make_unique<Impl>(std::move(host_fqdn), port, std::move(log));
  if (auto opened = impl->open(); !opened) return std::unexpected(std::move(opened.error()));
  return std::make_unique<Responder>(Key{}, std::move(impl));
}

Responder::Responder(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Responder::~Responder() {
  if (impl_) goodbye();
}

Result<void> Responder::announce(const std::vector<platform::Ipv4>& addresses) {
  return impl_->on_loop([&] { return impl_->set_addresses(addresses); });
}

void Responder::goodbye() {
  impl_->on_loop([&] { impl_->goodbye(); });
}

}  // namespace tessary::mdns
