// Streams and string lists of the component layer.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>
#include "Platform/SysUtils.h"

class TObject {
public:
  virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* sender)>;

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// A growable byte buffer with a read/write position.
class TMemoryStream {
public:
  int64_t Size() const { return static_cast<int64_t>(data_.size()); }
  void SetSize(int64_t size);
  // Room for this many bytes, so that writing up to it never copies.
  void SetCapacity(int64_t capacity) { data_.reserve(static_cast<size_t>(std::max<int64_t>(capacity, 0))); }
  int64_t Position() const { return pos_; }
  void SetPosition(int64_t pos) { pos_ = pos; }
  int64_t Seek(int64_t offset, TSeekOrigin origin);
  // Reads up to count bytes from the position; returns how many it read.
  int64_t Read(void* buffer, int64_t count);
  void ReadBuffer(void* buffer, int64_t count);  // throws EReadError when short
  int64_t Write(const void* buffer, int64_t count);
  void Clear() { data_.clear(); pos_ = 0; }
  uint8_t* Memory() { return data_.data(); }
  const uint8_t* Memory() const { return data_.data(); }
  void LoadFromFile(const UnicodeString& path);
  void SaveToFile(const UnicodeString& path) const;
private:
  std::vector<uint8_t> data_;
  int64_t pos_ = 0;
};

class EListError : public Exception {
  using Exception::Exception;
};

class TStringList {
public:
  int Count() const { return static_cast<int>(items_.size()); }
  int Add(const UnicodeString& s) { items_.push_back(s); return Count() - 1; }
  void Clear() { items_.clear(); }
  const UnicodeString& operator[](int i) const { return items_[Check(i)]; }
  UnicodeString& operator[](int i) { return items_[Check(i)]; }
private:
  size_t Check(int i) const {
    if (i < 0 || i >= Count()) throw EListError(u"List index out of bounds (" + IntToStr(i) + u")");
    return static_cast<size_t>(i);
  }
  std::vector<UnicodeString> items_;
};
