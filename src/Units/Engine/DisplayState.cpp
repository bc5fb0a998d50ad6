/*
 * Applies a run's pending display values to the RunView and builds the size and speed texts it
 * shows; FlushDisplay writes each set field and then resets them all.
 */
#include "Units/Engine/DisplayState.h"
#include <cstdio>

namespace {
// snprintf cuts output longer than 63 characters, so the result always fits the buffer.
UnicodeString Format(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return U(buf);
}
}  // namespace

bool DisplayState::Pending() const {
  return filePosition_ || fileMax_ || totalPosition_ || totalMax_ || statusText_ || downloadText_ || speedText_ ||
         labelsVisible_ || taskbarState_;
}

// Visibility and taskbar go first, then each bar's position before its max, then the texts.
// Resetting to a fresh object afterwards means the next flush sends only values set since this
// one.
void DisplayState::FlushDisplay(RunView& view) {
  if (labelsVisible_) view.SetLabelsVisible(*labelsVisible_);
  if (taskbarState_) view.SetTaskbarState(*taskbarState_);
  if (filePosition_) view.SetBarPosition(RunBar::File, *filePosition_);
  if (fileMax_) view.SetBarMax(RunBar::File, *fileMax_);
  if (totalPosition_) view.SetBarPosition(RunBar::Total, *totalPosition_);
  if (totalMax_) view.SetBarMax(RunBar::Total, *totalMax_);
  if (statusText_) view.SetStatus(statusText_->id, statusText_->text);
  if (downloadText_) view.SetLabelText(RunLabel::Download, *downloadText_);
  if (speedText_) view.SetLabelText(RunLabel::Speed, *speedText_);
  *this = DisplayState();
}

// Example: 1,200,000 of 3,000,000 gives "1 MB of 3 MB (40%)". Past 10^9 bytes either side switches
// to GB with one decimal.
UnicodeString StreamProgressText(int64_t received, int64_t total) {
  UnicodeString text = received <= 1000000000 ? Format("%.0lf MB of ", received * 0.000001)
                                              : Format("%.1lf GB of ", received * 0.000000001);
  text += total <= 1000000000 ? Format("%.0lf MB", total * 0.000001) : Format("%.1lf GB", total * 0.000000001);
  // A transfer with no known total (a self entry without size) shows no
  // share instead of dividing by zero.
  if (total != 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " (%u%%)", static_cast<unsigned>(received * 100 / total));
    text += U(buf);
  }
  return text;
}

UnicodeString ManifestProgressText(int64_t received, int64_t total) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.1lf MB of %.1f MB", received * 0.000001, total * 0.000001);
  return U(buf);
}

// Example: 999 gives "999 B/s", 12,345 gives "12 KB/s", and 2,300,000 gives "2.3 MB/s".
UnicodeString SpeedText(double s) {
  if (s < 1000) return Format("%.0f B/s", s);
  if (s < 1000000) return Format("%.0f KB/s", s * 0.001);
  return Format("%.1f MB/s", s * 0.000001);
}

