#include "Units/Engine/EntryWriter.h"
#include <bzlib.h>
#include <algorithm>

namespace {
constexpr size_t kBlock = 65536;
// One output block per thread that decodes: reused from entry to entry
// instead of being allocated (and cleared) for each.
thread_local std::unique_ptr<char[]> outputBlock;
}  // namespace

ExpectedEntry::ExpectedEntry(const Digest& md5) { std::copy(md5.begin(), md5.end(), digest.bytes.begin()); }

ExpectedEntry ExpectedOf(const File& f, DigestKind kind) {
  return ExpectedEntry(f.Wanted(kind), f.length, f.length >= 0 ? f.size : -1);
}

EntryWriter::EntryWriter(const UnicodeString& target, const ExpectedEntry& expected, DecodePool* pool, bool resumable)
    : target_(target), expected_(expected), pool_(pool), resumable_(resumable && pool), hasher_(expected.digest.kind) {
  temp_ = std::make_unique<Platform::TempFile>(target + kPartSuffix,
                                               resumable_ ? Platform::TempFile::Life::Kept : Platform::TempFile::Life::Fresh);
  if (!temp_->IsOpen()) {
    error_ = Platform::LastErrorNumber();
    state_ = State::CannotCreate;
    temp_.reset();
    return;
  }
  if (pool)
    parallel_ = std::make_unique<ParallelBz2Decoder>(*pool, [this](const char* data, size_t size) { return Write(data, size); });
  else
    decoder_ = std::make_unique<Bz2Decoder>();
}

EntryWriter::EntryWriter(const UnicodeString& target, const ExpectedEntry& expected, DecodePool& pool,
                         const ParallelBz2Decoder::ResumePoint& point, int64_t decoded)
    : target_(target), expected_(expected), pool_(&pool), resumable_(true), hasher_(expected.digest.kind) {
  const UnicodeString temp = target + kPartSuffix;
  // The kept bytes as a run would have hashed them, read once.
  Platform::File kept(temp, Platform::File::Mode::Read);
  std::unique_ptr<char[]> block(new char[1 << 16]);
  while (kept.IsOpen() && decoded_ < decoded) {
    const long long n = kept.Read(block.get(), static_cast<size_t>(std::min<int64_t>(1 << 16, decoded - decoded_)));
    if (n <= 0) break;
    hasher_.Update(block.get(), static_cast<size_t>(n));
    decoded_ += n;
  }
  kept.Close();
  if (decoded_ == decoded)
    temp_ = std::make_unique<Platform::TempFile>(temp, Platform::TempFile::Life::Continue, decoded);
  if (!temp_ || !temp_->IsOpen()) {
    error_ = Platform::LastErrorNumber();
    state_ = State::CannotCreate;
    temp_.reset();
    return;
  }
  parallel_ = std::make_unique<ParallelBz2Decoder>(
      pool, [this](const char* data, size_t size) { return Write(data, size); }, point);
}

EntryWriter::~EntryWriter() {
  // A resumable writer still decoding leaves what it wrote for a later run.
  if (temp_ && resumable_ && state_ == State::Decoding) {
    parallel_.reset();  // nothing more is written while it is kept
    temp_->Keep();
  }
}

ParallelBz2Decoder::ResumePoint EntryWriter::Point() const {
  return parallel_ && state_ == State::Decoding ? parallel_->Point() : ParallelBz2Decoder::ResumePoint();
}

bool EntryWriter::Rewind() {
  if (parallel_ && state_ == State::Decoding) parallel_->Drain();
  const ParallelBz2Decoder::ResumePoint point = Point();
  if (point.bit == 0 || !pool_) return false;
  parallel_ = std::make_unique<ParallelBz2Decoder>(
      *pool_, [this](const char* data, size_t size) { return Write(data, size); }, point);
  return true;
}

void EntryWriter::Discard() {
  resumable_ = false;
  parallel_.reset();
  temp_.reset();
}

