// The bzip2 decoder of the update engine.
//
// libbz2 decodes a symbol by trying one code length after another, moves
// its move-to-front list in pieces of 16, and stops and saves its state at
// every bit it may run out of input. Most of what players download are
// many small files or blocks that arrive whole, and on them that costs more
// than the rest of the engine together. This decoder reads the same format
// to the same result -- every code, length and limit means here what it
// means to libbz2, and what libbz2 refuses it refuses -- but looks up short
// codes in a table, moves the list with one copy, and saves its state only
// between steps of bounded size: a header field, one selector, one coding
// table, one group of 50 symbols. A step whose bits have not all arrived is
// undone and taken again with more; the bytes kept for it are at most a
// step's. libbz2 stays the compressor (and the reference the tests compare
// this with).
#include <bzlib.h>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "Platform/SysUtils.h"
#include "Units/Engine/Codecs.h"

// libbz2's table for the "randomised" blocks of streams made by bzip2
// before 0.9.5; rare, but what libbz2 reads this reads.
extern "C" int BZ2_rNums[512];

namespace {
[[noreturn]] void Internal(const char16_t* what) {
  throw Exception(UnicodeString(u"Assertion failure: ") + what + u" (Units\\DownloaderThread)");
}

constexpr int kGroupSize = 50;
constexpr int kMaxGroups = 6;
constexpr int kMaxAlpha = 258;
constexpr int kMaxCodeLength = 20;
constexpr int kMaxSelectors = 18002;
constexpr int kFastBits = 10;                  // codes up to this long are looked up at once
constexpr uint32_t kLongestRun = 2 * 1024 * 1024;  // libbz2's bound on a run's weight
// A group of symbols never takes more bits than this (plus the 64 a read
// looks ahead): within it, reads need no check against the end.
constexpr uint64_t kGroupBits = kGroupSize * kMaxCodeLength + 64;

// bzip2's CRC (CRC-32 taken from the high bit first), four bytes a step.
struct CrcTable {
  uint32_t t[4][256];
  CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04c11db7u : c << 1;
      t[0][i] = c;
    }
    for (int k = 1; k < 4; ++k) {
      for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    }
  }
  uint32_t Update(uint32_t c, const uint8_t* p, size_t n) const {
    for (; n >= 4; p += 4, n -= 4) {
      c ^= (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
      c = t[3][c >> 24] ^ t[2][(c >> 16) & 0xff] ^ t[1][(c >> 8) & 0xff] ^ t[0][c & 0xff];
    }
    for (; n; ++p, --n) c = (c << 8) ^ t[0][(c >> 24) ^ *p];
    return c;
  }
};
const CrcTable kCrc;

// libbz2 allocates, for every stream it decodes, a table of up to 3.6 MB;
// so does this decoder for every block of more than a few thousand bytes.
// Decoding a large file block by block on several threads would map, fault
// in and unmap that memory again and again (Windows serves such sizes
// straight from the system). The pieces freed go back to this store and are
// handed out again; it keeps a few of them.
class TableStore {
public:
  uint32_t* Take(size_t count) {
    {
      std::lock_guard g(lock_);
      for (size_t i = 0; i < free_.size(); ++i) {
        if (free_[i].count != count) continue;
        uint32_t* p = free_[i].data;
        free_.erase(free_.begin() + static_cast<long>(i));
        return p;
      }
    }
    void* p = std::malloc(count * sizeof(uint32_t));
    if (!p) Internal(u"bzip2 table");
    return static_cast<uint32_t*>(p);
  }
  void Give(uint32_t* data, size_t count) {
    {
      std::lock_guard g(lock_);
      if (free_.size() < kKept) {
        free_.push_back({data, count});
        return;
      }
    }
    std::free(data);
  }

private:
  static constexpr size_t kKept = 4;  // a table for each decoding thread of a few
  struct Piece {
    uint32_t* data;
    size_t count;
  };
  std::mutex lock_;
  std::vector<Piece> free_;
};

TableStore& Tables() {
  static TableStore* store = new TableStore;  // lives as long as the process: decoders may outlive statics
  return *store;
}

// A code table as libbz2 builds it from the code lengths (limit, base and
// perm, so that any lengths, even those no compressor writes, decode as
// there), and a lookup by the next kFastBits bits for the short codes.
struct Coding {
  uint16_t fast[1 << kFastBits];  // symbol << 5 | length; 0: a longer code
  int32_t limit[kMaxCodeLength + 2];
  int32_t base[kMaxCodeLength + 2];
  uint16_t perm[kMaxAlpha];
  int slowFrom = 0;  // the first length the slow path tries

