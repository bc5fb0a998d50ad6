// The engine's bzip2 decoder against libbz2 itself: the same bytes, the same
// verdict and the same count of bytes taken, for sound streams of every shape
// and for damaged, cut and padded ones, whole or a few bytes at a time, into
// output buffers large and tiny.
#include <bzlib.h>
#include <random>
#include "TestSupport.h"
#include "Units/Engine/Bz2Blocks.h"
#include "Units/Engine/Codecs.h"

namespace {
// How a decoding ended: its code (BZ_OK: it wants more), the bytes out and,
// at the stream's end, the bytes it took.
struct Verdict {
  int code = BZ_OK;
  std::string out;
  int64_t taken = -1;
  bool operator==(const Verdict&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Verdict& v) {
  return os << "code " << v.code << ", " << v.out.size() << " bytes out, taken " << v.taken;
}

// Feeds packed in pieces of the given sizes (cycled) with an output buffer
// of outSize, through decompress(in, inLength, out, outLength, produced).
template <typename Decompress, typename TotalIn>
Verdict Drive(const std::string& packed, const std::vector<size_t>& pieces, size_t outSize, Decompress decompress,
              TotalIn totalIn) {
  Verdict v;
  std::string buffer(outSize, '\0');
  size_t at = 0, turn = 0;
  for (int guard = 0; guard < 10000000; ++guard) {
    const size_t piece = std::min(pieces[turn++ % pieces.size()], packed.size() - at);
    const char* in = packed.data() + at;
    size_t left = piece;
    for (;;) {
      size_t produced = 0;
      const size_t before = left;
      v.code = decompress(in, left, buffer.data(), buffer.size(), produced);
      v.out.append(buffer.data(), produced);
      if (v.code == BZ_STREAM_END) v.taken = totalIn();
      if (v.code != BZ_OK) return v;
      if (produced < buffer.size() && (left == 0 || before == left)) break;
    }
    at += piece - left;
    if (at == packed.size() || (piece == 0 && left == 0)) return v;
  }
  return v;
}

Verdict Ours(const std::string& packed, const std::vector<size_t>& pieces, size_t outSize) {
  Bz2Decoder d;
  return Drive(
      packed, pieces, outSize,
      [&](const char*& in, size_t& left, char* out, size_t room, size_t& produced) {
        return d.Decompress(in, left, out, room, produced);
      },
      [&] { return d.TotalIn(); });
}

Verdict Libbz2(const std::string& packed, const std::vector<size_t>& pieces, size_t outSize) {
  bz_stream s{};
  EXPECT_EQ(BZ2_bzDecompressInit(&s, 0, 0), BZ_OK);
  Verdict v = Drive(
      packed, pieces, outSize,
      [&](const char*& in, size_t& left, char* out, size_t room, size_t& produced) {
        s.next_in = const_cast<char*>(in);
        s.avail_in = static_cast<unsigned>(left);
        s.next_out = out;
        s.avail_out = static_cast<unsigned>(room);
        const int r = BZ2_bzDecompress(&s);
        in += left - s.avail_in;
        left = s.avail_in;
        produced = room - s.avail_out;
        return r;
      },
      [&] { return static_cast<int64_t>(s.total_in_lo32); });
  BZ2_bzDecompressEnd(&s);
  return v;
}

std::string Random(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Data that bzip2 codes in many ways: runs of every length around the
// thresholds of its run coding, text, noise, a few symbols only.
std::vector<std::pair<std::string, std::string>> Samples() {
  std::mt19937 rng(7);
  std::vector<std::pair<std::string, std::string>> samples = {
      {"empty", ""},
      {"one byte", "x"},
      {"four alike", "aaaa"},
      {"five alike", "aaaaa"},
      {"four alike then another", "aaaab"},
      {"run of 259", std::string(259, 'q')},
      {"run of 260", std::string(260, 'q')},
      {"zeros, 3 MB", std::string(3 << 20, '\0')},
  };
  std::string runs;
  for (int i = 0; i < 4000; ++i) runs += std::string(static_cast<size_t>(rng() % 300), static_cast<char>(rng() % 4));
  samples.push_back({"runs of every length", runs});
  std::string text;
  for (int i = 0; i < 30000; ++i) text += "vantorra " + std::to_string(rng() % 1000) + (i % 7 ? " " : "\n");
  samples.push_back({"text", text});
  samples.push_back({"noise, 3 KB", Random(rng, 3000)});
  samples.push_back({"noise, 1.5 MB", Random(rng, 1500000)});
  std::string few(700000, '\0');
  for (char& c : few) c = "ab"[rng() % 2];
  samples.push_back({"two symbols", few});
  std::string all;
  for (int i = 0; i < 256; ++i) all += std::string(static_cast<size_t>(i % 5 + 1), static_cast<char>(i));
  samples.push_back({"every byte value", all});
  return samples;
}

const std::vector<std::vector<size_t>> kFeeds = {{SIZE_MAX}, {1}, {3, 1, 4, 1, 5, 9, 2, 6}, {65536}, {4093, 7}};
const std::vector<size_t> kOutSizes = {1 << 20, 1, 7, 4096};

TEST(Bz2Decode, SoundStreamsDecodeAsLibbz2DecodesThem) {
  for (const auto& [name, plain] : Samples()) {
    for (const int level : {1, 9}) {
      const std::string packed = CompressBuffer(plain, level, 0, 30);
      for (size_t f = 0; f < kFeeds.size(); ++f) {
        // Byte by byte only where it stays quick.
        if (kFeeds[f].size() == 1 && kFeeds[f][0] == 1 && packed.size() > 200000) continue;
        for (const size_t outSize : kOutSizes) {
          if (outSize < 4096 && plain.size() > 400000) continue;
          SCOPED_TRACE(name + ", level " + std::to_string(level) + ", feed " + std::to_string(f) + ", out " +
                       std::to_string(outSize));
          const Verdict ours = Ours(packed, kFeeds[f], outSize);
          ASSERT_EQ(ours.code, BZ_STREAM_END);
          ASSERT_TRUE(ours.out == plain);
          ASSERT_EQ(ours.taken, static_cast<int64_t>(packed.size()));
        }
      }
    }
  }
}

TEST(Bz2Decode, DamagedCutAndPaddedStreamsGetLibbz2sVerdict) {
  std::mt19937 rng(11);
  const auto samples = Samples();
  int cases = 0;
  for (const auto& [name, plain] : samples) {
    if (plain.size() > 400000) continue;
    const std::string packed = CompressBuffer(plain, 9, 0, 30);
    std::vector<std::pair<std::string, std::string>> variants;
    for (int i = 0; i < 60; ++i) {
      std::string bad = packed;
      const size_t at = rng() % bad.size();
      bad[at] = static_cast<char>(bad[at] ^ (1 << (rng() % 8)));
      variants.push_back({"bit flipped at " + std::to_string(at), bad});
    }
    for (int i = 0; i < 10; ++i) {
      std::string bad = packed;
      const size_t at = rng() % bad.size(), n = 1 + rng() % 40;
      for (size_t k = at; k < std::min(bad.size(), at + n); ++k) bad[k] = static_cast<char>(rng());
      variants.push_back({"bytes replaced at " + std::to_string(at), bad});
    }
    for (const size_t keep : {size_t(0), size_t(3), size_t(4), packed.size() / 2, packed.size() - 1})
      variants.push_back({"cut to " + std::to_string(keep), packed.substr(0, keep)});
    variants.push_back({"followed by more", packed + "BZh9 and then some"});
    variants.push_back({"not bzip2", "<html>" + packed});
    for (const auto& [how, bytes] : variants) {
      for (const auto& feed : {kFeeds[0], kFeeds[2]}) {
        SCOPED_TRACE(name + ", " + how);
        const Verdict ref = Libbz2(bytes, feed, 4096);
        const Verdict ours = Ours(bytes, feed, 4096);
        ASSERT_EQ(ours.code, ref.code);
        if (ref.code == BZ_STREAM_END) {
          ASSERT_TRUE(ours.out == ref.out);
          ASSERT_EQ(ours.taken, ref.taken);
        }
        ++cases;
      }
    }
  }
  EXPECT_GT(cases, 1000);
}

uint32_t Bzip2Crc(const std::string& data) {
  uint32_t c = 0xffffffffu;
  for (const unsigned char b : data) {
    c ^= static_cast<uint32_t>(b) << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04c11db7u : c << 1;
  }
  return ~c;
}

void SetBits(std::string& s, uint64_t bit, uint32_t value, int count) {
  for (int i = 0; i < count; ++i, ++bit) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    const bool on = (value >> (count - 1 - i)) & 1;
    s[bit / 8] = static_cast<char>(on ? (s[bit / 8] | mask) : (s[bit / 8] & ~mask));
  }
}

// Streams no current compressor writes but libbz2 reads: one whose block is
// "randomised" (bzip2 before 0.9.5) and a pair of concatenated streams, of
// which a decoder takes the first only.
TEST(Bz2Decode, OldAndConcatenatedStreams) {
  // A block made randomised by its flag (the bit after the 4-byte header,
  // the magic and the CRC), its CRCs then set to what it decodes to.
  std::string plain;
  for (int i = 0; i < 3000; ++i) plain += "randomised blocks flip a bit now and then " + std::to_string(i);
  std::string packed = CompressBuffer(plain, 9, 0, 30);
  SetBits(packed, 32 + 48 + 32, 1, 1);
  const std::string flipped = Libbz2(packed, {SIZE_MAX}, 1 << 20).out;
  ASSERT_FALSE(flipped.empty());
  ASSERT_TRUE(flipped != plain);
  const uint32_t crc = Bzip2Crc(flipped);
  SetBits(packed, 32 + 48, crc, 32);
  // The combined CRC of one block is the block's: it ends the stream,
  // before the padding to a whole byte.
  const auto* bytes = reinterpret_cast<const uint8_t*>(packed.data());
  uint64_t endBit = 0, searched = 0;
  bz2::Magic found;
  for (uint64_t from = 33; bz2::FindMagic(bytes, packed.size(), from, found, searched); from = found.bit + 1) {
    if (found.end) {
      endBit = found.bit;
      break;
    }
  }
  ASSERT_GT(endBit, 0u);
  SetBits(packed, endBit + 48, crc, 32);
  const Verdict ref = Libbz2(packed, {SIZE_MAX}, 4096);
  ASSERT_EQ(ref.code, BZ_STREAM_END);
  EXPECT_TRUE(ref.out == flipped);
  for (const auto& feed : kFeeds) EXPECT_EQ(Ours(packed, feed, 4096), ref);

  const std::string a = CompressBuffer("first", 9, 0, 30), b = CompressBuffer("second", 9, 0, 30);
  for (const auto& feed : kFeeds) {
    const Verdict v = Ours(a + b, feed, 4096);
    EXPECT_EQ(v.code, BZ_STREAM_END);
    EXPECT_EQ(v.out, "first");
    EXPECT_EQ(v.taken, static_cast<int64_t>(a.size()));
  }
}
}  // namespace
