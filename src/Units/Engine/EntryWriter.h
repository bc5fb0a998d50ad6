// One client file brought in: its bzip2 stream decoded into a temporary file
// beside the target while MD5 sees every decoded byte, then, once the stream
// has ended and the digest matches, one rename over the target. Until then
// the target keeps its old bytes (or stays absent); a writer that goes
// without committing takes its temporary with it.
#pragma once
#include <memory>
#include "Platform/Platform.h"
#include "Units/Engine/Bz2Blocks.h"
#include "Units/Engine/ClientPath.h"
#include "Units/Engine/Codecs.h"
#include "Units/Engine/file_utils.h"
#include "Platform/SysUtils.h"

// What an entry's bytes must be: their digest and, where the list says,
// their size. Sizes from a server are claims: a list that declares an
// entry's decoded length bounds both what it decodes to and its compressed
// stream (the .bz2 size listed beside it); an older list bounds nothing.
struct ExpectedEntry {
  ContentDigest digest;
  int64_t length = -1;  // decoded bytes; -1: not listed
  int64_t packed = -1;  // compressed bytes, bounded only together with length

  ExpectedEntry() = default;
  ExpectedEntry(const Digest& md5);  // NOLINT: an MD5 alone, unbounded
  ExpectedEntry(const ContentDigest& d, int64_t length_ = -1, int64_t packed_ = -1)
      : digest(d), length(length_), packed(packed_) {}
  bool Bounded() const { return length >= 0; }
};
ExpectedEntry ExpectedOf(const File& f, DigestKind kind);

class EntryWriter {
public:
  enum class State {
    Decoding,      // wants more bytes
    Ended,         // the stream is complete: Commit
    CannotCreate,  // the temporary could not be made (ErrorNumber)
    WriteFailed,   // a write failed or fell short: a full disk (ErrorNumber)
    NotBzip2,      // the bytes are no bzip2 stream: a server's text
    Damaged,       // the stream is broken (DecoderResult)
    TooLong,       // it decodes to more bytes, or is longer, than the list says
  };
  enum class Outcome { Replaced, Mismatch, CannotReplace };

  // With a pool, the stream's blocks are decoded on its threads (for large
  // entries); without, on the thread that feeds it. A resumable writer
  // (with a pool) keeps its temporary when it goes undone, also when the
  // process is killed: a later run may go on from it.
  EntryWriter(const UnicodeString& target, const ExpectedEntry& expected, DecodePool* pool = nullptr,
              bool resumable = false);
  // A resumable writer that goes on from the temporary a run left: its
  // first `decoded` bytes (the rest is cut off) are hashed again, and
  // decoding goes on from the point; the next bytes fed are the stream's
  // from point.bit / 8. PrefixDigest says what the kept bytes hash to.
  EntryWriter(const UnicodeString& target, const ExpectedEntry& expected, DecodePool& pool,
              const ParallelBz2Decoder::ResumePoint& point, int64_t decoded);
  ~EntryWriter();
  EntryWriter(const EntryWriter&) = delete;
  EntryWriter& operator=(const EntryWriter&) = delete;

  // Decodes compressed bytes. Takes all of them while the stream goes on;
  // when it ends (or fails) inside them, returns how many it took, so the
  // rest can go to the next entry. A bounded entry takes no byte past its
  // listed size: offered more while its stream goes on, it is TooLong.
  size_t Feed(const char* data, size_t length);
  // The answer has ended before the stream did: Damaged when what arrived
  // cannot be the start of a sound stream; otherwise it stays Decoding (the
  // answer was only cut short).
  State Finish();
  State GetState() const { return state_; }
  // Compressed bytes of this entry taken so far.
  int64_t CompressedIn() const {
    return parallel_ ? parallel_->TotalIn() : decoder_ ? decoder_->TotalIn() : taken_;
  }
  int DecoderResult() const { return decoderResult_; }
  unsigned long ErrorNumber() const { return error_; }
  const UnicodeString& Target() const { return target_; }

  // After Ended: verifies the digest and, when it matches, replaces the
  // target. A mismatch or a failed replacement removes the temporary and
  // leaves the target as it was.
  Outcome Commit();

  // For a resumable writer still decoding: where its stream can go on, the
  // decoded bytes written before that point, and their digest.
  ParallelBz2Decoder::ResumePoint Point() const;
  int64_t Decoded() const { return decoded_; }
  ContentDigest PrefixDigest() const { return hasher_.Peek(); }
  // Drops the blocks in flight: the next bytes fed are the stream's from
  // Point().bit / 8 on. False when there is no point to go on from.
  bool Rewind();
  // Removes the temporary of a resumable writer now (it is not worth
  // keeping); others go with the writer anyway.
  void Discard();

private:
  bool Write(const char* data, size_t size);
  size_t FeedDecoder(const char* data, size_t length);
  void Stop(State state);

  UnicodeString target_;
  ExpectedEntry expected_;
  DecodePool* pool_ = nullptr;
  bool resumable_ = false;
  State state_ = State::Decoding;
  std::unique_ptr<Platform::TempFile> temp_;
  std::unique_ptr<Bz2Decoder> decoder_;
  std::unique_ptr<ParallelBz2Decoder> parallel_;
  int64_t taken_ = 0;  // kept when the decoder goes with the stream's end
  int64_t decoded_ = 0;
  ContentHasher hasher_;
  int decoderResult_ = 0;
  unsigned long error_ = 0;
};
