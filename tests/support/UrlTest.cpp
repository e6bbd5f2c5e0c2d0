#include "support/Url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vexo {
namespace {

TEST(UrlTest, SplitsTheParts) {
  struct Case {
    std::string text;
    std::string scheme, host;
    std::optional<std::string> user, password, port;
    std::string path;
    std::optional<std::string> query, fragment;
  };
  const Case cases[] = {
      {"https://sync.example.com", "https", "sync.example.com", {}, {}, {}, "", {}, {}},
      {"https://sync.example.com:8443/base/v1/", "https", "sync.example.com", {}, {}, "8443",
       "/base/v1/", {}, {}},
      {"HTTP://LocalHost/", "HTTP", "LocalHost", {}, {}, {}, "/", {}, {}},
      {"http://[::1]:8080/p", "http", "[::1]", {}, {}, "8080", "/p", {}, {}},
      {"http://[::1]", "http", "[::1]", {}, {}, {}, "", {}, {}},
      {"https://u:p%20w@h/p?q=1&r#frag", "https", "h", "u", "p%20w", {}, "/p", "q=1&r", "frag"},
      {"https://u@h", "https", "h", "u", {}, {}, "", {}, {}},
      {"https://@h", "https", "h", "", {}, {}, "", {}, {}},
      {"https://h?", "https", "h", {}, {}, {}, "", "", {}},
      {"https://h#", "https", "h", {}, {}, {}, "", {}, ""},
      {"https:///path", "https", "", {}, {}, {}, "/path", {}, {}},
      {"git+ssh://h/~x", "git+ssh", "h", {}, {}, {}, "/~x", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Url> url = Url::parse(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
  }
}

// Texts another URL parser might split differently (so that a check made
// here would not hold for the request) are refused outright.
TEST(UrlTest, RefusesWhatIsNotAStrictAbsoluteUrl) {
  const std::string refused[] = {
      "",
      "sync.example.com",
      "//h/p",
      "https:h/p",
      "mailto:a@b",
      "1http://h",
      "ht tp://h",
      "https://exa mple.com",
      "https://h/a b",
      "https://h\\@evil.com/",
      "https://a@b@c/",
      "https://h:99999/",
      "https://h:8x/",
      "https://h:/",
      "https://[::1/",
      "https://[zz::1]/",
      "https://[fe80::1%25eth0]/",
      "https://h/%zz",
      "https://h/%4",
      "https://h/\xC3\xA9",
      "https://h/\n",
      std::string("https://h/\0x", 12),
      "https://h\t/",
      "https://h/p#a#b",
      "https://h/{x}",
  };
  for (const std::string& text : refused) EXPECT_FALSE(Url::parse(text)) << text;
}

TEST(UrlTest, HostNameIsLowercasedWithoutBrackets) {
  EXPECT_EQ(Url::parse("http://LOCALHOST:1")->hostName(), "localhost");
  EXPECT_EQ(Url::parse("http://[::1]:1")->hostName(), "::1");
  EXPECT_EQ(Url::parse("http://[FE80::A]")->hostName(), "fe80::a");
  EXPECT_EQ(Url::parse("http:///x")->hostName(), "");
}

TEST(UrlTest, LoopbackNamesAreTheThreeExactOnes) {
  for (const char* host : {"localhost", "127.0.0.1", "::1", "[::1]"}) EXPECT_TRUE(isLoopbackName(host)) << host;
  for (const char* host : {"", "[]", "127.0.0.2", "localhost.", "::2", "[::1", "sub.localhost", "0:0:0:0:0:0:0:1"})
    EXPECT_FALSE(isLoopbackName(host)) << host;
}

}  // namespace
}  // namespace vexo
