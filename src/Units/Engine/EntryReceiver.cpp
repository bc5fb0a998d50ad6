#include "Units/Engine/EntryReceiver.h"
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>
#include "Platform/Platform.h"

namespace {
bool IsSentinel(const File& f) { return f.path.empty() && f.size == 0; }
UnicodeString ErrorCaption(unsigned long number) { return IntToStr(static_cast<long long>(number)); }
}  // namespace

bool ReceiveFailure::Broken() const {
  return kind == Cut || (kind == Transport && result.kind == TransferResult::Dropped);
}

bool ReceiveFailure::Transient() const {
  switch (kind) {
    case Transport:
      return result.Transient();
    case ServerError:
    case Cut:
      return true;
    case NotBzip2:
      // A "Missing" answer or a refusal will not change by asking again.
      return !Missing() && (result.httpStatus < 400 || result.httpStatus >= 500);
    default:
      return false;
  }
}

FailureBox DescribeFailure(const ReceiveFailure& f, bool batch, const UnicodeString& inUse,
                           const UnicodeString& caseHint) {
  const unsigned error = Platform::mbOK | Platform::mbIconError;
  switch (f.kind) {
    case ReceiveFailure::CannotCreate:
    case ReceiveFailure::CannotReplace:
      return {inUse, ErrorCaption(f.errorNumber), error};
    case ReceiveFailure::WriteFailed:
      return {u"Could not write " + f.path + u": the disk may be full.", ErrorCaption(f.errorNumber), error};
    case ReceiveFailure::Damaged:
      return {u"The server's data for " + f.path + u" is damaged and cannot be unpacked.",
              u"BZ_Error: " + IntToStr(f.decoderResult), error};
    case ReceiveFailure::TooLong:
      return {u"The server's data for " + f.path + u" is longer than the file list says: it was not installed.",
              u"Unable to download...", error};
    case ReceiveFailure::ExtraData:
      return {u"The server sent more data than the files it was asked for.", u"Unable to download...", error};
    default:
      break;
  }
  UnicodeString text;
  if (f.Missing()) {
    // "Missing", a separator, the path and ".bz2": the bare path remains.
    text = f.serverText.size() > 12 ? f.serverText.substr(8, f.serverText.size() - 12) : UnicodeString();
  } else {
    text = f.path;
    switch (f.kind) {
      case ReceiveFailure::NotBzip2:
        text += u"\nThe server answered: " + f.serverText;
        break;
      case ReceiveFailure::ServerError:
        text += u"\nThe server reported an error (HTTP " + IntToStr(static_cast<long long>(f.result.httpStatus)) + u").";
        break;
      case ReceiveFailure::Cut:
        text += u"\nThe server's answer ended before the file was complete.";
        break;
      default:
        text += u"\n" + Utf8ToUnicode(f.result.error);
        break;
    }
  }
  if (batch) text += u"\n" + caseHint;
  return {text, u"Unable to download...", error};
}

// ------------------------------------------------------------ the receiver

class EntryReceiver::Sink : public TransferSink {
public:
  Sink(EntryReceiver& r, bool batch) : r_(r), batch_(batch) {}
  bool OnHeader(std::string_view line) override {
    r_.OnHeaderLine(line);
    return true;
  }
  bool OnData(const char* data, size_t length) override {
    return batch_ ? r_.OnBatchData(data, length) : r_.OnStreamData(data, length);
  }

private:
  EntryReceiver& r_;
  bool batch_;
};

EntryReceiver::EntryReceiver(std::vector<File>& list, ::Transport& transport, DecodePool& pool,
                             ReceiverEvents& events, DigestKind kind, const UnicodeString& exeName, ResumeStore* store)
    : list_(list), transport_(transport), pool_(pool), events_(events), kind_(kind), exeName_(exeName),
      current_(list.begin()), store_(store) {}

// A writer kept for a resume leaves its temporary, and its record says
// where to go on.
EntryReceiver::~EntryReceiver() = default;

bool EntryReceiver::Done() const { return current_ == list_.end() || IsSentinel(*current_); }

std::vector<UnicodeString> EntryReceiver::TakeMismatches() {
  std::vector<UnicodeString> out;
  out.swap(pendingMismatches_);
  return out;
}

