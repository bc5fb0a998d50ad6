/*
 * Checks the progress and speed texts produced for worked byte counts. It also checks that a
 * DisplayState holds chained setter calls until FlushDisplay, which hands each raised field to a
 * view once, in a fixed order, and then clears its pending set. OrderView forwards every call to
 * the recording view after logging the call's name, so the test can compare the sequence of calls.
 */
#include "TestSupport.h"
#include "Units/Engine/DisplayState.h"
#include "Units/Engine/RecordingView.h"

namespace {
TEST(DisplayTextTest, WorkedValues) {
  struct Case {
    int64_t received, total;
    const char* text;
  };
  // 1499999 of 2600000 shows whole megabytes and 57%. 1000000000 bytes still reads 1000 MB, while
  // 1000000001 switches to GB. A received count above the total gives 300%, and a total of 0 drops
  // the percentage.
  for (Case c : {Case{1499999, 2600000, "1 MB of 3 MB (57%)"}, Case{1500000000, 2000000000, "1.5 GB of 2.0 GB (75%)"},
                 Case{1000000000, 2000000000, "1000 MB of 2.0 GB (50%)"},
                 Case{1000000001, 2000000000, "1.0 GB of 2.0 GB (50%)"}, Case{300, 100, "0 MB of 0 MB (300%)"},
                 Case{5, 0, "0 MB of 0 MB"}})
    EXPECT_EQ(Narrow(StreamProgressText(c.received, c.total)), c.text) << c.received << " of " << c.total;

  struct Speed {
    double bytesPerSecond;
    const char* text;
  };
  // 999.6 B/s rounds to 1000 B/s without changing unit, while exactly 1000 becomes 1 KB/s; 999999
  // likewise stays at 1000 KB/s.
  for (Speed s : {Speed{999.6, "1000 B/s"}, Speed{1000, "1 KB/s"}, Speed{2345678, "2.3 MB/s"}, Speed{0, "0 B/s"},
                  Speed{999999, "1000 KB/s"}})
    EXPECT_EQ(Narrow(SpeedText(s.bytesPerSecond)), s.text) << s.bytesPerSecond;

  EXPECT_EQ(Narrow(ManifestProgressText(1234567, 2000000)), "1.2 MB of 2.0 MB");
}

// A flush applies every raised field once, in the fixed order, and nothing
// else; the view records the calls.
class OrderView : public RecordingView {
public:
  void SetBarPosition(RunBar bar, int64_t position) override {
    calls.push_back(bar == RunBar::File ? "file position" : "total position");
    RecordingView::SetBarPosition(bar, position);
  }
  void SetBarMax(RunBar bar, int64_t max) override {
    calls.push_back(bar == RunBar::File ? "file max" : "total max");
    RecordingView::SetBarMax(bar, max);
  }
  void SetStatus(int id, const UnicodeString& text) override {
    calls.push_back("status");
    RecordingView::SetStatus(id, text);
  }
  void SetLabelText(RunLabel label, const UnicodeString& text) override {
    calls.push_back(label == RunLabel::Download ? "download text" : "speed text");
    RecordingView::SetLabelText(label, text);
  }
  void SetLabelsVisible(bool visible) override {
    calls.push_back("labels");
    RecordingView::SetLabelsVisible(visible);
  }
  void SetTaskbarState(TaskbarState state) override {
    calls.push_back("taskbar");
    RecordingView::SetTaskbarState(state);
  }
  // Call names in the order made, each logged before the base view applies the value.
  std::vector<std::string> calls;
};

TEST(FlushTest, AppliesOnlyRaisedFieldsInOrder) {
  InstallDefaultStrings();
  OrderView v;
  // The view turns status ids into text through these loaded strings, so ids such as 8 below need
  // all 22 defaults.
  for (int id = 0; id < 22; ++id) v.texts.push_back(Platform::LoadStr(id));
  DisplayState d;
  // Set on the view and not through d: the taskbar check below expects this 50, not the 400 raised
  // alongside it.
  v.total.max = 50;
  // Raised in an order unlike the expected calls, so the recorded order can only come from
  // FlushDisplay.
  d.SetSpeedText(u"1 KB/s").SetStatus(-4, u"data\\a.bin").SetTotalMax(400).SetTotalPosition(10).SetFileMax(7)
      .SetFilePosition(3).SetDownloadText(u"1 MB").SetTaskbarState(TaskbarState::Normal).SetLabelsVisible(true);
  d.FlushDisplay(v);
  EXPECT_EQ(v.calls, (std::vector<std::string>{"labels", "taskbar", "file position", "file max", "total position",
                                               "total max", "status", "download text", "speed text"}));
  ASSERT_EQ(v.taskbarValues.size(), 1u);
  EXPECT_EQ(v.taskbarValues[0], std::make_pair(int64_t{10}, int64_t{50})) << "the taskbar sees the maximum as it stood";
  EXPECT_EQ(v.statusId, -4);
  // Id -4 with a path is shown as "Downloading " followed by that path.
  EXPECT_EQ(v.status, u"Downloading data\\a.bin");
  EXPECT_FALSE(d.Pending());

  v.calls.clear();
  d.FlushDisplay(v);  // nothing raised: nothing changes
  EXPECT_TRUE(v.calls.empty());

  d.SetStatus(8).FlushDisplay(v);
  EXPECT_EQ(v.statusId, 8);
  EXPECT_EQ(v.status, u"Downloading updates list");
  // An empty text still counts as raised: the flush replaces the status text but leaves statusId
  // as it was.
  d.SetStatusText(UnicodeString()).FlushDisplay(v);
  EXPECT_EQ(v.statusId, 8) << "a plain text keeps the id";
  EXPECT_TRUE(v.status.empty());
}
}  // namespace
