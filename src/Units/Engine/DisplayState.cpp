#include "Units/Engine/DisplayState.h"
#include <cstdio>
#include "Units/Skin/ALProgressBar.h"
#include "Units/Skin/ImgBtn.h"
#include "Units/Engine/StatusText.h"
#include "Vcl/Classes.h"
#include "Vcl/Controls.h"

namespace {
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

void DisplayState::FlushDisplay(const DisplayTargets& t) {
  if (labelsVisible_) {
    t.downloadLabel->SetVisible(*labelsVisible_);
    t.speedLabel->SetVisible(*labelsVisible_);
  }
  if (taskbarState_ && t.taskbar && *t.taskbar) (*t.taskbar)->SetProgressState(*taskbarState_);
  if (filePosition_) t.fileBar->SetPosition(*filePosition_);
  if (fileMax_) t.fileBar->SetMax(*fileMax_);
  if (totalPosition_) {
    t.totalBar->SetPosition(*totalPosition_);
    // The taskbar gets the bar's values as they now stand: a new maximum of
    // this same flush reaches it only with the next position.
    if (t.taskbar && *t.taskbar) (*t.taskbar)->SetProgressValue(t.totalBar->Position(), t.totalBar->Max());
  }
  if (totalMax_) t.totalBar->SetMax(*totalMax_);
  if (statusText_) {
    if (statusText_->id == 0) {
      t.statusLabel->SetCaption(statusText_->text);
    } else {
      const int k = statusText_->id < 0 ? -statusText_->id : statusText_->id;
      t.statusLabel->Tag = statusText_->id;
      const UnicodeString text = TextOf(t, k);
      t.statusLabel->SetCaption(statusText_->id < 0 ? FormatStatus(text, statusText_->text) : text);
    }
  }
  if (downloadText_) t.downloadLabel->SetCaption(*downloadText_);
  if (speedText_) t.speedLabel->SetCaption(*speedText_);
  filePosition_.reset();
  fileMax_.reset();
  totalPosition_.reset();
  totalMax_.reset();
  statusText_.reset();
  downloadText_.reset();
  speedText_.reset();
  labelsVisible_.reset();
  taskbarState_.reset();
}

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

UnicodeString SpeedText(double s) {
  if (s < 1000) return Format("%.0f B/s", s);
  if (s < 1000000) return Format("%.0f KB/s", s * 0.001);
  return Format("%.1f MB/s", s * 0.000001);
}

void ApplyButtons(const DisplayTargets& t, bool enabled) {
  t.startButton->SetEnabled(enabled);
  t.checkButton->SetEnabled(enabled);
}

void ShowCheckProgress(const DisplayTargets& t, int64_t index) {
  if (t.totalBar) t.totalBar->SetPosition(index);
}

int64_t CurrentTotalMax(const DisplayTargets& t) { return t.totalBar ? t.totalBar->Max() : 0; }

UnicodeString TextOf(const DisplayTargets& t, int id) {
  return t.texts && id >= 0 && id < t.texts->Count() ? (*t.texts)[id] : UnicodeString();
}
