/*
 * Converts text between UTF-8 bytes and the UTF-16 UnicodeString, and turns integers into text.
 * Utf8ToUnicode decodes one sequence at a time and puts U+FFFD in place of each byte it cannot
 * use. UnicodeToUtf8 joins surrogate pairs and replaces unpaired surrogates with U+FFFD, so
 * neither direction fails on any input. Neither depends on the locale.
 */
#include "Platform/SysUtils.h"

UnicodeString Utf8ToUnicode(std::string_view s) {
  // Each byte that does not start a well-formed sequence becomes U+FFFD, as
  // in the system's own conversion: overlong forms, surrogates and values
  // above U+10FFFF included. So the result is always well-formed UTF-16 and
  // converts back to the same UTF-8.
  UnicodeString out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    size_t len = 0;
    char32_t least = 0;
    // The lead byte sets the length: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx three and
    // 11110xxx four. A lone continuation byte, or 0xF8 and above, leaves len at 0, which is
    // invalid.
    if (c < 0x80) {
      len = 1, cp = c;
    } else if ((c >> 5) == 6) {
      len = 2, cp = c & 0x1F, least = 0x80;
    } else if ((c >> 4) == 14) {
      len = 3, cp = c & 0x0F, least = 0x800;
    } else if ((c >> 3) == 30) {
      len = 4, cp = c & 0x07, least = 0x10000;
    }
    // A sequence cut off by the end of the input also fails.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // For example, C0 80 decodes to 0, which is below least 0x80, so it fails. Only the lead byte
    // is skipped, and the 0x80 then fails on its own, giving two U+FFFD.
    if (ok && (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))) ok = false;
    if (!ok) {
      out.push_back(u'\xFFFD');
      i += 1;
      continue;
    }
    i += len;
    // For example, U+1F600 leaves 0xF600 after the subtraction. That gives the high unit D800 +
    // 0x3D = D83D and the low unit DC00 + 0x200 = DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string UnicodeToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // A high surrogate followed by a low one is joined back into one code point, so D83D DE00
    // gives U+1F600.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

UnicodeString IntToStr(long long value) { return U(std::to_string(value)); }