EntryReceiver::Outcome EntryReceiver::Receive(const TransferRequest& request, size_t last, bool batch) {
  failure_ = ReceiveFailure();
  if (batch) {
    // The streams of the answer belong to the entries from the cursor on,
    // by their place (entries of size 0 after the first expect none).
    ordinals_.clear();
    auto it = current_;
    while (it != list_.end() && !IsSentinel(*it)) {
      ordinals_.push_back(it);
      it = NextEntry(it);
    }
    ordinals_.push_back(it);
    requestStart_ = received_;
    // Small streams wait to be settled in order; enough of them for every
    // thread to have work, and few enough to keep the memory they hold low.
    const size_t lanes = 8 * static_cast<size_t>(pool_.Threads()) + 8;
    lanes_ = std::make_unique<StreamLanes>(
        pool_, [this](size_t ordinal, StreamLanes::Target& target) { return OpenLane(ordinal, target); }, lanes,
        size_t{24} << 20);
  }
  Sink sink(*this, batch);
  head_ = AnswerHead();
  failure_.result = transport_.Perform(request, sink);
  const bool cancelled = failure_.kind == ReceiveFailure::None && failure_.result.kind == TransferResult::Aborted;
  if (lanes_) {
    // Streams that arrived whole are settled even when the answer broke
    // off after them, as they would have been one by one.
    if (failure_.kind == ReceiveFailure::None && !cancelled)
      lanes_->SettleRest([this](StreamLanes::Settled& s) { return SettleLane(s); });
    lanes_.reset();
  } else if (writer_ && failure_.kind == ReceiveFailure::None && failure_.result.kind == TransferResult::Ok &&
             writer_->Finish() == EntryWriter::State::Damaged) {
    // The answer ended on bytes that cannot begin a sound rest of the stream.
    failure_.kind = ReceiveFailure::Damaged;
    failure_.path = current_->path;
    failure_.decoderResult = writer_->DecoderResult();
  }
  if (cancelled) {
    KeepOrDrop(true);
    received_ = entryStart_;
    return Outcome::Failed;
  }
  Classify(last);
  KeepOrDrop(false);
  received_ = entryStart_ + (writer_ ? writer_->CompressedIn() : 0);
  if (failure_.kind == ReceiveFailure::None) return Outcome::Complete;
  return failure_.Transient() ? Outcome::Transient : Outcome::Failed;
}

void EntryReceiver::Classify(size_t last) {
  if (failure_.kind == ReceiveFailure::None) {
    const TransferResult& r = failure_.result;
    if (r.kind == TransferResult::Ok && Cursor() > last) return;
    // A server error, a broken connection, a stall, or an answer that
    // ended before its last stream did.
    failure_.kind = r.kind != TransferResult::Ok ? ReceiveFailure::Transport
                    : r.httpStatus >= 500       ? ReceiveFailure::ServerError
                                                : ReceiveFailure::Cut;
  }
  if (failure_.path.empty() && !Done()) failure_.path = current_->path;
}

EntryReceiver::Outcome EntryReceiver::ReceiveLarge(const std::string& url) {
  TransferRequest request{url};
  resumable_ = store_ != nullptr;
  if (resumable_ && !writer_) {
    // What an earlier run left: taken when its prefix still hashes to what
    // was recorded (a file damaged on disk meanwhile is not).
    if (const auto record = store_->Find(*current_, kind_)) {
      auto w = std::make_unique<EntryWriter>(current_->path, ExpectedOf(*current_, kind_), pool_, record->point,
                                             record->decoded);
      if (w->GetState() == EntryWriter::State::Decoding && w->PrefixDigest() == record->prefix) {
        writer_ = std::move(w);
        validator_ = record->validator;
        resumedEntry_ = true;
        entryStart_ = received_;
        events_.EntryStarted(*current_, received_ == 0);
      } else {
        w->Discard();
        store_->Remove(current_->path);
      }
    }
  }
  resumeFrom_ = writer_ ? writer_->CompressedIn() : 0;
  if (resumeFrom_ > 0) {
    request.headers = {"Range: bytes=" + std::to_string(resumeFrom_) + "-", "If-Range: " + validator_};
  }
  const Outcome outcome = Receive(request, Cursor(), false);
  resumable_ = false;
  resumeFrom_ = 0;
  return outcome;
}

