/*
 * Turns rules text into a list of kinds and patterns, matches patterns against paths, and adds up
 * the flags of every matching rule. ParsePublishRules converts each pattern to backslashes once,
 * so ClassifyPath and MatchPattern only ever compare backslash paths. ApplyPublishRules chains
 * both steps for a caller that holds raw file bytes.
 */
#include "PublishRules.h"
#include <algorithm>

namespace {
// Only ASCII letters fold; any other byte, including each byte of a UTF-8 letter, must match
// exactly.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

std::optional<PublishRule::Kind> KindOf(std::string_view word) {
  if (word == "critical") return PublishRule::Kind::critical;
  if (word == "once") return PublishRule::Kind::once;
  if (word == "exclude") return PublishRule::Kind::exclude;
  return std::nullopt;
}
}  // namespace

std::string WithBackslashes(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

RulesResult ParsePublishRules(std::string_view text) {
  RulesResult result;
  // The byte-order mark is skipped only at the very start of the text.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  int number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline takes the rest of the text, so the loop still ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    // A # starts a comment only as the first non-blank character; anywhere else it belongs to the
    // pattern.
    if (line.empty() || line[0] == '#') continue;
    const auto gap = line.find_first_of(" \t");
    const std::string_view kind = line.substr(0, gap);
    const std::string_view pattern = gap == std::string_view::npos ? std::string_view() : Trim(line.substr(gap));
    const auto k = KindOf(kind);
    // On any bad line the rules read so far are dropped, so a caller never gets a partial list;
    // number counts blank and comment lines too.
    if (!k || pattern.empty()) {
      result.rules.clear();
      result.errorLine = number;
      result.error = "expected \"critical PATTERN\", \"once PATTERN\" or \"exclude PATTERN\"";
      return result;
    }
    result.rules.push_back({*k, WithBackslashes(std::string(pattern))});
  }
  return result;
}

// A star can stand for any run, so on a mismatch only the most recent star
// needs to take one more character: an earlier star's choice can never make
// a match that the latest star's cannot. One remembered position keeps the
// work to pattern length times path length, however many stars there are.
bool MatchPattern(std::string_view pattern, std::string_view path) {
  size_t p = 0, s = 0;
  size_t starP = std::string_view::npos, starS = 0;
  while (s < path.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starS = s;
    } else if (p < pattern.size() && (pattern[p] == '?' || Lower(pattern[p]) == Lower(path[s]))) {
      ++p;
      ++s;
    } else if (starP != std::string_view::npos) {
      // Trace "*.ini" on "a.ini": 'a' fails against '.', so the star takes 'a' and matching
      // resumes at s=1, giving true.
      p = starP + 1;
      s = ++starS;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

PublishFlags ClassifyPath(const std::vector<PublishRule>& rules, std::string_view path) {
  PublishFlags flags;
  for (const PublishRule& r : rules) {
    // Flags only accumulate, so rule order never matters and an exclude leaves critical set.
    if (!MatchPattern(r.pattern, path)) continue;
    switch (r.kind) {
      case PublishRule::Kind::critical: flags.critical = true; break;
      case PublishRule::Kind::once: flags.once = true; break;
      case PublishRule::Kind::exclude: flags.excluded = true; break;
    }
  }
  return flags;
}

std::optional<PublishFlags> ApplyPublishRules(std::string_view rulesText, std::string_view path) {
  const RulesResult parsed = ParsePublishRules(rulesText);
  if (parsed.errorLine) return std::nullopt;
  return ClassifyPath(parsed.rules, WithBackslashes(std::string(path)));
}
