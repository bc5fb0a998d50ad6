// The engine's bzip2 decoder next to libbz2 on the same bytes: the same
// verdict (ended, damaged, not bzip2, or waiting for more), and at a
// stream's end the same bytes out and the same count of bytes taken. The
// first byte of an input picks how the rest is handed over (pieces of
// which sizes) and into output buffers of which size.
#include <bzlib.h>
#include <algorithm>
#include <string>
#include "FuzzSupport.h"
#include "Units/Engine/Codecs.h"

namespace {
// Decoded bytes kept of each stream: a small input may stand for gigabytes.
constexpr size_t kKeep = 4 << 20;

struct Verdict {
  int code = BZ_OK;
  std::string out;
  int64_t taken = -1;
  bool capped = false;
};

template <typename Decompress, typename TotalIn>
Verdict Drive(const uint8_t* data, size_t size, const size_t* pieces, size_t nPieces, size_t outSize,
              Decompress decompress, TotalIn totalIn) {
  Verdict v;
  std::string buffer(outSize, '\0');
  size_t at = 0, turn = 0;
  for (;;) {
    const size_t piece = std::min(pieces[turn++ % nPieces], size - at);
    const char* in = reinterpret_cast<const char*>(data) + at;
    size_t left = piece;
    for (;;) {
      size_t produced = 0;
      const size_t before = left;
      v.code = decompress(in, left, buffer.data(), buffer.size(), produced);
      v.out.append(buffer.data(), produced);
      if (v.out.size() >= kKeep) {
        v.out.resize(kKeep);
        v.capped = true;
        return v;
      }
      if (v.code == BZ_STREAM_END) v.taken = totalIn();
      if (v.code != BZ_OK) return v;
      if (produced < buffer.size() && (left == 0 || before == left)) break;
    }
    at += piece - left;
    if (at == size || piece == 0) return v;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const size_t kPieces[][4] = {{SIZE_MAX}, {1}, {3, 1, 4, 1}, {17, 256, 5, 64}};
  static const size_t kOut[] = {1 << 16, 1, 13, 4096};
  const size_t* pieces = kPieces[data[0] & 3];
  const size_t nPieces = (data[0] & 3) == 0 ? 1 : (data[0] & 3) == 1 ? 1 : 4;
  const size_t outSize = kOut[(data[0] >> 2) & 3];
  ++data;
  --size;

  Bz2Decoder ours;
  const Verdict a = Drive(
      data, size, pieces, nPieces, outSize,
      [&](const char*& in, size_t& left, char* out, size_t room, size_t& produced) {
        return ours.Decompress(in, left, out, room, produced);
      },
      [&] { return ours.TotalIn(); });

  bz_stream s{};
  FUZZ_CHECK(BZ2_bzDecompressInit(&s, 0, 0) == BZ_OK);
  const Verdict b = Drive(
      data, size, pieces, nPieces, outSize,
      [&](const char*& in, size_t& left, char* out, size_t room, size_t& produced) {
        s.next_in = const_cast<char*>(in);
        s.avail_in = static_cast<unsigned>(std::min<size_t>(left, UINT32_MAX));
        s.next_out = out;
        s.avail_out = static_cast<unsigned>(room);
        const size_t offered = s.avail_in;
        const int r = BZ2_bzDecompress(&s);
        in += offered - s.avail_in;
        left -= offered - s.avail_in;
        produced = room - s.avail_out;
        return r;
      },
      [&] { return static_cast<int64_t>(s.total_in_lo32); });
  BZ2_bzDecompressEnd(&s);

  if (a.capped || b.capped) {
    // A long stream: as far as both went, the same bytes.
    const size_t common = std::min(a.out.size(), b.out.size());
    FUZZ_CHECK(a.out.compare(0, common, b.out, 0, common) == 0);
    return 0;
  }
  FUZZ_CHECK(a.code == b.code);
  if (b.code == BZ_STREAM_END) {
    FUZZ_CHECK(a.out == b.out);
    FUZZ_CHECK(a.taken == b.taken);
  }
  return 0;
}
