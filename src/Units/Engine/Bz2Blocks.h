// Decoding one bzip2 stream on several threads while it arrives.
//
// A bzip2 stream is a header ("BZh" and the block size), blocks that each
// begin with the 48-bit magic 0x314159265359 at any bit offset, and an end
// marker (0x177245385090) followed by the CRC of all blocks. Blocks are
// independent: each can be cut out, re-framed as a stream of its own
// (header, the block's bits, end marker, the block's CRC as the stream's)
// and decoded by libbz2 on any thread. The magic can also occur by chance
// inside compressed data; a piece cut at such a false boundary fails to
// decode, so it is joined to the piece after it and tried again. Decoded
// blocks are handed on strictly in order, each only once libbz2 has checked
// its CRC; the stream's combined CRC is checked at its end.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Worker threads that run decoding jobs. Jobs still queued when the pool
// goes are dropped; their owners must not wait for them by then.
class DecodePool {
public:
  // A job submitted to the pool. Whoever comes first runs it: a pool thread,
  // or the one who needs its result and would otherwise wait while the
  // threads are busy (or the machine has one processor) -- it runs it itself.
  class Task {
  public:
    explicit Task(std::function<void()> job) : job_(std::move(job)) {}
    // Runs the job here unless a thread has started it; true when it did.
    bool RunHere();
    bool Started() const { return claimed_; }

  private:
    std::atomic<bool> claimed_{false};
    std::function<void()> job_;
  };

  explicit DecodePool(unsigned threads);
  ~DecodePool();
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;
  unsigned Threads() const { return static_cast<unsigned>(threads_.size()); }
  // A job must not throw (each catches what it runs into).
  std::shared_ptr<Task> Submit(std::function<void()> job);

private:
  void Work();
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Task>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

namespace bz2 {
constexpr uint64_t kBlockMagic = 0x314159265359ull;
constexpr uint64_t kEndMagic = 0x177245385090ull;

// A magic found in a byte buffer: its first bit (bit 0 is the high bit of
// byte 0, as bzip2 writes them) and which one it is.
struct Magic {
  uint64_t bit = 0;
  bool end = false;
};

// Looks for the first magic that starts at bit fromBit or later and lies
// wholly inside data[0, size). Returns true with it; otherwise false, and
// searched says up to which bit every start was ruled out (a later search,
// with more bytes, goes on from there).
bool FindMagic(const uint8_t* data, size_t size, uint64_t fromBit, Magic& found, uint64_t& searched);

// count (at most 32) bits of data from bit at, as a number.
uint32_t ReadBits(const uint8_t* data, uint64_t at, unsigned count);

// The bits [startBit, endBit) of data, which start with a block magic, as a
// one-block stream: "BZh" and level, the bits, the end marker, and the
// block's own CRC as the combined CRC. With terminate false the end marker
// is left out and only whole bytes of the block are kept (a prefix, to see
// whether what arrived so far decodes).
void FrameBlock(const uint8_t* data, uint64_t startBit, uint64_t endBit, char level, bool terminate, std::string& out);

// Copies count bits of src from bit srcBit into dst from bit dstBit, whose
// bits there are zero.
void CopyBits(uint8_t* dst, uint64_t dstBit, const uint8_t* src, uint64_t srcBit, uint64_t count);

// More bits than any block of this block size can take: a piece this long
// holds no valid block.
uint64_t MaxBlockBits(char level);

inline uint32_t CombineCrc(uint32_t combined, uint32_t block) { return ((combined << 1) | (combined >> 31)) ^ block; }
}  // namespace bz2

// One bzip2 stream decoded on a pool's threads, its bytes handed to a sink
// in order. Used from one thread (the one that receives the stream).
class ParallelBz2Decoder {
public:
  // Gets the decoded bytes in order; false stops the decoding (a failed
  // write), which Feed then reports as kStopped.
  using Sink = std::function<bool(const char* data, size_t size)>;
  static constexpr int kStopped = 1000;

