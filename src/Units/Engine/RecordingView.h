// A RunView without a window: it keeps what it was last told (and every
// taskbar call), for tests, benchmarks and fuzzers.
#pragma once
#include <utility>
#include <vector>
#include "Units/Engine/RunView.h"

class RecordingView : public RunView {
public:
  struct BarValues {
    int64_t position = 0, max = 100;
  };
  void SetBarPosition(RunBar bar, int64_t position) override;
  void SetBarMax(RunBar bar, int64_t max) override;
  int64_t BarMax(RunBar bar) override { return Of(bar).max; }
  void SetStatus(int id, const UnicodeString& textOrSuffix) override;
  void SetLabelText(RunLabel label, const UnicodeString& text) override;
  void SetLabelsVisible(bool visible) override { labelsVisible = visible; }
  void SetTaskbarState(TaskbarState state) override { taskbarStates.push_back(state); }
  void SetButtonsEnabled(bool enabled) override { buttonsEnabled = enabled; }
  UnicodeString Text(int id) override;
  void EndApplication() override { ended = true; }

  BarValues& Of(RunBar bar) { return bar == RunBar::File ? file : total; }

  std::vector<UnicodeString> texts;  // of the current language, by id
  BarValues file, total;
  int statusId = 0;
  std::vector<int> statusIds;  // every id shown, in order
  UnicodeString status, downloadText, speedText;
  bool labelsVisible = false, buttonsEnabled = true, ended = false;
  std::vector<TaskbarState> taskbarStates;
  std::vector<std::pair<int64_t, int64_t>> taskbarValues;  // the total bar's (position, max)
};
