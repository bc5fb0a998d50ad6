#include "Units/Engine/DownloaderThread.h"
#include <algorithm>
#include <chrono>
#include <cmath>
#include "Units/Skin/ALProgressBar.h"
#include "Units/Engine/Manifest.h"
#include "Vcl/Controls.h"
#include "Vcl/Forms.h"

TDownloaderThread::TDownloaderThread(const DownloadSettings& settings, double* lastUpdate,
                                     TTaskbarProgress** taskbarList)
    : TThread(true), settings_(settings), lastUpdate_(lastUpdate) {
  settings_.taskbar = taskbarList;
  if (settings_.address.empty() || settings_.address.back() != u'/') {
    Platform::ShowMessageBox(u"Address is not ending with \"/\"! (Did you use Setsmith?)", u"Error",
                             Platform::mbOK | Platform::mbIconError);
    Platform::ExitProcess(1);
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != 0)
    throw Exception(u"Assertion failure: curl_global_init(CURL_GLOBAL_DEFAULT) == 0 (Units\\DownloaderThread)");
  counterFrequency_ = 1000000000;  // the counter runs in nanoseconds
  strm_ = bz_stream{};
  const UnicodeString exe = Platform::ExePath();
  exeName_ = exe.substr(Platform::FolderPart(exe).size());
}

TDownloaderThread::~TDownloaderThread() {
  // The run uses this object's members: wait for it before they go.
  Terminate();
  WaitFor();
  // A run that ended the process (or, in tests, its stand-in) leaves these.
  if (curl_) curl_easy_cleanup(curl_);
  if (decoding_) BZ2_bzDecompressEnd(&strm_);
  curl_global_cleanup();
}

int64_t TDownloaderThread::Counter() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void TDownloaderThread::Flush() {
  Synchronize([this] { display_.FlushDisplay(settings_); });
}

void TDownloaderThread::ShowStatus(int id) { display_.SetStatus(id); }

void TDownloaderThread::ShowLabels(bool download, bool speed) {
  Synchronize([this, download, speed] {
    settings_.downloadLabel->SetVisible(download);
    settings_.speedLabel->SetVisible(speed);
  });
}

void TDownloaderThread::SetTaskbarState(TTaskbarProgress::State state) {
  Synchronize([this, state] {
    if (settings_.taskbar && *settings_.taskbar) (*settings_.taskbar)->SetProgressState(state);
  });
}

void TDownloaderThread::SetButtons(bool enabled) {
  buttonsEnabled_ = enabled;
  Synchronize([this] { ApplyButtons(settings_, buttonsEnabled_); });
}

UnicodeString TDownloaderThread::Text(int id) {
  // The list belongs to the UI thread, which refills it on a language
  // switch: read it there.
  UnicodeString text;
  Synchronize([&] {
    if (id >= 0 && id < settings_.texts->Count()) text = (*settings_.texts)[id];
  });
  return text;
}

void TDownloaderThread::ManifestProgress() {
  const int64_t received = manifestBody_->Size();
  display_.SetDownloadText(ManifestProgressText(received, manifestTotal_)).SetFilePosition(received).SetTotalPosition(received);
  const double seconds = static_cast<double>(Counter() - lastSample_) / static_cast<double>(counterFrequency_);
  display_.SetSpeedText(SpeedText(seconds > 0 ? received / seconds : 0));
  Flush();
}

void TDownloaderThread::StreamProgress() {
  const int64_t consumed = (static_cast<int64_t>(strm_.total_in_hi32) << 32) | strm_.total_in_lo32;
  display_.SetTotalPosition(bytesReceived_).SetFilePosition(consumed);
  display_.SetDownloadText(StreamProgressText(bytesReceived_, bytesTotal_));
  const int64_t now = Counter();
  if (now - lastSample_ > counterFrequency_) {
    const double seconds = static_cast<double>(now - lastSample_) / static_cast<double>(counterFrequency_);
    display_.SetSpeedText(SpeedText(static_cast<double>(bytesReceived_ - bytesAtSample_) / seconds));
    lastSample_ = now;
    bytesAtSample_ = bytesReceived_;
  }
  Flush();
}

void TDownloaderThread::LargeEntriesFirst(std::vector<File>& list) {
  size_t l = 0;
  while (l < list.size() && list[l].size > SingleFileThreshold) ++l;
  for (size_t p = l + 1; p < list.size(); ++p)
    if (list[p].size > SingleFileThreshold) std::swap(list[l++], list[p]);
}

void TDownloaderThread::Execute() {
  // An exception ends the run here, without its end steps; the thread layer
  // shows it with the application's report.
  Run();
}

void TDownloaderThread::FetchFailed() {
  Platform::ShowMessageBox(UnicodeString(), u"Unable to download...", Platform::mbOK | Platform::mbIconError);
  ShowStatus(3);
  Flush();
}

void TDownloaderThread::EndSteps() {
  if (curl_) curl_easy_cleanup(curl_);
  curl_ = nullptr;
  ShowLabels(false, false);
  display_.SetFileMax(1).SetFilePosition(1).SetTotalMax(1).SetTotalPosition(1);
  display_.SetDownloadText(UnicodeString()).SetSpeedText(UnicodeString());
  Flush();
  SetTaskbarState(TTaskbarProgress::NoProgress);
  SetButtons(true);
}

void TDownloaderThread::Run() {
  curl_ = curl_easy_init();
  if (!curl_) {
    FetchFailed();
    EndSteps();
    return;
  }
  ShowLabels(true, true);
  SetButtons(false);
  ShowStatus(8);
  Flush();
  if (!FetchManifest()) {
    FetchFailed();
    EndSteps();
    return;
  }
  display_.SetStatusText(UnicodeString()).SetSpeedText(UnicodeString());
  ShowLabels(false, false);
  Flush();

  FileSet files = MakeFileSet();
  File self;
  manifestBody_->SetPosition(0);
  if (!LoadManifest(*manifestBody_, files, self)) {
    EndSteps();
    return;
  }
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
  if (!CheckPhase(list, checkMode, *lastUpdate_)) {
    // Asked to stop before anything was checked: fetch nothing.
    if (curl_) curl_easy_cleanup(curl_);
    curl_ = nullptr;
    return;
  }
  LargeEntriesFirst(list);
  double newest = list.empty() ? manifestNewest : 0.0;
  if (!list.empty()) {
    auto best = list.begin();
    for (auto it = list.begin(); it != list.end(); ++it)
      if (NewerTimestamp(*best, *it)) best = it;
    newest = best->timestamp;
  }
  if (!DownloadPhase(list)) {
    Platform::ExitProcess(0);  // as the Close button does
  }
  if (newest > *lastUpdate_) {
    WriteStateFile(StateFilePath(settings_.startPath), newest);
    *lastUpdate_ = newest;
  }
  EndSteps();
}
