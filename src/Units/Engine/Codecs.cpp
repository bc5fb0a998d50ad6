#include "Units/Engine/Codecs.h"
#include <bzlib.h>
#include <openssl/evp.h>
#include <algorithm>
#include <climits>
#include <string>
#include "Vcl/SysUtils.h"

namespace {
// These fail only when memory is exhausted: an internal error.
[[noreturn]] void Internal(const char16_t* what) {
  throw Exception(UnicodeString(u"Assertion failure: ") + what + u" (Units\\DownloaderThread)");
}
}  // namespace

struct Md5::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : ctx_(std::make_unique<Context>()) {
  if (!ctx_->ctx || EVP_DigestInit_ex(ctx_->ctx, EVP_md5(), nullptr) != 1) Internal(u"MD5_Init");
}

Md5::~Md5() = default;

void Md5::Update(const void* data, size_t size) {
  if (size && EVP_DigestUpdate(ctx_->ctx, data, size) != 1) Internal(u"MD5_Update");
}

Digest Md5::Final() {
  Digest d{};
  unsigned length = 0;
  if (EVP_DigestFinal_ex(ctx_->ctx, d.data(), &length) != 1 || length != d.size()) Internal(u"MD5_Final");
  return d;
}

struct Bz2Decoder::State {
  bz_stream strm{};
};

Bz2Decoder::Bz2Decoder() : state_(std::make_unique<State>()) {
  if (BZ2_bzDecompressInit(&state_->strm, 0, 0) != BZ_OK) {
    state_.reset();
    Internal(u"BZ2_bzDecompressInit");
  }
}

Bz2Decoder::~Bz2Decoder() {
  if (state_) BZ2_bzDecompressEnd(&state_->strm);
}

int Bz2Decoder::Decompress(const char*& in, size_t& inLength, char* out, size_t outLength, size_t& produced) {
  bz_stream& s = state_->strm;
  // libbz2 counts in unsigned int: hand it at most that much at a time.
  const unsigned inPiece = static_cast<unsigned>(std::min<size_t>(inLength, UINT_MAX));
  const unsigned outPiece = static_cast<unsigned>(std::min<size_t>(outLength, UINT_MAX));
  s.next_in = const_cast<char*>(in);
  s.avail_in = inPiece;
  s.next_out = out;
  s.avail_out = outPiece;
  const int r = BZ2_bzDecompress(&s);
  const size_t taken = inPiece - s.avail_in;
  in += taken;
  inLength -= taken;
  produced = outPiece - s.avail_out;
  return r;
}

int64_t Bz2Decoder::TotalIn() const {
  return static_cast<int64_t>((static_cast<uint64_t>(state_->strm.total_in_hi32) << 32) |
                              state_->strm.total_in_lo32);
}

std::string CompressBuffer(const std::string& source, int blockSize100k, int verbosity, int workFactor) {
  // The bzip2 bound: 1 % more than the input plus 600 bytes.
  unsigned int length = static_cast<unsigned int>(source.size() * 1.01 + 1) + 600;
  std::string out(length, '\0');
  const int r = BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(source.data()),
                                         static_cast<unsigned int>(source.size()), blockSize100k, verbosity,
                                         workFactor);
  if (r != BZ_OK) Internal(u"BZ2_bzBuffToBuffCompress");
  out.resize(length);
  return out;
}
