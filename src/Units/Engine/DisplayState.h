// What an update run shows: pending values written by the worker and
// applied on the UI thread in one synchronous flush, plus the texts that
// report sizes and speed.
#pragma once
#include <cstdint>
#include <optional>
#include "Platform/SysUtils.h"

#include "Units/Engine/RunView.h"

class DisplayState {
public:
  DisplayState& SetFilePosition(int64_t v) { return Set(filePosition_, v); }
  DisplayState& SetFileMax(int64_t v) { return Set(fileMax_, v); }
  DisplayState& SetTotalPosition(int64_t v) { return Set(totalPosition_, v); }
  DisplayState& SetTotalMax(int64_t v) { return Set(totalMax_, v); }
  DisplayState& SetStatusText(const UnicodeString& v) { return Set(statusText_, Status{0, v}); }
  // Status text id (> 0: text id; -4: text 4 followed by the suffix). The
  // text itself is looked up when the flush applies it, on the UI thread,
  // in the language shown then; the id goes into the status label's Tag.
  DisplayState& SetStatus(int id, const UnicodeString& suffix = UnicodeString()) {
    return Set(statusText_, Status{id, suffix});
  }
  DisplayState& SetDownloadText(const UnicodeString& v) { return Set(downloadText_, v); }
  DisplayState& SetSpeedText(const UnicodeString& v) { return Set(speedText_, v); }
  // The transfer's two labels (size and speed) shown or hidden together.
  DisplayState& SetLabelsVisible(bool v) { return Set(labelsVisible_, v); }
  DisplayState& SetTaskbarState(TaskbarState v) { return Set(taskbarState_, v); }
  bool Pending() const;
  // A change a player should see at once (a new status text, the labels
  // shown or hidden, the taskbar's state), as opposed to progress values
  // and their texts, which may wait for the next frame.
  bool StatePending() const { return statusText_ || labelsVisible_ || taskbarState_; }
  // Applies and clears every raised field, in the fixed order. UI thread.
  void FlushDisplay(RunView& view);

private:
  struct Status {
    int id;
    UnicodeString text;  // with id 0 the text itself, else the suffix
  };
  template <class T, class V>
  DisplayState& Set(std::optional<T>& field, V value) {
    field = T(std::move(value));
    return *this;
  }
  std::optional<int64_t> filePosition_, fileMax_, totalPosition_, totalMax_;
  std::optional<Status> statusText_;
  std::optional<UnicodeString> downloadText_, speedText_;
  std::optional<bool> labelsVisible_;
  std::optional<TaskbarState> taskbarState_;
};

// "1 MB of 3 MB (57%)" for a running transfer.
UnicodeString StreamProgressText(int64_t received, int64_t total);
// "0.5 MB of 1.2 MB" for the manifest.
UnicodeString ManifestProgressText(int64_t received, int64_t total);
// Bytes per second as "999 B/s", "12 KB/s" or "2.3 MB/s".
UnicodeString SpeedText(double bytesPerSecond);

