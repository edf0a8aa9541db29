// The shared text helpers: UTF-8 sequences, hexadecimal digits, member-name matching and
// loopback names.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "base/member_name.h"
#include "base/net_text.h"
#include "base/utf8.h"

namespace {

namespace fs = function_service;

// Each row pairs bytes with the length and code point read from their start. Length 0 covers
// empty, overlong, surrogate, out-of-range and cut-off input alike. Invalid rows sit beside valid
// edges: ED 9F BF gives U+D7FF and passes, while ED A0 80 would give U+D800 and must fail.
TEST(Utf8Test, Sequences) {
  const struct {
    const char* name;
    // The "nul" row passes its length explicitly: a view made from the bare literal would stop at
    // the NUL and repeat the "empty" row.
    std::string_view bytes;
    std::size_t length;  // 0: not a valid sequence
    char32_t code;
  } cases[] = {
      {"empty", "", 0, 0},
      {"ascii", "A", 1, U'A'},
      {"nul", std::string_view("\0", 1), 1, 0},
      {"two bytes", "\xc3\xa9", 2, U'\u00e9'},
      {"two bytes, lowest", "\xc2\x80", 2, 0x80},
      {"overlong two", "\xc0\x80", 0, 0},
      {"overlong two, C1", "\xc1\xbf", 0, 0},
      {"three bytes", "\xe2\x82\xac", 3, U'\u20ac'},
      {"overlong three", "\xe0\x9f\xbf", 0, 0},
      {"surrogate", "\xed\xa0\x80", 0, 0},
      {"last before surrogates", "\xed\x9f\xbf", 3, 0xd7ff},
      {"four bytes", "\xf0\x9f\x98\x80", 4, 0x1f600},
      {"overlong four", "\xf0\x8f\xbf\xbf", 0, 0},
      {"highest", "\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"above highest", "\xf4\x90\x80\x80", 0, 0},
      {"lead F5", "\xf5\x80\x80\x80", 0, 0},
      {"stray continuation", "\x80", 0, 0},
      {"cut off", "\xe2\x82", 0, 0},
      {"continuation missing", "\xe2\x41\x41", 0, 0},
      {"only the first sequence counts", "\xc3\xa9\xff", 2, U'\u00e9'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char32_t code = 0;
    EXPECT_EQ(fs::utf8_sequence(c.bytes, code), c.length);
    // For a rejected sequence only the length is checked; what the call leaves in `code` is not
    // part of this test.
    if (c.length != 0) {
      EXPECT_EQ(static_cast<std::uint32_t>(code), static_cast<std::uint32_t>(c.code));
    }
  }
}

// A whole text: every sequence up to the last byte, not only the first, must be valid.
TEST(Utf8Test, WholeTexts) {
  const struct {
    const char* name;
    // "a\0b" carries its length of 3, since otherwise only "a" would be tested.
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii", "hello", true},
      {"nul inside", std::string_view("a\0b", 3), true},
      {"every length", "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"bad byte last", "h\xc3\xa9llo\xff", false},
      {"bad byte first", "\xffhello", false},
      {"cut off at the end", "abc\xe2\x82", false},
      {"surrogate inside", "a\xed\xa0\x80z", false},
      {"overlong inside", "a\xc0\xafz", false},
      {"stray continuation after a sequence", "\xc3\xa9\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::valid_utf8(c.bytes), c.valid) << c.name;
}

// The values stand on both sides of each change in length: 0x7f/0x80 goes from one byte to two,
// 0x7ff/0x800 to three, 0xffff/0x10000 to four. 0xd7ff and 0xe000 enclose the surrogates, which
// have no valid encoding.
TEST(Utf8Test, EncodedCodePointsReadBack) {
  for (char32_t code : {0x0u, 0x7fu, 0x80u, 0x7ffu, 0x800u, 0xd7ffu, 0xe000u, 0xfffdu, 0xffffu,
                        0x10000u, 0x10ffffu}) {
    std::string bytes;
    fs::append_utf8(bytes, code);
    char32_t back = 0;
    SCOPED_TRACE(static_cast<std::uint32_t>(code));
    // The decoder measures just the first sequence, so equality with the whole size shows that no
    // extra bytes follow it.
    EXPECT_EQ(fs::utf8_sequence(bytes, back), bytes.size());
    EXPECT_EQ(static_cast<std::uint32_t>(back), static_cast<std::uint32_t>(code));
  }
}

TEST(HexTest, DigitsAndNumbers) {
  // The rejected characters are the direct neighbours of the three digit ranges, such as '/'
  // before '0' and ':' after '9', which catches a range check that is off by one.
  const struct {
    char digit;
    int value;
  } digits[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}};
  for (const auto& d : digits) EXPECT_EQ(fs::hex_digit_value(d.digit), d.value) << d.digit;

  const struct {
    // The last row expects sixteen digits, so it relies on a 64-bit uintmax_t.
    std::uintmax_t value;
    const char* text;
  } numbers[] = {{0, "0x0"}, {0xf, "0xf"}, {0x1a2b, "0x1a2b"}, {UINTMAX_MAX, "0xffffffffffffffff"}};
  for (const auto& n : numbers) {
    // Starting from text that is not empty shows that the number is appended and the existing
    // content kept.
    std::string out = "at ";
    fs::append_hex_number(out, n.value);
    EXPECT_EQ(out, std::string("at ") + n.text);
  }

  std::string bytes;
  // Bytes keep their leading zero and get no prefix, unlike numbers: 0x0f adds "0f", where
  // append_hex_number adds "0xf".
  for (unsigned char b : {0x00, 0x0f, 0xa0, 0xff}) fs::append_hex_byte(bytes, b);
  EXPECT_EQ(bytes, "000fa0ff");
}

// Byte lengths cannot decide a match: the three bytes E2 84 AA equal the single byte "k". Nor can
// case be folded by setting bit 0x20 on every byte, for that would turn '@' (0x40) into '`' (0x60)
// and make the last row match.
TEST(MemberNameTest, FoldsAsUnicodeSimpleCaseFolding) {
  const struct {
    std::string_view member;
    // Every field here is ASCII; non-ASCII letters are tried only on the member side.
    std::string_view field;
    bool matches;
  } cases[] = {
      {"RequestId", "RequestId", true},
      {"requestid", "RequestId", true},
      {"REQUESTID", "RequestId", true},
      {"RequestI", "RequestId", false},
      {"RequestIdX", "RequestId", false},
      {"", "RequestId", false},
      {"", "", true},
      {"\xe2\x84\xaa", "k", true},  // KELVIN SIGN
      {"\xe2\x84\xaa", "K", true},
      {"\xc5\xbf", "s", true},  // LONG S
      {"\xc5\xbf", "S", true},
      {"Cognito\xc5\xbf", "CognitoS", true},
      {"\xe2\x84\xaa", "kk", false},
      {"\xe2\x84", "k", false},  // a cut-off KELVIN SIGN
      {"\xc5\xbf", "t", false},
      {"\xe2\x84\xaa", "s", false},
      {"\xc4\xb1", "i", false},      // dotless i folds to nothing ASCII
      {"\xc4\xb0", "i", false},      // nor does capital I with dot (full folding only)
      {"\xd1\x95", "s", false},      // CYRILLIC SMALL LETTER DZE looks like s, is not
      {"\xef\xbd\x8b", "k", false},  // FULLWIDTH k is another letter
      {"Request_Id", "RequestId", false},
      {"Request@d", "Request`d", false},  // '@' and '`' are not letters of one case pair
  };
  for (const auto& c : cases) {
    // The quotes in the message keep an empty name visible when a row fails.
    EXPECT_EQ(fs::member_name_matches(c.member, c.field), c.matches)
        << '"' << c.member << "\" vs \"" << c.field << '"';
  }
}

// One trailing dot is allowed, but each label before it must be non-empty, so "a..localhost"
// fails. The suffix counts only after a dot, which separates "api.localhost" from "mylocalhost".
TEST(NetTextTest, LocalhostNames) {
  const struct {
    std::string_view host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"localhost.", true},
      {"api.localhost", true},
      {"a.b.LocalHost.", true},
      {"", false},
      {".", false},
      {"localhost..", false},
      {"mylocalhost", false},
      {".localhost", false},
      {"a..localhost", false},
      {"localhost.example", false},
      {"localhos", false},
      {"127.0.0.1", false},
      {"localdomain", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs::is_localhost_name(c.host), c.loopback) << '"' << c.host << '"';
  }
}

}  // namespace