int64_t EntryReceiver::KeptBytes() const { return writer_ ? writer_->CompressedIn() : 0; }

void EntryReceiver::KeepOrDrop(bool cancelled) {
  // What an entry left unfinished is thrown away, and a retry starts it
  // again from its first byte; but a large entry cut off part way keeps what
  // it wrote when its answer can be asked for again from there.
  if (!writer_) return;
  const bool keep = resumable_ && writer_->GetState() == EntryWriter::State::Decoding && !validator_.empty() &&
                    writer_->Point().bit != 0 && (cancelled || failure_.Transient());
  if (keep) {
    if (!cancelled && writer_->Rewind()) {
      SaveRecord();
      return;
    }
    SaveRecord();
    writer_.reset();  // a run ending: the temporary stays for the next
    return;
  }
  if (resumable_) store_->Remove(current_->path);
  writer_->Discard();
  writer_.reset();
  resumedEntry_ = false;
}

void EntryReceiver::SaveRecord() {
  const ParallelBz2Decoder::ResumePoint point = writer_->Point();
  if (!store_ || point.bit == 0 || validator_.empty()) return;
  ResumeRecord r;
  r.path = current_->path;
  r.expected = current_->Wanted(kind_);
  r.length = current_->length;
  r.size = current_->size;
  r.validator = validator_;
  r.point = point;
  r.decoded = writer_->Decoded();
  r.prefix = writer_->PrefixDigest();
  store_->Put(r);
}

std::string EntryReceiver::AnswerHead::Validator() const {
  // A weak ETag may not go into If-Range.
  if (!etag.empty() && etag.compare(0, 2, "W/") != 0) return etag;
  return lastModified;
}

void EntryReceiver::ReadHeaderLine(std::string_view line, AnswerHead& head) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  if (line.compare(0, 5, "HTTP/") == 0) {
    head = AnswerHead();  // each answer's own (a redirect or a 100 has its own lines)
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) head.status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (name == "etag") head.etag = value;
  else if (name == "last-modified") head.lastModified = value;
  else if (name == "content-range" && value.compare(0, 6, "bytes ") == 0)
    head.rangeStart = std::strtoll(std::string(value.substr(6)).c_str(), nullptr, 10);
}

bool EntryReceiver::DecideResume() {
  const std::string validator = head_.Validator();
  if (head_.status == 206 && head_.rangeStart == resumeFrom_ && (validator.empty() || validator == validator_)) {
    received_ = entryStart_ + resumeFrom_;
    events_.Resumed(*current_, resumeFrom_);
    resumeFrom_ = 0;
    resumedEntry_ = true;
    return true;
  }
  // Not the rest of the same stream: whatever was kept goes.
  store_->Remove(current_->path);
  writer_->Discard();
  writer_.reset();
  resumedEntry_ = false;
  received_ = entryStart_;
  if (head_.status == 200) {
    resumeFrom_ = 0;  // the whole stream after all: it is decoded from its start
    return true;
  }
  // Anything else (416, a refusal of the range): asked again from zero.
  resumeFrom_ = 0;
  failure_.kind = ReceiveFailure::Cut;
  failure_.path = current_->path;
  return false;
}

std::vector<File>::iterator EntryReceiver::NextEntry(std::vector<File>::iterator it) const {
  // Entries of size 0 after the first of a request expect no stream.
  ++it;
  while (it != list_.end() && it->size == 0 && !it->path.empty()) ++it;
  return it;
}

UnicodeString EntryReceiver::WriteName(const File& f, bool first) const {
  // The running updater cannot be replaced in place: the first entry of a
  // receiver that bears its name goes to "<name>.new".
  return first && f.path == exeName_ ? f.path + u".new" : f.path;
}

bool EntryReceiver::CommitEntry(EntryWriter& w, const UnicodeString& path) {
  const EntryWriter::Outcome outcome = w.Commit();
  if (outcome == EntryWriter::Outcome::CannotReplace) {
    failure_.kind = ReceiveFailure::CannotReplace;
    failure_.path = path;
    failure_.errorNumber = w.ErrorNumber();
    return false;
  }
  if (outcome == EntryWriter::Outcome::Mismatch) {
    // The file keeps its old bytes; the phase goes on but cannot succeed.
    ++mismatches_;
    pendingMismatches_.push_back(path);
  }
  ++arrived_;
  return true;
}

