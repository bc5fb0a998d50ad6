/*
 * Implements the in-memory byte stream: one byte vector and a position that reads, writes and
 * seeks move.
 */
#include "Vcl/Classes.h"
#include <algorithm>
#include <cstring>
#include "Platform/Platform.h"

void TMemoryStream::SetSize(int64_t size) {
  data_.resize(static_cast<size_t>(size));
  // Shrinking pulls the position back to the new end.
  if (pos_ > size) pos_ = size;
}

// The result is not clamped; a position before the start or past the end makes Read return 0.
int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning: pos_ = offset; break;
    case TSeekOrigin::soCurrent: pos_ += offset; break;
    case TSeekOrigin::soEnd: pos_ = Size() + offset; break;
  }
  return pos_;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || pos_ < 0 || pos_ >= Size()) return 0;
  int64_t n = std::min(count, Size() - pos_);
  std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

void TMemoryStream::ReadBuffer(void* buffer, int64_t count) {
  if (Read(buffer, count) != count) throw EReadError(u"Stream read error");
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0 || pos_ < 0) return 0;
  // Writing past the end grows the buffer, and any gap between the old end and the position is
  // filled with zero bytes.
  if (pos_ + count > Size()) data_.resize(static_cast<size_t>(pos_ + count));
  std::memcpy(data_.data() + pos_, buffer, static_cast<size_t>(count));
  pos_ += count;
  return count;
}

void TMemoryStream::LoadFromFile(const UnicodeString& path) {
  data_ = Platform::ReadWholeFile(path);
  pos_ = 0;
}

void TMemoryStream::SaveToFile(const UnicodeString& path) const {
  Platform::WriteWholeFile(path, data_.data(), data_.size());
}
