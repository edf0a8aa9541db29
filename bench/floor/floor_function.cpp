// The yardstick the benchmarks hold the function against: the least a static C++ program must
// do to serve the same exchanges, written straight on sockets, with no runtime behind it. Never
// shipped and not a model for product code.
//
// AWS_LAMBDA_RUNTIME_API=host:port (a numeric IPv4 address): polls, writes the greeting line,
// posts "null", and on a poll answered with anything but 200 writes one dated log line to
// standard error and exits with status 1, as the function does; AWS_LAMBDA_MAX_CONCURRENCY=N
// runs N such loops, each on a thread and connection of its own.
// _LAMBDA_SERVER_PORT=port: listens on 127.0.0.1 and serves each connection on a thread of its
// own (with FLOOR_EPOLL=1: on an epoll loop per CPU instead); per call (two value messages of the
// record stream, type descriptions skipped) it writes the greeting line and one reply of
// FLOOR_REPLY_BYTES bytes carrying the call's sequence number, framed the way the function frames
// its replies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/support/socket_bytes.h"

namespace {

using bench_support::send_all;

constexpr char kGreeting[] = "Hello world!\n";

[[noreturn]] void die_logged(const char* message) {
  char line[256];
  time_t now = ::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  std::size_t n = ::strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S ", &local);
  int m = std::snprintf(line + n, sizeof line - n, "%s\n", message);
  ::write(2, line, n + static_cast<std::size_t>(m));
  ::_exit(1);
}

// ---- Runtime API ----

const char* find(const char* from, const char* to, const char* what) {
  std::size_t len = std::strlen(what);
  for (const char* p = from; p + len <= to; ++p) {
    if (std::memcmp(p, what, len) == 0) return p;
  }
  return nullptr;
}

struct Reply {
  int status = 0;
  const char* head = nullptr;
  const char* head_end = nullptr;
};

// One whole reply into buf (the server never runs ahead of our requests).
bool read_reply(int fd, char* buf, std::size_t cap, Reply& r) {
  std::size_t have = 0;
  const char* end = nullptr;
  while (end == nullptr) {
    ssize_t n = ::recv(fd, buf + have, cap - have, 0);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
    end = find(buf, buf + have, "\r\n\r\n");
  }
  std::size_t length = 0;
  if (const char* cl = find(buf, end, "Content-Length: "))
    length = std::strtoul(cl + 16, nullptr, 10);
  std::size_t total = static_cast<std::size_t>(end + 4 - buf) + length;
  while (have < total) {
    ssize_t n = ::recv(fd, buf + have, cap - have, 0);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  r.status = have >= 12 ? std::atoi(buf + 9) : 0;
  r.head = buf;
  r.head_end = end + 2;
  return true;
}

int run_api(const char* where) {
  char host[64];
  const char* colon = std::strrchr(where, ':');
  if (colon == nullptr || static_cast<std::size_t>(colon - where) >= sizeof host)
    die_logged("bad address");
  std::memcpy(host, where, static_cast<std::size_t>(colon - where));
  host[colon - where] = 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(colon + 1)));
  ::inet_pton(AF_INET, host, &addr.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    die_logged("connect failed");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // On the loop's own stack: one loop per thread (TLS would cost every RPC thread its size).
  char get[512], post[1024], buf[64 * 1024];
  int get_len = std::snprintf(get, sizeof get,
                              "GET /2018-06-01/runtime/invocation/next HTTP/1.1\r\nHost: %s\r\n"
                              "User-Agent: floor/1\r\nAccept-Encoding: gzip\r\n\r\n",
                              where);
  for (;;) {
    Reply r;
    if (!send_all(fd, get, static_cast<std::size_t>(get_len)) ||
        !read_reply(fd, buf, sizeof buf, r))
      die_logged("poll failed");
    if (r.status != 200) die_logged("failed to get next invocation: unexpected status");
    const char* id = find(r.head, r.head_end, "Lambda-Runtime-Aws-Request-Id: ");
    if (id == nullptr) die_logged("no request id");
    id += 31;
    const char* id_end = find(id, r.head_end, "\r\n");
    ::write(1, kGreeting, sizeof kGreeting - 1);
    int post_len =
        std::snprintf(post, sizeof post,
                      "POST /2018-06-01/runtime/invocation/%.*s/response HTTP/1.1\r\n"
                      "Host: %s\r\nUser-Agent: floor/1\r\nContent-Length: 4\r\n"
                      "Content-Type: application/json\r\nAccept-Encoding: gzip\r\n\r\nnull",
                      static_cast<int>(id_end - id), id, where);
    if (!send_all(fd, post, static_cast<std::size_t>(post_len)) ||
        !read_reply(fd, buf, sizeof buf, r) || r.status != 202)
      die_logged("post failed");
  }
}

// ---- RPC ----

std::size_t g_reply_bytes = 64;

// Unsigned integer of the record stream at p (bounds checked by the caller's message length).
bool get_uint(const unsigned char*& p, const unsigned char* end, std::uint64_t& v) {
  if (p >= end) return false;
  if (*p < 128) {
    v = *p++;
    return true;
  }
  unsigned n = 256u - *p++;
  if (n > 8 || static_cast<std::size_t>(end - p) < n) return false;
  v = 0;
  while (n-- > 0) v = v << 8 | *p++;
  return true;
}

std::size_t put_uint(unsigned char* out, std::uint64_t v) {
  if (v < 128) {
    out[0] = static_cast<unsigned char>(v);
    return 1;
  }
  unsigned n = 0;
  for (std::uint64_t t = v; t != 0; t >>= 8) ++n;
  out[0] = static_cast<unsigned char>(256u - n);
  for (unsigned i = 0; i < n; ++i) out[1 + i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
  return 1 + n;
}

// The sequence number in a request header value: field 1 of the record.
std::uint64_t header_seq(const unsigned char* p, const unsigned char* end) {
  std::uint64_t field = static_cast<std::uint64_t>(-1), delta = 0, v = 0;
  while (get_uint(p, end, delta) && delta != 0) {
    field += delta;
    if (!get_uint(p, end, v)) return 0;
    if (field == 0) p += v;  // the method name
    if (field == 1) return v;
  }
  return 0;
}

// A reply of g_reply_bytes: a header value (method, seq) and a filler value.
std::size_t build_reply(unsigned char* out, std::uint64_t seq) {
  static const char kMethod[] = "Function.Invoke";
  unsigned char body[64];
  std::size_t b = put_uint(body, 2 * 65);  // a value of type 65
  body[b++] = 1;
  b += put_uint(body + b, sizeof kMethod - 1);
  std::memcpy(body + b, kMethod, sizeof kMethod - 1);
  b += sizeof kMethod - 1;
  body[b++] = 1;
  b += put_uint(body + b, seq);
  body[b++] = 0;
  std::size_t n = put_uint(out, b);
  std::memcpy(out + n, body, b);
  n += b;
  std::size_t rest = g_reply_bytes > n + 5 ? g_reply_bytes - n - 2 : 3;
  n += put_uint(out + n, rest);
  n += put_uint(out + n, 2 * 66);  // two bytes of the `rest`
  std::memset(out + n, 0, rest - 2);
  return n + rest - 2;
}

// One connection's reading state: bytes not yet taken and where the next call stands.
struct CallStream {
  int fd = -1;
  unsigned char in[4096];
  std::size_t have = 0;
  bool header_next = true;
  std::uint64_t seq = 0;
};

// Takes every whole call buffered, calling on_call(seq) for each (which may refuse: false); false
// when the stream cannot be read on.
template <typename OnCall>
bool take_calls(CallStream& s, OnCall&& on_call) {
  std::size_t pos = 0;
  for (;;) {
    const unsigned char* p = s.in + pos;
    std::uint64_t len = 0, type = 0;
    if (!get_uint(p, s.in + s.have, len)) break;
    if (static_cast<std::size_t>(s.in + s.have - p) < len) break;
    const unsigned char* body_end = p + len;
    if (!get_uint(p, body_end, type)) return false;
    if ((type & 1) == 0) {  // a value, not a description
      if (s.header_next) {
        s.seq = header_seq(p, body_end);
      } else {
        ::write(1, kGreeting, sizeof kGreeting - 1);
        if (!on_call(s.seq)) return false;
      }
      s.header_next = !s.header_next;
    }
    pos = static_cast<std::size_t>(body_end - s.in);
  }
  std::memmove(s.in, s.in + pos, s.have - pos);
  s.have -= pos;
  return s.have < sizeof s.in;
}

// FLOOR_SLEEP_MS=N: every call sleeps N ms on a thread of its own, replying under the
// connection's lock: a thread per call, what slow calls are measured against.
int g_sleep_ms = 0;

struct SleepingCall {
  int fd;
  pthread_mutex_t* send_lock;
  std::uint64_t seq;
};

void* sleep_and_reply(void* arg) {
  SleepingCall* call = static_cast<SleepingCall*>(arg);
  timespec pause{g_sleep_ms / 1000, static_cast<long>(g_sleep_ms % 1000) * 1000000};
  ::nanosleep(&pause, nullptr);
  unsigned char out[4096];
  pthread_mutex_lock(call->send_lock);
  send_all(call->fd, reinterpret_cast<char*>(out), build_reply(out, call->seq));
  pthread_mutex_unlock(call->send_lock);
  delete call;
  return nullptr;
}

void* serve_connection(void* arg) {
  CallStream s;
  s.fd = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  int one = 1;
  ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  unsigned char out[4096];
  // Left for the process's end: sleeping calls may still reply after the peer has gone.
  pthread_mutex_t* send_lock = g_sleep_ms > 0 ? new pthread_mutex_t : nullptr;
  if (send_lock != nullptr) pthread_mutex_init(send_lock, nullptr);
  for (;;) {
    ssize_t n = ::recv(s.fd, s.in + s.have, sizeof s.in - s.have, 0);
    if (n <= 0) break;
    s.have += static_cast<std::size_t>(n);
    const bool on = take_calls(s, [&](std::uint64_t seq) {
      if (g_sleep_ms > 0) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attr, 256 * 1024);
        pthread_t t;
        const bool started =
            pthread_create(&t, &attr, sleep_and_reply, new SleepingCall{s.fd, send_lock, seq}) == 0;
        pthread_attr_destroy(&attr);
        return started;
      }
      return send_all(s.fd, reinterpret_cast<char*>(out), build_reply(out, seq));
    });
    if (!on) break;
  }
  ::close(s.fd);
  return nullptr;
}