void EntryReceiver::RecordWriterFailure(const EntryWriter& w, const UnicodeString& path, std::string_view head) {
  failure_.path = path;
  switch (w.GetState()) {
    case EntryWriter::State::NotBzip2:
      failure_.kind = ReceiveFailure::NotBzip2;
      failure_.serverText = ReadableServerText(head);
      break;
    case EntryWriter::State::Damaged:
      failure_.kind = ReceiveFailure::Damaged;
      failure_.decoderResult = w.DecoderResult();
      break;
    case EntryWriter::State::TooLong:
      failure_.kind = ReceiveFailure::TooLong;
      break;
    case EntryWriter::State::WriteFailed:
      failure_.kind = ReceiveFailure::WriteFailed;
      failure_.errorNumber = w.ErrorNumber();
      break;
    case EntryWriter::State::CannotCreate:
      failure_.kind = ReceiveFailure::CannotCreate;
      failure_.errorNumber = w.ErrorNumber();
      break;
    case EntryWriter::State::Decoding:
    case EntryWriter::State::Ended:
      break;
  }
}

// ------------------------------------------------------------ one stream

void EntryReceiver::OpenWriter() {
  // A large entry travels alone: its blocks are decoded on the pool.
  const bool first = received_ == 0;
  // Only an answer with a validator can be asked for again in part: without
  // one the temporary goes with the process, as any other.
  validator_ = head_.Validator();
  writer_ = std::make_unique<EntryWriter>(WriteName(*current_, first), ExpectedOf(*current_, kind_), &pool_,
                                          resumable_ && !validator_.empty());
  resumedEntry_ = false;
  entryStart_ = received_;
  events_.EntryStarted(*current_, first);
}

bool EntryReceiver::OnStreamData(const char* data, size_t length) {
  if (resumeFrom_ > 0 && writer_ && !DecideResume()) return false;
  while (length > 0) {
    if (!writer_) {
      if (Done()) {
        failure_.kind = ReceiveFailure::ExtraData;
        return false;
      }
      OpenWriter();
      if (writer_->GetState() == EntryWriter::State::CannotCreate) {
        RecordWriterFailure(*writer_, current_->path, {});
        writer_.reset();
        return false;
      }
    }
    const size_t used = writer_->Feed(data, length);
    received_ += static_cast<int64_t>(used);
    switch (writer_->GetState()) {
      case EntryWriter::State::Decoding:
        if (used < length) {  // the decoder stopped taking bytes: nothing sound can follow
          failure_.kind = ReceiveFailure::Damaged;
          failure_.path = current_->path;
          failure_.decoderResult = writer_->DecoderResult();
          return false;
        }
        break;
      case EntryWriter::State::Ended: {
        if (resumable_) store_->Remove(current_->path);
        const int mismatchesBefore = mismatches_;
        if (!CommitEntry(*writer_, current_->path)) return false;
        if (resumedEntry_ && mismatches_ != mismatchesBefore) {
          // Bytes kept from an earlier answer did not make the file: the
          // entry starts again from zero rather than failing.
          --mismatches_;
          pendingMismatches_.pop_back();
          writer_.reset();
          resumedEntry_ = false;
          failure_.kind = ReceiveFailure::Cut;
          failure_.path = current_->path;
          return false;
        }
        writer_.reset();
        current_ = NextEntry(current_);
        entryStart_ = received_;
        break;
      }
      default:
        RecordWriterFailure(*writer_, current_->path, std::string_view(data, length));
        return false;
    }
    data += used;
    length -= used;
  }
  if (resumable_ && writer_) {
    // Often enough that a killed run loses little; rarely enough to cost
    // nothing next to the decoding.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch()).count();
    if (now - lastSave_ >= 500) {
      SaveRecord();
      lastSave_ = now;
    }
  }
  events_.Progress(received_, writer_ ? writer_->CompressedIn() : 0);
  return true;
}

// ------------------------------------------------------------ a batch answer

bool EntryReceiver::OpenLane(size_t ordinal, StreamLanes::Target& target) {
  if (ordinal + 1 >= ordinals_.size()) return false;  // past the list's last entry
  const File& f = *ordinals_[ordinal];
  const bool first = ordinal == 0 && requestStart_ == 0;
  target.path = WriteName(f, first);
  target.expected = ExpectedOf(f, kind_);
  events_.EntryStarted(f, first);
  return true;
}

