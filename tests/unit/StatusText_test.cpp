/*
 * Checks two pairs of inverse operations: FormatStatus against ExtractSuffix over templates with
 * and without %s, and ParseLinks against EncodeLinks over a settings text.
 */
#include "TestSupport.h"
#include "Units/Shell/Links.h"
#include "Units/Engine/StatusText.h"

namespace {
TEST(StatusTextTest, TemplatesAndPlainTextsRoundTrip) {
  struct Case {
    UnicodeString text, suffix, shown;
  };
  // Each case is formatted and then taken apart again. A text without %s gets the suffix appended,
  // and one with %s gets it in place of the marker.
  const std::vector<Case> cases = {
      {u"Downloading ", u"data\\a.bin", u"Downloading data\\a.bin"},
      {u"\u062A\u062D\u0645\u064A\u0644 %s", u"data\\a.bin", u"\u062A\u062D\u0645\u064A\u0644 data\\a.bin"},
      {u"Got %s now", u"x", u"Got x now"},
      {u"%s", u"", u""},
      {u"Plain", u"", u"Plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatStatus(c.text, c.suffix), c.shown) << Narrow(c.text);
    EXPECT_EQ(ExtractSuffix(c.text, c.shown), c.suffix) << Narrow(c.text);
  }
  // A caption not made from the text gives itself back whole.
  EXPECT_EQ(ExtractSuffix(u"Downloading ", u"Something else"), u"Something else");
  // The caption starts with "A " and ends with " B", but those overlap in a three-character
  // caption, so no fill is expected.
  EXPECT_EQ(ExtractSuffix(u"A %s B", u"A B"), u"A B");
}

TEST(LinksTest, ParsesKeysAndIgnoresTheRest) {
  // Comment lines, unknown keys, lines without '=' and an empty value leave their fields empty.
  // Spaces and line ends around a value are trimmed, and a value may itself hold '='.
  const std::string text =
      "\xEF\xBB\xBF# comment\r\nwebsite = https://w.example/ \r\nunknown=1\naccount=https://a.example/\n"
      "page=\nbroken line\ndiscord=https://d.example/x?y=1";
  LinkSettings l = ParseLinks(std::vector<uint8_t>(text.begin(), text.end()));
  EXPECT_EQ(l.website, u"https://w.example/");
  EXPECT_EQ(l.account, u"https://a.example/");
  EXPECT_EQ(l.discord, u"https://d.example/x?y=1");
  EXPECT_TRUE(l.page.empty());
  EXPECT_TRUE(l.forum.empty());
  LinkSettings again = ParseLinks(EncodeLinks(l));
  EXPECT_EQ(again.discord, l.discord);
  EXPECT_EQ(again.website, l.website);
}
}  // namespace
