// The publish tool's rules: reading the file and matching paths.
#include <gtest/gtest.h>
#include <random>
#include "PublishRules.h"

namespace {
// One row of the table: a pattern, a path, and whether MatchPattern must report a match. Together
// the rows require a star to span zero or more characters, backslashes included, a question mark
// to take exactly one, case to be ignored, and the pattern to cover the path from its first
// character to its last.
struct MatchCase {
  const char* pattern;
  const char* path;
  bool matches;
};

const MatchCase kMatchCases[] = {
    {"game.exe", "game.exe", true},
    {"game.exe", "GAME.EXE", true},
    {"GAME.exe", "game.exe", true},
    {"game.exe", "game.ex", false},
    {"game.ex", "game.exe", false},
    {"game.exe", "data\\game.exe", false},
    {"", "", true},
    {"", "a", false},
    {"*", "", true},
    {"*", "anything\\at\\all", true},
    {"?", "", false},
    {"?", "a", true},
    {"?", "ab", false},
    {"system\\*.dat", "system\\a.dat", true},
    {"system\\*.dat", "system\\deep\\b.dat", true},  // a star crosses folders
    {"system\\*.dat", "system\\a.dat.old", false},
    {"system\\*.dat", "other\\system\\a.dat", false},
    {"*.dat", ".dat", true},
    {"*\\*", "a\\b", true},
    {"*\\*", "ab", false},
    {"a*b", "ab", true},
    {"a*b", "axxbxxb", true},
    {"a*b", "axxbxxc", false},
    {"a*b*c", "abbbc", true},
    {"a*b*c", "acb", false},
    {"*a", "ba", true},
    {"*a", "ab", false},
    {"a*", "a", true},
    {"**", "x", true},
    {"?*?", "ab", true},
    {"?*?", "a", false},
    {"*?.txt", "x.txt", true},
    {"*?.txt", ".txt", false},
    {"lang\\caf\xC3\xA9 menu.txt", "lang\\caf\xC3\xA9 menu.txt", true},
    {"*menu*", "lang\\caf\xC3\xA9 menu.txt", true},
};

TEST(MatchPattern, TableOfPatternsAndPaths) {
  // EXPECT rather than ASSERT, so every row is checked even after one fails, and the message names
  // the failing pair.
  for (const MatchCase& c : kMatchCases)
    EXPECT_EQ(MatchPattern(c.pattern, c.path), c.matches) << c.pattern << " against " << c.path;
}

// A plain dynamic-programming matcher: the meaning of a pattern, written
// without any cleverness, to hold the fast one against.
bool ReferenceMatch(const std::string& p, const std::string& s) {
  // m[i][j] is true when the pattern from i on matches the path from j on; the extra row and
  // column stand for the empty rest of each.
  std::vector<std::vector<bool>> m(p.size() + 1, std::vector<bool>(s.size() + 1, false));
  // An empty pattern rest matches only an empty path rest, so the rest of the last row stays
  // false.
  m[p.size()][s.size()] = true;
  // Filling from the ends backwards makes m[i + 1][*] and m[i][j + 1] ready before m[i][j] reads
  // them; j also covers s.size(), the empty path rest.
  for (size_t i = p.size(); i-- > 0;)
    for (size_t j = s.size() + 1; j-- > 0;) {
      // A star either matches nothing (move to i + 1) or takes one path character and stays at i;
      // for "a*b" against "axxb", m[2][3] is true, so m[1][3], m[1][2] and m[1][1] follow, and
      // m[0][0] is true.
      if (p[i] == '*')
        m[i][j] = m[i + 1][j] || (j < s.size() && m[i][j + 1]);
      else
        m[i][j] = j < s.size() && (p[i] == '?' || std::tolower(p[i]) == std::tolower(s[j])) && m[i + 1][j + 1];
    }
  return m[0][0];
}

TEST(MatchPattern, AgreesWithThePlainMatcherOnRandomCases) {
  // A fixed seed draws the same cases on every run, so a failure repeats.
  std::mt19937 random(20240611);
  auto word = [&](const char* alphabet, size_t maxLength) {
    // Lengths run from 0 to maxLength, so empty patterns and paths are drawn too.
    std::string w(random() % (maxLength + 1), ' ');
    for (char& c : w) c = alphabet[random() % std::char_traits<char>::length(alphabet)];
    return w;
  };
  int matches = 0;
  for (int k = 0; k < 20000; ++k) {
    // Only the path alphabet has capitals, so case folding is exercised; both share the backslash,
    // so stars crossing folders are tested.
    const std::string pattern = word("ab*?\\", 8), path = word("abAB\\", 10);
    const bool expected = ReferenceMatch(pattern, path);
    // ASSERT stops at the first disagreement instead of reporting thousands.
    ASSERT_EQ(MatchPattern(pattern, path), expected) << pattern << " against " << path;
    // The bool adds 0 or 1, counting the cases that should match.
    matches += expected;
  }
  // Both outcomes were exercised, many times each.
  EXPECT_GT(matches, 1000);
  EXPECT_LT(matches, 19000);
}

// With a matcher that tries every way of placing its stars, this pattern
// and path take longer than the test's time-out; a linear one is instant.
TEST(MatchPattern, ManyStarsAgainstALongPathThatFails) {
  std::string pattern;
  for (int k = 0; k < 40; ++k) pattern += "a*";
  pattern += "b";
  // The path has no 'b', so the final 'b' of the pattern can never be met.
  const std::string path(4000, 'a');
  EXPECT_FALSE(MatchPattern(pattern, path));
  // With the 'b' added the match succeeds, so a matcher that simply fails on many stars would not
  // pass.
  EXPECT_TRUE(MatchPattern(pattern, path + "b"));
}

TEST(ParsePublishRules, ReadsKindsPatternsCommentsAndLineEnds) {
  // Line ends mix CRLF and LF, kind and pattern are split by tabs or runs of spaces, blanks trail,
  // and the last line has no line end.
  const RulesResult r = ParsePublishRules(
      "\xEF\xBB\xBF# the sample client\r\n"
      "critical game.exe\r\n"
      "\n"
      "   # an indented comment\n"
      "\tonce   system/config.ini  \n"
      "critical lang/caf\xC3\xA9 menu.txt\n"
      "once\tdata\\*.pak\n"
      "exclude  logs/*.old \n"
      "exclude .git");
  ASSERT_EQ(r.errorLine, 0) << r.error;
  using Kind = PublishRule::Kind;
  // Forward slashes come back as backslashes, existing backslashes stay, and surrounding blanks
  // are dropped.
  const std::pair<Kind, std::string> expected[] = {
      {Kind::critical, "game.exe"},        {Kind::once, "system\\config.ini"},
      {Kind::critical, "lang\\caf\xC3\xA9 menu.txt"}, {Kind::once, "data\\*.pak"},
      {Kind::exclude, "logs\\*.old"},      {Kind::exclude, ".git"}};
  ASSERT_EQ(r.rules.size(), std::size(expected));
  for (size_t k = 0; k < std::size(expected); ++k) {
    EXPECT_EQ(r.rules[k].kind, expected[k].first) << k;
    EXPECT_EQ(r.rules[k].pattern, expected[k].second) << k;
  }
}

TEST(ParsePublishRules, RefusesALineThatIsNoRuleAndNamesIt) {
  // Each text with the 1-based number of the line that must be named; kinds must be spelled
  // exactly, in lower case, and need a pattern.
  const std::pair<const char*, int> cases[] = {
      {"critcal game.exe\n", 1},
      {"# fine\n\ncritical\n", 3},
      {"once    \n", 1},
      {"critical a\nCRITICAL b\n", 2},
      {"critical a\r\nonce b\r\nsometimes c\r\n", 3},
      {"\xEF\xBB\xBF" "once\n", 1},
      {"exclude\n", 1},
      {"critical a\nexcludes b\n", 2},
      {"Exclude b\n", 1},
  };
  for (const auto& [text, line] : cases) {
    const RulesResult r = ParsePublishRules(text);
    EXPECT_EQ(r.errorLine, line) << text;
    // One bad line drops the rules read from good lines before it as well.
    EXPECT_TRUE(r.rules.empty()) << text;
    EXPECT_FALSE(r.error.empty()) << text;
  }
}

TEST(ParsePublishRules, AnEmptyFileHasNoRules) {
  for (const char* text : {"", "\n\n", "# nothing\r\n", "\xEF\xBB\xBF"}) {
    const RulesResult r = ParsePublishRules(text);
    EXPECT_EQ(r.errorLine, 0) << text;
    EXPECT_TRUE(r.rules.empty()) << text;
  }
}

TEST(ApplyPublishRules, EveryMatchingRuleAddsItsFlag) {
  const char* rules =
      "critical game.exe\ncritical system/*.dat\nonce system/config.*\nonce *.dat\n"
      "exclude *.log\nexclude system/old\n";
  // Flags are critical, once, exclude; overlapping rules let one path gather several, and forward
  // slashes in a path match as backslashes.
  const std::pair<const char*, PublishFlags> cases[] = {
      {"game.exe", {true, false, false}},
      {"Game.EXE", {true, false, false}},
      {"system\\a.dat", {true, true, false}},
      {"system/a.dat", {true, true, false}},
      {"system\\config.ini", {false, true, false}},
      {"readme.txt", {false, false, false}},
      {"data\\game.exe", {false, false, false}},
      {"logs\\today.LOG", {false, false, true}},
      {"system\\old", {false, false, true}},
      {"system\\old.dat", {true, true, false}},
      {"system\\a.dat.log", {false, false, true}},
  };
  for (const auto& [path, flags] : cases) {
    const auto got = ApplyPublishRules(rules, path);
    ASSERT_TRUE(got.has_value()) << path;
    EXPECT_EQ(*got, flags) << path;
  }
  // A rules text that fails to parse yields no value instead of flags.
  EXPECT_FALSE(ApplyPublishRules("critical game.exe\nmaybe x\n", "game.exe").has_value());
}
}  // namespace
