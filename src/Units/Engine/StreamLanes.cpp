#include "Units/Engine/StreamLanes.h"
#include <algorithm>
#include <limits>
#include <vector>

namespace {
constexpr uint64_t kOpen = std::numeric_limits<uint64_t>::max();
constexpr size_t kPiece = 256 * 1024;  // bytes a job hands its writer at a time
constexpr size_t kHead = 4096;         // bytes kept to show a server's text
constexpr size_t kLoneBytes = 4 << 20;  // undecoded bytes a lone stream may hold
}  // namespace

struct StreamLanes::Lane {
  size_t ordinal = 0;
  Target target;
  uint64_t start = 0;     // its first byte in the answer
  uint64_t end = kOpen;   // one past its last byte, once its end marker is seen
  uint64_t mark = 0;      // the end marker's first bit
  std::unique_ptr<EntryWriter> writer;  // made by its first job
  uint64_t fed = 0;       // bytes the writer has taken
  std::shared_ptr<DecodePool::Task> task;  // its latest job
  bool running = false;   // a thread decodes it; only that one touches writer and fed then
  bool stalled = false;
  bool dropped = false;    // split off by mistake, or settled: nothing more to do
  std::exception_ptr error;
  std::string head;  // its first bytes, kept once the region no longer holds them
};

StreamLanes::StreamLanes(DecodePool& pool, Open open, size_t maxLanes, size_t maxBytes)
    : pool_(pool), open_(std::move(open)), maxLanes_(std::max<size_t>(maxLanes, 2)), maxBytes_(maxBytes) {}

StreamLanes::~StreamLanes() {
  std::vector<std::unique_ptr<EntryWriter>> gone;
  {
    std::unique_lock g(lock_);
    for (auto& lane : lanes_) lane->dropped = true;
    // Jobs still queued refer to this object: they end (at once, finding
    // their lane dropped) before it goes.
    changed_.wait(g, [this] { return outstanding_ == 0; });
    // A job's copy of its lane may be let go on a pool thread a moment
    // after that: the writers, and with them the temporaries, go here, so
    // none is left once this object is gone.
    for (auto& lane : lanes_) gone.push_back(std::move(lane->writer));
    lanes_.clear();
  }
}

void StreamLanes::Scan() {
  for (;;) {
    if (lanes_.empty() || lanes_.back()->end != kOpen) {
      // The next stream starts where the last one ended, once a byte of it
      // is here.
      const uint64_t start = lanes_.empty() ? nextStart_ : lanes_.back()->end;
      if (received_ <= start || pastLast_) return;
      auto lane = std::make_shared<Lane>();
      if (!open_(nextOrdinal_, lane->target)) {
        pastLast_ = true;
        return;
      }
      lane->ordinal = nextOrdinal_++;
      lane->start = start;
      searchFrom_ = 8 * start;
      lanes_.push_back(std::move(lane));
    }
    Lane& last = *lanes_.back();
    const uint64_t base = 8 * regionStart_;
    const auto* bytes = reinterpret_cast<const uint8_t*>(region_.data());
    for (;;) {
      bz2::Magic magic;
      uint64_t searched = 0;
      if (!bz2::FindMagic(bytes, region_.size(), searchFrom_ - base, magic, searched)) {
        searchFrom_ = base + searched;
        return;
      }
      const uint64_t at = base + magic.bit;
      if (!magic.end) {
        searchFrom_ = at + 1;
        continue;
      }
      const uint64_t end = (at + 80 + 7) / 8;  // marker, CRC, padding to a byte
      if (end > received_) {
        searchFrom_ = at;  // its CRC has not arrived
        return;
      }
      last.end = end;
      last.mark = at;
      searchFrom_ = at + 1;
      break;
    }
  }
}

bool StreamLanes::HasWork(const Lane& lane) const {
  if (lane.dropped || lane.stalled || lane.error) return false;
  if (lane.writer && lane.writer->GetState() != EntryWriter::State::Decoding) return false;
  return std::min(lane.end, received_) > lane.start + lane.fed;
}

void StreamLanes::Kick(const std::shared_ptr<Lane>& lane) {
  if (lane->running || (lane->task && !lane->task->Started()) || !HasWork(*lane)) return;
  ++outstanding_;
  lane->task = pool_.Submit([this, lane] {
    std::unique_lock g(lock_);
    // Another job of the lane may have decoded what this one was for.
    if (!lane->running) Run(*lane, g);
    --outstanding_;
    changed_.notify_all();
  });
}