  void Build(const uint8_t* length, int alphaSize) {
    int minLen = 32, maxLen = 0;
    int count[kMaxCodeLength + 2] = {};
    for (int i = 0; i < alphaSize; ++i) {
      minLen = std::min<int>(minLen, length[i]);
      maxLen = std::max<int>(maxLen, length[i]);
      ++count[length[i]];
    }
    // Symbols by length, and in their order within a length.
    int next[kMaxCodeLength + 2];
    for (int n = 0, at = 0; n <= kMaxCodeLength + 1; ++n) next[n] = at, at += count[n];
    for (int j = 0; j < alphaSize; ++j) perm[next[length[j]]++] = static_cast<uint16_t>(j);
    int32_t first[kMaxCodeLength + 2] = {};
    for (int n = 0; n <= kMaxCodeLength + 1; ++n) limit[n] = -1, base[n] = 0;
    int32_t vec = 0, before = 0;
    for (int n = minLen; n <= maxLen; ++n) {
      first[n] = vec;
      vec += count[n];
      limit[n] = vec - 1;
      base[n] = first[n] - before;
      before += count[n];
      vec <<= 1;
    }
    // The short codes, in order, fill the table from its start; the rest
    // of it leads to the slow path.
    int filled = 0;
    for (int n = minLen; n <= std::min(maxLen, kFastBits); ++n) {
      const int32_t hi = std::min<int32_t>(limit[n], (1 << n) - 1);
      const int shift = kFastBits - n;
      for (int32_t code = first[n]; code <= hi; ++code) {
        const uint16_t entry = static_cast<uint16_t>(perm[code - base[n]] << 5 | n);
        uint16_t* at = fast + (code << shift);
        for (int k = 0; k < (1 << shift); ++k) at[k] = entry;
        filled = (code + 1) << shift;
      }
    }
    std::fill(fast + filled, fast + (1 << kFastBits), uint16_t{0});
    slowFrom = std::max(minLen, kFastBits + 1);
  }
};

// 64 bits of data from bit pos, the first in the top bit; bits past the
// end read as zero.
inline uint64_t WindowAt(const uint8_t* data, size_t size, uint64_t pos) {
  const size_t byte = static_cast<size_t>(pos >> 3);
  uint64_t w = 0;
  if (byte + 8 <= size) {
    uint8_t b[8];
    std::memcpy(b, data + byte, 8);
    w = (uint64_t(b[0]) << 56) | (uint64_t(b[1]) << 48) | (uint64_t(b[2]) << 40) | (uint64_t(b[3]) << 32) |
        (uint64_t(b[4]) << 24) | (uint64_t(b[5]) << 16) | (uint64_t(b[6]) << 8) | uint64_t(b[7]);
  } else {
    for (size_t i = 0; i < 8; ++i) w = (w << 8) | (byte + i < size ? data[byte + i] : 0);
  }
  return w << (pos & 7);
}
}  // namespace

struct Bz2Decoder::State {
  enum class Phase { StreamHeader, BlockStart, Bitmap, Counts, Selectors, Tables, Symbols, Output, Done, Failed };
  enum Step { Ok, More, Bad };

  Phase phase = Phase::StreamHeader;
  int result = BZ_OK;  // the code once Done or Failed
  uint64_t totalIn = 0;

  // The bytes being read: kept_ (what earlier calls left, from the byte
  // holding pos on) followed by the caller's input.
  std::string kept;
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint64_t pos = 0;  // bit in data

  int level = 0;
  uint32_t combined = 0;
  // The block being read.
  uint32_t storedCrc = 0;
  bool randomised = false;
  uint32_t origPtr = 0;
  int nInUse = 0;
  uint8_t seqToUnseq[256] = {};
  int nGroups = 0, nSelectors = 0, selectorsRead = 0, tablesRead = 0;
  uint8_t selectorMtf[kMaxSelectors];
  uint8_t selector[kMaxSelectors];
  Coding coding[kMaxGroups];
  uint8_t mtf[256] = {};
  int groupNo = -1, groupPos = 0;
  uint32_t runWeight = 1, runCount = 0;
  bool inRun = false;
  // The block's bytes, and then the links the inverse transform walks.
  uint32_t* tt = nullptr;
  size_t ttCapacity = 0;
  bool ttFromStore = false;
  uint32_t nblock = 0;
  // Its output: where the walk stands and the run being written.
  uint32_t tPos = 0, used = 0;
  int cur = 0;
  uint32_t copies = 0;
  uint8_t copyOf = 0;
  uint32_t crc = 0;
  int rNToGo = 0, rTPos = 0;

