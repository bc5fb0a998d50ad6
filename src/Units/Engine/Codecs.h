// The digests and the decoder of the update engine, as owners of their
// library state: MD5 and SHA-256 through OpenSSL's EVP interface, bzip2
// decompression (Bz2Decode.cpp: the format as libbz2 reads it).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

using Digest = std::array<uint8_t, 16>;
using Sha256Digest = std::array<uint8_t, 32>;

// Which digest a file is checked against: MD5 for the lists of every
// publisher, SHA-256 where the list is signed (MD5 would let whoever can
// make two files with one digest pass one off as the other).
enum class DigestKind { Md5, Sha256 };

// A content digest of either kind; MD5 fills the first 16 bytes.
struct ContentDigest {
  DigestKind kind = DigestKind::Md5;
  Sha256Digest bytes{};
  bool operator==(const ContentDigest&) const = default;
};

class ContentHasher {
public:
  explicit ContentHasher(DigestKind kind);  // an internal error (exception) when the library cannot start one
  ~ContentHasher();
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;
  void Update(const void* data, size_t size);
  ContentDigest Final();
  // The digest of what it has seen so far; it goes on as if not asked.
  ContentDigest Peek() const;

private:
  struct Context;
  std::unique_ptr<Context> ctx_;
  DigestKind kind_;
};

class Md5 {
public:
  Md5() : hasher_(DigestKind::Md5) {}
  void Update(const void* data, size_t size) { hasher_.Update(data, size); }
  Digest Final();

private:
  ContentHasher hasher_;
};

// One bzip2 stream being decoded.
class Bz2Decoder {
public:
  Bz2Decoder();  // an internal error (exception) when the library cannot start one
  ~Bz2Decoder();
  Bz2Decoder(const Bz2Decoder&) = delete;
  Bz2Decoder& operator=(const Bz2Decoder&) = delete;
  // Decodes from in into out. Advances in, shrinks inLength by what was
  // taken, and returns libbz2's result with the bytes written in produced.
  int Decompress(const char*& in, size_t& inLength, char* out, size_t outLength, size_t& produced);
  // Compressed bytes taken so far.
  int64_t TotalIn() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

// One bzip2 stream of the whole buffer (block size, verbosity and work
// factor as libbz2 takes them).
std::string CompressBuffer(const std::string& source, int blockSize100k, int verbosity, int workFactor);