bool EntryReceiver::SettleLane(StreamLanes::Settled& settled) {
  current_ = ordinals_[settled.ordinal];
  EntryWriter& w = *settled.writer;
  const UnicodeString& path = current_->path;
  switch (w.GetState()) {
    case EntryWriter::State::Ended:
      if (!CommitEntry(w, path)) return false;
      current_ = ordinals_[settled.ordinal + 1];
      entryStart_ = requestStart_ + static_cast<int64_t>(settled.start + settled.length);
      return true;
    case EntryWriter::State::Decoding:
      // The decoder stopped taking bytes: nothing sound can follow.
      // Otherwise the answer ended before this stream did.
      if (settled.stalled) {
        failure_.kind = ReceiveFailure::Damaged;
        failure_.path = path;
        failure_.decoderResult = w.DecoderResult();
      }
      return false;
    default:
      RecordWriterFailure(w, path, settled.head);
      return false;
  }
}

bool EntryReceiver::OnBatchData(const char* data, size_t length) {
  size_t taken = 0;
  const StreamLanes::Fed fed =
      lanes_->Receive(data, length, [this](StreamLanes::Settled& s) { return SettleLane(s); }, taken);
  received_ += static_cast<int64_t>(taken);
  if (fed == StreamLanes::Fed::Stopped) return false;
  if (fed == StreamLanes::Fed::PastLast) {
    failure_.kind = ReceiveFailure::ExtraData;
    return false;
  }
  events_.Progress(received_, static_cast<int64_t>(lanes_->LastStreamBytes()));
  return true;
}

// ------------------------------------------------------------ one GET each

class EntryReceiver::EachSink : public TransferSink {
public:
  EachSink(EntryReceiver& r, const File& entry)
      : r_(r), entry_(entry), holding_(entry.size > 0 && entry.size <= kHeldBytes) {}

  // A stream the list says is small waits whole in memory and is decoded
  // on the pool once its answer has ended, so that the thread driving the
  // transfers only moves bytes; a larger one is decoded as it arrives.
  bool Held() const { return holding_; }

  bool OnData(const char* data, size_t length) override {
    if (head_.size() < 4096) head_.append(data, std::min(length, 4096 - head_.size()));
    if (holding_) {
      if (held_.size() + length <= static_cast<uint64_t>(entry_.size)) {
        held_.append(data, length);
        taken_ += static_cast<int64_t>(length);
        r_.received_ += static_cast<int64_t>(length);
        r_.events_.Progress(r_.received_, 0);
        return true;
      }
      // Longer than the list says: the writer judges the bytes, as it does
      // every stream's.
      holding_ = false;
      const std::string held = std::move(held_);
      held_.clear();
      r_.received_ -= taken_;
      taken_ = 0;
      if (!held.empty() && !Feed(held.data(), held.size())) return false;
    }
    return Feed(data, length);
  }

  void OnDone(const TransferResult& result) override {
    if (!holding_ || held_.empty() || result.kind != TransferResult::Ok) return;
    // Answers that arrive faster than the pool decodes them wait in memory
    // up to a bound; past it this thread decodes them itself.
    const int64_t bytes = static_cast<int64_t>(held_.size());
    const bool here = r_.heldWaiting_.fetch_add(bytes) + bytes > kHeldWaiting;
    std::shared_ptr<std::promise<void>> finished = std::make_shared<std::promise<void>>();
    decoded_ = finished->get_future();
    // Once the promise is kept the sink may be gone: nothing after it.
    auto job = [this, finished, bytes] {
      try {
        Feed(held_.data(), held_.size());
      } catch (...) {
        error_ = std::current_exception();
      }
      std::string().swap(held_);
      r_.heldWaiting_ -= bytes;
      finished->set_value();
    };
    if (here) job();
    else task_ = r_.pool_.Submit(job);
  }

  ~EachSink() override { WaitDecoded(); }

