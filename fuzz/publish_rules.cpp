// The publish tool's rules file and its matcher: the bytes before the first
// NUL are the rules file, the rest a client path. Beyond "no crash" (and no
// time-out: the matcher must stay linear in the stars): what the rules give
// the path agrees with a plain dynamic-programming glob, and a refused
// rules file names the line it refused.
#include <string>
#include <string_view>
#include <vector>
#include "FuzzSupport.h"
#include "PublishRules.h"

namespace {
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The reference: can pattern[i..] match path[j..]? Quadratic, obviously right.
bool Reference(std::string_view pattern, std::string_view path) {
  std::vector<char> next(path.size() + 1, 0), row(path.size() + 1, 0);
  next[path.size()] = 1;  // the empty pattern matches the empty rest
  for (size_t i = pattern.size(); i-- > 0;) {
    for (size_t j = path.size() + 1; j-- > 0;) {
      if (pattern[i] == '*')
        row[j] = next[j] || (j < path.size() && row[j + 1]);
      else
        row[j] = j < path.size() && (pattern[i] == '?' || Lower(pattern[i]) == Lower(path[j])) && next[j + 1];
    }
    std::swap(next, row);
  }
  return next[0];
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::BeginInput();
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t nul = all.find('\0');
  const std::string_view rules = all.substr(0, nul);
  const std::string path = WithBackslashes(std::string(nul == std::string_view::npos ? "" : all.substr(nul + 1)));

  const RulesResult parsed = ParsePublishRules(rules);
  const std::optional<PublishFlags> flags = ApplyPublishRules(rules, path);
  FUZZ_CHECK(flags.has_value() == (parsed.errorLine == 0));
  if (!flags) {
    FUZZ_CHECK(parsed.errorLine > 0 && !parsed.error.empty());
    return 0;
  }
  PublishFlags expected;
  for (const PublishRule& r : parsed.rules) {
    const bool match = MatchPattern(r.pattern, path);
    FUZZ_CHECK(match == Reference(r.pattern, path));
    if (!match) continue;
    switch (r.kind) {
      case PublishRule::Kind::critical: expected.critical = true; break;
      case PublishRule::Kind::once: expected.once = true; break;
      case PublishRule::Kind::exclude: expected.excluded = true; break;
    }
  }
  FUZZ_CHECK(*flags == expected);
  return 0;
}