// FLOOR_EPOLL=1: an epoll set per CPU, each on a thread of its own, which runs the calls of a
// readable connection itself and sends their replies in one write.
void* serve_epoll(void* arg) {
  const int ep = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  epoll_event events[64];
  static thread_local unsigned char out[65536];
  for (;;) {
    const int n = ::epoll_wait(ep, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      CallStream* s = static_cast<CallStream*>(events[i].data.ptr);
      ssize_t r = ::recv(s->fd, s->in + s->have, sizeof s->in - s->have, 0);
      bool on = r > 0;
      if (on) {
        s->have += static_cast<std::size_t>(r);
        std::size_t used = 0;
        on = take_calls(*s, [&](std::uint64_t seq) {
          if (used + 4096 > sizeof out) {
            if (!send_all(s->fd, reinterpret_cast<char*>(out), used)) return false;
            used = 0;
          }
          used += build_reply(out + used, seq);
          return true;
        });
        if (on && used > 0) on = send_all(s->fd, reinterpret_cast<char*>(out), used);
      }
      if (!on) {
        ::close(s->fd);
        delete s;
      }
    }
  }
}

int run_rpc(const char* port) {
  if (const char* r = std::getenv("FLOOR_REPLY_BYTES"))
    g_reply_bytes = std::strtoul(r, nullptr, 10);
  if (g_reply_bytes > 4000) g_reply_bytes = 4000;
  if (const char* ms = std::getenv("FLOOR_SLEEP_MS")) g_sleep_ms = std::atoi(ms);
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 1024) != 0)
    die_logged("listen failed");
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  const char* epoll_mode = std::getenv("FLOOR_EPOLL");
  std::vector<int> loops;
  if (epoll_mode != nullptr && std::strcmp(epoll_mode, "1") == 0) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof cpus, &cpus);
    for (int i = 0; i < std::max(1, CPU_COUNT(&cpus)); ++i) {
      loops.push_back(::epoll_create1(0));
      pthread_t t;
      pthread_create(&t, &attr, serve_epoll,
                     reinterpret_cast<void*>(static_cast<std::intptr_t>(loops.back())));
    }
  }
  for (std::size_t next = 0;; ++next) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) die_logged("accept failed");
    if (!loops.empty()) {
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      CallStream* s = new CallStream;
      s->fd = fd;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = s;
      ::epoll_ctl(loops[next % loops.size()], EPOLL_CTL_ADD, fd, &ev);
      continue;
    }
    pthread_t t;
    if (pthread_create(&t, &attr, serve_connection,
                       reinterpret_cast<void*>(static_cast<std::intptr_t>(fd))) != 0)
      ::close(fd);
  }
}

}  // namespace

int main() {
  if (const char* port = std::getenv("_LAMBDA_SERVER_PORT"); port != nullptr && *port != 0)
    return run_rpc(port);
  if (const char* api = std::getenv("AWS_LAMBDA_RUNTIME_API"); api != nullptr && *api != 0) {
    // One more loop on a thread of its own per unit of concurrency, each on its own connection.
    const char* workers = std::getenv("AWS_LAMBDA_MAX_CONCURRENCY");
    for (int i = workers != nullptr ? std::atoi(workers) : 1; i > 1; --i) {
      pthread_t t;
      if (pthread_create(
              &t, nullptr,
              [](void* where) -> void* {
                run_api(static_cast<const char*>(where));
                return nullptr;
              },
              const_cast<char*>(api)) != 0)
        die_logged("no thread");
    }
    return run_api(api);
  }
  die_logged("no transport");
}
