#include "Units/Engine/EntryWriter.h"
#include <bzlib.h>

namespace {
constexpr size_t kBlock = 65536;
// One output block per thread that decodes: reused from entry to entry
// instead of being allocated (and cleared) for each.
thread_local std::unique_ptr<char[]> outputBlock;
}  // namespace

EntryWriter::EntryWriter(const UnicodeString& target, const Digest& expected)
    : target_(target), expected_(expected) {
  temp_ = std::make_unique<Platform::TempFile>(target + kPartSuffix);
  if (!temp_->IsOpen()) {
    error_ = Platform::LastErrorNumber();
    state_ = State::CannotCreate;
    temp_.reset();
    return;
  }
  decoder_ = std::make_unique<Bz2Decoder>();
}

EntryWriter::~EntryWriter() = default;

bool EntryWriter::Write(const char* data, size_t size) {
  md5_.Update(data, size);
  if (temp_->Write(data, size) == static_cast<long long>(size)) return true;
  error_ = Platform::LastErrorNumber();
  state_ = State::WriteFailed;
  temp_.reset();
  return false;
}

size_t EntryWriter::Feed(const char* data, size_t length) {
  if (state_ != State::Decoding) return 0;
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
      state_ = decoderResult_ == BZ_DATA_ERROR_MAGIC ? State::NotBzip2 : State::Damaged;
      temp_.reset();
      return length - left;
    }
    if (produced > 0 && !Write(out, produced)) return length - left;
    if (decoderResult_ == BZ_STREAM_END) {
      state_ = State::Ended;
      return length - left;
    }
    if (produced == 0 && before == left) break;  // nothing more without new input
  }
  return length - left;
}

EntryWriter::Outcome EntryWriter::Commit() {
  if (state_ != State::Ended || !temp_) return Outcome::Mismatch;
  if (md5_.Final() != expected_) {
    temp_.reset();
    return Outcome::Mismatch;
  }
  const bool replaced = temp_->Commit(target_);
  if (!replaced) error_ = Platform::LastErrorNumber();
  temp_.reset();
  return replaced ? Outcome::Replaced : Outcome::CannotReplace;
}
