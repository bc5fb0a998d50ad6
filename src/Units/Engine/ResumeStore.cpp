/*
 * Keeps the resume records in memory and mirrors them to one text file: the constructor reads it
 * once, and Put, Remove and Prune rewrite it whole through Save after a change. The file is a
 * header line, one tab-separated line per record, then "end" and a CRC-32 in hex of everything
 * before it. A wrong header, a wrong checksum or any bad line leaves the store empty.
 */
#include "Units/Engine/ResumeStore.h"
#include <zlib.h>
#include <algorithm>
#include <cstdio>
#include <sstream>
#include "Platform/Platform.h"
#include "Units/Engine/ClientPath.h"

namespace {
constexpr const char* kHeader = "resume 1";

// Two lowercase digits per byte, high nibble first: 0xAB gives "ab".
std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += digits[p[i] >> 4], out += digits[p[i] & 15];
  return out;
}

// Accepts only what Hex writes. An odd length fails, and so does any character outside 0-9 and
// a-f, uppercase included. Empty text gives no bytes.
bool FromHex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int v = 0;
    for (size_t j = i; j < i + 2; ++j) {
      const char c = text[j];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// One letter for the kind, then its bytes: "s" and 64 digits for SHA-256, "m" and 32 for MD5.
std::string DigestText(const ContentDigest& d) {
  return std::string(d.kind == DigestKind::Sha256 ? "s" : "m") + Hex(d.bytes.data(), d.kind == DigestKind::Sha256 ? 32 : 16);
}

bool ParseDigest(const std::string& text, ContentDigest& d) {
  std::vector<uint8_t> bytes;
  // Empty text is refused before text[0] is read.
  if (text.empty() || !FromHex(text.substr(1), bytes)) return false;
  d = ContentDigest();
  d.kind = text[0] == 's' ? DigestKind::Sha256 : DigestKind::Md5;
  // The kind is set first so that the byte count is checked against it. Any first letter but "s"
  // or "m" refuses the digest.
  if ((text[0] != 's' && text[0] != 'm') || bytes.size() != (d.kind == DigestKind::Sha256 ? 32u : 16u)) return false;
  std::copy(bytes.begin(), bytes.end(), d.bytes.begin());
  return true;
}

// zlib's CRC-32 from seed 0 over the text's bytes: the store's checksum.
uint32_t Checksum(const std::string& text) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

// Ten tab-separated fields, in the order ParseLine reads them: path, expected digest, validator,
// length, size, the point's bit, level and CRC, decoded and prefix digest. The char level is
// printed as its number.
std::string Line(const ResumeRecord& r) {
  char numbers[160];
  std::snprintf(numbers, sizeof numbers, "%lld\t%lld\t%llu\t%d\t%lu\t%lld", static_cast<long long>(r.length),
                static_cast<long long>(r.size), static_cast<unsigned long long>(r.point.bit), r.point.level,
                static_cast<unsigned long>(r.point.crc), static_cast<long long>(r.decoded));
  return UnicodeToUtf8(r.path) + '\t' + DigestText(r.expected) + '\t' +
         Hex(reinterpret_cast<const uint8_t*>(r.validator.data()), r.validator.size()) + '\t' + numbers + '\t' +
         DigestText(r.prefix) + '\n';
}

bool ParseLine(const std::string& line, ResumeRecord& r) {
  std::vector<std::string> f;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) f.push_back(field);
  // Anything but exactly ten fields refuses the line.
  if (f.size() != 10) return false;
  std::vector<uint8_t> validator;
  long long length = 0, size = 0, decoded = 0;
  unsigned long long bit = 0;
  int level = 0;
  unsigned long crc = 0;
  if (std::sscanf(f[3].c_str(), "%lld", &length) != 1 || std::sscanf(f[4].c_str(), "%lld", &size) != 1 ||
      std::sscanf(f[5].c_str(), "%llu", &bit) != 1 || std::sscanf(f[6].c_str(), "%d", &level) != 1 ||
      std::sscanf(f[7].c_str(), "%lu", &crc) != 1 || std::sscanf(f[8].c_str(), "%lld", &decoded) != 1)
    return false;
  r.path = Utf8ToUnicode(f[0]);
  // The level is compared with the character codes of '1' to '9' because Line prints the char as a
  // number. A negative decoded count, a bit below 32, or a path IsSafeClientPath rejects all
  // refuse the record.
  if (!IsSafeClientPath(r.path) || !ParseDigest(f[1], r.expected) || !FromHex(f[2], validator) ||
      !ParseDigest(f[9], r.prefix) || level < '1' || level > '9' || decoded < 0 || bit < 32)
    return false;
  r.validator.assign(validator.begin(), validator.end());
  r.length = length, r.size = size, r.decoded = decoded;
  r.point = {bit, static_cast<char>(level), static_cast<uint32_t>(crc)};
  return true;
}
}  // namespace

