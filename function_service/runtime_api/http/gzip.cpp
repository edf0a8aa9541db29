/*
 * Decompresses gzip bodies with one zlib stream that is set up once and reset between bodies. A
 * body goes through reset(), then feed() for each piece as it arrives, then finish(), which turns
 * a stream that stopped halfway into an error. The calls share flags that say whether a member is
 * open and whether an earlier piece was corrupt, so corrupt data found in one piece is reported
 * again by later calls.
 */
#include "runtime_api/http/gzip.h"

#include <algorithm>
#include <cstring>

#include "runtime_api/http/body_buffer.h"

namespace function_service {
namespace {

// zlib's message is matched before the code, so a bad header or checksum gets one text whichever
// check in zlib found it; "incorrect data check", for example, becomes "gzip: invalid checksum".
std::string describe(const z_stream& z, int rc) {
  const char* msg = z.msg != nullptr ? z.msg : "";
  if (std::strstr(msg, "header") != nullptr) return "gzip: invalid header";
  if (std::strstr(msg, "data check") != nullptr || std::strstr(msg, "length check") != nullptr) {
    return "gzip: invalid checksum";
  }
  if (rc == Z_MEM_ERROR) return "gzip: out of memory";
  return std::string("gzip: ") + (*msg != '\0' ? msg : "corrupt input");
}

}  // namespace

Inflater::Inflater() {
  // Adding 16 to the window bits makes zlib accept the gzip wrapper only, not its own.
  ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
}

Inflater::~Inflater() {
  if (ready_) inflateEnd(&z_);
}

void Inflater::reset() {
  if (ready_) inflateReset(&z_);
  in_member_ = false;
  started_ = false;
  failed_ = false;
  error_.clear();
}

Status Inflater::feed(std::string_view in, std::string& out, std::size_t limit) {
  if (!ready_) return Status::error(StatusCode::kExhausted, "gzip: cannot initialise zlib");
  if (failed_) return Status::error(StatusCode::kCorrupt, error_);
  while (!in.empty()) {
    if (!in_member_) {
      // A new member (the first, or one concatenated after the last).
      if (started_) inflateReset(&z_);
      in_member_ = true;
      started_ = true;
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    while (z_.avail_in > 0 && rc == Z_OK) {
      std::size_t old = out.size();
      // Room for four times the input, at least 16384 bytes but not past the limit: a 1000-byte
      // piece gets 16384, a 10000-byte piece 40000.
      std::size_t room =
          old >= limit ? 0 : std::min(std::max<std::size_t>(in.size() * 4, 16384), limit - old);
      reserve_within(out, old + room, limit);
      out.resize(old + room);  // keeps capacity across bodies
      // At the limit, one spare byte tells whether the stream still has output to give.
      char spare = 0;
      const bool at_limit = room == 0;
      z_.next_out = reinterpret_cast<Bytef*>(at_limit ? &spare : out.data() + old);
      z_.avail_out = at_limit ? 1 : static_cast<uInt>(room);
      const uInt out_before = z_.avail_out;
      uInt before = z_.avail_in;
      rc = inflate(&z_, Z_NO_FLUSH);
      if (at_limit && z_.avail_out == 0) {
        return Status::error(StatusCode::kTooLarge, "gzip: output larger than the limit");
      }
      // Gives back the part of the room inflate left unused; at the limit nothing was added to
      // out.
      out.resize(old + room - (at_limit ? 0 : z_.avail_out));
      if (rc == Z_BUF_ERROR) {
        if (z_.avail_in == before && z_.avail_out == out_before) break;  // no progress: wait
        rc = Z_OK;
      }
    }
    std::size_t used = in.size() - z_.avail_in;
    in.remove_prefix(used);
    if (rc == Z_STREAM_END) {
      // Input left over after this member's end makes the loop open another.
      in_member_ = false;
      continue;
    }
    if (rc != Z_OK) {
      failed_ = true;
      error_ = describe(z_, rc);
      return Status::error(rc == Z_MEM_ERROR ? StatusCode::kExhausted : StatusCode::kCorrupt,
                           error_);
    }
  }
  return Status();
}

Status Inflater::finish() {
  if (failed_) return Status::error(StatusCode::kCorrupt, error_);
  // An empty body stays empty: there is nothing to decompress.
  if (in_member_) return Status::error(StatusCode::kCorrupt, "unexpected EOF");
  return Status();
}

}  // namespace function_service
