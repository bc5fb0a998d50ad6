/*
 * Checks local files in parallel to decide which still need downloading. CheckPhase moves critical
 * entries to the front, appends an empty sentinel entry, and starts one TCheckerThread per
 * processor; the workers share one index under one mutex. When all have finished, it sums the
 * sizes still left and drops every entry whose size a worker set to 0, meaning settled.
 */
#include "Units/Engine/CheckPhase.h"
#include <algorithm>
#include <mutex>
#include "Units/Engine/DownloaderThread.h"

bool HashFile(const UnicodeString& path, DigestKind kind, ContentDigest& digest) {
  Platform::File file(path, Platform::File::Mode::Read);
  if (!file.IsOpen()) {
    Platform::ShowMessageBox(path, IntToStr(static_cast<long long>(Platform::LastErrorNumber())), Platform::mbOK);
    return false;
  }
  ContentHasher hasher(kind);
  uint8_t block[65536];
  for (;;) {
    const long long n = file.Read(block, sizeof block);
    // A zero or negative count from Read ends the loop, and the digest covers what was read so
    // far.
    if (n <= 0) break;
    hasher.Update(block, static_cast<size_t>(n));
  }
  file.Close();
  digest = hasher.Final();
  return true;
}

bool HashFile(const UnicodeString& path, Digest& md5) {
  ContentDigest digest;
  if (!HashFile(path, DigestKind::Md5, digest)) return false;
  std::copy_n(digest.bytes.begin(), md5.size(), md5.begin());
  return true;
}

TCheckerThread::TCheckerThread(RunView* view, TMutex* mutex, int* checkIndex,
                               std::vector<File>* list, int checkMode, double timestampThreshold, DigestKind kind)
    : TThread(true),
      view_(view),
      mutex_(mutex),
      checkIndex_(checkIndex),
      list_(list),
      checkMode_(checkMode),
      timestampThreshold_(timestampThreshold),
      kind_(kind) {
  // The thread is created suspended and started only here, so Execute never sees unset members.
  Start();
}

TCheckerThread::~TCheckerThread() { WaitFor(); }

void TCheckerThread::Execute() {
  for (;;) {
    int i;
    File* taken;
    {
      std::lock_guard<TMutex> hold(*mutex_);
      i = *checkIndex_;
      currentIndex_ = i;
      taken = &(*list_)[static_cast<size_t>(i)];
      if (taken->size != 0) *checkIndex_ = i + 1;  // the sentinel is never passed
      // The queued call carries what it needs by value: it may run after
      // this worker, and the run, are gone (the view is the form's).
      Queue([view = view_, i] { view->SetBarPosition(RunBar::Total, i); });
    }
    File& entry = *taken;

    // The sentinel does not advance the index, so every worker stops on it.
    if (entry.size == 0) return;
    // A missing file keeps its size, so it stays in the list.
    if (!Platform::FileExists(entry.path)) continue;
    if (entry.once) {
      entry.size = 0;
    } else if (entry.critical || checkMode_ == 0) {
      const int64_t index = currentIndex_;
      // Synchronize waits for the main thread, which is unlike the Queue call above.
      Synchronize([this, index] { view_->SetBarPosition(RunBar::Total, index); });
      ContentDigest digest;
      // A file that cannot be opened, or whose digest differs, keeps its size.
      if (HashFile(entry.path, kind_, digest) && digest == entry.Wanted(kind_)) entry.size = 0;
    } else if (checkMode_ == 1) {
      // Only mode 1 compares timestamps; in any other mode a non-critical, non-once entry stays
      // unsettled.
      if (entry.timestamp <= timestampThreshold_) entry.size = 0;
    }
  }
}

bool TDownloaderThread::CheckPhase(std::vector<File>& list, int checkMode, double timestampThreshold) {
  if (Terminated()) return false;
  // Critical entries first, in their order.
  size_t k = 0;
  while (k < list.size() && list[k].critical) ++k;
  // With flags C N C N C, k starts at 1. The swaps give C C C N N: critical entries keep their
  // order, but the two non-critical ones end up reversed.
  for (size_t p = k + 1; p < list.size(); ++p)
    if (list[p].critical) std::swap(list[p], list[k++]);

  ShowStatus(1);
  display_.SetTotalMax(static_cast<int64_t>(list.size())).SetTotalPosition(0);
  Flush();

  TMutex mutex;
  int checkIndex = 0;
  list.emplace_back();  // the sentinel: nothing may reallocate the list from here on
  std::vector<TCheckerThread*> workers;
  const unsigned count = Platform::ProcessorCount();
  for (unsigned n = 0; n < count; ++n)
    workers.push_back(new TCheckerThread(settings_.view, &mutex, &checkIndex, &list, checkMode, timestampThreshold, Kind()));
  while (!workers.empty()) {
    // Each worker is waited for and then deleted, in reverse order of creation.
    workers.back()->WaitFor();
    delete workers.back();
    workers.pop_back();
  }

  bytesTotal_ = 0;
  // Only unsettled entries add to the total; the sentinel adds 0.
  for (const File& f : list) bytesTotal_ += f.size;
  // Entries settled (size 0) and the sentinel go; the rest keep their order.
  list.erase(std::remove_if(list.begin(), list.end(), [](const File& f) { return f.size == 0; }), list.end());
  // A fresh sentinel is added only when entries remain, so an empty list stays empty.
  if (!list.empty()) list.emplace_back();
  display_.SetStatusText(UnicodeString());
  Flush();
  return true;
}
