/*
 * Checks which web links may leave the application and what reaches the system's opener. One test
 * runs a table of links through url_allowed with a fixed domain; the others post open_external and
 * os_platform calls through the page's message protocol. They then compare the answer and the
 * headless desktop's record of opener calls.
 */
#include "settings/external_links.hpp"

#include <gtest/gtest.h>

#include "unit/shell/app_fixture.hpp"

using pmf::settings::url_allowed;

TEST(ExternalLinks, AllowListRule) {
  const std::string D = "plovermantic.example";
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://" + D, true},
      {"https://" + D + "/", true},
      {"https://www." + D + "/jobs?x=1#top", true},
      {"https://a.b.c." + D, true},
      {"https://" + D + ":8443/path", true},
      {"https://" + D + "?q", true},
      {"https://" + D + "#frag", true},
      {"https://PloverMantic.EXAMPLE/Path", true},
      {"https://user:pw@" + D + "/", true},
      {"https://" + D + "@evil.example/", false},
      {"https://a@b@" + D + "/", true},
      {"http://" + D + "/", false},
      {"HTTPS://" + D + "/", false},
      {"Https://" + D + "/", false},
      {"ftp://" + D + "/", false},
      {"https:/" + D, false},
      {"https:", false},
      {"", false},
      {"evil" + D, false},
      {"https://evil" + D + "/", false},
      {"https://" + D + ".evil.example/", false},
      {"https://" + D + "x/", false},
      {"https://", false},
      {"https:///path", false},
      {"https://:443/", false},
      {"https://." + D, true},
      {"https://example/", false},
      {"https://" + D.substr(1), false},
      // What a browser strips, folds or reads as "/" is refused outright.
      {"https://evil.example\\@" + D + "/", false},
      {"https://evil.example\\." + D + "/", false},
      {"https://" + D + "\\path", false},
      {"https://" + D + "/a b", false},
      {"https://" + D + "/\"x", false},
      {"https://ev\til." + D + "/", false},
      {"https://" + D + "\r\n/", false},
      {std::string("https://" + D + "/") + '\0', false},
      {"https://evil%2Eexample." + D + "/", false},
      {"https://caf\xc3\xa9." + D + "/", false},
      {"https://" + D + ":84x3/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_allowed(c.url, D), c.allowed) << c.url;
  // Ties the application's own domain to the build setting, which the table never touches because
  // it passes D itself.
  EXPECT_EQ(pmf::settings::allowed_web_domain(), PMF_WEB_DOMAIN);
}

TEST(ExternalLinks, OpensTheParsedLinkOrRefusesWithoutOpening) {
  pmf::test::AppOnDesktop a;
  a.start();
  // The opener gets the link as parsed: the host in lower case, the rest as given.
  const std::string link = "https://u@WWW.PloverMantic.example:8443/Path?Q=1#F";
  auto ans = a.call("open_external", {{"url", link}});
  ASSERT_TRUE(ans);
  EXPECT_TRUE(ans->ok);
  auto calls = a.desktop.opener_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "https://u@www.plovermantic.example:8443/Path?Q=1#F");

  ans = a.call("open_external", {{"url", "https://plovermantic.example.evil.example/"}});
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->value["message"], "refused to open non-allowlisted url: https://plovermantic.example.evil.example/");
  // Still the one call from the accepted link above, so the refusal came before the opener was
  // reached.
  EXPECT_EQ(a.desktop.opener_calls().size(), 1u);
}

TEST(ExternalLinks, PlatformNameIgnoresArguments) {
  pmf::test::AppOnDesktop a;
  a.start();
  // The page claims windows and the answer still says linux. The id is 1 because this is the first
  // call of a fresh fixture.
  auto ans = a.call("os_platform", {{"platform", "windows"}});
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->text, R"({"kind":"answer","id":1,"ok":true,"value":"linux"})");
}