void StreamLanes::Run(Lane& lane, std::unique_lock<std::mutex>& g) {
  lane.running = true;
  try {
    for (;;) {
      if (!lane.writer && !lane.dropped) {
        g.unlock();
        auto writer = std::make_unique<EntryWriter>(lane.target.path, lane.target.expected);
        g.lock();
        lane.writer = std::move(writer);
      }
      if (!HasWork(lane)) break;
      const uint64_t from = lane.start + lane.fed;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(std::min(lane.end, received_) - from, kPiece));
      const std::string piece = region_.substr(static_cast<size_t>(from - regionStart_), n);
      g.unlock();
      const size_t taken = lane.writer->Feed(piece.data(), n);
      g.lock();
      lane.fed += taken;
      if (taken < n && lane.writer->GetState() == EntryWriter::State::Decoding) {
        lane.stalled = true;  // the decoder stopped taking bytes
        break;
      }
    }
  } catch (...) {
    if (!g.owns_lock()) g.lock();
    lane.error = std::current_exception();
  }
  lane.running = false;
  changed_.notify_all();
}

size_t StreamLanes::Add(const char* data, size_t length) {
  std::lock_guard g(lock_);
  if (pastLast_) return 0;
  Trim();
  // What waits undecoded is bounded, however the answer is cut into
  // streams: a lone stream that never ends is decoded as it arrives, not
  // kept whole.
  if (!lanes_.empty()) {
    // A lone stream holds only what its writer has not taken yet (and the
    // few bytes the search for its end still looks at); behind more than
    // one, every byte is kept until the first is settled.
    // One stream is decoded by one thread: a few MiB ahead of it is plenty.
    const Lane& first = *lanes_.front();
    const bool lone = lanes_.size() == 1;
    const uint64_t waiting = lone ? received_ - (first.start + first.fed) : received_ - regionStart_;
    if (lanes_.size() > maxLanes_ || waiting > (lone ? std::min(maxBytes_, kLoneBytes) : maxBytes_)) return 0;
  }
  const uint64_t before = received_;
  region_.append(data, length);
  received_ += length;
  Scan();
  size_t taken = length;
  if (pastLast_) {
    // Bytes beyond the last entry's stream are not taken, unless its end
    // marker turns out to be a chance pattern.
    const uint64_t end = lanes_.empty() ? nextStart_ : lanes_.back()->end;
    if (received_ > end) {
      const uint64_t excess = received_ - end;
      region_.resize(region_.size() - static_cast<size_t>(excess));
      received_ = end;
      taken -= static_cast<size_t>(excess);
    }
  }
  for (auto it = lanes_.rbegin(); it != lanes_.rend() && (*it)->end > before; ++it) Kick(*it);
  return taken;
}

void StreamLanes::Finish() {
  std::lock_guard g(lock_);
  finished_ = true;
  changed_.notify_all();
}

void StreamLanes::Resplit(std::unique_lock<std::mutex>& g, bool reopen) {
  for (size_t i = 1; i < lanes_.size(); ++i) lanes_[i]->dropped = true;
  changed_.wait(g, [this] {
    return std::none_of(lanes_.begin() + 1, lanes_.end(), [](const auto& lane) { return lane->running; });
  });
  // A job still queued for a dropped lane keeps the lane, not its writer.
  std::vector<std::unique_ptr<EntryWriter>> gone;
  while (lanes_.size() > 1) {
    gone.push_back(std::move(lanes_.back()->writer));
    lanes_.pop_back();
  }
  // Their temporaries go before any lane for the same entries starts
  // another under the same name. Nothing runs meanwhile: the first lane
  // waits to be settled, the others are gone.
  g.unlock();
  gone.clear();
  g.lock();
  Lane& first = *lanes_.front();
  if (reopen) {
    // A chance end marker: the stream goes on past it.
    first.end = kOpen;
    searchFrom_ = first.mark + 1;
  } else {
    // The decoder ended where the search had not yet seen the marker.
    first.end = first.start + first.fed;
  }
  nextOrdinal_ = first.ordinal + 1;
  pastLast_ = false;
  Scan();
  for (auto& lane : lanes_) Kick(lane);
}

