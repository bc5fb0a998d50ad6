// The streams of a batch answer (many small files back to back), each
// decoded into its own entry writer on a pool's threads while the answer
// arrives, and settled strictly in order.
//
// Where one stream ends shows in its bits: the end marker 0x177245385090,
// its CRC and the padding to a byte. The receiving thread looks for it and
// starts the next stream's lane there, before the stream has been decoded.
// The marker may also occur by chance inside compressed data: then the
// stream's decoder, given every byte up to that point, has not ended. Such
// a split is undone (the lanes after it are dropped, their bytes go back to
// the stream) and the search goes on past the chance pattern. Every byte
// after the first stream not yet settled is kept until that stream is, so
// nothing is lost by a wrong split.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include "Units/Engine/Bz2Blocks.h"
#include "Units/Engine/EntryWriter.h"

class StreamLanes {
public:
  struct Target {
    UnicodeString path;  // the file the stream is written to
    ExpectedEntry expected;
  };
  // The target of the stream with this ordinal (0 is the answer's first);
  // false when the list has no entry for it. Called on the receiving
  // thread, again for the same ordinal after a split was undone.
  using Open = std::function<bool(size_t ordinal, Target& target)>;

  // A stream whose fate is known, in order.
  struct Settled {
    size_t ordinal = 0;
    // Ended (to be committed) or failed; Decoding when the answer ended
    // before the stream did, or when its decoder stopped taking bytes
    // (stalled: nothing sound can follow).
    std::unique_ptr<EntryWriter> writer;
    bool stalled = false;
    uint64_t start = 0, length = 0;  // its bytes in the answer
    std::string head;                // its first bytes, to show a server's text
  };

  StreamLanes(DecodePool& pool, Open open, size_t maxLanes, size_t maxBytes);
  // Waits for the jobs still running; unsettled writers go, and with them
  // their temporaries.
  ~StreamLanes();
  StreamLanes(const StreamLanes&) = delete;
  StreamLanes& operator=(const StreamLanes&) = delete;

  // Takes bytes of the answer. Takes fewer when what waits to be settled
  // has reached the limits, or when the bytes run past the stream of the
  // list's last entry; settle the first stream (Next), then offer the rest
  // again.
  size_t Add(const char* data, size_t length);
  // The answer is complete (or broke off): every stream can be settled.
  void Finish();
  // The first stream, once its fate is known. With wait, waits for it
  // unless it can only be known with more bytes of the answer.
  bool Next(bool wait, Settled& out);

  // The receiving thread's loop over both: takes the bytes of the answer,
  // settling streams in order as their fate becomes known (settle returns
  // false to stop). taken says how many bytes went in.
  using Settle = std::function<bool(Settled& settled)>;
  enum class Fed { All, Stopped, PastLast };
  Fed Receive(const char* data, size_t length, const Settle& settle, size_t& taken);
  // The answer has ended, whole or cut: settles every stream that can be.
  void SettleRest(const Settle& settle);
  // Streams not yet settled.
  size_t Pending();
  // Bytes of the stream arriving last, so far.
  uint64_t LastStreamBytes();

private:
  struct Lane;
  void Scan();
  bool HasWork(const Lane& lane) const;
  // Queues a job for the lane when it has bytes to decode.
  void Kick(const std::shared_ptr<Lane>& lane);
  // Decodes what the lane has, with the lock held on entry and exit (it is
  // let go while decoding).
  void Run(Lane& lane, std::unique_lock<std::mutex>& g);
  // Drops every lane after the first; the first goes on (reopened at a
  // chance end marker) or ends where its decoder said.
  void Resplit(std::unique_lock<std::mutex>& g, bool reopen);
  void Trim();

  DecodePool& pool_;
  Open open_;
  const size_t maxLanes_, maxBytes_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Lane>> lanes_;  // shared with the jobs queued for them
  size_t outstanding_ = 0;                     // jobs queued or running
  std::string region_;        // the answer's bytes from regionStart_ on
  uint64_t regionStart_ = 0;
  uint64_t received_ = 0;     // bytes taken so far (absolute end of region_)
  uint64_t searchFrom_ = 0;   // next bit at which the last lane's end marker may start
  size_t nextOrdinal_ = 0;    // of the next lane to open
  uint64_t nextStart_ = 0;    // where the stream after the last settled one starts
  bool finished_ = false;
  bool pastLast_ = false;     // the last entry's stream has its end
};
