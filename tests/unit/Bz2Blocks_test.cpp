// Decoding a bzip2 stream block by block on several threads: the same bytes
// as libbz2 decoding it in one go, whatever the data and however the bytes
// arrive.
#include <bzlib.h>
#include <random>
#include "TestServer.h"
#include "TestSupport.h"
#include "Units/Engine/Bz2Blocks.h"
#include "Units/Engine/Codecs.h"

namespace {
std::string SequentialDecode(const std::string& packed) {
  Bz2Decoder d;
  std::string out;
  const char* in = packed.data();
  size_t left = packed.size();
  std::string buffer(1 << 20, '\0');
  for (;;) {
    size_t produced = 0;
    const size_t before = left;
    const int r = d.Decompress(in, left, buffer.data(), buffer.size(), produced);
    out.append(buffer.data(), produced);
    if (r == BZ_STREAM_END) return out;
    if (r != BZ_OK || (produced == 0 && before == left)) return "(failed)";
  }
}

// Where the magics of a stream are, the end marker last.
std::vector<uint64_t> Marks(const std::string& packed) {
  const auto* data = reinterpret_cast<const uint8_t*>(packed.data());
  std::vector<uint64_t> marks;
  bz2::Magic found;
  uint64_t searched = 0;
  for (uint64_t from = 0; bz2::FindMagic(data, packed.size(), from, found, searched); from = found.bit + 1) {
    marks.push_back(found.bit);
    if (found.end && found.bit + 80 > 8 * packed.size() - 8) break;
  }
  return marks;
}

struct Result {
  int code = BZ_OK;
  size_t taken = 0;  // of the whole input, once the stream ended
  std::string out;
};

// Feeds the bytes in chunks of the given sizes (cycled), as they would
// arrive; stops at the stream's end or a failure, then finishes.
Result Decode(DecodePool& pool, const std::string& bytes, const std::vector<size_t>& chunks) {
  Result r;
  ParallelBz2Decoder d(pool, [&](const char* data, size_t size) {
    r.out.append(data, size);
    return true;
  });
  size_t at = 0;
  for (size_t i = 0; at < bytes.size(); ++i) {
    const size_t n = std::min(chunks[i % chunks.size()], bytes.size() - at);
    size_t taken = 0;
    r.code = d.Feed(bytes.data() + at, n, taken);
    at += taken;
    if (r.code != BZ_OK) break;
  }
  if (r.code == BZ_OK) r.code = d.Finish();
  r.taken = at;
  return r;
}

TEST(Bz2BlocksTest, FindsEachMagicAtEveryBitOffset) {
  struct Case {
    uint64_t magic;
    bool end;
  };
  for (Case c : {Case{bz2::kBlockMagic, false}, Case{bz2::kEndMagic, true}}) {
    for (unsigned k = 0; k < 8; ++k) {
      SCOPED_TRACE(testing::Message() << "end " << c.end << ", bit offset " << k);
      std::string bytes = RandomText(40, k);
      const uint64_t at = 8 * 13 + k;
      for (unsigned i = 0; i < 48; ++i) {
        const uint64_t bit = at + i;
        char& b = bytes[bit / 8];
        const char mask = static_cast<char>(0x80 >> (bit % 8));
        b = static_cast<char>(((c.magic >> (47 - i)) & 1) ? (b | mask) : (b & ~mask));
      }
      const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
      bz2::Magic found;
      uint64_t searched = 0;
      ASSERT_TRUE(bz2::FindMagic(data, bytes.size(), 0, found, searched));
      EXPECT_EQ(found.bit, at);
      EXPECT_EQ(found.end, c.end);
      ASSERT_TRUE(bz2::FindMagic(data, bytes.size(), at, found, searched)) << "a search may start on it";
      EXPECT_EQ(found.bit, at);
      EXPECT_FALSE(bz2::FindMagic(data, bytes.size(), at + 1, found, searched)) << "nor past it";
      // Its last byte not there yet: not found, and the search resumes
      // before it.
      const size_t cut = static_cast<size_t>((at + 47) / 8);
      EXPECT_FALSE(bz2::FindMagic(data, cut, 0, found, searched));
      EXPECT_LE(searched, at);
      ASSERT_TRUE(bz2::FindMagic(data, bytes.size(), searched, found, searched));
      EXPECT_EQ(found.bit, at);
    }
  }
}

TEST(Bz2BlocksTest, AFramedBlockDecodesToItsPartOfTheStream) {
  // Three blocks of different data; each cut out and framed alone decodes
  // to its own part of the file.
  const std::string plain = RandomText(899981, 1) + std::string(2000000, 'q') + RandomText(1500000, 2, "abc");
  const std::string packed = Bzip2(plain);
  const auto* data = reinterpret_cast<const uint8_t*>(packed.data());
  const std::vector<uint64_t> marks = Marks(packed);
  ASSERT_GE(marks.size(), 4u);
  std::string joined, framed;
  for (size_t i = 0; i + 1 < marks.size(); ++i) {
    bz2::FrameBlock(data, marks[i], marks[i + 1], packed[3], true, framed);
    const std::string part = SequentialDecode(framed);
    ASSERT_NE(part, "(failed)") << "block " << i;
    joined += part;
  }
  EXPECT_TRUE(joined == plain);
}

struct RoundTrip {
  const char* name;
  std::string plain;
};

void ExpectSequentialBytes(const std::vector<RoundTrip>& cases, const std::vector<std::vector<size_t>>& chunkings,
                           bool byteByByte) {
  for (unsigned threads : {1u, 3u}) {
    DecodePool pool(threads);
    for (const RoundTrip& c : cases) {
      const std::string packed = Bzip2(c.plain);
      const std::string expected = SequentialDecode(packed);
      ASSERT_TRUE(expected == c.plain) << c.name;
      auto all = chunkings;
      // Byte by byte once: every boundary falls between any two bytes.
      if (byteByByte && threads > 1) all.push_back({1});
      for (const auto& chunks : all) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads, first chunk " << chunks[0]);
        const Result r = Decode(pool, packed + "tail", chunks);
        EXPECT_EQ(r.code, BZ_STREAM_END);
        EXPECT_EQ(r.taken, packed.size()) << "the bytes after the stream are left";
        EXPECT_EQ(r.out.size(), expected.size());
        EXPECT_TRUE(r.out == expected);
      }
    }
  }
}

