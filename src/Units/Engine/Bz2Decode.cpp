// The bzip2 decoder of the update engine.
//
// libbz2 decodes a symbol by trying one code length after another, and
// stops and saves its state at every bit it may run out of input, and it
// allocates 3.6 MB for the smallest stream. Most of what players download are
// many small files or blocks that arrive whole, and on them that costs more
// than the rest of the engine together. This decoder reads the same format
// to the same result -- every code, length and limit means here what it
// means to libbz2, and what libbz2 refuses it refuses -- but looks up short
// codes in a table, and saves its state only between steps of bounded
// size: a header field, one selector, one coding table, one group of 50
// symbols. A step whose bits have not all arrived is undone and taken again
// with more; the bytes kept for it are at most a step's. libbz2 stays the
// compressor (and the reference the tests compare this with).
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
constexpr size_t kGroupBits = kGroupSize * kMaxCodeLength + 64;
// Input read in one call at most: bit positions then fit a 32-bit word.
constexpr size_t kMaxSpan = 64 << 20;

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

// The bits are read through a window of the machine's word (32 bits in
// the shipped 32-bit build, where 64-bit shifts cost several instructions):
// at least kValidBits of it, from the top, are the data's.
using Word = uintptr_t;
constexpr int kWordBits = static_cast<int>(sizeof(Word) * 8);
constexpr int kValidBits = kWordBits - 7;
static_assert(kValidBits >= kMaxCodeLength, "a code must fit the window");

// A word of data from bit pos, the first in the top bit; bits past the end
// read as zero.
inline Word WindowAt(const uint8_t* data, size_t size, size_t pos) {
  const size_t byte = pos >> 3;
  Word w = 0;
  if (byte + sizeof(Word) <= size) {
    std::memcpy(&w, data + byte, sizeof w);
    if constexpr (sizeof(Word) == 8) {
      w = static_cast<Word>(__builtin_bswap64(static_cast<uint64_t>(w)));
    } else {
      w = static_cast<Word>(__builtin_bswap32(static_cast<uint32_t>(w)));
    }
  } else {
    for (size_t i = 0; i < sizeof(Word); ++i) w = (w << 8) | (byte + i < size ? data[byte + i] : 0);
  }
  return w << (pos & 7);
}

// The move-to-front list as libbz2 keeps it: 16 runs of 16 in a larger
// array, each free to slide down it, so that taking entry n moves at most
// 15 bytes within its run and one byte per run before it.
class MtfRuns {
public:
  void Load(const uint8_t* order) {
    int k = kSize - 1;
    for (int i = 15; i >= 0; --i) {
      for (int j = 15; j >= 0; --j) a_[k--] = order[i * 16 + j];
      base_[i] = k + 1;
    }
  }
  void Save(uint8_t* order) const {
    for (int i = 0; i < 16; ++i) {
      for (int j = 0; j < 16; ++j) order[i * 16 + j] = a_[base_[i] + j];
    }
  }
  uint8_t Front() const { return a_[base_[0]]; }
  // Moves entry n to the front and returns it.
  uint8_t Take(int n) {
    if (n < 16) {
      uint8_t* p = a_ + base_[0];
      const uint8_t v = p[n];
      for (; n > 0; --n) p[n] = p[n - 1];
      p[0] = v;
      return v;
    }
    int run = n >> 4;
    int at = base_[run] + (n & 15);
    const uint8_t v = a_[at];
    for (; at > base_[run]; --at) a_[at] = a_[at - 1];
    ++base_[run];
    for (; run > 0; --run) a_[--base_[run]] = a_[base_[run - 1] + 15];
    a_[--base_[0]] = v;
    if (base_[0] == 0) {  // the front run has reached the array's start
      uint8_t order[256];
      Save(order);
      Load(order);
    }
    return v;
  }

private:
  static constexpr int kSize = 4096;
  uint8_t a_[kSize];
  int base_[16];
};

// The list as one array of 256, moved with memmove.
class MtfArray {
public:
  void Load(const uint8_t* order) { std::memcpy(a_, order, sizeof a_); }
  void Save(uint8_t* order) const { std::memcpy(order, a_, sizeof a_); }
  uint8_t Front() const { return a_[0]; }
  uint8_t Take(int n) {
    const uint8_t v = a_[n];
    std::memmove(a_ + 1, a_, static_cast<size_t>(n));
    a_[0] = v;
    return v;
  }

private:
  uint8_t a_[256];
};

