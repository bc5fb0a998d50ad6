/*
 * Keeps in fields what the run last set, so a test can read the bars, status and labels back; the
 * status ids and the total bar's (position, max) pairs are also logged in order.
 */
#include "Units/Engine/RecordingView.h"
#include "Units/Engine/StatusText.h"

void RecordingView::SetBarPosition(RunBar bar, int64_t position) {
  Of(bar).position = position;
  if (bar == RunBar::Total) taskbarValues.emplace_back(position, total.max);
}

void RecordingView::SetBarMax(RunBar bar, int64_t max) { Of(bar).max = max; }

void RecordingView::SetStatus(int id, const UnicodeString& textOrSuffix) {
  if (id == 0) {
    status = textOrSuffix;
    return;
  }
  statusId = id;
  statusIds.push_back(id);
  // A negative id puts the suffix into text -id through FormatStatus; an id with no text shows
  // empty.
  status = id < 0 ? FormatStatus(Text(-id), textOrSuffix) : Text(id);
}

void RecordingView::SetLabelText(RunLabel label, const UnicodeString& text) {
  (label == RunLabel::Download ? downloadText : speedText) = text;
}

UnicodeString RecordingView::Text(int id) {
  return id >= 0 && static_cast<size_t>(id) < texts.size() ? texts[static_cast<size_t>(id)] : UnicodeString();
}
