// Large downloads in progress, kept from one run to the next: for each, its
// temporary's decoded prefix and where its stream goes on. Whatever a
// record says is checked again before it is used (the prefix is hashed and
// compared, the server is asked under the validator of the first answer),
// so a damaged or stale record costs a restart, never a wrong file.
#pragma once
#include <optional>
#include <string>
#include <vector>
#include "Units/Engine/Bz2Blocks.h"
#include "Units/Engine/file_utils.h"

struct ResumeRecord {
  UnicodeString path;  // the entry; its temporary is path + kPartSuffix
  ContentDigest expected;  // the entry's digest in the list it came from
  int64_t length = -1, size = 0;  // as that list said
  std::string validator;  // the answer's ETag (strong) or Last-Modified
  ParallelBz2Decoder::ResumePoint point;
  int64_t decoded = 0;   // bytes of the prefix
  ContentDigest prefix;  // their digest
};

class ResumeStore {
public:
  // Its file, beside the client's files. A store that cannot be read is
  // empty: what it named is downloaded again.
  explicit ResumeStore(UnicodeString file);
  // The record of this entry, if the entry is still what it was.
  std::optional<ResumeRecord> Find(const File& entry, DigestKind kind) const;
  // Kept on disk at once (written whole under a temporary name, renamed).
  void Put(const ResumeRecord& record);
  void Remove(const UnicodeString& path);
  // Drops the records, and removes the temporaries, of entries the list does
  // not name with the same digest (any longer, or not to be fetched).
  void Prune(const std::vector<File>& list, DigestKind kind);
  bool Empty() const { return records_.empty(); }

  // The store's name: ends in the reserved suffix twice, so that neither a
  // listed file nor a listed file's temporary can have it.
  static constexpr const char16_t* kFileName = u"resume.~part.~part";

private:
  void Save();
  UnicodeString file_;
  std::vector<ResumeRecord> records_;
};
