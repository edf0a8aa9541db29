// The integer and string coding the whole record format rests on.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "tests/rpc/record_bytes.h"

namespace function_service {
namespace {

// An integer up to 127 is its own single byte. A larger one is a count byte, the negated number of
// bytes that follow, then those bytes with the highest first and no leading zeros: 256 needs two,
// so fe (-2 as a signed byte), 01, 00.
TEST(RecordPrimitives, UnsignedAndSignedIntegers) {
  const struct {
    std::uint64_t value;
    const char* bytes;
  } uints[] = {
      {0, "00"},
      {127, "7f"},
      {128, "ff 80"},
      {255, "ff ff"},
      {256, "fe 01 00"},
      {65535, "fe ff ff"},
      {65536, "fd 01 00 00"},
      {(std::uint64_t{1} << 24) - 1, "fd ff ff ff"},
      {std::uint64_t{1} << 24, "fc 01 00 00 00"},
      {std::uint64_t{1} << 32, "fb 01 00 00 00 00"},
      {std::uint64_t{1} << 40, "fa 01 00 00 00 00 00"},
      {(std::uint64_t{1} << 56) - 1, "f9 ff ff ff ff ff ff ff"},
      {std::uint64_t{1} << 56, "f8 01 00 00 00 00 00 00 00"},
      {std::numeric_limits<std::uint64_t>::max(), "f8 ff ff ff ff ff ff ff ff"},
  };
  for (const auto& c : uints) {
    EXPECT_EQ(uint_bytes(c.value), hex(c.bytes)) << c.value;
    // uint_size has to agree with what put_uint really writes, so both are held against the same
    // literal bytes.
    EXPECT_EQ(uint_size(c.value), hex(c.bytes).size()) << c.value;
  }

  // The sign sits in the lowest bit: v >= 0 is stored as 2v, v < 0 as 2(-v - 1) + 1. So 65 becomes
  // 130 (ff 82) and -65 becomes 129 (ff 81), and the minimum fits without overflow.
  const struct {
    std::int64_t value;
    const char* bytes;
  } ints[] = {
      {0, "00"},
      {-1, "01"},
      {1, "02"},
      {65, "ff 82"},
      {-65, "ff 81"},
      {std::numeric_limits<std::int64_t>::max(), "f8 ff ff ff ff ff ff ff fe"},
      {std::numeric_limits<std::int64_t>::min(), "f8 ff ff ff ff ff ff ff ff"},
  };
  for (const auto& c : ints) EXPECT_EQ(int_bytes(c.value), hex(c.bytes)) << c.value;
}

// Every value read back from exactly its own bytes, ending where they end.
TEST(RecordPrimitives, DecodersReadBackWhatWasPut) {
  for (std::uint64_t v :
       {std::uint64_t{0}, std::uint64_t{127}, std::uint64_t{128}, std::uint64_t{256},
        std::uint64_t{1} << 40, std::numeric_limits<std::uint64_t>::max()}) {
    const std::string b = uint_bytes(v);
    // 1 is not among the values tried, so a decoder that never wrote its result would be noticed.
    std::uint64_t got = 1;
    EXPECT_EQ(get_uint(b.data(), b.data() + b.size(), &got), b.data() + b.size()) << v;
    EXPECT_EQ(got, v);
    // The first byte alone tells the whole length, itself included: 1 for 7f, 2 for ff, 9 for f8.
    EXPECT_EQ(uint_length(static_cast<unsigned char>(b[0])), b.size()) << v;
  }
  for (std::int64_t v :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{65}, std::int64_t{-65},
        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    const std::string b = int_bytes(v);
    std::int64_t got = 1;
    EXPECT_EQ(get_int(b.data(), b.data() + b.size(), &got), b.data() + b.size()) << v;
    EXPECT_EQ(got, v);
  }
  std::string b;
  // The explicit length 3 keeps the zero byte and the b behind it; built from the bare literal,
  // the string would end after a.
  put_string(b, std::string("a\0b", 3));
  std::string_view got;
  EXPECT_EQ(get_string(b.data(), b.data() + b.size(), &got), b.data() + b.size());
  EXPECT_EQ(got, std::string_view("a\0b", 3));
}

// The limit is where the input ends even when more bytes follow in memory: decoders refuse.
TEST(RecordPrimitives, DecodersRefuseRatherThanReadPastTheLimit) {
  const struct {
    const char* what;
    const char* bytes;  // the bytes up to the limit are the input; the rest lie beyond it
    std::size_t limit;
  } cases[] = {
      {"nothing", "05", 0},
      {"one of two bytes", "ff 80", 1},
      {"two of three bytes", "fe 01 00", 2},
      {"eight of nine bytes", "f8 ff ff ff ff ff ff ff ff", 8},
      {"no integer starts so", "f7 01 02 03 04 05 06 07 08 09", 10},
      {"no integer starts with 80", "80 00", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string b = hex(c.bytes);
    // A refusal must leave the outputs as they were, which these starting values make visible.
    std::uint64_t u = 7;
    std::int64_t i = 7;
    std::string_view s = "kept";
    EXPECT_EQ(get_uint(b.data(), b.data() + c.limit, &u), nullptr);
    EXPECT_EQ(get_int(b.data(), b.data() + c.limit, &i), nullptr);
    EXPECT_EQ(get_string(b.data(), b.data() + c.limit, &s), nullptr);
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(s, "kept");
  }
  // A string whose bytes run past the limit, its length fitting.
  const std::string b = hex("03 61 62 63");
  std::string_view s;
  // The length byte and three characters take four bytes: a limit of 3 cuts off the c, a limit of
  // 4 just fits.
  EXPECT_EQ(get_string(b.data(), b.data() + 3, &s), nullptr);
  EXPECT_EQ(get_string(b.data(), b.data() + 4, &s), b.data() + 4);
  // f8 announces eight more bytes, as many as 64 bits can need, so f7 starts no integer and has
  // length 0.
  EXPECT_EQ(uint_length(0xf7), 0u);
  EXPECT_EQ(uint_length(0xf8), 9u);
}

}  // namespace
}  // namespace function_service
