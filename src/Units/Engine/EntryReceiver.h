// Receiving the entries a request's answer carries: each entry's bzip2
// stream in list order, each into an entry writer that puts it in place only
// whole and verified. One receiver serves a download phase (or a
// self-update): it keeps the cursor into the list, the writer or the lanes
// of the answer arriving, the counters and why the last request failed.
// Callers only make requests and decide on retries.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "Units/Engine/EntryWriter.h"
#include "Units/Engine/ResumeStore.h"
#include "Units/Engine/StreamLanes.h"
#include "Units/Engine/Transport.h"
#include "Units/Engine/file_utils.h"

// Why a request carrying entries did not complete.
struct ReceiveFailure {
  enum Kind {
    None,           // it completed
    Transport,      // the connection failed or broke; result says how
    ServerError,    // a 5xx answer
    Cut,            // the answer ended before the stream of the entry waiting did
    CannotCreate,   // the temporary could not be made (errorNumber)
    CannotReplace,  // the target is held by another program (errorNumber)
    WriteFailed,    // a write failed: a full disk (errorNumber)
    Damaged,        // the stream cannot be decoded (decoderResult)
    TooLong,        // longer than the list says
    NotBzip2,       // a text instead of a stream (serverText)
    ExtraData,      // more streams than entries
  };
  Kind kind = None;
  UnicodeString path;  // the entry waiting
  unsigned long errorNumber = 0;
  int decoderResult = 0;
  UnicodeString serverText;  // the server's answer, as readable text
  TransferResult result;

  // Worth another try: the connection, the server's trouble, an answer cut
  // short, a text that is neither a refusal nor a "Missing".
  bool Transient() const;
  // The connection broke or the answer was cut short: no word of the
  // server's that it is in trouble.
  bool Broken() const;
  bool Missing() const { return kind == NotBzip2 && serverText.compare(0, 7, u"Missing") == 0; }
};

// The box a failure shows: text, caption, icon.
struct FailureBox {
  UnicodeString text, caption;
  unsigned flags = 0;
};
// inUse and caseHint are texts 16 and 17 of the current language; a batch's
// box ends with the hint that paths are case-sensitive.
FailureBox DescribeFailure(const ReceiveFailure& failure, bool batch, const UnicodeString& inUse,
                           const UnicodeString& caseHint);

// What a run shows while entries arrive.
class ReceiverEvents {
public:
  virtual ~ReceiverEvents() = default;
  // An entry's stream begins; first: the first of the receiver.
  virtual void EntryStarted(const File& entry, bool first) = 0;
  // Bytes received in all so far, and of the entry arriving.
  virtual void Progress(int64_t received, int64_t entryBytes) = 0;
  // The entry arriving goes on from this compressed byte, not from zero.
  virtual void Resumed(const File& entry, int64_t offset) = 0;
};

// One GET of a static host in a run: an entry's stream alone, or entries
// of one bundle asked for together by a Range from the first one's stream
// to the end of the last (small gaps between them are fetched and passed
// over: a request costs more than a few KiB).
struct EachFetch {
  std::string src;
  int64_t from = -1, to = -1;   // bytes asked for, the last included; -1: the whole object
  std::vector<size_t> members;  // places in the list, by where their streams begin

  // Its request: a GET of url (src's address), with the Range when it has one.
  TransferRequest Request(const std::string& url) const;
};
// The fetches that bring the entries at these places of the list.
std::vector<EachFetch> PlanEachFetches(const std::vector<File>& list, const std::vector<size_t>& places);

class EntryReceiver {
public:
  enum class Outcome { Complete, Transient, Failed };

  // GETs of one entry each (ReceiveEach): a stream of at most kHeldBytes
  // waits whole in memory and is decoded on the pool once it has arrived,
  // kHeldInFlight of them in flight, their bytes waiting for the pool
  // bounded by kHeldWaiting; a larger one is decoded as it arrives,
  // kStreamedInFlight at once.
  static constexpr int64_t kHeldBytes = 64 * 1024;
  static constexpr size_t kHeldInFlight = 256;
  static constexpr int64_t kHeldWaiting = 16 * 1024 * 1024;
  static constexpr size_t kStreamedInFlight = 8;
  // Entries of a bundle come in one request when at most kBundleGap bytes
  // lie between their streams, up to kRunBytes in one request.
  static constexpr int64_t kBundleGap = 16 * 1024;
  static constexpr int64_t kRunBytes = 16 * 1024 * 1024;

  // list ends with the sentinel; exeName is the running launcher's file
  // name (its new version goes to "<name>.new").
  // With a store, large entries fetched alone can resume: after a broken
  // answer, and from what an earlier run left (see ReceiveLarge).
  EntryReceiver(std::vector<File>& list, ::Transport& transport, DecodePool& pool, ReceiverEvents& events,
                DigestKind kind, const UnicodeString& exeName, ResumeStore* store = nullptr);
  ~EntryReceiver();
  EntryReceiver(const EntryReceiver&) = delete;
  EntryReceiver& operator=(const EntryReceiver&) = delete;

