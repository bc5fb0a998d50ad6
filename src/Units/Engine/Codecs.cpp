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
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

ContentHasher::ContentHasher(DigestKind kind) : ctx_(std::make_unique<Context>()), kind_(kind) {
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
  const unsigned expected = kind_ == DigestKind::Sha256 ? 32 : 16;
  if (EVP_DigestFinal_ex(ctx_->ctx, d.bytes.data(), &length) != 1 || length != expected) Internal(u"MD5_Final");
  return d;
}

ContentDigest ContentHasher::Peek() const {
  ContentHasher copy(kind_);
  if (EVP_MD_CTX_copy_ex(copy.ctx_->ctx, ctx_->ctx) != 1) Internal(u"MD5_Final");
  return copy.Final();
}

Digest Md5::Final() {
  const ContentDigest d = hasher_.Final();
  Digest out{};
  std::copy_n(d.bytes.begin(), out.size(), out.begin());
  return out;
}

namespace {
// libbz2 allocates, for every stream it decodes, its state (about 64 KiB)
// and a table of up to 3.6 MB. Decoding thousands of small files, or a
// large one block by block on several threads, would map, fault in and
// unmap that memory again and again (Windows serves such sizes straight
// from the system). The pieces freed go back to this store and are handed
// out again; it keeps a few of them.
class Bz2Memory {
public:
  static void* Alloc(void* self, int items, int size) {
    return static_cast<Bz2Memory*>(self)->Take(static_cast<size_t>(items) * static_cast<size_t>(size));
  }
  static void Free(void* self, void* p) { static_cast<Bz2Memory*>(self)->Give(p); }
  ~Bz2Memory() {
    for (Piece& p : free_) std::free(p.data);
  }

private:
  struct Piece {
    void* data;
    size_t size;
  };
  void* Take(size_t size) {
    {
      std::lock_guard g(lock_);
      for (size_t i = 0; i < free_.size(); ++i) {
        if (free_[i].size != size) continue;
        Piece p = free_[i];
        free_.erase(free_.begin() + static_cast<long>(i));
        freeBytes_ -= p.size;
        used_.push_back(p);
        return p.data;
      }
    }
    void* data = std::malloc(size);
    if (!data) return nullptr;
    std::lock_guard g(lock_);
    used_.push_back({data, size});
    return data;
  }
  void Give(void* data) {
    std::lock_guard g(lock_);
    for (size_t i = 0; i < used_.size(); ++i) {
      if (used_[i].data != data) continue;
      const Piece p = used_[i];
      used_[i] = used_.back();
      used_.pop_back();
      if (freeBytes_ + p.size <= kKeptBytes) {
        free_.push_back(p);
        freeBytes_ += p.size;
        return;
      }
      std::free(p.data);
      return;
    }
    std::free(data);
  }
  // Enough for the state and the table of a few decoders; memory beyond it
  // goes back to the system.
  static constexpr size_t kKeptBytes = 16 << 20;
  std::mutex lock_;
  std::vector<Piece> free_, used_;
  size_t freeBytes_ = 0;
};

Bz2Memory& SharedBz2Memory() {
  static Bz2Memory* memory = new Bz2Memory;  // lives as long as the process: decoders may outlive statics
  return *memory;
}
}  // namespace

struct Bz2Decoder::State {
  bz_stream strm{};
};

Bz2Decoder::Bz2Decoder() : state_(std::make_unique<State>()) {
  state_->strm.bzalloc = &Bz2Memory::Alloc;
  state_->strm.bzfree = &Bz2Memory::Free;
  state_->strm.opaque = &SharedBz2Memory();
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