// glibc moves a few hundred overlapping bytes with vector instructions,
// faster than the runs; the Windows C runtime (and Wine's) copies them
// backwards a little at a time, slower than the runs by a tenth of the
// whole decoding. (The byte loops above are built not to be turned into
// calls of that memmove: see the build.)
#ifdef _WIN32
using MtfList = MtfRuns;
#else
using MtfList = MtfArray;
#endif
}  // namespace

struct Bz2Decoder::State {
  enum class Phase { StreamHeader, BlockStart, Bitmap, Counts, Selectors, Tables, Symbols, Output, Done, Failed };
  enum Step { Ok, More, Bad };

  Phase phase = Phase::StreamHeader;
  int result = BZ_OK;  // the code once Done or Failed
  uint64_t totalIn = 0;

  // The bytes being read: kept (what earlier calls left, from the byte
  // holding pos on) followed by the caller's input.
  std::string kept;
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;  // bit in data (kMaxSpan keeps it small)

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
  MtfList mtf;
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

  // Room in tt for count symbols (callers keep count within the level's
  // bound), the first `live` of them kept.
  void Reserve(uint64_t count, uint32_t live) {
    if (count <= ttCapacity) return;
    const uint32_t most = static_cast<uint32_t>(level) * 100000u;
    // Small blocks (small files) get what they need; a large one the whole
    // table from the store at once.
    const bool whole = count > 16384;
    const size_t capacity = whole ? most : 16384;
    uint32_t* bigger = whole ? Tables().Take(capacity) : new uint32_t[capacity];
    if (live) std::memcpy(bigger, tt, live * sizeof(uint32_t));
    FreeTable();
    tt = bigger;
    ttCapacity = capacity;
    ttFromStore = whole;
  }

