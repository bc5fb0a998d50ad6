// Moving bytes from the server to the disk: the manifest into memory, and
// every listed entry through a receiver, one request after another.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include "Units/Engine/DownloaderThread.h"
#include "Units/Engine/Manifest.h"

namespace {
UnicodeString ErrorCaption(unsigned long number) { return IntToStr(static_cast<long long>(number)); }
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
  // A publish replaces the list and its signature one after the other: a
  // run that fetched one of each side of it sees them disagree. Both are
  // fetched once more before the list is refused.
  for (int pass = 1;; ++pass) {
    const ListVerdict verdict = SignatureVerdict();
    if (verdict == ListVerdict::Accepted) return true;
    if (Terminated()) return false;
    if (pass == 1) {
      Pause(settings_.limits.firstPauseMs);
      if (!Terminated() && FetchManifest()) continue;
      return false;
    }
    Refuse(verdict, ListHeader(), std::nullopt);
    return false;
  }
}

ListVerdict TDownloaderThread::SignatureVerdict() {
  const std::string url = Platform::UnicodeToAnsi(ListAddress() + u".sig");
  std::string text;
  for (int attempt = 1;; ++attempt) {
    text.clear();
    BoundedSink sink(text, 4096);
    const TransferResult result = transport_->Perform(TransferRequest{url}, sink);
    if (Terminated()) return ListVerdict::Unsigned;
    if (result.kind == TransferResult::Ok && result.httpStatus < 300) break;
    if (sink.over) break;  // no signature is that long: refused below
    if (result.Transient() && RetryAllowed(attempt)) continue;
    return ListVerdict::Unsigned;
  }
  const auto signature = ParseSignature(text);
  const std::string_view list(reinterpret_cast<const char*>(manifestBody_->Memory()),
                              static_cast<size_t>(manifestBody_->Size()));
  return signature && SignedBy(list, *signature, settings_.publicKeys) ? ListVerdict::Accepted
                                                                      : ListVerdict::BadSignature;
}

