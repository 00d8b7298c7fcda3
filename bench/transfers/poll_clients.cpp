// Holds N inbox polls open, one TLS connection each, and notes when each answer's first bytes
// reach its socket. The time is the kernel's receive stamp on those bytes, so the spread from
// the first answer to the last is the server's time to answer them all, not this client's time
// to get round to reading them (it shares the processors with the server).
//
//   poll_clients N ADDRESS PORT HOST CA.pem TOKEN
// Prints "ready" once every request is sent, then the figures once all answers are in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Poll {
  int fd = -1;
  SSL* ssl = nullptr;
  std::chrono::nanoseconds answered{};  // the kernel's receive stamp
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "poll_clients: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

// The program takes a bounded number of connections from one address, as from any device on
// the network: on loopback the polls come from many addresses, 50 from each.
void bind_source(int fd, const sockaddr_in& server, int index) {
  if ((ntohl(server.sin_addr.s_addr) >> 24) != 127) return;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl((127u << 24) + 2 + static_cast<unsigned>(index / 50));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) die("bind");
}

Poll open_poll(SSL_CTX* context, const sockaddr_in& address, const std::string& host,
               const std::string& request, int index) {
  Poll poll;
  poll.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (poll.fd < 0) die("socket");
  bind_source(poll.fd, address, index);
  if (::connect(poll.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    die("connect");
  int one = 1;
  ::setsockopt(poll.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  poll.ssl = SSL_new(context);
  SSL_set_fd(poll.ssl, poll.fd);
  SSL_set_tlsext_host_name(poll.ssl, host.c_str());
  SSL_set1_host(poll.ssl, host.c_str());
  if (SSL_connect(poll.ssl) != 1) die("TLS handshake");
  if (SSL_write(poll.ssl, request.data(), static_cast<int>(request.size())) <= 0)
    die("sending the request");
  return poll;
}

// Takes in what the server sent after the handshake (session tickets), so that the next
// readable moment is the answer.
void drain(Poll& poll) {
  ::fcntl(poll.fd, F_SETFL, ::fcntl(poll.fd, F_GETFL) | O_NONBLOCK);
  char scratch[512];
  while (SSL_read(poll.ssl, scratch, sizeof scratch) > 0) die("an answer before the file");
  ERR_clear_error();
}

// When the first bytes waiting on the socket arrived, without taking them.
std::chrono::nanoseconds arrival(int fd) {
  char byte = 0;
  iovec io{.iov_base = &byte, .iov_len = 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(fd, &message, MSG_PEEK) <= 0) die("peeking at an answer");
  for (auto* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    return std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
  }
  die("an answer without a receive time stamp");
}

bool answered_ok(Poll& poll) {
  ::fcntl(poll.fd, F_SETFL, ::fcntl(poll.fd, F_GETFL) & ~O_NONBLOCK);
  char head[32] = {};
  int n = SSL_read(poll.ssl, head, sizeof head - 1);
  return n > 0 && std::string(head, n).starts_with("HTTP/1.1 200");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: poll_clients N ADDRESS PORT HOST CA.pem TOKEN\n");
    return 2;
  }
  int count = std::atoi(argv[1]);
  std::string host = argv[4];
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[3])));
  if (::inet_pton(AF_INET, argv[2], &address.sin_addr) != 1) die("address");

  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context || SSL_CTX_load_verify_locations(context, argv[5], nullptr) != 1) die("CA");
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  std::string request = "GET /api/inbox?wait=25&have= HTTP/1.1\r\nHost: " + host +
                        "\r\nAuthorization: Bearer " + argv[6] + "\r\n\r\n";

  std::vector<Poll> polls;
  for (int i = 0; i < count; ++i) polls.push_back(open_poll(context, address, host, request, i));
  ::usleep(500'000);  // the tickets of the last handshakes arrive
  int epoll = ::epoll_create1(0);
  for (std::size_t i = 0; i < polls.size(); ++i) {
    drain(polls[i]);
    int one = 1;
    ::setsockopt(polls[i].fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    epoll_event event{.events = EPOLLIN, .data = {.u64 = i}};
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, polls[i].fd, &event);
  }
  std::printf("ready\n");
  std::fflush(stdout);

  int waiting = count;
  std::vector<epoll_event> events(256);
  while (waiting > 0) {
    int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 60'000);
    if (n <= 0) die("no answer within a minute");
    for (int i = 0; i < n; ++i) {
      auto& poll = polls[events[i].data.u64];
      poll.answered = arrival(poll.fd);
      ::epoll_ctl(epoll, EPOLL_CTL_DEL, poll.fd, nullptr);
      --waiting;
    }
  }
  int ok = 0;
  for (auto& poll : polls) ok += answered_ok(poll) ? 1 : 0;
  std::vector<std::chrono::nanoseconds> times;
  for (const auto& poll : polls) times.push_back(poll.answered);
  std::ranges::sort(times);
  // Half of them in by: a late last answer alone is one stalled thread, not a slow server.
  auto after_first = [&](std::size_t i) {
    return std::chrono::duration<double, std::milli>(times[i] - times.front()).count();
  };
  std::printf(
      "answered %d of %d with 200; first to last answer after queuing: %.0f ms (half by %.0f "
      "ms)\n",
      ok, count, after_first(times.size() - 1), after_first(times.size() / 2));
  for (auto& poll : polls) {
    SSL_free(poll.ssl);
    ::close(poll.fd);
  }
  SSL_CTX_free(context);
  return ok == count ? 0 : 1;
}
