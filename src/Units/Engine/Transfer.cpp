// Moving bytes from the server to the disk: the manifest into memory, and
// every listed entry as a bzip2 stream that an entry writer decodes, hashes
// and puts in place once it is complete and verified.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include "Units/Engine/DownloaderThread.h"
#include "Units/Engine/Manifest.h"

namespace {
UnicodeString ErrorCaption(unsigned long number) { return IntToStr(static_cast<long long>(number)); }

bool IsSentinel(const File& f) { return f.path.empty() && f.size == 0; }
}  // namespace

// ------------------------------------------------------------ the manifest

class TDownloaderThread::ManifestSink : public TransferSink {
public:
  explicit ManifestSink(TDownloaderThread& t) : t_(t) {}
  bool OnHeader(std::string_view line) override {
    // HTTP/2 sends header names in lower case, HTTP/1.1 servers as they like.
    static constexpr std::string_view kName = "content-length:";
    if (line.size() < kName.size()) return true;
    for (size_t i = 0; i < kName.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return true;
    const std::string text(line.substr(line.find(':') + 1));
    long long value = 0;
    if (std::sscanf(text.c_str(), "%lld", &value) == 1) {
      // Refused before a byte of it is read.
      if (value > kMaxManifestBytes) return !(tooLarge = true);
      t_.manifestBody_->SetCapacity(value);  // no copy as it grows
      t_.manifestTotal_ = value;
      t_.display_.SetFilePosition(0).SetFileMax(value).SetTotalPosition(0).SetTotalMax(value);
      t_.Flush();
    }
    return true;
  }
  bool OnData(const char* data, size_t length) override {
    if (t_.manifestBody_->Size() + static_cast<int64_t>(length) > kMaxManifestBytes) return !(tooLarge = true);
    t_.manifestBody_->Write(data, static_cast<int64_t>(length));
    t_.ManifestProgress();
    return true;
  }

  bool tooLarge = false;

private:
  TDownloaderThread& t_;
};

namespace {
// A small answer kept whole, up to a cap.
class BoundedSink : public TransferSink {
public:
  BoundedSink(std::string& out, size_t cap) : out_(out), cap_(cap) {}
  bool OnData(const char* data, size_t length) override {
    if (out_.size() + length > cap_) return !(over = true);
    out_.append(data, length);
    return true;
  }
  bool over = false;

private:
  std::string& out_;
  size_t cap_;
};
}  // namespace

bool TDownloaderThread::CheckSignature() {
  if (!Keyed()) return true;
  const std::string url = Platform::UnicodeToAnsi(ListAddress() + u".sig");
  std::string text;
  for (int attempt = 1;; ++attempt) {
    text.clear();
    BoundedSink sink(text, 4096);
    const TransferResult result = transport_->Perform(TransferRequest{url}, sink);
    if (Terminated()) return false;
    if (result.kind == TransferResult::Ok && result.httpStatus < 300) break;
    if (sink.over) break;  // no signature is that long: refused below
    if (result.Transient() && RetryAllowed(attempt)) continue;
    Refuse(ListVerdict::Unsigned, ListHeader(), std::nullopt);
    return false;
  }
  const auto signature = ParseSignature(text);
  const std::string_view list(reinterpret_cast<const char*>(manifestBody_->Memory()),
                              static_cast<size_t>(manifestBody_->Size()));
  if (!signature || !SignedBy(list, *signature, settings_.publicKeys)) {
    Refuse(ListVerdict::BadSignature, ListHeader(), std::nullopt);
    return false;
  }
  return true;
}

bool TDownloaderThread::FetchManifest() {
  url_ = Platform::UnicodeToAnsi(settings_.address + u"files.xml");
  display_.SetLabelsVisible(true).SetSpeedText(UnicodeString());
  Flush();
  Synchronize([this] { manifestTotal_ = settings_.view->BarMax(RunBar::Total); });
  ManifestSink sink(*this);
  for (int attempt = 1;; ++attempt) {
    manifestBody_ = std::make_unique<TMemoryStream>();
    lastSample_ = Counter();
    lastResult_ = transport_->Perform(TransferRequest{url_}, sink);
    if (Terminated()) return false;
    if (sink.tooLarge) {
      Platform::ShowMessageBox(Utf8ToUnicode(url_) + u"\nThe file list is larger than " +
                                   IntToStr(kMaxManifestBytes >> 20) + u" MiB, more than the launcher reads.",
                               u"Unable to download...", Platform::mbOK | Platform::mbIconError);
      ShowStatus(3);
      Flush();
      return false;
    }
    if (lastResult_.kind == TransferResult::Ok && !lastResult_.Transient()) return true;
    if (lastResult_.Transient() && RetryAllowed(attempt)) continue;
    // A server that keeps answering with an error page: the page goes to
    // the parser, which says what it is.
    if (lastResult_.kind == TransferResult::Ok) return true;
    Platform::ShowMessageBox(Utf8ToUnicode(url_) + u"\n" + Utf8ToUnicode(lastResult_.error), u"Unable to download...",
                             Platform::mbOK | Platform::mbIconError);
    ShowStatus(3);
    Flush();
    return false;
  }
}

// ------------------------------------------------------------ the download phase

bool TDownloaderThread::CreateDirectories(const std::vector<File>& list) {
  std::set<UnicodeString> folders;
  for (const File& f : list)
    for (size_t at = f.path.find(u'\\'); at != UnicodeString::npos; at = f.path.find(u'\\', at + 1))
      folders.insert(f.path.substr(0, at));
  for (const UnicodeString& folder : folders) {
    if (folder.empty() || Platform::DirectoryExists(folder)) continue;
    if (!Platform::MakeDirectory(folder)) {
      Platform::ShowMessageBox(folder, ErrorCaption(Platform::LastErrorNumber()), Platform::mbOK);
      return false;
    }
  }
  return true;
}

bool TDownloaderThread::DownloadPhase(std::vector<File>& list) {
  // A folder that cannot be made leaves its files nowhere to go: the phase
  // fails instead of reporting every file of it.
  if (!CreateDirectories(list)) {
    ShowStatus(3);
    Flush();
    return false;
  }
  if (list.empty()) {
    ShowStatus(7);
    Flush();
    return true;
  }
  if (!Platform::ForceDirectories(Platform::FolderPart(Platform::ExeFolder() + settings_.startPath)))
    Platform::ShowMessageBox(u"Nie utworzono dla run_custom", UnicodeString(), Platform::mbOK | Platform::mbIconError);
  display_.SetTaskbarState(TaskbarState::Normal);
  current_ = list.begin();
  end_ = list.end();
  bytesReceived_ = entryStart_ = 0;
  mismatches_ = 0;
  display_.SetTotalPosition(0).SetTotalMax(bytesTotal_);
  Flush();
  lastSample_ = Counter();
  for (;;) {
    if (current_->size > SingleFileThreshold) {
      if (!SingleFile(list)) return false;
      continue;
    }
    return SendBatch(list);
  }
}

bool TDownloaderThread::SingleFile(std::vector<File>& list) {
  UnicodeString path = current_->path;
  std::replace(path.begin(), path.end(), u'\\', u'/');
  const std::string address = Platform::UnicodeToAnsi(settings_.address) + EscapeUrl(ToUtf8(path)) + ".bz2";
  url_.clear();
  for (size_t at = 0; at < address.size(); ++at) {
    if (address.compare(at, 3, "%2F") == 0) {
      url_ += '/';
      at += 2;
    } else {
      url_ += address[at];
    }
  }
  return ReceiveWithRetries(list, TransferRequest{url_}, static_cast<size_t>(current_ - list.begin())) ==
         Outcome::Complete;
}

TDownloaderThread::Outcome TDownloaderThread::ReceiveWithRetries(std::vector<File>& list,
                                                                 const TransferRequest& request, size_t last) {
  for (int attempt = 1;; ++attempt) {
    const Outcome outcome = ReceiveEntries(list, request, last);
    if (outcome != Outcome::Transient) return outcome;
    if (!RetryAllowed(attempt)) {
      ReportTransferFailure(UnicodeString(), request.postBody != nullptr);
      return Outcome::Failed;
    }
  }
}

// ------------------------------------------------------------ receiving entries

class TDownloaderThread::StreamSink : public TransferSink {
public:
  StreamSink(TDownloaderThread& t, bool batch) : t_(t), batch_(batch) {}
  bool OnData(const char* data, size_t length) override {
    return batch_ ? t_.OnBatchData(data, length) : t_.OnStreamData(data, length);
  }

private:
  TDownloaderThread& t_;
  bool batch_;
};

DecodePool& TDownloaderThread::Pool() {
  if (!pool_)
    pool_ = std::make_unique<DecodePool>(settings_.decodeThreads ? settings_.decodeThreads : Platform::ProcessorCount());
  return *pool_;
}

TDownloaderThread::Outcome TDownloaderThread::ReceiveEntries(std::vector<File>& list, const TransferRequest& request,
                                                           size_t last) {
  end_ = list.end();
  failure_ = Failure();
  const bool batch = request.postBody != nullptr;
  if (batch) {
    // The streams of the answer belong to the entries from current_ on, by
    // their place (entries of size 0 after the first expect none).
    ordinals_.clear();
    auto it = current_;
    while (it != end_ && !IsSentinel(*it)) {
      ordinals_.push_back(it);
      it = NextEntry(it);
    }
    ordinals_.push_back(it);
    requestStart_ = bytesReceived_;
    // Small streams wait to be settled in order; enough of them for every
    // thread to have work, and few enough to keep the memory they hold low.
    const size_t lanes = 8 * static_cast<size_t>(Pool().Threads()) + 8;
    lanes_ = std::make_unique<StreamLanes>(
        Pool(), [this](size_t ordinal, StreamLanes::Target& target) { return OpenLane(ordinal, target); }, lanes,
        size_t{24} << 20);
  }
  StreamSink sink(*this, batch);
  lastResult_ = transport_->Perform(request, sink);
  if (lanes_) {
    // Streams that arrived whole are settled even when the answer broke
    // off after them, as they would have been one by one.
    if (failure_.kind == Failure::None && !Terminated()) {
      lanes_->Finish();
      StreamLanes::Settled settled;
      while (lanes_->Next(true, settled) && SettleLane(settled)) {
      }
    }
    lanes_.reset();
  } else if (writer_ && failure_.kind == Failure::None && lastResult_.kind == TransferResult::Ok &&
             writer_->Finish() == EntryWriter::State::Damaged) {
    // The answer ended on bytes that cannot begin a sound rest of the stream.
    failure_ = {Failure::Damaged, current_->path, 0, writer_->DecoderResult()};
  }
  // What an entry left unfinished is thrown away; a retry starts it again
  // from its first byte.
  writer_.reset();
  bytesReceived_ = entryStart_;
  ShowMismatches();
  if (Terminated()) return Outcome::Failed;
  const bool complete = static_cast<size_t>(current_ - list.begin()) > last;
  switch (failure_.kind) {
    case Failure::None:
      if (lastResult_.kind == TransferResult::Ok && complete) return Outcome::Complete;
      // A server error, a broken connection, a stall, or an answer that
      // ended before its last stream did: worth another try.
      if (lastResult_.Transient() || lastResult_.kind == TransferResult::Ok) return Outcome::Transient;
      ReportTransferFailure(Utf8ToUnicode(lastResult_.error), request.postBody != nullptr);
      return Outcome::Failed;
    case Failure::NotBzip2:
      // A "Missing" answer or a refusal will not change by asking again.
      if (serverMessage_.compare(0, 7, u"Missing") != 0 &&
          (lastResult_.httpStatus < 400 || lastResult_.httpStatus >= 500))
        return Outcome::Transient;
      ReportTransferFailure(UnicodeString(), request.postBody != nullptr);
      return Outcome::Failed;
    case Failure::CannotCreate:
    case Failure::CannotReplace:
      Platform::ShowMessageBox(Text(16), ErrorCaption(failure_.errorNumber), Platform::mbOK | Platform::mbIconError);
      break;
    case Failure::WriteFailed:
      Platform::ShowMessageBox(u"Could not write " + failure_.path + u": the disk may be full.",
                               ErrorCaption(failure_.errorNumber), Platform::mbOK | Platform::mbIconError);
      break;
    case Failure::Damaged:
      Platform::ShowMessageBox(u"The server's data for " + failure_.path + u" is damaged and cannot be unpacked.",
                               u"BZ_Error: " + IntToStr(failure_.decoderResult), Platform::mbOK | Platform::mbIconError);
      break;
    case Failure::TooLong:
      Platform::ShowMessageBox(u"The server's data for " + failure_.path +
                                   u" is longer than the file list says: it was not installed.",
                               u"Unable to download...", Platform::mbOK | Platform::mbIconError);
      break;
    case Failure::ExtraData:
      Platform::ShowMessageBox(u"The server sent more data than the files it was asked for.", u"Unable to download...",
                               Platform::mbOK | Platform::mbIconError);
      break;
  }
  ShowStatus(3);
  Flush();
  return Outcome::Failed;
}

void TDownloaderThread::ReportTransferFailure(const UnicodeString& reason, bool batch) {
  const UnicodeString& path = current_ < end_ ? current_->path : UnicodeString();
  UnicodeString text;
  if (failure_.kind == Failure::NotBzip2 && serverMessage_.compare(0, 7, u"Missing") == 0) {
    // "Missing", a separator, the path and ".bz2": the bare path remains.
    text = serverMessage_.size() > 12 ? serverMessage_.substr(8, serverMessage_.size() - 12) : UnicodeString();
  } else {
    text = path;
    if (failure_.kind == Failure::NotBzip2) {
      text += u"\nThe server answered: " + serverMessage_;
    } else if (!reason.empty()) {
      text += u"\n" + reason;
    } else if (lastResult_.kind == TransferResult::Ok && lastResult_.httpStatus >= 500) {
      text += u"\nThe server reported an error (HTTP " + IntToStr(static_cast<long long>(lastResult_.httpStatus)) + u").";
    } else if (lastResult_.kind == TransferResult::Ok) {
      text += u"\nThe server's answer ended before the file was complete.";
    } else {
      text += u"\n" + Utf8ToUnicode(lastResult_.error);
    }
  }
  if (batch) text += u"\n" + Text(17);
  Platform::ShowMessageBox(text, u"Unable to download...", Platform::mbOK | Platform::mbIconError);
  ShowStatus(3);
  Flush();
}

void TDownloaderThread::ShowMismatches() {
  // Shown after the transfer has returned: a box waiting for the player
  // inside it would stall the connection into a time-out.
  for (const UnicodeString& path : pendingMismatches_)
    Platform::ShowMessageBox(u"Hashes mismatch!", path, Platform::mbOK | Platform::mbIconError);
  pendingMismatches_.clear();
}

std::vector<File>::iterator TDownloaderThread::NextEntry(std::vector<File>::iterator it) const {
  // Entries of size 0 after the first of a request expect no stream.
  ++it;
  while (it != end_ && it->size == 0 && !it->path.empty()) ++it;
  return it;
}

UnicodeString TDownloaderThread::WriteName(const File& f, bool firstOfSequence) const {
  // The running updater cannot be replaced in place: the first entry of a
  // transfer sequence that bears its name goes to "<name>.new".
  return firstOfSequence && f.path == exeName_ ? f.path + u".new" : f.path;
}

bool TDownloaderThread::CommitEntry(EntryWriter& w, const UnicodeString& path) {
  const EntryWriter::Outcome outcome = w.Commit();
  if (outcome == EntryWriter::Outcome::CannotReplace) {
    failure_ = {Failure::CannotReplace, path, w.ErrorNumber(), 0};
    return false;
  }
  if (outcome == EntryWriter::Outcome::Mismatch) {
    // The file keeps its old bytes; the phase goes on but cannot succeed.
    ++mismatches_;
    pendingMismatches_.push_back(path);
  }
  return true;
}

void TDownloaderThread::RecordWriterFailure(const EntryWriter& w, const UnicodeString& path, std::string_view head) {
  switch (w.GetState()) {
    case EntryWriter::State::NotBzip2:
      serverMessage_ = ReadableServerText(head);
      failure_ = {Failure::NotBzip2, path, 0, w.DecoderResult()};
      break;
    case EntryWriter::State::Damaged:
      failure_ = {Failure::Damaged, path, 0, w.DecoderResult()};
      break;
    case EntryWriter::State::TooLong:
      failure_ = {Failure::TooLong, path, 0, 0};
      break;
    case EntryWriter::State::WriteFailed:
      failure_ = {Failure::WriteFailed, path, w.ErrorNumber(), 0};
      break;
    case EntryWriter::State::CannotCreate:
      failure_ = {Failure::CannotCreate, path, w.ErrorNumber(), 0};
      break;
    case EntryWriter::State::Decoding:
    case EntryWriter::State::Ended:
      break;
  }
}

void TDownloaderThread::OpenWriter() {
  // A large entry travels alone: its blocks are decoded on the pool.
  writer_ = std::make_unique<EntryWriter>(WriteName(*current_, bytesReceived_ == 0), ExpectedOf(*current_, Kind()),
                                          &Pool());
  entryStart_ = bytesReceived_;
  display_.SetStatus(-4, current_->path).SetFilePosition(0).SetFileMax(current_->size);
  if (bytesReceived_ == 0) {
    display_.SetLabelsVisible(true).SetSpeedText(UnicodeString());
    Flush();
    bytesAtSample_ = 0;
  }
}

bool TDownloaderThread::OnStreamData(const char* data, size_t length) {
  while (length > 0) {
    if (!writer_) {
      if (current_ == end_ || IsSentinel(*current_)) {
        failure_.kind = Failure::ExtraData;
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
    bytesReceived_ += static_cast<int64_t>(used);
    switch (writer_->GetState()) {
      case EntryWriter::State::Decoding:
        if (used < length) {  // the decoder stopped taking bytes: nothing sound can follow
          failure_ = {Failure::Damaged, current_->path, 0, writer_->DecoderResult()};
          return false;
        }
        break;
      case EntryWriter::State::Ended:
        if (!CommitEntry(*writer_, current_->path)) return false;
        writer_.reset();
        current_ = NextEntry(current_);
        entryStart_ = bytesReceived_;
        break;
      default:
        RecordWriterFailure(*writer_, current_->path, std::string_view(data, length));
        return false;
    }
    data += used;
    length -= used;
  }
  StreamProgress();
  return true;
}

bool TDownloaderThread::OpenLane(size_t ordinal, StreamLanes::Target& target) {
  if (ordinal + 1 >= ordinals_.size()) return false;  // past the list's last entry
  const File& f = *ordinals_[ordinal];
  const bool first = ordinal == 0 && requestStart_ == 0;
  target.path = WriteName(f, first);
  target.expected = ExpectedOf(f, Kind());
  display_.SetStatus(-4, f.path).SetFilePosition(0).SetFileMax(f.size);
  if (first) {
    display_.SetLabelsVisible(true).SetSpeedText(UnicodeString());
    bytesAtSample_ = 0;
  }
  return true;
}

bool TDownloaderThread::SettleLane(StreamLanes::Settled& settled) {
  current_ = ordinals_[settled.ordinal];
  EntryWriter& w = *settled.writer;
  const UnicodeString& path = current_->path;
  switch (w.GetState()) {
    case EntryWriter::State::Ended: {
      if (!CommitEntry(w, path)) return false;
      current_ = ordinals_[settled.ordinal + 1];
      entryStart_ = requestStart_ + static_cast<int64_t>(settled.start + settled.length);
      return true;
    }
    case EntryWriter::State::Decoding:
      // The decoder stopped taking bytes: nothing sound can follow.
      // Otherwise the answer ended before this stream did.
      if (settled.stalled) failure_ = {Failure::Damaged, path, 0, w.DecoderResult()};
      return false;
    default:
      RecordWriterFailure(w, path, settled.head);
      return false;
  }
}

bool TDownloaderThread::OnBatchData(const char* data, size_t length) {
  StreamLanes::Settled settled;
  while (length > 0) {
    const size_t taken = lanes_->Add(data, length);
    bytesReceived_ += static_cast<int64_t>(taken);
    data += taken;
    length -= taken;
    bool progressed = taken > 0;
    while (lanes_->Next(false, settled)) {
      if (!SettleLane(settled)) return false;
      progressed = true;
    }
    if (length == 0) break;
    if (progressed) continue;
    // Enough waits to be settled, or the bytes run past the last entry's
    // stream: settle the first stream, then offer the rest again.
    if (lanes_->Next(true, settled)) {
      if (!SettleLane(settled)) return false;
      continue;
    }
    if (lanes_->Pending() == 0) {
      failure_.kind = Failure::ExtraData;
      return false;
    }
  }
  StreamProgress();
  return true;
}
