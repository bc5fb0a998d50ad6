/*
 * Wraps OpenSSL digests (SHA-256 or MD5) in ContentHasher, and bzip2 compression of a whole
 * buffer. Context owns the EVP context and frees it on destruction. A hasher is fed with Update
 * and finished with Final, while Peek finalises a copy so the running hash can go on. Every
 * library failure throws through Internal.
 */
#include "Units/Engine/Codecs.h"
#include <bzlib.h>
#include <openssl/evp.h>
#include <algorithm>
#include <cstdlib>
#include <climits>
#include <mutex>
#include <string>
#include <vector>
#include "Platform/SysUtils.h"

namespace {
// These fail only when memory is exhausted: an internal error.
[[noreturn]] void Internal(const char16_t* what) {
  throw Exception(UnicodeString(u"Assertion failure: ") + what + u" (Units\\DownloaderThread)");
}
}  // namespace

struct ContentHasher::Context {
  // EVP_MD_CTX_new may return null; the constructor checks for it.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

ContentHasher::ContentHasher(DigestKind kind) : ctx_(std::make_unique<Context>()), kind_(kind) {
  // Any kind other than Sha256 means MD5.
  const EVP_MD* md = kind == DigestKind::Sha256 ? EVP_sha256() : EVP_md5();
  if (!ctx_->ctx || EVP_DigestInit_ex(ctx_->ctx, md, nullptr) != 1) Internal(u"MD5_Init");
}

ContentHasher::~ContentHasher() = default;

void ContentHasher::Update(const void* data, size_t size) {
  if (size && EVP_DigestUpdate(ctx_->ctx, data, size) != 1) Internal(u"MD5_Update");
}

ContentDigest ContentHasher::Final() {
  ContentDigest d;
  d.kind = kind_;
  unsigned length = 0;
  // Final requires the length to be 32 bytes for SHA-256 and 16 for MD5.
  const unsigned expected = kind_ == DigestKind::Sha256 ? 32 : 16;
  if (EVP_DigestFinal_ex(ctx_->ctx, d.bytes.data(), &length) != 1 || length != expected) Internal(u"MD5_Final");
  return d;
}

ContentDigest ContentHasher::Peek() const {
  ContentHasher copy(kind_);
  // The copy takes over this hasher's state, so finalising the copy leaves this hasher unchanged.
  if (EVP_MD_CTX_copy_ex(copy.ctx_->ctx, ctx_->ctx) != 1) Internal(u"MD5_Final");
  return copy.Final();
}

Digest Md5::Final() {
  const ContentDigest d = hasher_.Final();
  Digest out{};
  std::copy_n(d.bytes.begin(), out.size(), out.begin());
  return out;
}

std::string CompressBuffer(const std::string& source, int blockSize100k, int verbosity, int workFactor) {
  // The bzip2 bound: 1 % more than the input plus 600 bytes.
  unsigned int length = static_cast<unsigned int>(source.size() * 1.01 + 1) + 600;
  std::string out(length, '\0');
  const int r = BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(source.data()),
                                         static_cast<unsigned int>(source.size()), blockSize100k, verbosity,
                                         workFactor);
  if (r != BZ_OK) Internal(u"BZ2_bzBuffToBuffCompress");
  // bzip2 has set length to the bytes actually written.
  out.resize(length);
  return out;
}
