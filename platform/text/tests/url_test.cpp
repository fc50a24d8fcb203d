/*
 * Tests for split_url and is_loopback_host: one table checks how each accepted URL splits into
 * scheme, authority, host, optional port and request target, a second checks the exact error text
 * of refused URLs, and two host lists check which hosts count as loopback.
 */
#include <gtest/gtest.h>

#include <platform/text/url.hpp>

namespace pt = platform::text;

TEST(Url, Split) {
  struct Row {
    std::string_view url;
    std::string_view scheme, authority, host;
    std::optional<std::uint16_t> port;
    std::string_view target;
  };
  // The rows show the rules: the scheme comes out lower-cased, user info and fragment are dropped,
  // an empty path becomes "/", an IPv6 host loses its brackets in `host` but keeps them in
  // `authority`, and a ':' with no digits gives no port.
  const Row rows[] = {
      {"wss://relay.example.com/api/ws/l2", "wss", "relay.example.com", "relay.example.com", std::nullopt,
       "/api/ws/l2"},
      {"WS://h:9000", "ws", "h:9000", "h", 9000, "/"},
      {"https://h:443?x=1#frag", "https", "h:443", "h", 443, "/?x=1"},
      {"ws://user:pw@h:1/p?q#f", "ws", "h:1", "h", 1, "/p?q"},
      {"ws://[::1]:9001/l2", "ws", "[::1]:9001", "::1", 9001, "/l2"},
      {"ws://[fe80::1]/", "ws", "[fe80::1]", "fe80::1", std::nullopt, "/"},
      {"ws://h:/x", "ws", "h:", "h", std::nullopt, "/x"},
  };
  for (const auto& r : rows) {
    const auto got = pt::split_url(r.url);
    // ASSERT ends the row here when parsing failed, so `got` is dereferenced below only on
    // success.
    ASSERT_TRUE(got) << r.url << ": " << got.error();
    EXPECT_EQ(got->scheme, r.scheme) << r.url;
    EXPECT_EQ(got->authority, r.authority) << r.url;
    EXPECT_EQ(got->host, r.host) << r.url;
    EXPECT_EQ(got->port, r.port) << r.url;
    EXPECT_EQ(got->target, r.target) << r.url;
  }
}

// The error names the URL, but never its user info or query: they may hold a password or a key.
TEST(Url, SplitErrorsNameTheUrlWithoutSecrets) {
  struct Row {
    std::string_view url, error;
  };
  // A port above 65535, a non-digit port, or text after ']' other than ':' are all "bad port"; an
  // empty host fails even when a port follows.
  const Row rows[] = {
      {"relay.example.com/l2", "invalid URL (no scheme): relay.example.com/l2"},
      {"ws:///l2?api_key=SECRET", "invalid URL (no host): ws:///l2"},
      {"ws://:80/l2", "invalid URL (no host): ws://:80/l2"},
      {"ws://[::1/l2", "invalid URL (unclosed '['): ws://[::1/l2"},
      {"ws://[::1]x/l2", "invalid URL (bad port): ws://[::1]x/l2"},
      {"ws://h:65536/l2?api_key=SECRET", "invalid URL (bad port): ws://h:65536/l2"},
      {"ws://me:SECRET@h:8o/l2", "invalid URL (bad port): ws://h:8o/l2"},
  };
  for (const auto& r : rows) {
    const auto got = pt::split_url(r.url);
    ASSERT_FALSE(got) << r.url;
    EXPECT_EQ(got.error(), r.error);
  }
}

TEST(Url, LoopbackHosts) {
  for (const auto* host : {"localhost", "LocalHost", "::1", "[::1]", "127.0.0.1", "127.8.9.10"})
    EXPECT_TRUE(pt::is_loopback_host(host)) << host;
  for (const auto* host : {"", "example.com", "127.0.0", "127.0.0.1.example.com", "10.0.0.1", "::2", "128.0.0.1"})
    EXPECT_FALSE(pt::is_loopback_host(host)) << host;
}
