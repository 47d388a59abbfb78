/*
 * Turns a "host:port" text into a connected blocking socket, then either reports that it opened or
 * sends one GET over it and cuts the body out of the answer. Both public functions go through
 * open_connection, which resolves the name and tries its addresses in order with connect_within.
 * The socket travels in an Fd, and an empty Fd stands for failure at any stage, so early returns
 * close whatever was open.
 */
#include "ui_server/raw_http.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/core/strings.hpp"

namespace qyx::client::ui_server {

namespace {

// Sole owner of one descriptor, with -1 for none; it can be moved but not copied, since two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // The swap leaves the old descriptor with the source, whose destructor closes it.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A connect that gives up after `limit`: non-blocking while it is under way, blocking again
// once it is through.
bool connect_within(int fd, const sockaddr* addr, socklen_t len, std::chrono::milliseconds limit) {
  // The flags are kept to be put back at the end: the send and recv loops of http_get_raw expect a
  // blocking socket.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  int rc = ::connect(fd, addr, len);
  if (rc != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(limit.count()));
    while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    // A writable socket only means that the attempt is over; a refused connection wakes the poll
    // too, and SO_ERROR tells the two apart.
    int err = 0;
    socklen_t el = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) return false;
  }
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// The first address of host:port that accepts a connection within the limit.
Fd open_connection(std::string_view host_port) {
  // The last colon splits, so "[::1]:80" gives "[::1]" and "80"; the brackets then go, because
  // getaddrinfo takes the bare address.
  auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return Fd();
  std::string host(host_port.substr(0, colon));
  std::string port(host_port.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return Fd();
  Fd out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) continue;
    if (connect_within(fd.get(), a->ai_addr, a->ai_addrlen, kConnectLimit)) {
      out = std::move(fd);
      break;
    }
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

bool tcp_connects(std::string_view host_port) { return static_cast<bool>(open_connection(host_port)); }

std::optional<std::string> http_get_raw(std::string_view host_port, std::string_view path) {
  Fd fd = open_connection(host_port);
  if (!fd) return std::nullopt;
  timeval tv{3, 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::nullopt;
  std::string req = "GET ";
  req.append(path).append(" HTTP/1.0\r\nHost: ").append(host_port).append("\r\nConnection: close\r\n\r\n");
  // send may take only part of the request, so the loop goes on from `sent`. MSG_NOSIGNAL turns a
  // closed peer into an error return instead of a SIGPIPE that would end the process.
  for (std::size_t sent = 0; sent < req.size();) {
    ssize_t n = ::send(fd.get(), req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;  // the 3 s limit (EAGAIN) or a broken connection
    if (n == 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  if (!core::is_valid_utf8(answer)) return std::nullopt;
  auto head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  auto body = answer.substr(head_end + 4);
  // With "H", an empty line, "abc", an empty line and "def", the result is "abc".
  auto next = body.find("\r\n\r\n");
  if (next != std::string::npos) body.resize(next);
  return body;
}

}  // namespace qyx::client::ui_server
