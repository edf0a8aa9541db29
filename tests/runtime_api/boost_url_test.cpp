// The runtime carries its own compiled copy of Boost.URL; this program also links libboost_url,
// ahead of the runtime, as a user's function that uses Boost.URL itself would. That it links at
// all shows a single copy was taken (a second would define every symbol twice); these cases
// show the user's calls and the runtime's own parsing work side by side on it.
#include <gtest/gtest.h>

#include <boost/url/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <string>

#include "runtime_api/http/url_target.h"

namespace {

using function_service::HttpTarget;

TEST(BoostUrlBesideTheRuntime, UserAndRuntimeParseAlike) {
  const std::string url = "http://[::1]:9001/2018-06-01/runtime/invocation/next?a=%41";
  auto parsed = boost::urls::parse_uri(url);
  ASSERT_TRUE(parsed.has_value());
  HttpTarget target;
  std::string scratch;
  ASSERT_TRUE(function_service::parse_url(url, scratch, target).ok());
  EXPECT_EQ(target.host, parsed->host_address());
  EXPECT_EQ(target.port, parsed->port());
  EXPECT_EQ(target.authority, parsed->encoded_authority());
  EXPECT_EQ(target.path, parsed->encoded_target());
}

TEST(BoostUrlBesideTheRuntime, UserAndRuntimeResolveAlike) {
  boost::urls::url resolved;
  auto base = boost::urls::parse_uri("http://host:1/a/b/c");
  auto ref = boost::urls::parse_uri_reference("../d?x=1");
  ASSERT_TRUE(base.has_value() && ref.has_value());
  ASSERT_TRUE(boost::urls::resolve(*base, *ref, resolved).has_value());
  std::string location;
  ASSERT_TRUE(function_service::resolve_location("http://host:1/a/b/c", "../d?x=1", location).ok());
  EXPECT_EQ(location, resolved.buffer());
  EXPECT_EQ(location, "http://host:1/a/d?x=1");
}

// Error codes carry Boost.URL's categories, which compare by their fixed identities, so a code
// made by one copy equals the same code made by any other.
TEST(BoostUrlBesideTheRuntime, ErrorCodesCompareEqual) {
  auto bad = boost::urls::parse_uri("no scheme");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), boost::urls::parse_uri("no scheme").error());
  EXPECT_EQ(bad.error().category(), boost::urls::parse_uri("%").error().category());
  EXPECT_NE(bad.error().message(), "");
}

}  // namespace
