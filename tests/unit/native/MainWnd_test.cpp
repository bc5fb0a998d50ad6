// The twin windows on the headless window system: shaping, the drag mask,
// the hit test and the move coupling.
#include "TestSupport.h"
#include "Units/MainWnd.h"
#include "Units/Settings.h"
#include "Vcl/HeadlessWindows.h"

namespace {
std::vector<uint8_t> ArtBytes(const char* file) { return Platform::ReadWholeFile(ArtPath(file)); }

class MainWndTest : public LauncherTest {
protected:
  void SetUp() override {
    LauncherTest::SetUp();
    Platform::SetTestExePath(TempFolder() + u"launcher.exe");
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> pictures = {{-1, ArtBytes("skin.png")}};
    const char* names[] = {"check_dis", "check_up", "check_over", "start_dis", "start_up_strip", "start_over"};
    for (int base : {0, 100})
      for (int k = 0; k < 6; ++k) {
        std::string file = names[k];
        if (base) file.insert(file.find('_'), "2");
        pictures.emplace_back(base + 50 + k, ArtBytes((file + ".png").c_str()));
      }
    Platform::SetTestRcData(PackResourceId, WritePngPack(pictures));
    Platform::SetTestRcData(SettingsResourceId,
                            WriteSettingsRecord({u"", u"http://127.0.0.1:8470/", u"Vantorra", u"0", u"0", u"game.exe"}));
    for (const char* name : {"close", "min", "website", "account", "forum", "fb", "discord", "eng", "secondlang"})
      for (const char* state : {"up", "over", "down", "dis"}) {
        std::string file = std::string(name) + "_" + state + ".png", id = "DESIGN_" + file.substr(0, file.size() - 4);
        for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        Platform::SetTestRcData(Utf8ToUnicode(id), ArtBytes(file.c_str()));
      }
    for (const char* part : {"bg", "fill", "peak"})
      Platform::SetTestRcData(Utf8ToUnicode(std::string("DESIGN_BAR_") + (part[0] == 'b' ? "BG" : part[0] == 'f' ? "FILL" : "PEAK")),
                              ArtBytes((std::string("bar_") + part + ".png").c_str()));
    InstallDefaultStrings();
    // Natively any TrueType header passes for the font.
    Platform::SetTestRcData(u"CAMBRIA", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    Headless::SetScreen(Rect(0, 0, 1280, 1024));
    foregroundDrag = false;
  }
  void Start() {
    app = std::make_unique<TApplication>();
    Application = app.get();
    Application->Initialize();
    Application->MainFormOnTaskBar = true;
    Application->CreateForm(MainForm);
    Application->CreateForm(MainFormFG);
    bg = Headless::Find(MainForm->Handle());
    fg = Headless::Find(MainFormFG->Handle());
  }
  void TearDown() override {
    app.reset();
    MainForm = MainFormFG = nullptr;
    AppSettings = Settings();
    LauncherTest::TearDown();
  }
  intptr_t HitTest(TMainForm* form, int x, int y) {
    return Headless::Send(form->Handle(), WM_NCHITTEST, 0, MakePointParam(form->Left() + x, form->Top() + y));
  }
  std::unique_ptr<TApplication> app;
  const Headless::Window* bg = nullptr;
  const Headless::Window* fg = nullptr;
};

TEST_F(MainWndTest, BackgroundShowsThePremultipliedSkinAndHasNoControls) {
  Start();
  ASSERT_TRUE(bg && fg);
  EXPECT_TRUE(bg->layered);
  EXPECT_EQ(MainForm->ControlCount(), 0);
  EXPECT_EQ(bg->rect, Bounds((1280 - 849) / 2, (1024 - 645) / 2, 849, 645));
  EXPECT_EQ(fg->rect, bg->rect);
  EXPECT_TRUE(bg->visible && fg->visible);

  TPngImage skin;
  skin.LoadFromFile(ArtPath("skin.png"));
  const TBitmap& shown = bg->layeredImage;
  ASSERT_EQ(shown.Width(), 849);
  int partial = 0;
  for (int y = 0; y < skin.Height(); y += 3)
    for (int x = 0; x < skin.Width(); x += 3) {
      const uint32_t c = skin.PixelBGRA(x, y);
      const unsigned a = c >> 24;
      const uint8_t* p = shown.ScanLine(y) + 4 * x;
      ASSERT_EQ(p[3], a);
      for (int k = 0; k < 3; ++k) {
        const unsigned expected = (((c >> (8 * k)) & 0xFF) * a * 2 + 255) / 510;
        ASSERT_EQ(p[k], expected) << x << "," << y;
      }
      partial += a > 0 && a < 255;
    }
  EXPECT_GT(partial, 0) << "the skin has soft edges";
}

TEST_F(MainWndTest, ForegroundIsOwnedColourKeyedAndCutToItsControls) {
  Start();
  EXPECT_EQ(fg->owner, MainForm->Handle());
  EXPECT_EQ(bg->owner, nullptr);
  ASSERT_TRUE(fg->colorKey.has_value());
  EXPECT_EQ(*fg->colorKey, clWhite);
  ASSERT_TRUE(fg->region.has_value());
  const TRegionMask& r = *fg->region;
  EXPECT_TRUE(r.Contains(800, 10)) << "the hidden panel's rectangle is part of the shape";
  EXPECT_TRUE(r.Contains(100, 520)) << "status label";
  EXPECT_TRUE(r.Contains(754, 517)) << "overlap of total bar and status label leaves no hole";
  EXPECT_FALSE(r.Contains(420, 300)) << "the header belongs to the background window only";
  EXPECT_FALSE(r.Contains(712, 628)) << "hidden buttons are not part of it";

  TPngImage close;
  close.LoadFromFile(ArtPath("close_up.png"));
  for (int y = 0; y < close.Height(); ++y)
    for (int x = 0; x < close.Width(); ++x)
      EXPECT_EQ(r.Contains(772 + x, 149 + y), close.PixelAlpha(x, y) != 0) << x << "," << y;
}

TEST_F(MainWndTest, HitMaskMarksLabelsAndBarsButNotButtons) {
  Start();
  const TBitmap& mask = MainFormFG->HitMask();
  ASSERT_EQ(mask.PixelFormat(), TPixelFormat::pf8bit);
  struct Probe {
    int x, y;
    bool drag;
  };
  for (Probe p : {Probe{95, 452, true}, {700, 470, true}, {754, 517, true}, {620, 490, true}, {778, 155, false},
                  {710, 548, false}, {420, 560, false}, {420, 300, false}, {800, 10, false}}) {
    EXPECT_EQ(mask.ScanLine(p.y)[p.x] != 0, p.drag) << p.x << "," << p.y;
  }
}

TEST_F(MainWndTest, HitTestDragsOnSkinLabelsAndBarsOnly) {
  Start();
  EXPECT_EQ(HitTest(MainForm, 420, 300), HTCAPTION);
  EXPECT_FALSE(foregroundDrag);
  EXPECT_EQ(HitTest(MainFormFG, 100, 520), HTCAPTION);
  EXPECT_TRUE(foregroundDrag);
  EXPECT_EQ(HitTest(MainFormFG, 710, 548), HTCLIENT) << "WebsiteBtn clicks";
  EXPECT_FALSE(foregroundDrag);
  EXPECT_EQ(HitTest(MainFormFG, -5, 900), HTCLIENT) << "outside the mask";

  MainFormFG->SetEnabled(false);
  foregroundDrag = true;
  EXPECT_EQ(HitTest(MainFormFG, 100, 520), HTNOWHERE);
  EXPECT_TRUE(foregroundDrag) << "a disabled window leaves the flag alone";
}

TEST_F(MainWndTest, MovesAreCoupledOnlyAfterADragPress) {
  Start();
  const TRect start = bg->rect;
  HitTest(MainFormFG, 100, 520);  // press on the status label
  Headless::UserMove(MainFormFG->Handle(), start.Left + 30, start.Top - 20);
  EXPECT_EQ(bg->rect.Left, start.Left + 30);
  EXPECT_EQ(bg->rect.Top, start.Top - 20);
  EXPECT_EQ(Headless::ZOrder().back(), MainFormFG->Handle()) << "the foreground stays on top";

  HitTest(MainFormFG, 710, 548);  // press on a button: no drag
  Headless::UserMove(MainFormFG->Handle(), 5, 5);
  EXPECT_EQ(bg->rect.Left, start.Left + 30) << "a programmatic move is not copied back";

  Headless::UserMove(MainForm->Handle(), 200, 100);  // dragging the skin
  EXPECT_EQ(fg->rect.Left, 200);
  EXPECT_EQ(fg->rect.Top, 100);

  MainForm->SetEnabled(false);
  Headless::UserMove(MainForm->Handle(), 250, 150);
  EXPECT_EQ(fg->rect.Left, 200) << "a disabled window does not couple";
}

TEST_F(MainWndTest, CloseExitsWithZeroAndMinimiseHidesBoth) {
  Start();
  try {
    MainFormFG->CloseBtn->Click();
    FAIL() << "Close returned";
  } catch (const ProcessExit& e) {
    EXPECT_EQ(e.code, 0);
  }
  MainFormFG->MinBtn->Click();
  EXPECT_TRUE(bg->minimized);
  EXPECT_TRUE(fg->minimized);
}

TEST_F(MainWndTest, PressingAButtonClicksItButNotAfterMovingOff) {
  Start();
  int clicks = 0;
  MainFormFG->WebsiteBtn->OnClick = [&](TObject*) { ++clicks; };
  MainFormFG->MouseDownAt(TMouseButton::mbLeft, 710, 548);
  MainFormFG->MouseUpAt(TMouseButton::mbLeft, 711, 549);
  EXPECT_EQ(clicks, 1);
  MainFormFG->MouseDownAt(TMouseButton::mbLeft, 710, 548);
  MainFormFG->MouseUpAt(TMouseButton::mbLeft, 600, 300);
  EXPECT_EQ(clicks, 1);
}

TEST_F(MainWndTest, MissingSettingsAreReportedAndTheSkinIsNotShaped) {
  Platform::SetTestRcData(SettingsResourceId, {0xFF});  // half a count: unusable
  Start();
  ASSERT_GE(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, u"No settings. Please use Setsmith.exe");
  EXPECT_EQ(boxes[1].text, u"No resource!");
  EXPECT_EQ(boxes[1].flags & Platform::mbIconError, Platform::mbIconError);
  EXPECT_FALSE(bg->layered) << "start-up of the background stopped before shaping";
  EXPECT_GT(MainForm->ControlCount(), 0);
  EXPECT_TRUE(fg->region.has_value()) << "the foreground still starts";
  EXPECT_TRUE(AppSettings.baseUrl.empty());
}

TEST_F(MainWndTest, ADamagedPackEndsTheProcessBeforeAnyWindowIsShown) {
  auto pack = *Platform::LoadRcData(PackResourceId);
  pack[pack.size() / 2] ^= 1;
  Platform::SetTestRcData(PackResourceId, pack);
  try {
    Start();
    FAIL() << "started with a damaged pack";
  } catch (const ProcessExit& e) {
    EXPECT_EQ(e.code, 1);
  }
  EXPECT_FALSE(MainForm && Headless::Find(MainForm->Handle()) && Headless::Find(MainForm->Handle())->visible);
}
}  // namespace
