#include "Units/Engine/DownloaderThread.h"
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include "Units/Engine/CheckPhase.h"
#include "Units/Engine/Manifest.h"
#include "Units/Engine/file_utils.h"

TDownloaderThread::TDownloaderThread(const DownloadSettings& settings, double* lastUpdate)
    : TThread(true), settings_(settings), lastUpdate_(lastUpdate) {
  bases_.push_back(settings_.address);
  for (const UnicodeString& mirror : settings_.mirrors)
    if (!mirror.empty() && mirror.back() == u'/') bases_.push_back(mirror);
  if (settings_.address.empty() || settings_.address.back() != u'/') {
    Platform::ShowMessageBox(u"Address is not ending with \"/\"! (Did you use Setsmith?)", u"Error",
                             Platform::mbOK | Platform::mbIconError);
    Platform::ExitProcess(1);
  }
  counterFrequency_ = 1000000000;  // the counter runs in nanoseconds
  const UnicodeString exe = Platform::ExePath();
  exeName_ = exe.substr(Platform::FolderPart(exe).size());
}

TDownloaderThread::~TDownloaderThread() {
  // The run uses this object's members: wait for it before they go. A
  // transfer in progress sees the request and ends.
  Terminate();
  WaitFor();
}

int64_t TDownloaderThread::Counter() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void TDownloaderThread::Flush() {
  Synchronize([this] { display_.FlushDisplay(*settings_.view); });
  lastFlush_ = Counter();
}

namespace {
constexpr int64_t kFramesPerSecond = 30;
}  // namespace

void TDownloaderThread::FlushProgress() {
  // Every chunk of a transfer changes the bars and the size text. Showing
  // each costs a wait for the UI thread and a repaint, far more often than
  // a player can see, and on a slow UI that wait sets the download's pace:
  // progress is shown at a frame rate, state changes at once.
  if (!display_.StatePending() && Counter() - lastFlush_ < counterFrequency_ / kFramesPerSecond) return;
  Flush();
}

void TDownloaderThread::ShowStatus(int id) { display_.SetStatus(id); }

void TDownloaderThread::SetButtons(bool enabled) {
  buttonsEnabled_ = enabled;
  Synchronize([this] { settings_.view->SetButtonsEnabled(buttonsEnabled_); });
}

UnicodeString TDownloaderThread::Text(int id) {
  // The list belongs to the UI thread, which refills it on a language
  // switch: read it there.
  UnicodeString text;
  Synchronize([&] { text = settings_.view->Text(id); });
  return text;
}

void TDownloaderThread::ManifestProgress() {
  const int64_t received = manifestBody_->Size();
  display_.SetDownloadText(ManifestProgressText(received, manifestTotal_)).SetFilePosition(received).SetTotalPosition(received);
  const double seconds = static_cast<double>(Counter() - lastSample_) / static_cast<double>(counterFrequency_);
  display_.SetSpeedText(SpeedText(seconds > 0 ? received / seconds : 0));
  FlushProgress();
}

void TDownloaderThread::LargeEntriesFirst(std::vector<File>& list) {
  size_t l = 0;
  while (l < list.size() && TravelsAlone(list[l])) ++l;
  for (size_t p = l + 1; p < list.size(); ++p)
    if (TravelsAlone(list[p])) std::swap(list[l++], list[p]);
}

void TDownloaderThread::Execute() {
  // An exception ends the run here, without its end steps; the thread layer
  // shows it with the application's report.
  Run();
}

void TDownloaderThread::EndSteps() {
  transport_.reset();
  pool_.reset();
  display_.SetLabelsVisible(false);
  display_.SetFileMax(1).SetFilePosition(1).SetTotalMax(1).SetTotalPosition(1);
  display_.SetDownloadText(UnicodeString()).SetSpeedText(UnicodeString());
  display_.SetTaskbarState(TaskbarState::NoProgress);
  Flush();
  SetButtons(true);
}