  // What became of the entry once its transfer has ended.
  Outcome Settle(const TransferResult& result, ReceiveFailure& failure) {
    WaitDecoded();
    if (error_) std::rethrow_exception(error_);
    failure = ReceiveFailure();
    failure.result = result;
    failure.path = entry_.path;
    const EntryWriter::State state = writer_ ? writer_->GetState() : EntryWriter::State::Decoding;
    if (state == EntryWriter::State::Ended && !extra_) {
      const EntryWriter::Outcome outcome = writer_->Commit();
      if (outcome == EntryWriter::Outcome::CannotReplace) {
        failure.kind = ReceiveFailure::CannotReplace;
        failure.errorNumber = writer_->ErrorNumber();
        return Outcome::Failed;
      }
      if (outcome == EntryWriter::Outcome::Mismatch) {
        ++r_.mismatches_;
        r_.pendingMismatches_.push_back(entry_.path);
      }
      ++r_.arrived_;
      return Outcome::Complete;
    }
    r_.received_ -= taken_;  // a retry brings the entry again from its start
    if (extra_) {
      failure.kind = ReceiveFailure::ExtraData;
    } else if (state != EntryWriter::State::Decoding) {
      r_.RecordWriterFailure(*writer_, entry_.path, head_);
      failure = r_.failure_;
      failure.result = result;
      r_.failure_ = ReceiveFailure();
    } else if (result.kind != TransferResult::Ok) {
      failure.kind = ReceiveFailure::Transport;
    } else if (result.httpStatus >= 500) {
      failure.kind = ReceiveFailure::ServerError;
    } else if (result.httpStatus >= 400) {
      // An empty refusal: the server has no such stream.
      failure.kind = ReceiveFailure::NotBzip2;
      failure.serverText = u"HTTP " + IntToStr(static_cast<long long>(result.httpStatus));
    } else {
      failure.kind = ReceiveFailure::Cut;
    }
    return failure.Transient() ? Outcome::Transient : Outcome::Failed;
  }

private:
  // The held stream's decoding, wherever it runs, has finished.
  void WaitDecoded() {
    if (task_) task_->RunHere();
    if (decoded_.valid()) decoded_.wait();
  }

  // Into the entry's writer; false once it takes no more. Progress is told
  // only on the thread of the transfers (a held stream's bytes were told as
  // they arrived).
  bool Feed(const char* data, size_t length) {
    if (!writer_) {
      writer_ = std::make_unique<EntryWriter>(entry_.path, ExpectedOf(entry_, r_.kind_));
      if (writer_->GetState() != EntryWriter::State::Decoding) return false;
    }
    const size_t used = writer_->Feed(data, length);
    if (!holding_) {
      taken_ += static_cast<int64_t>(used);
      r_.received_ += static_cast<int64_t>(used);
      r_.events_.Progress(r_.received_, 0);
    }
    // Bytes the stream did not take: it is damaged, or more follows it
    // than one entry's stream.
    if (used < length) {
      extra_ = writer_->GetState() == EntryWriter::State::Ended;
      return false;
    }
    return writer_->GetState() == EntryWriter::State::Decoding || writer_->GetState() == EntryWriter::State::Ended;
  }

  EntryReceiver& r_;
  const File& entry_;
  bool holding_;
  std::string held_;
  std::shared_ptr<DecodePool::Task> task_;
  std::future<void> decoded_;
  std::exception_ptr error_;
  std::unique_ptr<EntryWriter> writer_;
  std::string head_;
  int64_t taken_ = 0;
  bool extra_ = false;
};

TransferRequest EachFetch::Request(const std::string& url) const {
  TransferRequest request{url};
  if (from >= 0) request.headers.push_back("Range: bytes=" + std::to_string(from) + "-" + std::to_string(to));
  return request;
}

std::vector<EachFetch> PlanEachFetches(const std::vector<File>& list, const std::vector<size_t>& places) {
  std::vector<EachFetch> fetches;
  std::vector<size_t> bundled;
  for (size_t place : places) {
    if (list[place].offset < 0) fetches.push_back(EachFetch{list[place].src, -1, -1, {place}});
    else bundled.push_back(place);
  }
  std::sort(bundled.begin(), bundled.end(), [&](size_t a, size_t b) {
    const File &x = list[a], &y = list[b];
    return x.src != y.src ? x.src < y.src : x.offset != y.offset ? x.offset < y.offset : a < b;
  });
  for (size_t place : bundled) {
    const File& f = list[place];
    const int64_t end = f.offset + std::max<int64_t>(f.size, 1) - 1;
    EachFetch* run = fetches.empty() ? nullptr : &fetches.back();
    if (run && run->from >= 0 && run->src == f.src && f.offset <= run->to + 1 + EntryReceiver::kBundleGap &&
        std::max(run->to, end) - run->from < EntryReceiver::kRunBytes) {
      run->to = std::max(run->to, end);
      run->members.push_back(place);
    } else {
      fetches.push_back(EachFetch{f.src, f.offset, end, {place}});
    }
  }
  return fetches;
}