  // Where decoding can begin again: the magic of the first block not yet
  // handed on to the sink, the stream's block size, and the combined CRC
  // of the blocks before it. A stream cut off (or a run ended) part way goes
  // on from there with the bytes from the one holding that bit.
  struct ResumePoint {
    uint64_t bit = 0;  // 0: none yet (no block has begun)
    char level = 0;
    uint32_t crc = 0;
  };

  ParallelBz2Decoder(DecodePool& pool, Sink sink);
  // Goes on from a point: the first bytes fed are those from bit / 8 on.
  ParallelBz2Decoder(DecodePool& pool, Sink sink, const ResumePoint& from);
  ~ParallelBz2Decoder();
  ParallelBz2Decoder(const ParallelBz2Decoder&) = delete;
  ParallelBz2Decoder& operator=(const ParallelBz2Decoder&) = delete;

  // Takes compressed bytes. Returns libbz2's codes: BZ_OK (all taken, the
  // stream goes on), BZ_STREAM_END (taken says how many belonged to it, its
  // every byte has reached the sink and every CRC matched),
  // BZ_DATA_ERROR_MAGIC (no bzip2 stream), BZ_DATA_ERROR (damaged), or
  // kStopped. Blocks may wait here for the threads to catch up: the memory
  // held stays bounded whatever the stream's size.
  int Feed(const char* data, size_t length, size_t& taken);
  // The answer has ended without the stream's end: BZ_DATA_ERROR when what
  // arrived cannot be the beginning of a sound stream, BZ_OK when it is
  // only incomplete (or an earlier code that still holds).
  int Finish();
  // Compressed bytes taken so far.
  int64_t TotalIn() const { return static_cast<int64_t>(totalIn_); }
  // Every block before it has reached the sink, none after it.
  ResumePoint Point() const;
  // Hands on every whole block that has arrived (waiting for their
  // decoding): the point then lies as far on as it can.
  void Drain();

  // Blocks in flight at most (decoding or decoded and waiting their turn),
  // and the decoded bytes a block keeps in memory; beyond that a block is
  // only checked on its thread and decoded again when its turn comes.
  static size_t MaxInFlight(unsigned threads) { return 2 * static_cast<size_t>(threads) + 1; }
  static constexpr size_t kKeptOutput = 4 << 20;

private:
  struct Job;
  struct Piece {
    uint64_t start = 0, end = 0;  // absolute bits
    uint32_t crc = 0;
    std::shared_ptr<Job> job;     // its bits, framed, and their decoding
    std::shared_ptr<DecodePool::Task> task;
  };

  int Scan();
  std::shared_ptr<Job> NewJob();
  void Submit(Piece& piece);
  // The piece [start, end) of the region, framed and sent to the pool.
  void Dispatch(uint64_t start, uint64_t end);
  // Two neighbouring pieces as one, sent to the pool.
  Piece Join(const Piece& a, const Piece& b);
  // Hands on the first piece if its job is done (waiting for it with wait).
  // Returns BZ_OK when it went on (or is not done), BZ_DATA_ERROR,
  // kStopped, or -1 when the first piece failed and there is nothing to
  // join it with yet.
  int SettleFirst(bool wait, bool& settled);
  int SettleAll();
  void Reopen();
  int Output(Piece& piece);
  void Trim();
  const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(region_.data()); }

  DecodePool& pool_;
  Sink sink_;
  int result_ = 0;  // BZ_OK until the stream ends or fails
  char level_ = 0;
  std::string region_;       // bytes from regionStart_ on: the piece arriving
  uint64_t regionStart_ = 0;  // absolute byte of region_[0]
  uint64_t totalIn_ = 0;      // bytes received (absolute end of region_)
  uint64_t open_ = 0;         // first bit of the piece still arriving
  uint64_t searchFrom_ = 0;   // next bit at which a magic may start
  bool endFound_ = false;     // a stream end follows the last piece
  uint64_t endBit_ = 0;
  uint32_t storedCrc_ = 0, combinedCrc_ = 0;
  std::deque<Piece> pieces_;  // in stream order, all before open_
  std::string framed_;        // scratch for re-framing
  // Buffers of settled blocks, for the next ones.
  std::vector<std::string> spareFramed_;
  std::vector<std::pair<std::unique_ptr<char[]>, size_t>> spareOut_;
};
