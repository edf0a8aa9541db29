#include "runtime_api/http/connection_pool.h"

#include <string_view>

#include "base/quote.h"
#include "function_service/log.h"
#include "runtime_api/http/body_buffer.h"

namespace function_service {
namespace {

constexpr std::size_t kMaxIdle = 4;

// A 408 sent to an idle connection is the server saying goodbye, not a stray reply.
bool is_408(std::string_view bytes) {
  return bytes.size() >= 12 && bytes.substr(0, 7) == "HTTP/1." && bytes.substr(8, 4) == " 408";
}

}  // namespace

std::unique_ptr<KeptConnection> ConnectionPool::take(const std::string& want, bool resendable) {
  std::unique_ptr<KeptConnection> c;
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if ((*it)->key == want) {
      c = std::move(*it);
      idle_.erase(it);
      break;
    }
  }
  if (!c) return c;
  if (c->buffer.capacity() > kKeptBodyCapacity) c->buffer.shrink_to_fit();
  // Anything that arrived while no request was waiting makes the connection useless: either
  // the server closed it or the bytes can belong to no request of ours.
  const bool fresh = resendable && std::chrono::steady_clock::now() - c->kept_at < kFreshFor;
  while (!fresh) {
    auto room = c->buffer.prepare(4096);
    std::size_t n = 0;
    TcpConnection::Idle idle_state =
        c->tcp->poll_idle(static_cast<char*>(room.data()), room.size(), n);
    if (idle_state == TcpConnection::Idle::kBytes) {
      c->buffer.commit(n);
      if (c->buffer.size() < 4096) continue;
    }
    if (idle_state == TcpConnection::Idle::kClosed && c->buffer.size() == 0) return nullptr;
    break;
  }
  if (c->buffer.size() == 0) return c;
  std::string_view bytes(static_cast<const char*>(c->buffer.data().data()), c->buffer.size());
  if (!is_408(bytes)) {
    log_line("Unsolicited response received on idle HTTP channel starting with " + quote(bytes) +
             "; err=<nil>");
  }
  return nullptr;
}

void ConnectionPool::put(std::unique_ptr<KeptConnection> c) {
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if ((*it)->key == c->key) {
      idle_.erase(it);
      break;
    }
  }
  if (idle_.size() >= kMaxIdle) idle_.erase(idle_.begin());
  c->kept_at = std::chrono::steady_clock::now();
  idle_.push_back(std::move(c));
}

}  // namespace function_service
