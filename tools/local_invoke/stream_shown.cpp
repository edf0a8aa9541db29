/*
 * Turns the pieces of a streamed response into labelled lines and running totals. When a head is
 * expected, piece() gathers bytes until the eight NULs arrive, shows the head once and treats the
 * rest as body.
 */
#include "tools/local_invoke/stream_shown.h"

#include <cstdio>

#include "tools/local_invoke/report.h"

namespace local_invoke {

namespace {

constexpr std::size_t kShownHead = 4096;
constexpr std::size_t kPiecePreview = 64;

std::string millis_since(Steady::time_point since) {
  char text[32];
  std::snprintf(text, sizeof text, "+%.3f ms",
                std::chrono::duration<double, std::milli>(Steady::now() - since).count());
  return text;
}

}  // namespace

void StreamShown::piece(std::string_view kept, std::uint64_t size, Steady::time_point since,
                        Lines* lines) {
  bytes_ += size;
  std::string_view rest = kept;
  if (!head_done_) {
    head_ += kept;
    // Searched in all bytes so far, as the NULs may be split between pieces.
    const std::size_t end = head_.find(std::string_view("\0\0\0\0\0\0\0\0", 8));
    if (end == std::string::npos) return;
    rest = std::string_view(head_).substr(end + 8);
    lines->emplace_back("head", preview(head_.substr(0, end), kShownHead));
    head_done_ = true;
    // A 100-byte head, the NULs and 20 body bytes in one piece give 128 - 20 = 108.
    head_bytes_ = bytes_ - rest.size();
    if (rest.empty()) return;
  }
  // If no head was cut off, the whole piece is body and its full size counts, even where kept is
  // shorter.
  const std::uint64_t body_bytes = rest.size() == kept.size() ? size : rest.size();
  ++pieces_;
  lines->emplace_back("piece", millis_since(since) + ", " + std::to_string(body_bytes) +
                                   " bytes: " + preview(rest, kPiecePreview));
}

std::uint64_t StreamShown::finish(Lines* lines) const {
  lines->emplace_back("stream", std::to_string(bytes_ - head_bytes_) + " bytes in " +
                                    std::to_string(pieces_) + " pieces" +
                                    (http_ ? ", after the head above" : ""));
  return head_done_ ? head_bytes_ : 0;
}

}  // namespace local_invoke
