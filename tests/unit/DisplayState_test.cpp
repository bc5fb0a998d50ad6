#include "TestSupport.h"
#include "Units/Skin/ALProgressBar.h"
#include "Units/Engine/DisplayState.h"
#include "Units/Skin/ImgBtn.h"
#include "Units/Shell/Taskbar.h"

namespace {
TEST(DisplayTextTest, WorkedValues) {
  struct Case {
    int64_t received, total;
    const char* text;
  };
  for (Case c : {Case{1499999, 2600000, "1 MB of 3 MB (57%)"}, Case{1500000000, 2000000000, "1.5 GB of 2.0 GB (75%)"},
                 Case{1000000000, 2000000000, "1000 MB of 2.0 GB (50%)"},
                 Case{1000000001, 2000000000, "1.0 GB of 2.0 GB (50%)"}, Case{300, 100, "0 MB of 0 MB (300%)"},
                 Case{5, 0, "0 MB of 0 MB"}})
    EXPECT_EQ(Narrow(StreamProgressText(c.received, c.total)), c.text) << c.received << " of " << c.total;

  struct Speed {
    double bytesPerSecond;
    const char* text;
  };
  for (Speed s : {Speed{999.6, "1000 B/s"}, Speed{1000, "1 KB/s"}, Speed{2345678, "2.3 MB/s"}, Speed{0, "0 B/s"},
                  Speed{999999, "1000 KB/s"}})
    EXPECT_EQ(Narrow(SpeedText(s.bytesPerSecond)), s.text) << s.bytesPerSecond;

  EXPECT_EQ(Narrow(ManifestProgressText(1234567, 2000000)), "1.2 MB of 2.0 MB");
}

class FlushTest : public LauncherTest {
protected:
  void SetUp() override {
    LauncherTest::SetUp();
    InstallDefaultStrings();
    for (int id = 0; id < 19; ++id) texts.Add(Platform::LoadStr(id));
    t = DisplayTargets{new TLabel(&owner), new TLabel(&owner),  new TLabel(&owner), new TALProgressBar(&owner),
                       new TALProgressBar(&owner), new TImgBtn(&owner), new TImgBtn(&owner), &texts, &taskbar};
  }
  TComponent owner{nullptr};
  TStringList texts;
  RecordingTaskbar recorder;
  TTaskbarProgress* taskbar = &recorder;
  DisplayTargets t;
};

TEST_F(FlushTest, AppliesOnlyRaisedFieldsInOrder) {
  DisplayState d;
  t.totalBar->SetMax(50);
  d.SetTotalPosition(10).SetTotalMax(400).SetStatus(-4, u"data\\a.bin").SetSpeedText(u"1 KB/s");
  d.FlushDisplay(t);
  EXPECT_EQ(t.totalBar->Position(), 10);
  EXPECT_EQ(t.totalBar->Max(), 400);
  ASSERT_EQ(recorder.values.size(), 1u);
  EXPECT_EQ(recorder.values[0], std::make_pair(int64_t{10}, int64_t{50})) << "the taskbar sees the maximum as it stood";
  EXPECT_EQ(t.statusLabel->Tag, -4);
  EXPECT_EQ(t.statusLabel->Caption(), u"Downloading data\\a.bin");
  EXPECT_EQ(t.speedLabel->Caption(), u"1 KB/s");
  EXPECT_FALSE(d.Pending());

  t.downloadLabel->SetCaption(u"kept");
  d.FlushDisplay(t);  // nothing raised: nothing changes
  EXPECT_EQ(t.downloadLabel->Caption(), u"kept");
  EXPECT_EQ(recorder.values.size(), 1u);

  d.SetStatus(8).FlushDisplay(t);
  EXPECT_EQ(t.statusLabel->Tag, 8);
  EXPECT_EQ(t.statusLabel->Caption(), u"Downloading updates list");
  d.SetStatusText(UnicodeString()).FlushDisplay(t);
  EXPECT_EQ(t.statusLabel->Tag, 8) << "a plain text keeps the id";
  EXPECT_TRUE(t.statusLabel->Caption().empty());

  taskbar = nullptr;  // before Windows 7: the bars still move
  d.SetTotalPosition(20).FlushDisplay(t);
  EXPECT_EQ(t.totalBar->Position(), 20);
}

TEST_F(FlushTest, ButtonsGoTogether) {
  ApplyButtons(t, false);
  EXPECT_FALSE(t.startButton->Enabled() || t.checkButton->Enabled());
  ApplyButtons(t, true);
  EXPECT_TRUE(t.startButton->Enabled() && t.checkButton->Enabled());
}
}  // namespace