  // Written before they are read: the large tables are left as they come.
  State() {}  // NOLINT: not = default, which would clear them all first
  ~State() { FreeTable(); }

  void FreeTable() {
    if (!tt) return;
    if (ttFromStore) {
      Tables().Give(tt, ttCapacity);
    } else {
      delete[] tt;
    }
    tt = nullptr;
    ttCapacity = 0;
  }

  // Room in tt for count symbols; false when the block would be longer
  // than its level allows.
  bool Reserve(uint64_t count) {
    const uint32_t most = static_cast<uint32_t>(level) * 100000u;
    if (count > most) return false;
    if (count <= ttCapacity) return true;
    // Small blocks (small files) get what they need; a large one the whole
    // table from the store at once.
    const bool whole = count > 16384;
    const size_t capacity = whole ? most : 16384;
    uint32_t* bigger = whole ? Tables().Take(capacity) : new uint32_t[capacity];
    if (nblock) std::memcpy(bigger, tt, nblock * sizeof(uint32_t));
    FreeTable();
    tt = bigger;
    ttCapacity = capacity;
    ttFromStore = whole;
    return true;
  }

  bool Overrun() const { return pos > uint64_t(size) * 8; }
  uint64_t Window() const { return WindowAt(data, size, pos); }
  uint32_t Bits(int n) {
    const uint32_t v = static_cast<uint32_t>(Window() >> (64 - n));
    pos += static_cast<uint64_t>(n);
    return v;
  }
  bool Have(uint64_t bits) const { return pos + bits <= uint64_t(size) * 8; }

  Step ReadStreamHeader() {
    static const char kHeader[3] = {'B', 'Z', 'h'};
    for (size_t i = 0; i < 4; ++i) {
      if (i >= size) return More;
      const uint8_t c = data[i];
      if (i < 3 ? c != static_cast<uint8_t>(kHeader[i]) : (c < '1' || c > '9')) return Fail(BZ_DATA_ERROR_MAGIC);
    }
    level = data[3] - '0';
    pos = 32;
    phase = Phase::BlockStart;
    return Ok;
  }

  Step Fail(int code) {
    phase = Phase::Failed;
    result = code;
    return Bad;
  }