// One request's answer shared by the entries of a bundle it asked for: each
// byte goes to the entries whose streams hold it, by its place in the
// bundle (a 206 says where its bytes begin; a host that ignores the Range
// sends the whole bundle from its first byte). Once the last entry has its
// bytes the transfer ends: a host that goes on sending is not read on.
class EntryReceiver::RunSink : public TransferSink {
public:
  RunSink(std::vector<EachSink*> members, std::vector<const File*> entries)
      : members_(std::move(members)), entries_(std::move(entries)), done_(members_.size(), false) {}

  bool Held() const {
    for (EachSink* m : members_)
      if (!m->Held()) return false;
    return true;
  }

  bool OnHeader(std::string_view line) override {
    ReadHeaderLine(line, head_);
    return true;
  }

  bool OnData(const char* data, size_t length) override {
    const long status = head_.status;
    if (status >= 300 || status < 200) {
      // Not the bundle: a refusal or an error page goes to the first entry,
      // whose writer says what it is.
      return members_.front()->OnData(data, length);
    }
    if (position_ < 0) position_ = status == 206 && head_.rangeStart >= 0 ? head_.rangeStart : 0;
    const int64_t start = position_, end = start + static_cast<int64_t>(length);
    position_ = end;
    bool more = false;
    for (size_t k = 0; k < members_.size(); ++k) {
      if (done_[k]) continue;
      const int64_t from = entries_[k]->offset, to = from + entries_[k]->size;
      const int64_t lo = std::max(from, start), hi = std::min(to, end);
      if (lo < hi && !members_[k]->OnData(data + (lo - start), static_cast<size_t>(hi - lo))) {
        done_[k] = true;  // it takes no more: its writer says why
        continue;
      }
      if (hi == to && end >= to) {
        done_[k] = true;
        members_[k]->OnDone(TransferResult{TransferResult::Ok, status, {}});
        continue;
      }
      more = true;
    }
    // Every entry has its bytes (or will take none): nothing more is read.
    if (!more) stopped_ = true;
    return more;
  }

  // The result each entry is judged by: a transfer this sink ended itself
  // ended as far as the entries go.
  TransferResult Effective(TransferResult result) const {
    if (stopped_ && result.kind == TransferResult::Aborted) {
      result.kind = TransferResult::Ok;
      result.httpStatus = head_.status;
      result.error.clear();
    }
    return result;
  }

private:
  std::vector<EachSink*> members_;
  std::vector<const File*> entries_;
  std::vector<bool> done_;
  AnswerHead head_;
  int64_t position_ = -1;  // where in the bundle the next byte belongs
  bool stopped_ = false;
};