void EntryWriter::Stop(State state) {
  state_ = state;
  temp_.reset();  // the temporary goes at once
}

bool EntryWriter::Write(const char* data, size_t size) {
  decoded_ += static_cast<int64_t>(size);
  // A stream that decodes to more than the list says is refused the moment
  // it does: a small bomb must not fill the disk first.
  if (expected_.Bounded() && decoded_ > expected_.length) {
    Stop(State::TooLong);
    return false;
  }
  hasher_.Update(data, size);
  if (temp_->Write(data, size) == static_cast<long long>(size)) return true;
  error_ = Platform::LastErrorNumber();
  Stop(State::WriteFailed);
  return false;
}

size_t EntryWriter::Feed(const char* data, size_t length) {
  if (state_ != State::Decoding) return 0;
  if (!expected_.Bounded() || expected_.packed < 0) return FeedDecoder(data, length);
  const int64_t room = std::max<int64_t>(expected_.packed - CompressedIn(), 0);
  const size_t allowed = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(length)));
  const size_t taken = allowed ? FeedDecoder(data, allowed) : 0;
  // Bytes beyond the listed size while the stream still goes on: whatever
  // follows cannot be this entry's.
  if (state_ == State::Decoding && taken == allowed && allowed < length) Stop(State::TooLong);
  return taken;
}

size_t EntryWriter::FeedDecoder(const char* data, size_t length) {
  if (parallel_) {
    size_t taken = 0;
    decoderResult_ = parallel_->Feed(data, length, taken);
    if (decoderResult_ == BZ_OK) return taken;
    if (decoderResult_ == BZ_STREAM_END) {
      state_ = State::Ended;
    } else if (decoderResult_ != ParallelBz2Decoder::kStopped) {  // a failed write has said so
      Stop(decoderResult_ == BZ_DATA_ERROR_MAGIC ? State::NotBzip2 : State::Damaged);
    }
    return taken;
  }
  if (!outputBlock) outputBlock.reset(new char[kBlock]);
  char* const out = outputBlock.get();
  const char* in = data;
  size_t left = length;
  bool outputFull = false;
  // A call that fills the whole output block may hold more decoded bytes
  // back: keep calling until it does not, even when the input is used up,
  // or the last bytes of a stream would wait for bytes that never come.
  while (left > 0 || outputFull) {
    const size_t before = left;
    size_t produced = 0;
    decoderResult_ = decoder_->Decompress(in, left, out, kBlock, produced);
    outputFull = produced == kBlock;
    if (decoderResult_ != BZ_OK && decoderResult_ != BZ_STREAM_END) {
      Stop(decoderResult_ == BZ_DATA_ERROR_MAGIC ? State::NotBzip2 : State::Damaged);
      return length - left;
    }
    if (produced > 0 && !Write(out, produced)) return length - left;
    if (decoderResult_ == BZ_STREAM_END) {
      state_ = State::Ended;
      // Its memory goes back at once: many entries may be in flight.
      taken_ = decoder_->TotalIn();
      decoder_.reset();
      return length - left;
    }
    if (produced == 0 && before == left) break;  // nothing more without new input
  }
  return length - left;
}

EntryWriter::State EntryWriter::Finish() {
  if (state_ == State::Decoding && parallel_) {
    decoderResult_ = parallel_->Finish();
    if (decoderResult_ != BZ_OK) Stop(State::Damaged);
  }
  return state_;
}

EntryWriter::Outcome EntryWriter::Commit() {
  if (state_ != State::Ended || !temp_) return Outcome::Mismatch;
  if (hasher_.Final() != expected_.digest || (expected_.Bounded() && decoded_ != expected_.length)) {
    temp_.reset();
    return Outcome::Mismatch;
  }
  const bool replaced = temp_->Commit(target_);
  if (!replaced) error_ = Platform::LastErrorNumber();
  temp_.reset();
  return replaced ? Outcome::Replaced : Outcome::CannotReplace;
}