  // A block's magic and header, or the stream's end and its CRC. Each
  // field is judged as soon as it has arrived, as libbz2 judges it.
  Step ReadBlockStart() {
    static const uint8_t kBlock[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
    static const uint8_t kEnd[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
    const uint64_t at = pos;
    if (!Have(8)) return More;
    const uint32_t first = Bits(8);
    const uint8_t* magic = first == kBlock[0] ? kBlock : first == kEnd[0] ? kEnd : nullptr;
    if (!magic) return Fail(BZ_DATA_ERROR);
    for (int i = 1; i < 6; ++i) {
      if (!Have(8)) return pos = at, More;
      if (Bits(8) != magic[i]) return Fail(BZ_DATA_ERROR);
    }
    if (magic == kEnd) {
      if (!Have(32)) return pos = at, More;
      if (Bits(32) != combined) return Fail(BZ_DATA_ERROR);
      phase = Phase::Done;
      result = BZ_STREAM_END;
      return Ok;
    }
    if (!Have(32 + 1 + 24)) return pos = at, More;
    storedCrc = Bits(32);
    randomised = Bits(1) != 0;
    origPtr = Bits(24);
    if (origPtr > 10 + 100000u * static_cast<uint32_t>(level)) return Fail(BZ_DATA_ERROR);
    phase = Phase::Bitmap;
    return Ok;
  }

  Step ReadBitmap() {
    if (!Have(16)) return More;
    const uint64_t at = pos;
    const uint32_t used16 = Bits(16);
    int words = 0;
    for (int i = 0; i < 16; ++i) words += (used16 >> (15 - i)) & 1;
    if (!Have(16u * static_cast<unsigned>(words))) return pos = at, More;
    nInUse = 0;
    for (int i = 0; i < 16; ++i) {
      if (!((used16 >> (15 - i)) & 1)) continue;
      const uint32_t bits = Bits(16);
      for (int j = 0; j < 16; ++j) {
        if ((bits >> (15 - j)) & 1) seqToUnseq[nInUse++] = static_cast<uint8_t>(i * 16 + j);
      }
    }
    if (nInUse == 0) return Fail(BZ_DATA_ERROR);
    phase = Phase::Counts;
    return Ok;
  }

  Step ReadCounts() {
    if (!Have(3)) return More;
    const uint64_t at = pos;
    nGroups = static_cast<int>(Bits(3));
    if (nGroups < 2 || nGroups > kMaxGroups) return Fail(BZ_DATA_ERROR);
    if (!Have(15)) return pos = at, More;
    nSelectors = static_cast<int>(Bits(15));
    if (nSelectors < 1) return Fail(BZ_DATA_ERROR);
    selectorsRead = 0;
    phase = Phase::Selectors;
    return Ok;
  }

  Step ReadSelectors() {
    for (; selectorsRead < nSelectors; ++selectorsRead) {
      // One selector is at most nGroups bits (a zero ends it).
      // Bits past the end read as zero and end it: a selector of nGroups
      // ones (refused) has all of its bits.
      const uint64_t at = pos;
      int j = 0;
      while (Bits(1)) {
        if (++j >= nGroups) return Fail(BZ_DATA_ERROR);
      }
      if (Overrun()) return pos = at, More;
      // More selectors than a block can use are read and left, as libbz2
      // does: some compressors round their number up.
      if (selectorsRead < kMaxSelectors) selectorMtf[selectorsRead] = static_cast<uint8_t>(j);
    }
    if (nSelectors > kMaxSelectors) nSelectors = kMaxSelectors;
    uint8_t pos_[kMaxGroups];
    for (int v = 0; v < nGroups; ++v) pos_[v] = static_cast<uint8_t>(v);
    for (int i = 0; i < nSelectors; ++i) {
      int v = selectorMtf[i];
      const uint8_t tmp = pos_[v];
      for (; v > 0; --v) pos_[v] = pos_[v - 1];
      pos_[0] = tmp;
      selector[i] = tmp;
    }
    tablesRead = 0;
    phase = Phase::Tables;
    return Ok;
  }

  Step ReadTables() {
    const int alphaSize = nInUse + 2;
    for (; tablesRead < nGroups; ++tablesRead) {
      const uint64_t at = pos;
      uint8_t length[kMaxAlpha];
      int curr = static_cast<int>(Bits(5));
      bool bad = false;
      // Each length is a change of the one before: bits read from a
      // window, taken again every 56 bits.
      uint64_t w = Window();
      int used = 0;
      for (int i = 0; i < alphaSize && !bad; ++i) {
        for (;;) {
          if (curr < 1 || curr > kMaxCodeLength) {
            bad = true;
            break;
          }
          if (used > 54) pos += static_cast<uint64_t>(used), used = 0, w = Window();
          const uint64_t two = w << used;
          if (!(two >> 63)) {
            ++used;
            break;
          }
          curr += (two >> 62) & 1 ? -1 : 1;
          used += 2;
        }
        length[i] = static_cast<uint8_t>(curr);
      }
      pos += static_cast<uint64_t>(used);
      if (Overrun()) return pos = at, More;
      if (bad) return Fail(BZ_DATA_ERROR);
      coding[tablesRead].Build(length, alphaSize);
    }
    for (int i = 0; i < 256; ++i) mtf[i] = static_cast<uint8_t>(i);
    groupNo = -1;
    groupPos = 0;
    runWeight = 1;
    runCount = 0;
    inRun = false;
    nblock = 0;
    phase = Phase::Symbols;
    return Ok;
  }

  // The symbols of the block, a group of 50 at a time.
  Step ReadSymbols() {
    const int eob = nInUse + 1;
    for (;;) {
      if (groupPos == 0) {
        if (groupNo + 1 >= nSelectors) return Fail(BZ_DATA_ERROR);
        ++groupNo;
        groupPos = kGroupSize;
      }
      const uint32_t most = static_cast<uint32_t>(level) * 100000u;
      // Room for the group's symbols (a run adds room for its own).
      Reserve(std::min<uint64_t>(uint64_t(nblock) + kGroupSize, most));
      const bool safe = Have(kGroupBits);
      // Near the end of what has arrived a group may want bits still on
      // their way: it can be undone.
      uint8_t savedMtf[256];
      const uint64_t savedPos = pos;
      const uint32_t savedNblock = nblock, savedWeight = runWeight, savedCount = runCount;
      const bool savedInRun = inRun;
      const int savedGroupPos = groupPos;
      if (!safe) std::memcpy(savedMtf, mtf, sizeof mtf);
      auto undo = [&]() {
        std::memcpy(mtf, savedMtf, sizeof mtf);
        pos = savedPos;
        nblock = savedNblock;
        runWeight = savedWeight;
        runCount = savedCount;
        inRun = savedInRun;
        groupPos = savedGroupPos;
        return More;
      };
      const Coding& c = coding[selector[groupNo]];
      while (groupPos > 0) {
        const uint64_t w = Window();
        int sym;
        const uint32_t e = c.fast[w >> (64 - kFastBits)];
        if (e) {
          sym = static_cast<int>(e >> 5);
          pos += e & 31;
        } else {
          int zn = c.slowFrom;
          int32_t zvec = static_cast<int32_t>(w >> (64 - zn));
          while (zvec > c.limit[zn]) {
            // libbz2 has read all 20 bits when it gives up.
            if (++zn > kMaxCodeLength) return safe || Have(kMaxCodeLength) ? Fail(BZ_DATA_ERROR) : undo();
            zvec = static_cast<int32_t>(w >> (64 - zn));
          }
          const int32_t index = zvec - c.base[zn];
          if (index < 0 || index >= kMaxAlpha) return Fail(BZ_DATA_ERROR);  // cannot be: a code's index is a symbol's
          sym = c.perm[index];
          pos += static_cast<uint64_t>(zn);
        }
        --groupPos;
        if (!safe && Overrun()) return undo();
        if (sym <= 1) {  // RUNA, RUNB: a run of the front symbol, its length in base 2
          if (!inRun) runWeight = 1, runCount = 0, inRun = true;
          if (runWeight >= kLongestRun) return Fail(BZ_DATA_ERROR);
          runCount += runWeight << sym;
          runWeight <<= 1;
          continue;
        }
        if (inRun) {
          inRun = false;
          const uint64_t end = uint64_t(nblock) + runCount;
          if (end > most) return Fail(BZ_DATA_ERROR);
          Reserve(std::min<uint64_t>(end + kGroupSize, most));
          const uint32_t uc = seqToUnseq[mtf[0]];
          for (uint32_t k = nblock; k < end; ++k) tt[k] = uc;
          nblock = static_cast<uint32_t>(end);
        }
        if (sym == eob) {
          groupPos = 0;
          return EndOfSymbols();
        }
        if (nblock >= most) return Fail(BZ_DATA_ERROR);
        const int nn = sym - 1;
        const uint8_t uc = mtf[nn];
        std::memmove(mtf + 1, mtf, static_cast<size_t>(nn));
        mtf[0] = uc;
        tt[nblock++] = seqToUnseq[uc];
      }
    }
  }

  Step EndOfSymbols() {
    if (origPtr >= nblock) return Fail(BZ_DATA_ERROR);
    // The inverse transform: each position learns the next one's.
    uint32_t cftab[257] = {};
    for (uint32_t i = 0; i < nblock; ++i) ++cftab[(tt[i] & 0xff) + 1];
    for (int i = 1; i <= 256; ++i) cftab[i] += cftab[i - 1];
    for (uint32_t i = 0; i < nblock; ++i) {
      const uint32_t uc = tt[i] & 0xff;
      tt[cftab[uc]++] |= i << 8;
    }
    tPos = tt[origPtr] >> 8;
    used = 0;
    copies = 0;
    crc = 0xffffffffu;
    rNToGo = 0;
    rTPos = 0;
    cur = Next();
    phase = Phase::Output;
    return Ok;
  }

  // The next byte of the block in its order (before the runs of four are
  // undone).
  int Next() {
    const uint32_t t = tt[tPos];
    int k = static_cast<int>(t & 0xff);
    tPos = t >> 8;
    if (randomised) {
      if (rNToGo == 0) {
        rNToGo = BZ2_rNums[rTPos];
        if (++rTPos == 512) rTPos = 0;
      }
      --rNToGo;
      k ^= rNToGo == 1 ? 1 : 0;
    }
    return k;
  }

  // Writes the block's bytes into out; returns how many. At the block's
  // end checks its CRC and goes on to the next block.
  size_t Emit(char* out, size_t room) {
    size_t n = 0;
    bool ended = false;
    for (;;) {
      if (copies) {
        const size_t k = std::min<size_t>(copies, room - n);
        std::memset(out + n, copyOf, k);
        n += k;
        copies -= static_cast<uint32_t>(k);
        if (copies) break;
      }
      if (used >= nblock) {
        ended = true;
        break;
      }
      if (n == room) break;
      // One run: a byte, up to three more like it, and after four a count
      // of further copies.
      const uint8_t b = static_cast<uint8_t>(cur);
      uint32_t run = 1;
      ++used;
      if (used < nblock) cur = Next();
      while (run < 4 && used < nblock && cur == b) {
        ++run;
        ++used;
        if (used < nblock) cur = Next();
      }
      if (run == 4) {
        if (used >= nblock) {  // four alike and no count: libbz2 calls it damaged
          Fail(BZ_DATA_ERROR);
          return n;
        }
        run += static_cast<uint32_t>(cur);
        ++used;
        if (used < nblock) cur = Next();
      }
      if (run == 1 && n < room) {
        out[n++] = static_cast<char>(b);
        continue;
      }
      copyOf = b;
      copies = run;
    }
    crc = kCrc.Update(crc, reinterpret_cast<const uint8_t*>(out), n);
    if (ended) {
      if (~crc != storedCrc) {
        Fail(BZ_DATA_ERROR);
        return n;
      }
      combined = ((combined << 1) | (combined >> 31)) ^ storedCrc;
      phase = Phase::BlockStart;
    }
    return n;
  }

  Step Parse() {
    switch (phase) {
      case Phase::StreamHeader: return ReadStreamHeader();
      case Phase::BlockStart: return ReadBlockStart();
      case Phase::Bitmap: return ReadBitmap();
      case Phase::Counts: return ReadCounts();
      case Phase::Selectors: return ReadSelectors();
      case Phase::Tables: return ReadTables();
      case Phase::Symbols: return ReadSymbols();
      default: return Bad;
    }
  }
};

Bz2Decoder::Bz2Decoder() : state_(std::make_unique<State>()) {}

Bz2Decoder::~Bz2Decoder() = default;

int Bz2Decoder::Decompress(const char*& in, size_t& inLength, char* out, size_t outLength, size_t& produced) {
  State& s = *state_;
  produced = 0;
  using Phase = State::Phase;
  if (s.phase == Phase::Done || s.phase == Phase::Failed) return s.result;
  // What is read: the bytes kept from before and, behind them, the input.
  const size_t keptBefore = s.kept.size();
  if (keptBefore) {
    s.kept.append(in, inLength);
    s.data = reinterpret_cast<const uint8_t*>(s.kept.data());
    s.size = s.kept.size();
  } else {
    s.data = reinterpret_cast<const uint8_t*>(in);
    s.size = inLength;
  }
  bool wantsMore = false;
  for (;;) {
    if (s.phase == Phase::Output) {
      produced += s.Emit(out + produced, outLength - produced);
      if (s.phase == Phase::Output) break;  // out is full
      if (s.phase == Phase::Failed) break;
      continue;
    }
    if (s.phase == Phase::Done || s.phase == Phase::Failed) break;
    const State::Step step = s.Parse();
    if (step == State::More) {
      wantsMore = true;
      break;
    }
  }
  // Bytes taken: all of the input when a step waits for more; otherwise
  // up to the byte holding the next bit (a stream's end gives back what
  // follows it).
  const uint64_t through = wantsMore ? s.size : std::min<uint64_t>((s.pos + 7) / 8, s.size);
  const size_t takenInput = static_cast<size_t>(std::max<uint64_t>(through, keptBefore) - keptBefore);
  const size_t keepFrom = static_cast<size_t>(std::min<uint64_t>(s.pos / 8, keptBefore + takenInput));
  const size_t keepTo = keptBefore + takenInput;
  if (s.phase == Phase::Done || s.phase == Phase::Failed) {
    s.kept.clear();
  } else if (keptBefore) {
    s.kept.erase(keepTo);
    s.kept.erase(0, keepFrom);
  } else {
    s.kept.assign(in + keepFrom, keepTo - keepFrom);
  }
  s.pos -= uint64_t(keepFrom) * 8;
  s.data = nullptr;
  s.size = 0;
  in += takenInput;
  inLength -= takenInput;
  s.totalIn += takenInput;
  if (s.phase == Phase::Failed || s.phase == Phase::Done) return s.result;
  return BZ_OK;
}

int64_t Bz2Decoder::TotalIn() const { return static_cast<int64_t>(state_->totalIn); }