ResumeStore::ResumeStore(UnicodeString file) : file_(std::move(file)) {
  if (!Platform::FileExists(file_)) return;
  std::string text;
  try {
    // At most 1 MiB is read; a read error leaves the store empty.
    const auto bytes = Platform::ReadFileHead(file_, 1 << 20);
    text.assign(bytes.begin(), bytes.end());
  } catch (const Exception&) {
    return;
  }
  // "resume 1", the records, then "end" and the checksum of what came before.
  const size_t end = text.rfind("end ");
  // rfind takes the last "end ", and the header is matched as a prefix only.
  if (text.compare(0, std::char_traits<char>::length(kHeader), kHeader) != 0 || end == std::string::npos) return;
  unsigned long checksum = 0;
  if (std::sscanf(text.c_str() + end, "end %lx", &checksum) != 1 || checksum != Checksum(text.substr(0, end))) return;
  std::stringstream in(text.substr(0, end));
  std::string line;
  // Skips the header line.
  std::getline(in, line);
  std::vector<ResumeRecord> records;
  while (std::getline(in, line)) {
    ResumeRecord r;
    // One bad line discards them all: records_ is set only once every line has parsed.
    if (!ParseLine(line, r)) return;
    records.push_back(std::move(r));
  }
  records_ = std::move(records);
}

// A record counts only while path, the expected digest of this kind, length and size all still
// match the entry. The first such record is returned.
std::optional<ResumeRecord> ResumeStore::Find(const File& entry, DigestKind kind) const {
  for (const ResumeRecord& r : records_)
    if (r.path == entry.path && r.expected == entry.Wanted(kind) && r.length == entry.length && r.size == entry.size)
      return r;
  return std::nullopt;
}

void ResumeStore::Put(const ResumeRecord& record) {
  // At most one record per path: a new one for the same path replaces the old.
  auto it = std::find_if(records_.begin(), records_.end(), [&](const ResumeRecord& r) { return r.path == record.path; });
  if (it != records_.end()) *it = record;
  else records_.push_back(record);
  Save();
}

void ResumeStore::Remove(const UnicodeString& path) {
  const size_t before = records_.size();
  records_.erase(std::remove_if(records_.begin(), records_.end(), [&](const ResumeRecord& r) { return r.path == path; }),
                 records_.end());
  // Writes only when something was removed.
  if (records_.size() != before) Save();
}

void ResumeStore::Prune(const std::vector<File>& list, DigestKind kind) {
  const size_t before = records_.size();
  records_.erase(std::remove_if(records_.begin(), records_.end(),
                                [&](const ResumeRecord& r) {
                                  // A record stays only if some entry has its path and digest.
                                  // Otherwise its temporary is deleted as the record is dropped.
                                  const bool listed = std::any_of(list.begin(), list.end(), [&](const File& f) {
                                    return f.path == r.path && r.expected == f.Wanted(kind);
                                  });
                                  if (!listed) Platform::RemoveFile(r.path + kPartSuffix);
                                  return !listed;
                                }),
                 records_.end());
  if (records_.size() != before) Save();
}

void ResumeStore::Save() {
  // An empty store leaves no file behind.
  if (records_.empty()) {
    Platform::RemoveFile(file_);
    return;
  }
  std::string text = std::string(kHeader) + '\n';
  for (const ResumeRecord& r : records_) text += Line(r);
  char tail[32];
  // Eight hex digits over the header and records, the value the constructor compares.
  std::snprintf(tail, sizeof tail, "end %08lx\n", static_cast<unsigned long>(Checksum(text)));
  text += tail;
  // A crash while writing leaves the old store or the new one.
  Platform::TempFile temp(file_ + kPartSuffix);
  // Commit runs only when the temporary opened and every byte was written; otherwise this call
  // does not replace file_.
  if (temp.IsOpen() && temp.Write(text.data(), text.size()) == static_cast<long long>(text.size())) temp.Commit(file_);
}