void StreamLanes::Trim() {
  uint64_t keep = nextStart_;
  if (!lanes_.empty()) {
    // The first stream's bytes its writer has taken are not needed again:
    // a split undone feeds it only what follows. Kept are the bytes the
    // search for end markers still has to look at, and a chance marker's,
    // from which it looks on when one is undone.
    Lane& first = *lanes_.front();
    keep = std::min<uint64_t>({first.start + first.fed, searchFrom_ / 8, first.end == kOpen ? kOpen : first.mark / 8});
    if (first.head.empty() && keep > first.start && first.start >= regionStart_)
      first.head = region_.substr(static_cast<size_t>(first.start - regionStart_), kHead);
  }
  if (keep <= regionStart_) return;
  const size_t drop = static_cast<size_t>(keep - regionStart_);
  if (drop < (1 << 20) && drop < region_.size() / 2) return;
  region_.erase(0, drop);
  regionStart_ = keep;
}

bool StreamLanes::Next(bool wait, Settled& out) {
  std::unique_lock g(lock_);
  for (;;) {
    if (lanes_.empty()) return false;
    Lane& first = *lanes_.front();
    if (!first.running) {
      if (first.error) std::rethrow_exception(first.error);
      const bool closed = first.end != kOpen;
      const uint64_t have = (closed ? first.end : received_) - first.start;
      const EntryWriter::State state = first.writer ? first.writer->GetState() : EntryWriter::State::Decoding;
      bool settled = false;
      if (state == EntryWriter::State::Ended) {
        if (!closed || first.fed != have) {
          Resplit(g, false);
          continue;
        }
        settled = true;
      } else if (state != EntryWriter::State::Decoding || first.stalled) {
        settled = true;
      } else if (first.writer && first.fed == have) {
        if (closed) {
          // Every byte up to the marker, and the stream goes on: the marker
          // was a chance pattern inside it.
          Resplit(g, true);
          continue;
        }
        settled = finished_;  // the answer ended before the stream did
      }
      if (settled) {
        out.ordinal = first.ordinal;
        out.writer = std::move(first.writer);
        out.stalled = first.stalled;
        out.start = first.start;
        out.length = have;
        out.head = first.start >= regionStart_
                       ? region_.substr(static_cast<size_t>(first.start - regionStart_),
                                        static_cast<size_t>(std::min<uint64_t>(have, kHead)))
                       : first.head;
        nextStart_ = first.start + have;
        // A job of it that a thread has taken but not yet begun finds it
        // done: it must not open the entry's temporary again.
        first.dropped = true;
        lanes_.pop_front();
        Trim();
        return true;
      }
      Kick(lanes_.front());
    }
    if (!wait) return false;
    if (first.task && !first.task->Started() && !first.running) {
      // Its job has not started (the threads are busy, or the machine is):
      // rather than wait, decode it here. Either way the lock was let go:
      // look again.
      const auto task = first.task;
      g.unlock();
      task->RunHere();
      g.lock();
      continue;
    }
    // The first stream arriving, every byte of it decoded: only more of the
    // answer can tell.
    if (!first.running && first.end == kOpen && !finished_) return false;
    changed_.wait(g);
  }
}

StreamLanes::Fed StreamLanes::Receive(const char* data, size_t length, const Settle& settle, size_t& taken) {
  taken = 0;
  Settled settled;
  while (length > 0) {
    const size_t n = Add(data, length);
    taken += n;
    data += n;
    length -= n;
    bool progressed = n > 0;
    while (Next(false, settled)) {
      if (!settle(settled)) return Fed::Stopped;
      progressed = true;
    }
    if (length == 0 || progressed) continue;
    // Enough waits to be settled, or the bytes run past the last entry's
    // stream: settle the first stream, then offer the rest again.
    if (Next(true, settled)) {
      if (!settle(settled)) return Fed::Stopped;
      continue;
    }
    if (Pending() == 0) return Fed::PastLast;
  }
  return Fed::All;
}

void StreamLanes::SettleRest(const Settle& settle) {
  Finish();
  Settled settled;
  while (Next(true, settled) && settle(settled)) {
  }
}

size_t StreamLanes::Pending() {
  std::lock_guard g(lock_);
  return lanes_.size();
}

uint64_t StreamLanes::LastStreamBytes() {
  std::lock_guard g(lock_);
  if (lanes_.empty()) return 0;
  const Lane& last = *lanes_.back();
  return std::min(last.end, received_) - last.start;
}