  bool Overrun() const { return pos > size * 8; }
  Word Window() const { return WindowAt(data, size, pos); }
  uint32_t Bits(int n) {
    if (n > 16) {
      const uint32_t high = Bits(n - 16);
      return (high << 16) | Bits(16);
    }
    const uint32_t v = static_cast<uint32_t>(Window() >> (kWordBits - n));
    pos += static_cast<size_t>(n);
    return v;
  }
  bool Have(size_t bits) const { return pos + bits <= size * 8; }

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
    const size_t at = pos;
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
    const size_t at = pos;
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
    const size_t at = pos;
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
      const size_t at = pos;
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
      const size_t at = pos;
      uint8_t length[kMaxAlpha];
      int curr = static_cast<int>(Bits(5));
      bool bad = false;
      // Each length is a change of the one before: bits read from a
      // window, taken again when it runs short.
      Word w = Window();
      int used = 0;
      for (int i = 0; i < alphaSize && !bad; ++i) {
        for (;;) {
          if (curr < 1 || curr > kMaxCodeLength) {
            bad = true;
            break;
          }
          if (used > kValidBits - 2) pos += static_cast<size_t>(used), used = 0, w = Window();
          const Word two = w << used;
          if (!(two >> (kWordBits - 1))) {
            ++used;
            break;
          }
          curr += (two >> (kWordBits - 2)) & 1 ? -1 : 1;
          used += 2;
        }
        length[i] = static_cast<uint8_t>(curr);
      }
      pos += static_cast<size_t>(used);
      if (Overrun()) return pos = at, More;
      if (bad) return Fail(BZ_DATA_ERROR);
      coding[tablesRead].Build(length, alphaSize);
    }
    uint8_t identity[256];
    for (int i = 0; i < 256; ++i) identity[i] = static_cast<uint8_t>(i);
    mtf.Load(identity);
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
      Reserve(std::min<uint64_t>(uint64_t(nblock) + kGroupSize, most), nblock);
      const bool safe = Have(kGroupBits);
      // Near the end of what has arrived a group may want bits still on
      // their way: it can be undone. The loop works on locals (a store
      // into tt may alias any member, which would be loaded again after
      // each), so the members are the group's start until it is kept; the
      // list alone needs a copy.
      uint8_t savedMtf[256];
      if (!safe) mtf.Save(savedMtf);
      auto undo = [&]() {
        mtf.Load(savedMtf);
        return More;
      };
      const Coding& c = coding[selector[groupNo]];
      size_t at = pos;
      uint32_t n = nblock, weight = runWeight, count = runCount;
      bool running = inRun;
      int left = groupPos;
      uint32_t* links = tt;
      const uint8_t* const bytes = data;
      const size_t length = size, end = size * 8;
      auto keep = [&]() {
        pos = at;
        nblock = n;
        runWeight = weight;
        runCount = count;
        inRun = running;
        groupPos = left;
      };
      while (left > 0) {
        const Word w = WindowAt(bytes, length, at);
        int sym;
        const uint32_t e = c.fast[w >> (kWordBits - kFastBits)];
        if (e) {
          sym = static_cast<int>(e >> 5);
          at += e & 31;
        } else {
          int zn = c.slowFrom;
          int32_t zvec = static_cast<int32_t>(w >> (kWordBits - zn));
          while (zvec > c.limit[zn]) {
            // libbz2 has read all 20 bits when it gives up.
            if (++zn > kMaxCodeLength) return safe || at + kMaxCodeLength <= end ? Fail(BZ_DATA_ERROR) : undo();
            zvec = static_cast<int32_t>(w >> (kWordBits - zn));
          }
          const int32_t index = zvec - c.base[zn];
          if (index < 0 || index >= kMaxAlpha) return Fail(BZ_DATA_ERROR);  // cannot be: a code's index is a symbol's
          sym = c.perm[index];
          at += static_cast<size_t>(zn);
        }
        --left;
        if (!safe && at > end) return undo();
        if (sym <= 1) {  // RUNA, RUNB: a run of the front symbol, its length in base 2
          if (!running) weight = 1, count = 0, running = true;
          if (weight >= kLongestRun) return Fail(BZ_DATA_ERROR);
          count += weight << sym;
          weight <<= 1;
          continue;
        }
        if (running) {
          running = false;
          const uint64_t runEnd = uint64_t(n) + count;
          if (runEnd > most) return Fail(BZ_DATA_ERROR);
          if (runEnd + kGroupSize > ttCapacity) {
            Reserve(std::min<uint64_t>(runEnd + kGroupSize, most), n);
            links = tt;
          }
          const uint32_t uc = seqToUnseq[mtf.Front()];
          for (uint32_t k = n; k < runEnd; ++k) links[k] = uc;
          n = static_cast<uint32_t>(runEnd);
        }
        if (sym == eob) {
          keep();
          groupPos = 0;
          return EndOfSymbols();
        }
        if (n >= most) return Fail(BZ_DATA_ERROR);
        links[n++] = seqToUnseq[mtf.Take(sym - 1)];
      }
      keep();
    }
  }

  template <bool kRandomised>
  int FirstByte() {
    // The walk's first step, as EmitAs takes the others.
    const uint32_t t = tt[tPos];
    int k = static_cast<int>(t & 0xff);
    tPos = t >> 8;
    if constexpr (kRandomised) {
      rNToGo = BZ2_rNums[0] - 1;
      rTPos = 1;
      k ^= rNToGo == 1 ? 1 : 0;
    }
    return k;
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
    cur = randomised ? FirstByte<true>() : FirstByte<false>();
    phase = Phase::Output;
    return Ok;
  }

  // Writes the block's bytes into out; returns how many. At the block's
  // end checks its CRC and goes on to the next block.
  size_t Emit(char* out, size_t room) {
    return randomised ? EmitAs<true>(out, room) : EmitAs<false>(out, room);
  }

  // The walk's state lives in locals here: out may alias anything, and
  // members would be stored and loaded again for every byte.
  template <bool kRandomised>
  size_t EmitAs(char* out, size_t room) {
    const uint32_t* const links = tt;
    const uint32_t count = nblock;
    uint32_t at = tPos, done = used;
    int next = cur;
    int toGo = rNToGo, table = rTPos;
    // The next byte of the block in its order (before the runs of four
    // are undone).
    auto step = [&]() {
      const uint32_t t = links[at];
      int k = static_cast<int>(t & 0xff);
      at = t >> 8;
      if constexpr (kRandomised) {
        if (toGo == 0) {
          toGo = BZ2_rNums[table];
          if (++table == 512) table = 0;
        }
        --toGo;
        k ^= toGo == 1 ? 1 : 0;
      }
      return k;
    };
    size_t n = 0;
    bool ended = false, bad = false;
    for (;;) {
      if (copies) {
        const size_t k = std::min<size_t>(copies, room - n);
        // Most runs are short: a call to the C library's memset costs
        // more than they do (and more still in some C libraries).
        if (k <= 8) {
          for (size_t i = 0; i < k; ++i) out[n + i] = static_cast<char>(copyOf);
        } else {
          std::memset(out + n, copyOf, k);
        }
        n += k;
        copies -= static_cast<uint32_t>(k);
        if (copies) break;
      }
      if (done >= count) {
        ended = true;
        break;
      }
      if (n == room) break;
      // One run: a byte, up to three more like it, and after four a count
      // of further copies.
      const uint8_t b = static_cast<uint8_t>(next);
      uint32_t run = 1;
      ++done;
      if (done < count) next = step();
      while (run < 4 && done < count && next == b) {
        ++run;
        ++done;
        if (done < count) next = step();
      }
      if (run == 4) {
        if (done >= count) {  // four alike and no count: libbz2 calls it damaged
          bad = true;
          break;
        }
        run += static_cast<uint32_t>(next);
        ++done;
        if (done < count) next = step();
      }
      if (run == 1) {
        out[n++] = static_cast<char>(b);
        continue;
      }
      copyOf = b;
      copies = run;
    }
    tPos = at;
    used = done;
    cur = next;
    rNToGo = toGo;
    rTPos = table;
    crc = kCrc.Update(crc, reinterpret_cast<const uint8_t*>(out), n);
    if (bad) {
      Fail(BZ_DATA_ERROR);
    } else if (ended) {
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
  // What is read: the bytes kept from before and, behind them, the input
  // -- joined only once a step needs them: while a block's bytes are
  // written out, calls that fill the output leave the input alone.
  const size_t offered = std::min(inLength, kMaxSpan);
  const size_t keptBefore = s.kept.size();
  bool attached = false;
  auto attach = [&]() {
    attached = true;
    if (keptBefore) {
      s.kept.append(in, offered);
      s.data = reinterpret_cast<const uint8_t*>(s.kept.data());
      s.size = s.kept.size();
    } else {
      s.data = reinterpret_cast<const uint8_t*>(in);
      s.size = offered;
    }
  };
  bool wantsMore = false;
  for (;;) {
    if (s.phase == Phase::Output) {
      produced += s.Emit(out + produced, outLength - produced);
      if (s.phase == Phase::Output) break;  // out is full
      if (s.phase == Phase::Failed) break;
      continue;
    }
    if (s.phase == Phase::Done || s.phase == Phase::Failed) break;
    if (!attached) attach();
    const State::Step step = s.Parse();
    if (step == State::More) {
      wantsMore = true;
      break;
    }
  }
  if (!attached) return s.phase == Phase::Failed ? s.result : BZ_OK;
  // Bytes taken: all of the input when a step waits for more; otherwise
  // up to the byte holding the next bit (a stream's end gives back what
  // follows it).
  const size_t through = wantsMore ? s.size : std::min((s.pos + 7) / 8, s.size);
  const size_t takenInput = std::max(through, keptBefore) - keptBefore;
  const size_t keepFrom = std::min(s.pos / 8, keptBefore + takenInput);
  const size_t keepTo = keptBefore + takenInput;
  if (s.phase == Phase::Done || s.phase == Phase::Failed) {
    s.kept.clear();
  } else if (keptBefore) {
    s.kept.erase(keepTo);
    s.kept.erase(0, keepFrom);
  } else {
    s.kept.assign(in + keepFrom, keepTo - keepFrom);
  }
  s.pos -= keepFrom * 8;
  s.data = nullptr;
  s.size = 0;
  in += takenInput;
  inLength -= takenInput;
  s.totalIn += takenInput;
  if (s.phase == Phase::Failed || s.phase == Phase::Done) return s.result;
  return BZ_OK;
}

int64_t Bz2Decoder::TotalIn() const { return static_cast<int64_t>(state_->totalIn); }