  // The answer to the request: the streams of the entries from the cursor
  // on (batch: a POST answer, split into streams and decoded on the pool;
  // else one entry's stream, its blocks decoded on the pool). Complete once
  // every entry up to index last has arrived.
  Outcome Receive(const TransferRequest& request, size_t last, bool batch);
  // The entry at the cursor alone, by a GET of its stream at url. When its
  // bytes were cut off before (in this run, or a run that ended or was
  // killed) the request asks for the rest only: a Range from the byte where
  // the first block not yet written begins, under If-Range with the first
  // answer's validator. Only a 206 from exactly there goes on; any other
  // answer starts the entry again from zero.
  Outcome ReceiveLarge(const std::string& url);
  // Every entry from the cursor on, each by a GET of its own at urlOf's
  // address, many at once (a static host has no batch endpoint). Each is
  // decoded into its temporary as it arrives and put in place when whole
  // and verified, in whatever order they end. Entries that arrived are
  // done; a Transient outcome leaves the others for the next call.
  Outcome ReceiveEach(const std::function<std::string(const File&)>& urlOf);

  const std::vector<File>& List() const { return list_; }
  size_t Cursor() const { return static_cast<size_t>(current_ - list_.begin()); }
  const File& Waiting() const { return *current_; }
  bool Done() const;  // the cursor is at the sentinel
  // Compressed bytes of the entry waiting that are written and kept for the
  // next request to go on from (0: it starts again from its first byte).
  int64_t KeptBytes() const;
  // Entries put in place (or found to differ) so far.
  int64_t Arrived() const { return arrived_; }
  const ReceiveFailure& Failure() const { return failure_; }
  int Mismatches() const { return mismatches_; }
  // Paths that arrived with another digest since last asked: their boxes
  // wait until the transfer has returned (a box inside it would stall the
  // connection into a time-out).
  std::vector<UnicodeString> TakeMismatches();

private:
  class Sink;
  class EachSink;
  class RunSink;
  // What the headers of the answer arriving said.
  struct AnswerHead {
    long status = 0;
    int64_t rangeStart = -1;  // of a Content-Range
    std::string etag, lastModified;
    std::string Validator() const;  // a strong ETag, else Last-Modified
  };
  // Reads a header line into head (a status line starts it afresh).
  static void ReadHeaderLine(std::string_view line, AnswerHead& head);
  void OnHeaderLine(std::string_view line) { ReadHeaderLine(line, head_); }
  // Before the first byte of a resumed answer: whether it goes on where
  // asked (false: the transfer stops, the entry starts again).
  bool DecideResume();
  void SaveRecord();
  void KeepOrDrop(bool cancelled);
  bool OnStreamData(const char* data, size_t length);
  bool OnBatchData(const char* data, size_t length);
  void OpenWriter();
  bool OpenLane(size_t ordinal, StreamLanes::Target& target);
  bool SettleLane(StreamLanes::Settled& settled);
  bool CommitEntry(EntryWriter& w, const UnicodeString& path);
  void RecordWriterFailure(const EntryWriter& w, const UnicodeString& path, std::string_view head);
  std::vector<File>::iterator NextEntry(std::vector<File>::iterator it) const;
  UnicodeString WriteName(const File& f, bool first) const;
  void Classify(size_t last);

  std::vector<File>& list_;
  ::Transport& transport_;
  DecodePool& pool_;
  ReceiverEvents& events_;
  DigestKind kind_;
  UnicodeString exeName_;
  std::vector<File>::iterator current_;
  std::unique_ptr<EntryWriter> writer_;
  std::unique_ptr<StreamLanes> lanes_;
  // The entry of each stream of a batch answer, by its place in the answer;
  // one more for where the list goes on after the last.
  std::vector<std::vector<File>::iterator> ordinals_;
  int64_t requestStart_ = 0;  // received_ when the request began
  int64_t received_ = 0;
  int64_t entryStart_ = 0;    // received_ when the current entry began
  ReceiveFailure failure_;
  ResumeStore* store_;
  bool resumable_ = false;     // the request under way may resume
  bool resumedEntry_ = false;  // the writer goes on from bytes of an earlier answer
  int64_t resumeFrom_ = 0;     // the byte asked for (0: all)
  std::string validator_;      // of the answer the writer's bytes came from
  AnswerHead head_;
  int64_t lastSave_ = 0;       // when the record was last written
  bool eachStarted_ = false;
  std::vector<size_t> waiting_;  // entries ReceiveEach has still to bring
  int mismatches_ = 0;
  int64_t arrived_ = 0;
  std::atomic<int64_t> heldWaiting_{0};  // bytes of held streams the pool has yet to decode
  std::vector<UnicodeString> pendingMismatches_;
};

// A server's answer shown to the user: only text (markup, control and
// non-text bytes dropped, blanks collapsed), at most a few hundred
// characters.
UnicodeString ReadableServerText(std::string_view bytes);
