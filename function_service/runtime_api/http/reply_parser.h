// The reply side of an exchange: a Beast parser adapter that keeps the status and the header
// section (trailer fields are ignored), refuses every transfer coding but a single final
// "chunked", and hands each body piece to ReplyData, which drops it, keeps it or inflates it,
// within kMaxBodyBytes. A body failure stops the parser with illegal_byte_sequence and leaves its
// Status in body_error.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "base/status.h"
#include "runtime_api/http/gzip.h"
#include "runtime_api/http/header_store.h"

namespace function_service {

inline constexpr std::uint32_t kHeaderLimit = 1 << 20;

Status body_too_large();
// Makes room for `extra` more bytes in `out` without letting its capacity pass the body cap.
Status make_room(std::string& out, std::size_t extra);

enum class BodyMode { kDiscard, kPlain, kGzip };

// What the parser fills in; outlives each parser.
struct ReplyData {
  int status = 0;
  HeaderStore headers;
  int transfer_encodings = 0;  // Transfer-Encoding fields in the header section
  std::string_view transfer_encoding;
  BodyMode mode = BodyMode::kDiscard;
  std::string* out = nullptr;
  Inflater inflater;
  Status body_error;

  // Takes one piece of the body as the mode says; a failure is kept in body_error.
  bool take(std::string_view piece);
};

// Brings the status line at the start of `buffer`, once its version and code have arrived, into
// the form the parser takes, as HTTP/1.1 clients read it: a later minor version ("HTTP/1.2")
// counts as HTTP/1.1, and a code without a reason phrase needs no space before the line's end
// ("HTTP/1.1 202"). True once the line has been looked at, changed or not.
bool normalize_status_line(boost::beast::flat_buffer& buffer);

// Only a single, final "chunked" coding is understood; anything else would be read wrongly.
bool transfer_encoding_ok(const ReplyData& data);

class ReplyParser final : public boost::beast::http::basic_parser<false> {
  using error_code = boost::system::error_code;
  using beast_sv = boost::beast::string_view;

 public:
  explicit ReplyParser(ReplyData& data) : data_(data) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);
    data_.mode = BodyMode::kDiscard;
  }

  // put() for what `buffer` holds of the reply, the status line normalized first.
  std::size_t put_from(boost::beast::flat_buffer& buffer, error_code& ec) {
    if (!status_line_seen_) status_line_seen_ = normalize_status_line(buffer);
    return put(buffer.data(), ec);
  }

 private:
  void on_request_impl(boost::beast::http::verb, beast_sv, beast_sv, int, error_code& ec) override {
    ec = boost::beast::http::error::bad_version;  // never called for replies
  }
  void on_response_impl(int code, beast_sv, int, error_code&) override {
    data_.status = code;
    data_.headers.clear();
    data_.transfer_encodings = 0;
  }
  void on_field_impl(boost::beast::http::field f, beast_sv name, beast_sv value,
                     error_code&) override {
    // Trailer fields arrive after the header section and count for nothing.
    if (is_header_done()) return;
    data_.headers.add(name, value);
    if (f == boost::beast::http::field::transfer_encoding) ++data_.transfer_encodings;
  }
  void on_header_impl(error_code& ec) override {
    if (data_.transfer_encodings > 0)
      data_.transfer_encoding = data_.headers.get("Transfer-Encoding");
    if (!transfer_encoding_ok(data_)) {
      data_.body_error = Status::error(
          StatusCode::kCorrupt, "unsupported transfer encoding " + quote(data_.transfer_encoding));
      ec = boost::system::errc::make_error_code(boost::system::errc::illegal_byte_sequence);
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast_sv body, error_code& ec) override { return consume(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast_sv, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast_sv body, error_code& ec) override {
    return consume(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t consume(beast_sv piece, error_code& ec) {
    if (!data_.take(std::string_view(piece.data(), piece.size()))) {
      ec = boost::system::errc::make_error_code(boost::system::errc::illegal_byte_sequence);
    }
    return piece.size();
  }

  ReplyData& data_;
  bool status_line_seen_ = false;
};

}  // namespace function_service