TEST(Bz2BlocksTest, TheCraftedStreamsHoldFalseMagics) {
  // The symbol map follows a block's magic, CRC, flag and pointer (48 + 32
  // + 1 + 24 bits) and its 16 bits of ranges: the spelled pattern begins
  // 121 bits into every block.
  for (uint64_t magic : {bz2::kBlockMagic, bz2::kEndMagic}) {
    const std::vector<uint64_t> marks = Marks(Bzip2(RandomText(1500000, 6, AlphabetSpelling(magic))));
    size_t spelled = 0;
    for (size_t i = 1; i < marks.size(); ++i) spelled += marks[i] - marks[i - 1] == 121;
    EXPECT_GE(spelled, 2u) << std::hex << magic;
  }
}

TEST(Bz2BlocksTest, EveryStreamEveryChunkingGivesTheSequentialBytes) {
  std::string mixed;
  for (int i = 0; mixed.size() < 2000000; ++i) mixed += RandomText(70000, 100 + i) + std::string(50000, 'a' + i % 26);
  ExpectSequentialBytes(
      {
          {"0 bytes", ""},
          {"1 byte", "x"},
          {"exactly one block", RandomText(899981, 3)},
          {"one byte more than a block", RandomText(899982, 4)},
          {"many blocks", mixed},
          {"incompressible", RandomText(1300000, 5)},
          {"a false block magic in every block", RandomText(1500000, 6, AlphabetSpelling(bz2::kBlockMagic))},
          {"a false end marker in every block", RandomText(1500000, 8, AlphabetSpelling(bz2::kEndMagic))},
      },
      {{7}, {3, 1, 4096, 2, 65536}, {65536}, {1u << 30}}, true);
}

TEST(Bz2BlocksTest, BlocksOfLongRunsDecodeToMoreThanIsKeptAndStillInOrder) {
  std::string runs;  // runs of 30: every block decodes to more than is kept
  std::mt19937 rng(7);
  while (runs.size() < 9000000) runs.append(30, static_cast<char>(rng()));
  ExpectSequentialBytes({{"one run longer than a block", std::string(47000000, '\0')}, {"long runs in every block", runs}},
                        {{4093}, {1u << 30}}, false);
}

TEST(Bz2BlocksTest, DamageIsFoundAndACutStreamIsOnlyIncomplete) {
  DecodePool pool(2);
  const std::string plain = RandomText(1500000, 11) + std::string(400000, 'z') + RandomText(900000, 12, "xyz");
  const std::string packed = Bzip2(plain);
  std::string flipped = packed;
  flipped[packed.size() / 2] ^= 0x10;
  std::string badCrc = packed;  // the combined CRC, in the last bytes
  badCrc[packed.size() - 2] ^= 0x01;
  std::string badHeader = packed;
  badHeader[6] ^= 0x40;  // inside the first block's magic
  struct Case {
    const char* name;
    std::string bytes;
    int code;
  };
  const Case cases[] = {
      {"a flipped bit in the middle", flipped, BZ_DATA_ERROR},
      {"a wrong combined CRC", badCrc, BZ_DATA_ERROR},
      {"no block after the header", badHeader, BZ_DATA_ERROR},
      {"a text", "<html>Not found</html>", BZ_DATA_ERROR_MAGIC},
      {"cut in its second block", packed.substr(0, packed.size() / 2), BZ_OK},
      {"cut before its end marker's CRC", packed.substr(0, packed.size() - 3), BZ_OK},
      {"garbage after a sound start", packed.substr(0, 2000) + RandomText(3000000, 13), BZ_DATA_ERROR},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{4093}, size_t{1} << 30}) {
      SCOPED_TRACE(testing::Message() << c.name << ", chunks of " << chunk);
      std::string out;
      const Result r = Decode(pool, c.bytes, {chunk});
      EXPECT_EQ(r.code, c.code);
      // Whatever reached the sink is the start of the file, never more.
      EXPECT_TRUE(r.out.size() <= plain.size() && plain.compare(0, r.out.size(), r.out) == 0);
    }
  }
}
}  // namespace
