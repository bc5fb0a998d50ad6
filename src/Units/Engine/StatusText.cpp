/*
 * Puts a suffix into a status text and takes it back out of a caption, using the first "%s" as the
 * slot.
 */
#include "Units/Engine/StatusText.h"

UnicodeString FormatStatus(const UnicodeString& text, const UnicodeString& suffix) {
  const auto at = text.find(u"%s");
  if (at == UnicodeString::npos) return text + suffix;
  return text.substr(0, at) + suffix + text.substr(at + 2);
}

UnicodeString ExtractSuffix(const UnicodeString& text, const UnicodeString& caption) {
  const auto at = text.find(u"%s");
  const UnicodeString head = at == UnicodeString::npos ? text : text.substr(0, at);
  const UnicodeString tail = at == UnicodeString::npos ? UnicodeString() : text.substr(at + 2);
  // With text "Loading %s now" and caption "Loading a.txt now", head "Loading " and tail " now"
  // match, giving "a.txt". A mismatch returns the caption unchanged.
  if (caption.size() < head.size() + tail.size() || caption.compare(0, head.size(), head) != 0 ||
      caption.compare(caption.size() - tail.size(), tail.size(), tail) != 0)
    return caption;
  return caption.substr(head.size(), caption.size() - head.size() - tail.size());
}
