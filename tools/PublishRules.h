// The publish tool's rules file: which client files are critical (always
// hashed by the launcher), which are fetched only when missing, and which
// are not published at all.
//
//   # a comment
//   critical game.exe
//   once     system/config.ini
//   exclude  logs
//
// A pattern is the rest of its line (spaces included, surrounding blanks
// not); * matches any run of characters, ? one character, both across
// folders; / and \ both separate folders; letters match either case. An
// exclude pattern that matches a folder leaves out everything in it.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct PublishRule {
  enum class Kind { critical, once, exclude } kind = Kind::critical;
  std::string pattern;  // with backslashes, as paths are in files.xml
};

struct PublishFlags {
  bool critical = false, once = false, excluded = false;
  bool operator==(const PublishFlags&) const = default;
};

struct RulesResult {
  std::vector<PublishRule> rules;
  int errorLine = 0;  // 0: the text was read; else the first line refused
  std::string error;  // what that line should have been
};

// Reads the bytes of a rules file. A UTF-8 byte-order mark, CR LF line
// ends and a last line without an end are accepted.
RulesResult ParsePublishRules(std::string_view text);

// Whether a path (backslashes) matches a pattern (backslashes). Time grows
// with the product of the two lengths at most, whatever the stars.
bool MatchPattern(std::string_view pattern, std::string_view path);

// The flags the rules give a path: every matching rule adds its own.
PublishFlags ClassifyPath(const std::vector<PublishRule>& rules, std::string_view path);

// Both steps at once, on a rules file's bytes and a path with either
// separator: the flags, or nothing when the rules file is refused.
std::optional<PublishFlags> ApplyPublishRules(std::string_view rulesText, std::string_view path);

std::string WithBackslashes(std::string s);
