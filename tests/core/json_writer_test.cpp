/*
 * Pins down the exact text the JSON writer appends to a string, mostly with tables of inputs and
 * expected output. String cases go through as_json_string and value cases through encoded, which
 * also expects success; inputs that must fail call append_json_value directly, so the status can
 * be examined. The last test writes a very deep value, to show that nesting depth does not turn
 * into call depth.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

#include "tests/support/small_stack.h"

namespace {

using test_support::on_small_stack;

using function_service::append_json_string;
using function_service::append_json_value;

std::string as_json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// Both texts are std::string so that a row can hold a NUL byte: the "nul" row passes the length 3,
// where a plain literal would end after "a".
struct EscapeCase {
  const char* name;
  std::string in;
  std::string out;  // without the surrounding quotes
};

TEST(JsonStringTest, Escaping) {
  const EscapeCase cases[] = {
      {"plain", "hello world", "hello world"},
      {"empty", "", ""},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short escapes", "\n\r\t", "\\n\\r\\t"},
      {"backspace and form feed", "\b\f", "\\u0008\\u000c"},
      {"other controls", "\x01\x1f", "\\u0001\\u001f"},
      {"nul", std::string("a\0b", 3), "a\\u0000b"},
      {"html characters", "<a href=x>&", "\\u003ca href=x\\u003e\\u0026"},
      {"slash and del unchanged", "/\x7f", "/\x7f"},
      {"two-byte", "\xc3\xa9", "\xc3\xa9"},
      {"three-byte", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"four-byte", "\xf0\x9d\x84\x9e", "\xf0\x9d\x84\x9e"},
      {"range edges", "\xc2\x80\xdf\xbf\xee\x80\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf",
       "\xc2\x80\xdf\xbf\xee\x80\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf"},
      {"line separator", "\xe2\x80\xa8", "\\u2028"},
      {"paragraph separator", "\xe2\x80\xa9", "\\u2029"},
      {"neighbours of the separators", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
      {"lone 0xff", "\xff", "\\ufffd"},
      {"stray continuation", "a\x80z", "a\\ufffdz"},
      {"overlong two-byte", "\xc0\xaf", "\\ufffd\\ufffd"},
      {"overlong three-byte", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"encoded surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"five-byte form", "\xf8\x88", "\\ufffd\\ufffd"},
      {"truncated sequence", "\xe2\x82z", "\\ufffd\\ufffdz"},
      {"truncated at end", "ok\xf0\x9d\x84", "ok\\ufffd\\ufffd\\ufffd"},
      {"mixed example", "a<\xe2\x80\xa8\xff", "a\\u003c\\u2028\\ufffd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_json_string(c.in), "\"" + c.out + "\"") << c.name;
  }
}

// Starting from an unfinished array shows that the writer extends the string; clearing it first
// would lose "[1,".
TEST(JsonStringTest, AppendsToWhatIsThere) {
  std::string out = "[1,";
  append_json_string(out, "x");
  EXPECT_EQ(out, "[1,\"x\"");
}

// EXPECT_TRUE does not stop the test, so after a failure the caller still compares whatever text
// was written.
std::string encoded(const boost::json::value& v) {
  std::string out;
  function_service::Status s = append_json_value(out, v);
  EXPECT_TRUE(s.ok()) << s.message();
  return out;
}

TEST(JsonValueTest, Scalars) {
  // Doubles switch notation by magnitude: 1e-6 and 1e20 are written out in full, while 1e-7 and
  // 1e21 take an exponent of at least two digits. A whole double loses its fraction, so 3.0 gives
  // "3", but negative zero keeps its sign.
  const struct {
    boost::json::value value;
    const char* out;
  } cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {std::int64_t{0}, "0"},
      {std::int64_t{-42}, "-42"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {0.0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-07"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {"a<b", "\"a\\u003cb\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoded(c.value), c.out) << boost::json::serialize(c.value);
  }
}

TEST(JsonValueTest, DoublesReadBackExactly) {
  // Several values sit beside the notation limits, such as 9.99e-7 and the product just under
  // 1e21. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is already
  // rounded before it is written.
  const double values[] = {
      0.1,     1.0 / 3,           2.0 / 3 * 1e-5,     123.456e100, 9007199254740993.0, 1e-6,
      9.99e-7, 999999999999999e6, 1e21 * (1 - 1e-16), DBL_MIN,     4.9e-324,           -7.77e-10};
  for (double d : values) {
    const std::string text = encoded(d);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

TEST(JsonValueTest, ContainersAreCompactAndKeepMemberOrder) {
  // "zeta" goes in before "alpha", so a writer that sorted its keys would fail here. The third key
  // shows that keys are escaped like string values.
  boost::json::object o;
  o["zeta"] = 1;
  o["alpha"] = boost::json::array{1, "two", nullptr, boost::json::array{}, boost::json::object{}};
  o["k\"<"] = boost::json::object{{"inner", false}};
  EXPECT_EQ(encoded(o),
            "{\"zeta\":1,\"alpha\":[1,\"two\",null,[],{}],\"k\\\"\\u003c\":{\"inner\":false}}");
  EXPECT_EQ(encoded(boost::json::array{}), "[]");
  EXPECT_EQ(encoded(boost::json::object{}), "{}");
}

TEST(JsonValueTest, NonFiniteNumbersFail) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The last row hides the NaN in an object inside an array, so the error has to travel up through
  // both containers with its message unchanged.
  const struct {
    boost::json::value value;
    const char* message;
  } cases[] = {
      {nan, "json: unsupported value: NaN"},
      {inf, "json: unsupported value: +Inf"},
      {-inf, "json: unsupported value: -Inf"},
      {boost::json::array{1, boost::json::object{{"x", nan}}}, "json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    std::string out;
    function_service::Status s = append_json_value(out, c.value);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.message(), c.message);
  }
}

TEST(JsonValueTest, DeepValueOnSmallStack) {
  constexpr int kDepth = 100000;
  // A monotonic resource lets the deep value go without a recursive destruction.
  boost::json::monotonic_resource mr;
  boost::json::value root(boost::json::array_kind, &mr);
  boost::json::value* v = &root;
  // Counting starts at 1 because root is the first array, giving 100000 in all. Each array gets
  // just one element, so the pointer taken from back() is not invalidated by later growth.
  for (int i = 1; i < kDepth; ++i) {
    v->as_array().emplace_back(boost::json::array_kind);
    v = &v->as_array().back();
  }
  std::string out;
  on_small_stack([&] { EXPECT_TRUE(append_json_value(out, root).ok()); });
  // Compared as a flag: a mismatch would print a 200000-byte text.
  EXPECT_TRUE(out == std::string(kDepth, '[') + std::string(kDepth, ']')) << out.size();
}

}  // namespace
