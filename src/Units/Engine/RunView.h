// What an update run tells the window, in a few verbs. The main form
// implements them with its controls; tests, benchmarks and fuzzers use a
// RecordingView. The engine never holds a control: every call comes on the
// UI thread (through TThread::Synchronize or Queue), in the order the run
// makes it.
#pragma once
#include <cstdint>
#include "Platform/SysUtils.h"

enum class RunBar { File, Total };
enum class RunLabel { Download, Speed };
enum class TaskbarState { NoProgress, Normal };

class RunView {
public:
  virtual ~RunView() = default;
  // The two bars. The taskbar button follows the total bar's position (with
  // the maximum as it stands then).
  virtual void SetBarPosition(RunBar bar, int64_t position) = 0;
  virtual void SetBarMax(RunBar bar, int64_t max) = 0;
  virtual int64_t BarMax(RunBar bar) = 0;
  // The status line: id > 0 shows text id, id < 0 text -id followed by the
  // suffix, both in the language shown then (the id is kept, so that a
  // language switch shows the same message); id 0 shows the text itself and
  // keeps the id shown before.
  virtual void SetStatus(int id, const UnicodeString& textOrSuffix) = 0;
  // The transfer's size and speed texts, shown or hidden together.
  virtual void SetLabelText(RunLabel label, const UnicodeString& text) = 0;
  virtual void SetLabelsVisible(bool visible) = 0;
  virtual void SetTaskbarState(TaskbarState state) = 0;
  // Start and Full check, together.
  virtual void SetButtonsEnabled(bool enabled) = 0;
  // Text id of the current language (empty when it has none).
  virtual UnicodeString Text(int id) = 0;
  // The launcher is to end (its replacement is on its way).
  virtual void EndApplication() = 0;
};