void TDownloaderThread::Run() {
  auto factory = settings_.transport ? settings_.transport : TransportFactory(MakeCurlTransport);
  transport_ = factory(settings_.limits, [this] { return Terminated(); });
  display_.SetLabelsVisible(true);
  Flush();
  SetButtons(false);
  ShowStatus(8);
  Flush();
  if (!FetchManifest()) {
    if (!Terminated()) EndSteps();
    return;
  }
  display_.SetStatusText(UnicodeString()).SetSpeedText(UnicodeString());
  display_.SetLabelsVisible(false);
  Flush();

  FileSet files = MakeFileSet();
  File self;
  if (!CheckSignature()) {
    EndSteps();
    return;
  }
  manifestBody_->SetPosition(0);
  ManifestOptions options(Platform::UnicodeToAnsi(ListAddress()));
  options.requireSha256 = Keyed();
  ListHeader header;
  if (!LoadManifest(*manifestBody_, files, self, options, &header) || !AcceptList(header)) {
    EndSteps();
    return;
  }
  getOnly_ = header.getOnly;
  if (!self.path.empty()) {
    const int result = SelfUpdate(self);
    if (result == 1) return;
    if (result == -1) {
      EndSteps();
      return;
    }
  }
  std::vector<File> list(files.begin(), files.end());
  files.clear();

  // Every entry that survives the check is fetched and verified; when none
  // does, every entry of the manifest was found current, so its newest
  // timestamp is as safe a mark as that of a completed download.
  double manifestNewest = 0.0;
  for (const File& f : list)
    if (manifestNewest < f.timestamp) manifestNewest = f.timestamp;

  const int checkMode = (settings_.fullCheck || *lastUpdate_ == 0.0) ? 0 : 1;
  if (!CheckPhase(list, checkMode, *lastUpdate_)) return;  // asked to stop before anything was checked
  LargeEntriesFirst(list);
  double newest = list.empty() ? manifestNewest : 0.0;
  if (!list.empty()) {
    auto best = list.begin();
    for (auto it = list.begin(); it != list.end(); ++it)
      if (NewerTimestamp(*best, *it)) best = it;
    newest = best->timestamp;
  }
  if (!DownloadPhase(list)) {
    if (Terminated()) return;
    Platform::ExitProcess(0);  // as the Close button does
  }
  if (newest > *lastUpdate_) {
    WriteStateFile(StateFilePath(settings_.startPath), newest);
    *lastUpdate_ = newest;
  }
  EndSteps();
}

void TDownloaderThread::Refuse(ListVerdict verdict, const ListHeader& header, std::optional<uint64_t> floor) {
  Platform::ShowMessageBox(RefusalText(verdict, ListAddress(), header, floor), u"Update refused",
                           Platform::mbOK | Platform::mbIconError);
  ShowStatus(3);
  Flush();
}

bool TDownloaderThread::AcceptList(const ListHeader& header) {
  if (!Keyed()) return true;
  const UnicodeString statePath = StateFilePath(settings_.startPath);
  const StateRecord state = ReadStateRecord(statePath);
  const std::optional<uint64_t> floor = state.hasVersion ? std::optional<uint64_t>(state.listVersion) : std::nullopt;
  if (state.damaged) {
    Refuse(ListVerdict::StateDamaged, header, floor);
    return false;
  }
  const ListVerdict verdict = CheckListHeader(header, floor, UtcNow());
  if (verdict != ListVerdict::Accepted) {
    Refuse(verdict, header, floor);
    return false;
  }
  // Recorded at once: a list this run took stays the floor even when the
  // downloads fail, or the process is ended, afterwards.
  if (!floor || header.version > *floor) {
    Platform::ForceDirectories(Platform::FolderPart(statePath));
    StateRecord raised = state;
    raised.hasVersion = true;
    raised.listVersion = header.version;
    WriteStateRecord(statePath, raised);
  }
  return true;
}

bool TDownloaderThread::SwitchBase(const TransferResult& result) {
  // A 5xx counts whatever the transfer made of its body (an error page
  // ends it as no bzip2 data).
  const bool unreachable = result.kind == TransferResult::ConnectFailed || result.kind == TransferResult::TimedOut ||
                           result.httpStatus >= 500;
  if (!unreachable || base_ + 1 >= bases_.size()) return false;
  ++base_;
  return true;
}

void TDownloaderThread::ShowDone(int id) {
  if (base_ == 0) {
    ShowStatus(id);
    return;
  }
  // Texts 20 and 21 are 6 and 7 naming the mirror that served.
  display_.SetStatus(id == 7 ? -21 : -20, Base());
}

bool TDownloaderThread::RetryAllowed(int attempt) {
  if (attempt > settings_.limits.retries || Terminated()) return false;
  display_.SetStatus(-18, IntToStr(static_cast<long long>(attempt)) + u"/" +
                              IntToStr(static_cast<long long>(settings_.limits.retries)));
  Flush();
  Pause(settings_.limits.firstPauseMs << std::min(attempt - 1, 10));
  return !Terminated();
}

void TDownloaderThread::Pause(long ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!Terminated() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(ms, 50)));
}

