#include "Units/Engine/Bz2Blocks.h"
#include <bzlib.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include "Units/Engine/Codecs.h"

// ------------------------------------------------------------ the pool

DecodePool::DecodePool(unsigned threads) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { Work(); });
}

DecodePool::~DecodePool() {
  {
    std::lock_guard g(lock_);
    stop_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool DecodePool::Task::RunHere() {
  if (claimed_.exchange(true)) return false;
  job_();
  job_ = nullptr;  // what it holds goes now, not with the task
  return true;
}

std::shared_ptr<DecodePool::Task> DecodePool::Submit(std::function<void()> job) {
  auto task = std::make_shared<Task>(std::move(job));
  {
    std::lock_guard g(lock_);
    jobs_.push_back(task);
  }
  wake_.notify_one();
  return task;
}

void DecodePool::Work() {
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::unique_lock g(lock_);
      wake_.wait(g, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      task = std::move(jobs_.front());
      jobs_.pop_front();
    }
    task->RunHere();  // nothing to do when its waiter got to it first
  }
}

// ------------------------------------------------------------ bits

namespace bz2 {
namespace {
constexpr uint64_t kMask48 = (1ull << 48) - 1;

// A magic that starts at bit 8 * B + k covers the bytes from B on; bytes
// B + 1 and B + 2 are wholly its own whatever k is, so those two bytes, as
// a 16-bit key, rule out almost every position with one table look-up.
struct Pattern {
  uint16_t key;
  uint8_t k;
  bool end;
  uint64_t magic;
};

struct Patterns {
  std::array<Pattern, 16> all{};
  std::array<uint64_t, 65536 / 64> keys{};
  Patterns() {
    size_t n = 0;
    for (uint8_t k = 0; k < 8; ++k)
      for (bool end : {false, true}) {
        const uint64_t magic = end ? kEndMagic : kBlockMagic;
        const auto key = static_cast<uint16_t>((magic >> (24 + k)) & 0xFFFF);
        all[n++] = Pattern{key, k, end, magic};
        keys[key >> 6] |= 1ull << (key & 63);
      }
  }
};

const Patterns& GetPatterns() {
  static const Patterns patterns;
  return patterns;
}

// Appends bits to a byte string, high bit first.
class BitWriter {
public:
  BitWriter(std::string& out, uint64_t bit) : out_(out), bit_(bit) {}
  void Put(uint64_t value, unsigned count) {
    while (count > 0) {
      --count;
      const size_t byte = static_cast<size_t>(bit_ / 8);
      if (byte >= out_.size()) out_.push_back('\0');
      if ((value >> count) & 1) out_[byte] = static_cast<char>(out_[byte] | (0x80 >> (bit_ % 8)));
      ++bit_;
    }
  }

private:
  std::string& out_;
  uint64_t bit_;
};
}  // namespace

bool FindMagic(const uint8_t* d, size_t size, uint64_t fromBit, Magic& found, uint64_t& searched) {
  const Patterns& p = GetPatterns();
  if (size < 7) {
    searched = fromBit;
    return false;
  }
  // Byte i and i + 1 are the key of a magic that starts in byte i - 1,
  // whose 7 bytes must be there: i - 1 + 6 < size.
  const size_t last = size - 6;
  for (size_t i = static_cast<size_t>(fromBit / 8) + 1; i <= last; ++i) {
    const unsigned key = (static_cast<unsigned>(d[i]) << 8) | d[i + 1];
    if (!((p.keys[key >> 6] >> (key & 63)) & 1)) continue;
    const size_t b = i - 1;
    uint64_t word = 0;
    for (size_t j = 0; j < 7; ++j) word = (word << 8) | d[b + j];
    for (const Pattern& pattern : p.all) {  // in order of k: the earliest start first
      if (pattern.key != key) continue;
      const uint64_t bit = 8 * static_cast<uint64_t>(b) + pattern.k;
      if (bit < fromBit || ((word >> (8 - pattern.k)) & kMask48) != pattern.magic) continue;
      found = Magic{bit, pattern.end};
      return true;
    }
  }
  searched = std::max<uint64_t>(fromBit, 8 * static_cast<uint64_t>(last));
  return false;
}

uint32_t ReadBits(const uint8_t* data, uint64_t at, unsigned count) {
  uint64_t value = 0;
  const uint64_t first = at / 8, last = (at + count - 1) / 8;
  for (uint64_t b = first; b <= last; ++b) value = (value << 8) | data[b];
  const unsigned drop = static_cast<unsigned>(8 * (last + 1) - (at + count));
  return static_cast<uint32_t>((value >> drop) & ((1ull << count) - 1));
}

void FrameBlock(const uint8_t* data, uint64_t startBit, uint64_t endBit, char level, bool terminate, std::string& out) {
  const uint64_t length = endBit - startBit;
  const size_t whole = static_cast<size_t>(length / 8);
  out.assign(4 + whole, '\0');
  out[0] = 'B', out[1] = 'Z', out[2] = 'h', out[3] = level;
  const uint8_t* s = data + startBit / 8;
  auto* o = reinterpret_cast<uint8_t*>(out.data()) + 4;
  const unsigned shift = static_cast<unsigned>(startBit % 8);
  if (shift == 0) {
    std::memcpy(o, s, whole);
  } else {
    for (size_t j = 0; j < whole; ++j)
      o[j] = static_cast<uint8_t>((s[j] << shift) | (s[j + 1] >> (8 - shift)));
  }
  if (!terminate) return;
  BitWriter w(out, 8 * static_cast<uint64_t>(out.size()));
  const unsigned rest = static_cast<unsigned>(length % 8);
  if (rest) w.Put(ReadBits(data, startBit + 8 * whole, rest), rest);
  w.Put(kEndMagic, 48);
  w.Put(length >= 80 ? ReadBits(data, startBit + 48, 32) : 0, 32);
}

void CopyBits(uint8_t* dst, uint64_t dstBit, const uint8_t* src, uint64_t srcBit, uint64_t count) {
  for (uint64_t done = 0; done < count;) {
    const unsigned n = static_cast<unsigned>(std::min<uint64_t>(24, count - done));
    const uint32_t bits = ReadBits(src, srcBit + done, n);
    for (unsigned i = 0; i < n; ++i) {
      const uint64_t at = dstBit + done + i;
      if ((bits >> (n - 1 - i)) & 1) dst[at / 8] = static_cast<uint8_t>(dst[at / 8] | (0x80 >> (at % 8)));
    }
    done += n;
  }
}

uint64_t MaxBlockBits(char level) {
  // Up to 100000 * level symbols of at most 20 bits each, plus the tables.
  return 20 * (100000 * static_cast<uint64_t>(level - '0') + 1) + 200000;
}
}  // namespace bz2

// ------------------------------------------------------------ one stream

struct ParallelBz2Decoder::Job {
  std::string framed;  // the block as a stream of its own
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  bool ok = false;
  bool whole = true;  // every decoded byte is in out; else decode again
  std::unique_ptr<char[]> out;
  size_t size = 0, capacity = 0;
  std::exception_ptr error;

  void Run() {
    try {
      Bz2Decoder decoder;
      const char* in = framed.data();
      size_t left = framed.size();
      std::unique_ptr<char[]> scratch;
      for (;;) {
        if (whole && size == capacity) {
          if (capacity == kKeptOutput) {
            whole = false;
          } else {
            const size_t grown = std::min(kKeptOutput, std::max<size_t>(capacity * 2, 1 << 20));
            std::unique_ptr<char[]> bigger(new char[grown]);
            if (size) std::memcpy(bigger.get(), out.get(), size);
            out = std::move(bigger);
            capacity = grown;
          }
        }
        if (!whole && !scratch) {
          // Too much to keep: only checked here, decoded again in turn.
          out.reset();
          size = capacity = 0;
          scratch.reset(new char[65536]);
        }
        char* dst = whole ? out.get() + size : scratch.get();
        const size_t room = whole ? capacity - size : 65536;
        const size_t before = left;
        size_t produced = 0;
        const int r = decoder.Decompress(in, left, dst, room, produced);
        if (whole) size += produced;
        if (r == BZ_STREAM_END) {
          ok = true;
          break;
        }
        // An error, or a block that wants bits it does not have: it was
        // cut at a false boundary (or is damaged).
        if (r != BZ_OK || (produced == 0 && before == left)) break;
      }
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard g(lock);
    done = true;
    finished.notify_all();
  }
};

ParallelBz2Decoder::ParallelBz2Decoder(DecodePool& pool, Sink sink) : pool_(pool), sink_(std::move(sink)) {}

ParallelBz2Decoder::ParallelBz2Decoder(DecodePool& pool, Sink sink, const ResumePoint& from)
    : pool_(pool), sink_(std::move(sink)) {
  // The header was read before; the search starts at the block's magic.
  level_ = from.level;
  combinedCrc_ = from.crc;
  regionStart_ = totalIn_ = from.bit / 8;
  open_ = searchFrom_ = from.bit;
}

void ParallelBz2Decoder::Drain() {
  while (result_ == BZ_OK && !pieces_.empty()) {
    bool settled = false;
    const int r = SettleFirst(true, settled);
    if (r == -1) return;  // a piece that fails alone: it needs what follows it
    if (r != BZ_OK) result_ = r;
  }
}

ParallelBz2Decoder::ResumePoint ParallelBz2Decoder::Point() const {
  if (level_ == 0 || result_ != BZ_OK) return ResumePoint();
  return ResumePoint{pieces_.empty() ? open_ : pieces_.front().start, level_, combinedCrc_};
}

// Jobs still running own what they use; their results are dropped.
ParallelBz2Decoder::~ParallelBz2Decoder() = default;

std::shared_ptr<ParallelBz2Decoder::Job> ParallelBz2Decoder::NewJob() {
  auto job = std::make_shared<Job>();
  // Buffers of blocks already handed on, so that each block does not map
  // and fault in fresh memory (Windows serves these sizes from the system).
  if (!spareFramed_.empty()) {
    job->framed = std::move(spareFramed_.back());
    spareFramed_.pop_back();
  }
  if (!spareOut_.empty()) {
    job->out = std::move(spareOut_.back().first);
    job->capacity = spareOut_.back().second;
    spareOut_.pop_back();
  }
  return job;
}

void ParallelBz2Decoder::Submit(Piece& piece) {
  // A piece too short to hold a block header fails at once.
  if (piece.end - piece.start < 80) {
    piece.job->done = true;
    return;
  }
  piece.task = pool_.Submit([job = piece.job] { job->Run(); });
}

void ParallelBz2Decoder::Dispatch(uint64_t start, uint64_t end) {
  // The piece takes its bits along, framed: the bytes it came in go.
  Piece piece{start, end, 0, NewJob()};
  const uint64_t base = 8 * regionStart_;
  if (end - start >= 80) piece.crc = bz2::ReadBits(Bytes(), start - base + 48, 32);
  bz2::FrameBlock(Bytes(), start - base, end - base, level_, true, piece.job->framed);
  Submit(piece);
  pieces_.push_back(std::move(piece));
}

ParallelBz2Decoder::Piece ParallelBz2Decoder::Join(const Piece& a, const Piece& b) {
  // Both pieces' bits sit in their framed copies from bit 32 on.
  Piece joined{a.start, b.end, a.crc, NewJob()};
  const uint64_t la = a.end - a.start, lb = b.end - b.start;
  std::string& out = joined.job->framed;
  out.assign(4 + static_cast<size_t>((la + lb + 80 + 7) / 8), '\0');
  std::memcpy(out.data(), a.job->framed.data(), 4);
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  bz2::CopyBits(o, 32, reinterpret_cast<const uint8_t*>(a.job->framed.data()), 32, la);
  bz2::CopyBits(o, 32 + la, reinterpret_cast<const uint8_t*>(b.job->framed.data()), 32, lb);
  uint8_t trailer[10];
  for (int i = 0; i < 6; ++i) trailer[i] = static_cast<uint8_t>(bz2::kEndMagic >> (40 - 8 * i));
  for (int i = 0; i < 4; ++i) trailer[6 + i] = static_cast<uint8_t>(a.crc >> (24 - 8 * i));
  bz2::CopyBits(o, 32 + la + lb, trailer, 0, 80);
  Submit(joined);
  return joined;
}

int ParallelBz2Decoder::Output(Piece& piece) {
  Job& job = *piece.job;
  if (job.whole) return job.size == 0 || sink_(job.out.get(), job.size) ? BZ_OK : kStopped;
  // A block of long runs decodes to more than is kept: its turn has come,
  // so decode it again straight into the sink.
  Bz2Decoder decoder;
  const char* in = job.framed.data();
  size_t left = job.framed.size();
  std::unique_ptr<char[]> buffer(new char[1 << 20]);
  for (;;) {
    const size_t before = left;
    size_t produced = 0;
    const int r = decoder.Decompress(in, left, buffer.get(), 1 << 20, produced);
    if (r != BZ_OK && r != BZ_STREAM_END) return BZ_DATA_ERROR;
    if (produced && !sink_(buffer.get(), produced)) return kStopped;
    if (r == BZ_STREAM_END) return BZ_OK;
    if (produced == 0 && before == left) return BZ_DATA_ERROR;
  }
}

int ParallelBz2Decoder::SettleFirst(bool wait, bool& settled) {
  settled = false;
  if (pieces_.empty()) return BZ_OK;
  Piece& first = pieces_.front();
  {
    std::unique_lock g(first.job->lock);
    if (!first.job->done) {
      if (!wait) return BZ_OK;
      if (first.task) {
        g.unlock();
        first.task->RunHere();
        g.lock();
      }
      first.job->finished.wait(g, [&] { return first.job->done; });
    }
  }
  if (first.job->error) std::rethrow_exception(first.job->error);
  if (first.job->ok) {
    const int r = Output(first);
    combinedCrc_ = bz2::CombineCrc(combinedCrc_, first.crc);
    // Done: its thread touches it no more.
    Job& job = *first.job;
    if (spareFramed_.size() <= MaxInFlight(pool_.Threads())) spareFramed_.push_back(std::move(job.framed));
    if (job.out && spareOut_.size() <= MaxInFlight(pool_.Threads())) spareOut_.emplace_back(std::move(job.out), job.capacity);
    pieces_.pop_front();
    settled = true;
    return r;
  }
  // It failed: a false magic cut it short or began it. Join it to the
  // piece after it and try again.
  if (pieces_.size() < 2) return -1;
  if (pieces_[1].end - first.start > bz2::MaxBlockBits(level_)) return BZ_DATA_ERROR;  // no block is that long
  Piece joined = Join(first, pieces_[1]);
  pieces_.pop_front();
  pieces_.front() = std::move(joined);
  settled = true;
  return BZ_OK;
}

int ParallelBz2Decoder::SettleAll() {
  while (!pieces_.empty()) {
    bool settled = false;
    const int r = SettleFirst(true, settled);
    if (r != BZ_OK) return r;
  }
  return BZ_OK;
}

int ParallelBz2Decoder::Scan() {
  const uint64_t base = 8 * regionStart_;
  while (!endFound_) {
    bz2::Magic magic;
    uint64_t searched = 0;
    if (!bz2::FindMagic(Bytes(), region_.size(), searchFrom_ - base, magic, searched)) {
      searchFrom_ = base + searched;
      // The piece still arriving cannot be longer than a block.
      return searchFrom_ - open_ > bz2::MaxBlockBits(level_) ? BZ_DATA_ERROR : BZ_OK;
    }
    const uint64_t at = base + magic.bit;
    if (magic.end && (at + 80 + 7) / 8 > totalIn_) {
      searchFrom_ = at;  // its CRC has not arrived: look again with more bytes
      return BZ_OK;
    }
    while (at > open_ && pieces_.size() >= MaxInFlight(pool_.Threads())) {
      // Enough in flight: wait for the first piece before sending another.
      bool settled = false;
      const int r = SettleFirst(true, settled);
      if (r == -1) break;  // cannot happen with three or more in flight
      if (r != BZ_OK) return r;
    }
    if (at > open_) Dispatch(open_, at);
    open_ = at;
    searchFrom_ = at + 1;
    if (magic.end) {
      endFound_ = true;
      endBit_ = at;
      storedCrc_ = bz2::ReadBits(Bytes(), at - base + 48, 32);
    }
  }
  return BZ_OK;
}

void ParallelBz2Decoder::Reopen() {
  // The last piece failed and no piece follows it yet: it goes on into the
  // piece still arriving. An end marker right after it was a chance pattern
  // inside the block: look on past it.
  const Piece& last = pieces_.back();
  // The region holds the bytes from open_'s byte on; put the piece's bits
  // back in front of them, where they were.
  const uint64_t openByte = open_ / 8, startByte = last.start / 8;
  if (startByte < openByte) {
    std::string rebuilt(static_cast<size_t>(openByte - startByte), '\0');
    bz2::CopyBits(reinterpret_cast<uint8_t*>(rebuilt.data()), last.start % 8,
                  reinterpret_cast<const uint8_t*>(last.job->framed.data()), 32, 8 * openByte - last.start);
    region_.erase(0, static_cast<size_t>(openByte - regionStart_));
    region_.insert(0, rebuilt);
    regionStart_ = startByte;
  }
  open_ = last.start;
  pieces_.pop_back();
  if (endFound_) {
    endFound_ = false;
    searchFrom_ = endBit_ + 1;
  }
}

void ParallelBz2Decoder::Trim() {
  // Only the piece still arriving needs its bytes; moving them to the
  // front costs a copy, so it waits until they are few next to the rest.
  const uint64_t keep = open_ / 8;
  const size_t drop = static_cast<size_t>(keep - regionStart_);
  if (drop < (1 << 20) || drop < 2 * (region_.size() - drop)) return;
  region_.erase(0, drop);
  regionStart_ = keep;
}

int ParallelBz2Decoder::Feed(const char* data, size_t length, size_t& taken) {
  taken = 0;
  if (result_ != BZ_OK) return result_;
  const uint64_t chunkStart = totalIn_;
  region_.append(data, length);
  totalIn_ += length;
  taken = length;
  if (level_ == 0) {
    // libbz2 says "no bzip2 data" as soon as a byte of "BZh1".."BZh9" is
    // wrong.
    const char* const magic = "BZh";
    for (size_t i = 0; i < std::min<size_t>(region_.size(), 4); ++i) {
      const char c = region_[i];
      if (i < 3 ? c != magic[i] : (c < '1' || c > '9')) {
        taken = i + 1 > chunkStart ? static_cast<size_t>(i + 1 - chunkStart) : 0;
        return result_ = BZ_DATA_ERROR_MAGIC;
      }
    }
    if (region_.size() < 10) return BZ_OK;
    // The header is followed by a block or by the end of an empty stream.
    const uint64_t first = (static_cast<uint64_t>(bz2::ReadBits(Bytes(), 32, 16)) << 32) | bz2::ReadBits(Bytes(), 48, 32);
    if (first != bz2::kBlockMagic && first != bz2::kEndMagic) return result_ = BZ_DATA_ERROR;
    level_ = region_[3];
    open_ = searchFrom_ = 32;
  }
  for (;;) {
    int r = Scan();
    if (r != BZ_OK) return result_ = r;
    // Hand on what is ready, without waiting.
    bool reopened = false;
    for (bool settled = true; settled;) {
      r = SettleFirst(false, settled);
      if (r == -1) {
        Reopen();
        reopened = true;
        break;
      }
      if (r != BZ_OK) return result_ = r;
    }
    if (reopened) continue;
    if (!endFound_) break;
    // The end marker: every block before it must decode, in turn.
    r = SettleAll();
    if (r == -1) {
      Reopen();
      continue;
    }
    if (r != BZ_OK) return result_ = r;
    if (combinedCrc_ != storedCrc_) return result_ = BZ_DATA_ERROR;
    const uint64_t endByte = (endBit_ + 80 + 7) / 8;
    taken = endByte > chunkStart ? static_cast<size_t>(endByte - chunkStart) : 0;
    totalIn_ = endByte;
    return result_ = BZ_STREAM_END;
  }
  Trim();
  return BZ_OK;
}

int ParallelBz2Decoder::Finish() {
  if (result_ != BZ_OK || level_ == 0) return result_;
  for (;;) {
    const int r = SettleAll();
    if (r == -1) {
      Reopen();
      continue;
    }
    if (r != BZ_OK) return result_ = r;
    break;
  }
  // What arrived of the last block: damaged, or only cut short?
  const uint64_t base = 8 * regionStart_;
  const uint64_t end = 8 * totalIn_;
  if (end - open_ < 48) return BZ_OK;
  bz2::FrameBlock(Bytes(), open_ - base, end - base, level_, false, framed_);
  Bz2Decoder decoder;
  const char* in = framed_.data();
  size_t left = framed_.size();
  std::unique_ptr<char[]> scratch(new char[65536]);
  for (;;) {
    const size_t before = left;
    size_t produced = 0;
    const int r = decoder.Decompress(in, left, scratch.get(), 65536, produced);
    if (r != BZ_OK && r != BZ_STREAM_END) return result_ = BZ_DATA_ERROR;
    if (r == BZ_STREAM_END || (produced == 0 && before == left)) return BZ_OK;
  }
}
