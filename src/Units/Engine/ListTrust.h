// Whether a file list comes from the operator. A launcher that carries the
// operator's public keys takes a list only with an Ed25519 signature over
// its exact bytes by one of them (the detached files.xml.sig), a version not
// below the highest it took before (no rollback to a list with known
// faults), and an expiry date not yet passed (a server cannot freeze players
// on an old list for ever). Without keys nothing is checked, as before.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "Platform/SysUtils.h"

using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

// The signature file's text: the base64 of 64 bytes, blanks around it
// allowed; none for anything else.
std::optional<Signature> ParseSignature(std::string_view text);
// True when one of the keys signed exactly these bytes (OpenSSL's one-shot
// Ed25519 verification).
bool SignedBy(std::string_view bytes, const Signature& signature, const std::vector<PublicKey>& keys);

// "YYYY-MM-DDTHH:MM:SSZ" as seconds since 1970-01-01 UTC; none for any
// other form or an impossible date.
std::optional<int64_t> ParseUtcTime(std::string_view text);
// The same moment as "YYYY-MM-DD HH:MM UTC", for the player.
UnicodeString FormatUtcTime(int64_t seconds);
// Now, in seconds since 1970-01-01 UTC.
int64_t UtcNow();

// What a signed list says of itself on its root element.
struct ListHeader {
  bool hasVersion = false;
  uint64_t version = 0;
  bool hasExpires = false;
  int64_t expires = 0;  // seconds since 1970 UTC
};

// Why a list is refused, or Accepted.
enum class ListVerdict { Accepted, Unsigned, BadSignature, Unversioned, Older, Expired, StateDamaged };

// The checks after the signature: version against the highest accepted
// before (floor; none: this client never took a signed list), expiry
// against now.
ListVerdict CheckListHeader(const ListHeader& header, std::optional<uint64_t> floor, int64_t now);

// The text of a refusal's box; address is where the list came from.
UnicodeString RefusalText(ListVerdict verdict, const UnicodeString& address, const ListHeader& header,
                          std::optional<uint64_t> floor);