bool TDownloaderThread::FetchManifest() {
  std::string url = Platform::UnicodeToAnsi(ListAddress());
  display_.SetLabelsVisible(true).SetSpeedText(UnicodeString());
  Flush();
  Synchronize([this] { manifestTotal_ = settings_.view->BarMax(RunBar::Total); });
  ManifestSink sink(*this);
  for (int attempt = 1;; ++attempt) {
    manifestBody_ = std::make_unique<TMemoryStream>();
    lastSample_ = Counter();
    const TransferResult result = transport_->Perform(TransferRequest{url}, sink);
    if (Terminated()) return false;
    if (sink.tooLarge) {
      Platform::ShowMessageBox(Utf8ToUnicode(url) + u"\nThe file list is larger than " +
                                   IntToStr(kMaxManifestBytes >> 20) + u" MiB, more than the launcher reads.",
                               u"Unable to download...", Platform::mbOK | Platform::mbIconError);
      ShowStatus(3);
      Flush();
      return false;
    }
    if (result.kind == TransferResult::Ok && !result.Transient()) return true;
    // The list (and its signature) come from the first address that answers.
    if (SwitchBase(result)) {
      url = Platform::UnicodeToAnsi(ListAddress());
      --attempt;
      continue;
    }
    if (result.Transient() && RetryAllowed(attempt)) continue;
    // A server that keeps answering with an error page: the page goes to
    // the parser, which says what it is.
    if (result.kind == TransferResult::Ok) return true;
    Platform::ShowMessageBox(Utf8ToUnicode(url) + u"\n" + Utf8ToUnicode(result.error), u"Unable to download...",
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
  // Large downloads an earlier run left part way: kept for the entries
  // still to fetch with the same digest, removed for all others.
  ResumeStore store(Platform::ExeFolder() + ResumeStore::kFileName);
  store.Prune(list, Kind());
  if (list.empty()) {
    ShowDone(7);
    Flush();
    return true;
  }
  if (!Platform::ForceDirectories(Platform::FolderPart(Platform::ExeFolder() + settings_.startPath)))
    Platform::ShowMessageBox(u"Nie utworzono dla run_custom", UnicodeString(), Platform::mbOK | Platform::mbIconError);
  display_.SetTaskbarState(TaskbarState::Normal);
  display_.SetTotalPosition(0).SetTotalMax(bytesTotal_);
  Flush();
  lastSample_ = Counter();
  EntryReceiver receiver(list, *transport_, Pool(), *this, Kind(), exeName_, &store);
  while (!receiver.Done() && TravelsAlone(receiver.Waiting()))
    if (!SingleFile(receiver)) return false;
  return getOnly_ ? SendEach(receiver) : SendBatch(receiver);
}

std::string TDownloaderThread::EntryUrl(const File& entry) const {
  if (!entry.src.empty()) return Platform::UnicodeToAnsi(Base()) + entry.src;
  UnicodeString path = entry.path;
  std::replace(path.begin(), path.end(), u'\\', u'/');
  const std::string address = Platform::UnicodeToAnsi(Base()) + EscapeUrl(ToUtf8(path)) + ".bz2";
  std::string url;
  for (size_t at = 0; at < address.size(); ++at) {
    if (address.compare(at, 3, "%2F") == 0) {
      url += '/';
      at += 2;
    } else {
      url += address[at];
    }
  }
  return url;
}

bool TDownloaderThread::SingleFile(EntryReceiver& receiver) {
  const File& entry = receiver.Waiting();
  return Request(receiver, [&] { return receiver.ReceiveLarge(EntryUrl(entry)); }, false);
}

bool TDownloaderThread::SendEach(EntryReceiver& receiver) {
  if (!receiver.Done() &&
      !Request(receiver, [&] { return receiver.ReceiveEach([this](const File& f) { return EntryUrl(f); }); }, false))
    return false;
  if (receiver.Mismatches()) ShowStatus(3);
  else ShowDone(6);
  Flush();
  return receiver.Mismatches() == 0;
}

bool TDownloaderThread::Request(EntryReceiver& receiver, const std::function<EntryReceiver::Outcome()>& attempt,
                                bool batch) {
  for (int n = 1;; ++n) {
    const int64_t arrived = receiver.Arrived();
    const size_t cursor = receiver.Cursor();
    const int64_t kept = receiver.KeptBytes();
    const EntryReceiver::Outcome outcome = attempt();
    ShowMismatches(receiver);
    if (Terminated()) return false;
    if (outcome == EntryReceiver::Outcome::Complete) return true;
    // Another address, at once: what one server lacks, a mirror may have.
    if (outcome == EntryReceiver::Outcome::Transient && SwitchBase(receiver.Failure().result)) {
      --n;
      continue;
    }
    // A try that brought entries, or whole blocks of the large one, counts
    // anew: the tries bound failures in a row, not a long download's breaks.
    // Each such try takes the phase nearer its end (its bytes are bounded by
    // the list), so there are no more of them than entries and blocks. When
    // the connection broke (an HTTP/2 server ends a connection after so many
    // requests; a link drops), not the server saying it is in trouble, the
    // rest is asked for at once.
    const bool progressed = receiver.Arrived() > arrived ||
                            (receiver.Cursor() == cursor && receiver.KeptBytes() > kept);
    if (outcome == EntryReceiver::Outcome::Transient && progressed && settings_.limits.retries > 0) {
      if (receiver.Failure().Broken()) {
        n = 0;
        continue;
      }
      n = 1;
    }
    if (outcome == EntryReceiver::Outcome::Transient && RetryAllowed(n)) continue;
    if (!Terminated()) ReportFailure(receiver.Failure(), batch);
    return false;
  }
}

void TDownloaderThread::ReportFailure(const ReceiveFailure& failure, bool batch) {
  const FailureBox box = DescribeFailure(failure, batch, Text(16), Text(17));
  Platform::ShowMessageBox(box.text, box.caption, box.flags);
  ShowStatus(3);
  Flush();
}

void TDownloaderThread::ShowMismatches(EntryReceiver& receiver) {
  for (const UnicodeString& path : receiver.TakeMismatches())
    Platform::ShowMessageBox(u"Hashes mismatch!", path, Platform::mbOK | Platform::mbIconError);
}

DecodePool& TDownloaderThread::Pool() {
  if (!pool_)
    pool_ = std::make_unique<DecodePool>(settings_.decodeThreads ? settings_.decodeThreads : Platform::ProcessorCount());
  return *pool_;
}

void TDownloaderThread::EntryStarted(const File& entry, bool first) {
  display_.SetStatus(-4, entry.path).SetFilePosition(0).SetFileMax(entry.size);
  if (first) {
    display_.SetLabelsVisible(true).SetSpeedText(UnicodeString());
    bytesAtSample_ = 0;
  }
}

void TDownloaderThread::Resumed(const File& entry, int64_t offset) {
  // "Resuming at 1,234 MB": the offset in whole megabytes, grouped by
  // thousands; the file bar starts where the entry goes on.
  std::string digits = std::to_string((offset + 500000) / 1000000);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<size_t>(at), ",");
  display_.SetStatus(-19, U(digits) + u" MB").SetFilePosition(offset).SetFileMax(entry.size);
  Flush();
}

void TDownloaderThread::Progress(int64_t received, int64_t entryBytes) {
  display_.SetTotalPosition(received).SetFilePosition(entryBytes);
  display_.SetDownloadText(StreamProgressText(received, bytesTotal_));
  const int64_t now = Counter();
  if (now - lastSample_ > counterFrequency_) {
    const double seconds = static_cast<double>(now - lastSample_) / static_cast<double>(counterFrequency_);
    display_.SetSpeedText(SpeedText(static_cast<double>(received - bytesAtSample_) / seconds));
    lastSample_ = now;
    bytesAtSample_ = received;
  }
  FlushProgress();
}
