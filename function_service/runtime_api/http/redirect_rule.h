// Which replies redirect and what the request becomes on the next hop: after 301, 302 and 303 a
// body-less GET (HEAD stays HEAD), after 307 and 308 the same request. At most kMaxRedirects
// hops; a 307 or 308 without Location is an ordinary reply, a 301-303 without one an error.
#pragma once

namespace function_service {

inline constexpr int kMaxRedirects = 10;

inline bool is_redirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

inline bool redirect_keeps_request(int code) {
  return code == 307 || code == 308;
}

}  // namespace function_service