EntryReceiver::Outcome EntryReceiver::ReceiveEach(const std::function<std::string(const File&)>& urlOf) {
  if (!eachStarted_) {
    eachStarted_ = true;
    for (auto it = current_; it != list_.end() && !IsSentinel(*it); it = NextEntry(it))
      waiting_.push_back(static_cast<size_t>(it - list_.begin()));
  }
  failure_ = ReceiveFailure();
  std::vector<std::unique_ptr<EachSink>> sinks;
  for (size_t index : waiting_) sinks.push_back(std::make_unique<EachSink>(*this, list_[index]));
  if (!sinks.empty()) events_.EntryStarted(list_[waiting_.front()], received_ == 0);
  // The streams decoded as they arrive each hold a decoder's memory (some
  // MiB at bzip2's largest blocks): few of them at once. The held ones hold
  // at most their few KiB each: many at once, which is what hides the
  // round trips of many small files.
  std::vector<size_t> placeOf(list_.size());
  for (size_t k = 0; k < waiting_.size(); ++k) placeOf[waiting_[k]] = k;
  const std::vector<EachFetch> fetches = PlanEachFetches(list_, waiting_);
  // A fetch of a bundle's range shares its answer among its entries.
  std::vector<std::unique_ptr<RunSink>> runs(fetches.size());
  std::vector<TransferRequest> requests;
  std::vector<TransferSink*> pointers;
  std::vector<bool> held;
  for (size_t n = 0; n < fetches.size(); ++n) {
    const EachFetch& fetch = fetches[n];
    EachSink* first = sinks[placeOf[fetch.members.front()]].get();
    requests.push_back(fetch.Request(urlOf(list_[fetch.members.front()])));
    if (fetch.from < 0) {
      pointers.push_back(first);
      held.push_back(first->Held());
      continue;
    }
    std::vector<EachSink*> members;
    std::vector<const File*> entries;
    for (size_t place : fetch.members) {
      members.push_back(sinks[placeOf[place]].get());
      entries.push_back(&list_[place]);
    }
    runs[n] = std::make_unique<RunSink>(std::move(members), std::move(entries));
    pointers.push_back(runs[n].get());
    held.push_back(runs[n]->Held());
  }
  std::vector<TransferResult> results(sinks.size());
  for (const bool small : {false, true}) {
    std::vector<size_t> group;
    std::vector<TransferRequest> some;
    std::vector<TransferSink*> to;
    for (size_t n = 0; n < fetches.size(); ++n) {
      if (held[n] != small) continue;
      group.push_back(n);
      some.push_back(requests[n]);
      to.push_back(pointers[n]);
    }
    if (group.empty()) continue;
    const std::vector<TransferResult> got =
        transport_.PerformAll(some, to, small ? kHeldInFlight : kStreamedInFlight);
    for (size_t g = 0; g < group.size(); ++g) {
      const size_t n = group[g];
      for (size_t place : fetches[n].members)
        results[placeOf[place]] = runs[n] ? runs[n]->Effective(got[g]) : got[g];
    }
  }
  std::vector<size_t> again;
  bool failed = false, cancelled = false;
  for (size_t k = 0; k < sinks.size(); ++k) {
    ReceiveFailure f;
    const Outcome outcome = sinks[k]->Settle(results[k], f);
    if (outcome == Outcome::Complete) continue;
    again.push_back(waiting_[k]);
    if (f.kind == ReceiveFailure::Transport && results[k].kind == TransferResult::Aborted) {
      cancelled = true;
      continue;
    }
    // The first failure tells; one that will not mend outweighs the others.
    if (failure_.kind == ReceiveFailure::None || (outcome == Outcome::Failed && !failed)) failure_ = f;
    failed = failed || outcome == Outcome::Failed;
  }
  waiting_ = std::move(again);
  if (cancelled || failed) return Outcome::Failed;
  if (!waiting_.empty()) {
    current_ = list_.begin() + static_cast<long>(waiting_.front());
    return Outcome::Transient;
  }
  current_ = std::find_if(list_.begin(), list_.end(), IsSentinel);
  return Outcome::Complete;
}

// ------------------------------------------------------------ server texts

UnicodeString ReadableServerText(std::string_view bytes) {
  constexpr size_t kMax = 300;
  // Binary data (a damaged stream, an image) is described, never shown.
  const std::string_view head = bytes.substr(0, 512);
  const auto controls = std::count_if(head.begin(), head.end(), [](char c) {
    return static_cast<unsigned char>(c) < 32 && c != '\t' && c != '\r' && c != '\n';
  });
  if (head.find('\0') != std::string_view::npos || controls * 20 > static_cast<long>(head.size()))
    return u"(" + IntToStr(static_cast<long long>(bytes.size())) + u" bytes that are not text)";
  UnicodeString out;
  bool inTag = false, blank = false;
  for (char16_t c : Platform::AnsiToUnicode(bytes)) {
    if (out.size() >= kMax) {
      out += u"...";
      break;
    }
    if (c == u'<') inTag = true;
    if (inTag) {
      if (c == u'>') inTag = false, blank = true;
      continue;
    }
    if (c < 32 || c == 127 || (c >= 0x80 && c < 0xA0) || c == 0xFFFD) {
      blank = true;  // line ends, tabs and bytes that are no text
      continue;
    }
    if (c == u' ') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += u' ';
    blank = false;
    out += c;
  }
  return out;
}
