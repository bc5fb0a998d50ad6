// The digest and the decoder of the update engine, as owners of their
// library state: MD5 through OpenSSL's EVP interface, bzip2 decompression
// through libbz2's stream interface.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

using Digest = std::array<uint8_t, 16>;

class Md5 {
public:
  Md5();  // an internal error (exception) when the library cannot start one
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void Update(const void* data, size_t size);
  Digest Final();

private:
  struct Context;
  std::unique_ptr<Context> ctx_;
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
