/*
 * Decides whether a file list is taken. It decodes the detached signature's base64 into 64 bytes
 * and tries it against each carried Ed25519 key through OpenSSL's EVP interface. It converts
 * expiry times between "YYYY-MM-DDTHH:MM:SSZ" text and seconds since 1970 with civil-day
 * arithmetic, whose two helpers invert each other. It checks the list's version against a floor
 * and its expiry against now, and words each refusal for the player's box.
 */
#include "Units/Engine/ListTrust.h"
#include <openssl/evp.h>
#include <chrono>
#include <cstdio>
#include <memory>

namespace {
// Standard alphabet only: '=', '-', '_' and every other character give -1, which ParseSignature
// refuses.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, so a leap day falls last and only shifts the year
  // boundary. Example: 1970-01-01 gives y=1969, era=4, yoe=369, doy=306 and doe=135080, so
  // era*146097+doe is 719468 and the result is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Counts days from March 1: m=3 gives 0 and m=1 gives (153*10+2)/5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days within the 400-year era so that dividing by 365 gives the year of the
  // era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

UnicodeString Decimal(uint64_t v) { return U(std::to_string(v)); }
}  // namespace

std::optional<Signature> ParseSignature(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  // 64 bytes: 86 digits and two "=".
  if (text.size() != 88 || text.substr(86) != "==") return std::nullopt;
  Signature out{};
  uint32_t bits = 0;
  int count = 0;
  size_t n = 0;
  for (char c : text.substr(0, 86)) {
    const int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    // A byte is emitted whenever 8 bits have gathered. Only the low bits are read after that, so
    // bits shifted out of the 32-bit word do not matter.
    if (count >= 8) {
      count -= 8;
      out[n++] = static_cast<uint8_t>(bits >> count);
    }
  }
  // The last digit's spare bits are zero in a canonical encoding.
  if (n != out.size() || (bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

bool SignedBy(std::string_view bytes, const Signature& signature, const std::vector<PublicKey>& keys) {
  for (const PublicKey& key : keys) {
    // A key OpenSSL cannot load or set up is skipped, not fatal. The first key that verifies wins,
    // and an empty key list gives false.
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) continue;
    if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1)
      return true;
  }
  return false;
}

std::optional<int64_t> ParseUtcTime(std::string_view t) {
  // 2027-01-15T12:00:00Z
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
    return std::nullopt;
  // A non-digit gives -1, which the range checks below reject. Year 0000 passes them.
  auto number = [&](size_t at, size_t len) -> int64_t {
    int64_t v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const int64_t y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
                s = number(17, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59)
    return std::nullopt;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // Feb 29 only in leap years: 2000 is one, 2100 is not (divisible by 100 but not by 400).
  if (d > kDays[mo - 1] + (mo == 2 && leap)) return std::nullopt;
  // Example: 1970-01-02T00:00:01Z gives 1*86400 + 1 = 86401.
  return DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
}

UnicodeString FormatUtcTime(int64_t seconds) {
  // Floors toward minus infinity so rest stays in 0..86399: -1 gives days = -1 and rest = 86399,
  // shown as 1969-12-31 23:59 UTC. Seconds are dropped.
  const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const int64_t rest = seconds - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02lld:%02lld UTC", static_cast<long long>(y), m, d,
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60));
  return U(text);
}

int64_t UtcNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Without a floor any version passes, and a version equal to the floor passes. An expiry equal to
// now already counts as expired.
ListVerdict CheckListHeader(const ListHeader& header, std::optional<uint64_t> floor, int64_t now) {
  if (!header.hasVersion || !header.hasExpires) return ListVerdict::Unversioned;
  if (floor && header.version < *floor) return ListVerdict::Older;
  if (header.expires <= now) return ListVerdict::Expired;
  return ListVerdict::Accepted;
}

UnicodeString RefusalText(ListVerdict verdict, const UnicodeString& address, const ListHeader& header,
                          std::optional<uint64_t> floor) {
  const UnicodeString list = u"The file list at " + address;
  const UnicodeString nothing = u"\nNothing was installed or started.";
  switch (verdict) {
    case ListVerdict::Accepted:
      break;
    case ListVerdict::Unsigned:
      return list + u" has no signature (" + address + u".sig could not be fetched)." + nothing;
    case ListVerdict::BadSignature:
      return list + u" is not signed by the game's operator: it may have been changed on its way or on the server." +
             nothing;
    case ListVerdict::Unversioned:
      return list + u" is signed but says neither its version nor until when it is valid." + nothing;
    case ListVerdict::Older:
      return list + u" is older (version " + Decimal(header.version) + u") than one this game has already installed (version " +
             Decimal(floor.value_or(0)) + u"): an old list is not installed again." + nothing;
    // The date shown is the header's own, turned into text by FormatUtcTime.
    case ListVerdict::Expired:
      return list + u" expired on " + FormatUtcTime(header.expires) +
             u": the server is not handing out current files. If your computer's clock is right, try again later." +
             nothing;
    case ListVerdict::StateDamaged:
      return list + u" cannot be checked: this game's record of the installed file list version (data.dat) is "
             u"damaged. Delete data.dat in the game's folder to check every file again." + nothing;
  }
  // Reached for Accepted, which has no refusal text, so the caller gets an empty string.
  return UnicodeString();
}
