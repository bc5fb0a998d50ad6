// The twin windows on the headless window system: shaping, the drag mask,
// the hit test and the move coupling.
#include "TestSupport.h"
#include "Units/Shell/MainWnd.h"
#include "Units/Shell/Settings.h"
#include "Vcl/HeadlessWindows.h"

namespace {
std::vector<uint8_t> ArtBytes(const char* file) { return Platform::ReadWholeFile(ArtPath(file)); }
// The form starts an update run; these tests are about the form, so its
// run gets an address that fails at once, without any network.
const char16_t* const kNoServer = u"none://launcher.test/";

class MainWndTest : public LauncherTest {
protected:
  void SetUp() override {
    LauncherTest::SetUp();
    // The launcher's path lies in a folder of its own for each test. The game path and the
    // shortcut are checked relative to it.
    Platform::SetTestExePath(TempFolder() + u"launcher.exe");
    // Pack ids: -1 is the skin. 50 to 55 and 150 to 155 are the six button pictures of the first
    // and second language.
    pictures = {{-1, ArtBytes("skin.png")}};
    const char* names[] = {"check_dis", "check_up", "check_over", "start_dis", "start_up_strip", "start_over"};
    for (int base : {0, 100})
      for (int k = 0; k < 6; ++k) {
        std::string file = names[k];
        // Second-language files put a 2 before the first underscore, so check_dis becomes
        // check2_dis.
        if (base) file.insert(file.find('_'), "2");
        pictures.emplace_back(base + 50 + k, ArtBytes((file + ".png").c_str()));
      }
    Platform::SetTestRcData(PackResourceId, WritePngPack(pictures));
    // The third field is the name used for the shortcut, the fourth turns the shortcut off when it
    // is 1, and the last is the game to start.
    Platform::SetTestRcData(SettingsResourceId,
                            WriteSettingsRecord({u"", kNoServer, u"Vantorra", u"0", u"0", u"game.exe"}));
    for (const char* name : {"close", "min", "website", "account", "forum", "fb", "discord", "eng", "secondlang"})
      for (const char* state : {"up", "over", "down", "dis"}) {
        // For example, close_up.png is stored under the resource name DESIGN_CLOSE_UP.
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
    // The forms centre themselves on this 1280×1024 screen, and the rectangle checks rely on that.
    Headless::SetScreen(Rect(0, 0, 1280, 1024));
    // The drag flag is shared state, so each test starts with it cleared.
    foregroundDrag = false;
  }
  // Creates the background form first, then the foreground. bg and fg are the headless windows
  // behind their handles.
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
  // Application points into app, so both are dropped together. AppSettings returns to its default
  // for the next test or loop pass.
  void TearDown() override {
    app.reset();
    MainForm = MainFormFG = nullptr;
    AppSettings = Settings();
    LauncherTest::TearDown();
  }
  // x and y are relative to the form. The message takes screen points, so the form's position is
  // added.
  intptr_t HitTest(TMainForm* form, int x, int y) {
    return Headless::Send(form->Handle(), WM_NCHITTEST, 0, MakePointParam(form->Left() + x, form->Top() + y));
  }
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> pictures;  // of the image pack
  std::unique_ptr<TApplication> app;
  const Headless::Window* bg = nullptr;
  const Headless::Window* fg = nullptr;
};

TEST_F(MainWndTest, BackgroundShowsThePremultipliedSkinAndHasNoControls) {
  Start();
  ASSERT_TRUE(bg && fg);
  EXPECT_TRUE(bg->layered);
  EXPECT_EQ(MainForm->ControlCount(), 0);
  // (1280 − 849) / 2 = 215 and (1024 − 645) / 2 = 189: the 849×645 skin centred on the screen.
  EXPECT_EQ(bg->rect, Bounds((1280 - 849) / 2, (1024 - 645) / 2, 849, 645));
  EXPECT_EQ(fg->rect, bg->rect);
  EXPECT_TRUE(bg->visible && fg->visible);

  TPngImage skin;
  skin.LoadFromFile(ArtPath("skin.png"));
  const TBitmap& shown = bg->layeredImage;
  ASSERT_EQ(shown.Width(), 849);
  int partial = 0;
  // Every third pixel in each direction is sampled, which is enough to meet the soft edges.
  for (int y = 0; y < skin.Height(); y += 3)
    for (int x = 0; x < skin.Width(); x += 3) {
      const uint32_t c = skin.PixelBGRA(x, y);
      const unsigned a = c >> 24;
      const uint8_t* p = shown.ScanLine(y) + 4 * x;
      ASSERT_EQ(p[3], a);
      for (int k = 0; k < 3; ++k) {
        // This is the channel times alpha over 255, rounded to nearest. For example, c = 200 and a
        // = 128 give (51200 + 255) / 510 = 100.
        const unsigned expected = (((c >> (8 * k)) & 0xFF) * a * 2 + 255) / 510;
        ASSERT_EQ(p[k], expected) << x << "," << y;
      }
      partial += a > 0 && a < 255;
    }
  EXPECT_GT(partial, 0) << "the skin has soft edges";
}

TEST_F(MainWndTest, ForegroundIsOwnedColourKeyedAndCutToItsControls) {
  Start();
  // The foreground's owner is the background window, which itself has no owner.
  EXPECT_EQ(fg->owner, MainForm->Handle());
  EXPECT_EQ(bg->owner, nullptr);
  ASSERT_TRUE(fg->colorKey.has_value());
  // White pixels of the foreground are keyed out. The region cuts it further, to its controls.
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
  // At 772,149, a pixel belongs to the region exactly where the close picture's alpha is not zero.
  for (int y = 0; y < close.Height(); ++y)
    for (int x = 0; x < close.Width(); ++x)
      EXPECT_EQ(r.Contains(772 + x, 149 + y), close.PixelAlpha(x, y) != 0) << x << "," << y;
}

TEST_F(MainWndTest, HitMaskMarksLabelsAndBarsButNotButtons) {
  Start();
  const TBitmap& mask = MainFormFG->HitMask();
  // One byte per pixel. A non-zero byte marks a spot where pressing drags the window.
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
  // The skin drags anywhere but leaves foregroundDrag unset. A drag pressed on the foreground sets
  // it, and a press on a button clears it.
  EXPECT_EQ(HitTest(MainForm, 420, 300), HTCAPTION);
  EXPECT_FALSE(foregroundDrag);
  EXPECT_EQ(HitTest(MainFormFG, 100, 520), HTCAPTION);
  EXPECT_TRUE(foregroundDrag);
  EXPECT_EQ(HitTest(MainFormFG, 710, 548), HTCLIENT) << "WebsiteBtn clicks";
  EXPECT_FALSE(foregroundDrag);
  EXPECT_EQ(HitTest(MainFormFG, -5, 900), HTCLIENT) << "outside the mask";

  MainFormFG->SetEnabled(false);
  foregroundDrag = true;
  // A disabled foreground answers HTNOWHERE even on a spot that drags.
  EXPECT_EQ(HitTest(MainFormFG, 100, 520), HTNOWHERE);
  EXPECT_TRUE(foregroundDrag) << "a disabled window leaves the flag alone";
}

TEST_F(MainWndTest, MovesAreCoupledOnlyAfterADragPress) {
  Start();
  const TRect start = bg->rect;
  HitTest(MainFormFG, 100, 520);  // press on the status label
  // After a drag press on the foreground, a user move of it moves the background to the same
  // place.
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

  // Once the background is disabled, its moves are no longer copied to the foreground.
  MainForm->SetEnabled(false);
  Headless::UserMove(MainForm->Handle(), 250, 150);
  EXPECT_EQ(fg->rect.Left, 200) << "a disabled window does not couple";
}

TEST_F(MainWndTest, CloseExitsWithZeroAndMinimiseHidesBoth) {
  Start();
  try {
    // Closing exits through the exit hook, which throws ProcessExit instead of ending the process.
    MainFormFG->CloseBtn->Click();
    FAIL() << "Close returned";
  } catch (const ProcessExit& e) {
    EXPECT_EQ(e.code, 0);
  }
  MainFormFG->MinBtn->Click();
  // Minimising from the foreground minimises both windows.
  EXPECT_TRUE(bg->minimized);
  EXPECT_TRUE(fg->minimized);
}

TEST_F(MainWndTest, PressingAButtonClicksItButNotAfterMovingOff) {
  Start();
  int clicks = 0;
  MainFormFG->WebsiteBtn->OnClick = [&](TObject*) { ++clicks; };
  MainFormFG->MouseDownAt(TMouseButton::mbLeft, 710, 548);
  // Releasing within the button clicks it. Releasing at 600,300, off the button, does not.
  MainFormFG->MouseUpAt(TMouseButton::mbLeft, 711, 549);
  EXPECT_EQ(clicks, 1);
  MainFormFG->MouseDownAt(TMouseButton::mbLeft, 710, 548);
  MainFormFG->MouseUpAt(TMouseButton::mbLeft, 600, 300);
  EXPECT_EQ(clicks, 1);
}

TEST_F(MainWndTest, MissingSettingsAreReportedAndTheRunRefusesTheEmptyAddress) {
  Platform::SetTestRcData(SettingsResourceId, {0xFF});  // half a count: unusable
  try {
    Start();
    FAIL() << "started without a server address";
  } catch (const ProcessExit& e) {
    EXPECT_EQ(e.code, 1);
  }
  // Three boxes in order: the missing settings, the missing resource, then the address check
  // failing on the empty base URL. The process exits with code 1.
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].text, u"No settings. Please use Setsmith.exe");
  EXPECT_EQ(boxes[1].text, u"No resource!");
  EXPECT_EQ(boxes[1].flags & Platform::mbIconError, Platform::mbIconError);
  EXPECT_EQ(boxes[2].text, u"Address is not ending with \"/\"! (Did you use Setsmith?)");
  EXPECT_EQ(boxes[2].caption, u"Error");
  bg = Headless::Find(MainForm->Handle());
  EXPECT_FALSE(bg->layered) << "start-up of the background stopped before shaping";
  EXPECT_GT(MainForm->ControlCount(), 0);
  EXPECT_TRUE(Headless::Find(MainFormFG->Handle())->region.has_value()) << "the foreground still started";
  EXPECT_TRUE(AppSettings.baseUrl.empty());
}

TEST_F(MainWndTest, ADamagedPackEndsTheProcessBeforeAnyWindowIsShown) {
  auto pack = *Platform::LoadRcData(PackResourceId);
  // Flips one bit in the middle of the pack that SetUp wrote.
  pack[pack.size() / 2] ^= 1;
  Platform::SetTestRcData(PackResourceId, pack);
  try {
    Start();
    FAIL() << "started with a damaged pack";
  } catch (const ProcessExit& e) {
    EXPECT_EQ(e.code, 1);
  }
  // Passes unless a background window exists and was shown. A null form or a missing window also
  // passes.
  EXPECT_FALSE(MainForm && Headless::Find(MainForm->Handle()) && Headless::Find(MainForm->Handle())->visible);
}
}  // namespace

namespace {
// The second language's status text for tag 8, compared after switching language.
const UnicodeString kArabicText8 = u"\u062A\u062D\u0645\u064A\u0644 \u0642\u0627\u0626\u0645\u0629 \u0627\u0644\u062A\u062D\u062F\u064A\u062B\u0627\u062A";

// The builder refuses a Start or Full-check picture unless the form shows
// it without its size-mismatch box, at the button's place and size.
TEST_F(MainWndTest, PicturesTheBuilderAcceptsShowWithoutTheMismatchBox) {
  using T = TPngImage;
  struct Case {
    const char* what;
    int32_t id;
    int width, height;
    T::ColorType type;
    bool accepted;
  };
  // Start frames are 132×40. A strip of 2400 rows holds 60 frames, and 2360 rows (59 frames) is
  // refused. Disabled Start pictures must be one frame, and Full check pictures exactly 121×16.
  const Case cases[] = {
      {"Start released, one frame", 54, 132, 40, T::ctRGBA, true},
      {"Start released, a strip", 54, 132, 2400, T::ctRGBA, true},
      {"Start released, an RGB strip", 54, 132, 2400, T::ctRGB, true},
      {"Start hover, a strip", 55, 132, 2400, T::ctRGBA, true},
      {"Start hover, one palette frame", 55, 132, 40, T::ctPalette, true},
      {"Start disabled, RGB", 53, 132, 40, T::ctRGB, true},
      {"second language Start released, a strip", 154, 132, 2400, T::ctRGBA, true},
      {"Full check hover, RGB", 52, 121, 16, T::ctRGB, true},
      {"Start released, a palette strip", 54, 132, 2400, T::ctPalette, false},
      {"Start released, a grey strip", 54, 132, 2400, T::ctGreyAlpha, false},
      {"Start released, 59 frames", 54, 132, 2360, T::ctRGBA, false},
      {"Start hover, one column short", 55, 131, 40, T::ctRGBA, false},
      {"Start hover, a strip one column wide", 55, 133, 2400, T::ctRGBA, false},
      {"Start disabled, a strip", 53, 132, 2400, T::ctRGBA, false},
      {"Full check released, a row taller", 51, 121, 17, T::ctRGBA, false},
      {"Full check disabled, half the height", 50, 121, 8, T::ctRGBA, false},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh application and the default pack, so one case's replaced picture does
    // not carry into the next.
    TearDown();
    SetUp();
    TPngImage png;
    png.CreateBlank(c.type, c.width, c.height);
    // The builder's verdict from PackPictureProblem must agree with whether the form shows the
    // mismatch box.
    EXPECT_EQ(PackPictureProblem(c.id, png).empty(), c.accepted) << c.what;
    for (auto& [id, bytes] : pictures)
      if (id == c.id) bytes = png.SaveToBytes();
    Platform::SetTestRcData(PackResourceId, WritePngPack(pictures));
    Start();
    TMainForm* f = MainFormFG;
    // Ids from 100 up are the second language's pictures, which the buttons take only after
    // switching to it.
    if (c.id >= 100) {  // the second language's pictures
      f->secondlangBtn->SetEnabled(true);
      f->secondlangBtn->Click();
    }
    f->StartBtn->OnTimer(nullptr);  // the first tick cuts the frames
    f->FullCheckBtn->OnTimer(nullptr);
    const bool mismatch = std::any_of(boxes.begin(), boxes.end(), [](const RecordedBox& b) {
      // A box whose text begins with this word is the size-mismatch box.
      return b.text.rfind(u"Wymiarowo\u015Bci", 0) == 0;
    });
    EXPECT_EQ(mismatch, !c.accepted) << c.what;
    if (c.accepted) {
      // Accepted pictures leave both buttons at their fixed place and size, whatever the picture's
      // own height.
      EXPECT_EQ(f->StartBtn->BoundsRect(), Bounds(359, 547, StartBtnWidth, StartBtnHeight)) << c.what;
      EXPECT_EQ(f->FullCheckBtn->BoundsRect(), Bounds(634, 518, FullCheckBtnWidth, FullCheckBtnHeight)) << c.what;
    }
  }
}

TEST(PackPictures, TheSkinIsRGBAOfTheFormsSizeAndIdsAreTheFormsOwn) {
  using T = TPngImage;
  // The skin must be RGBA and exactly 849×645. A palette image, one pixel less or more, and
  // swapped sides are all refused.
  const std::tuple<int, int, T::ColorType, bool> skins[] = {
      {849, 645, T::ctRGBA, true}, {849, 645, T::ctRGB, false}, {849, 645, T::ctPalette, false},
      {848, 645, T::ctRGBA, false}, {849, 646, T::ctRGBA, false}, {645, 849, T::ctRGBA, false}};
  for (const auto& [w, h, type, ok] : skins) {
    TPngImage png;
    png.CreateBlank(type, w, h);
    EXPECT_EQ(PackPictureProblem(SkinPictureId, png).empty(), ok) << w << "x" << h << " type " << int{type};
  }
  TPngImage button;
  button.CreateBlank(T::ctRGBA, 132, 40);
  // Ids other than the skin, 50 to 55 and 150 to 155 are refused, even for a button picture that
  // would fit.
  for (int32_t id : {0, 49, 56, 99, 101, 150 - 1, 156, -2, 1000})
    EXPECT_FALSE(PackPictureProblem(id, button).empty()) << id;
  EXPECT_EQ(PackPictureName(55), u"Start, under the mouse");
  EXPECT_EQ(PackPictureName(150), u"Full check, disabled (second language)");
  EXPECT_EQ(PackPictureName(-1), u"the skin");
  // 56 has no picture, so its name is empty.
  EXPECT_EQ(PackPictureName(56), u"");
}

class LanguageTest : public MainWndTest {
protected:
  void SetUp() override {
    MainWndTest::SetUp();
    // Start and open actions are recorded as the action, a space and the argument, instead of
    // being carried out.
    Platform::SetActionHook([this](const char* action, const UnicodeString& arg) {
      actions.push_back(std::string(action) + " " + Narrow(arg));
    });
  }
  void TearDown() override {
    Platform::SetActionHook(nullptr);
    MainWndTest::TearDown();
  }
  std::vector<std::string> actions;
};

TEST_F(LanguageTest, StartUpShowsTheFirstLanguageAndDisabledPictures) {
  Start();
  TMainForm* f = MainFormFG;
  EXPECT_EQ(f->lblStatus->Caption(), u"Checking files, please wait...");
  EXPECT_EQ(f->fileProgress->Caption(), u"File Progress");
  EXPECT_EQ(f->totalProgress->Caption(), u"Total Progress");
  EXPECT_EQ(f->lblStatus->Font.Name, u"Cambria");
  // 22 texts are loaded for the first language.
  EXPECT_EQ(f->Texts().Count(), 22);
  TPngImage dis;
  dis.LoadFromFile(ArtPath("start_dis.png"));
  ASSERT_TRUE(f->StartBtn->Picture().Png());
  // Both buttons start disabled, so the Start button shows its disabled picture.
  EXPECT_EQ(*f->StartBtn->Picture().Png(), dis);
  EXPECT_FALSE(f->StartBtn->Enabled());
  EXPECT_FALSE(f->FullCheckBtn->Enabled());
}

TEST_F(LanguageTest, SwitchingShowsTheSameMessageInTheOtherLanguage) {
  Start();
  TMainForm* f = MainFormFG;
  // Tag 8 selects the status text that switching shows in the other language.
  f->lblStatus->Tag = 8;
  f->secondlangBtnClick(f->secondlangBtn);
  EXPECT_EQ(f->LanguageBase(), 100);
  EXPECT_EQ(f->lblStatus->Caption(), kArabicText8);
  EXPECT_EQ(f->fileProgress->Caption(), u"\u062D\u0645\u064A\u0644");
  EXPECT_EQ(f->totalProgress->Caption(), u"\u062C\u0627\u0631\u064A \u0627\u0644");
  TPngImage check2;
  check2.LoadFromFile(ArtPath("check2_dis.png"));
  EXPECT_EQ(*f->FullCheckBtn->DisPict().Png(), check2);
  EXPECT_EQ(*f->FullCheckBtn->Picture().Png(), check2) << "disabled: the current picture too";

  f->secondlangBtnClick(f->secondlangBtn);  // already in use: nothing at all
  EXPECT_EQ(f->lblStatus->Caption(), kArabicText8);
  f->engBtnClick(f->engBtn);
  // Switching back shows text 8 in the first language, not the text from start-up.
  EXPECT_EQ(f->lblStatus->Caption(), u"Downloading updates list");
  EXPECT_EQ(f->fileProgress->Caption(), u"File Progress");
}

TEST_F(LanguageTest, APathAfterTheStatusTextSurvivesSwitchingBackAndForth) {
  Start();
  TMainForm* f = MainFormFG;
  // With tag -4, switching replaces the status text and keeps the path after it as it is.
  f->lblStatus->Tag = -4;
  f->lblStatus->SetCaption(u"Downloading data\\maps\\world.bin");
  f->secondlangBtnClick(f->secondlangBtn);
  EXPECT_EQ(f->lblStatus->Caption(), u"\u062A\u062D\u0645\u064A\u0644 data\\maps\\world.bin");
  f->engBtnClick(f->engBtn);
  EXPECT_EQ(f->lblStatus->Caption(), u"Downloading data\\maps\\world.bin");
}

TEST_F(LanguageTest, StatusTagZeroLeavesCaptionAndFontsAlone) {
  Start();
  TMainForm* f = MainFormFG;
  // Tag 0 leaves the status caption and its font untouched, while the bar captions still change.
  f->lblStatus->Tag = 0;
  f->lblStatus->SetCaption(u"as it was");
  f->lblStatus->Font.Name = u"Tahoma";
  f->secondlangBtnClick(f->secondlangBtn);
  EXPECT_EQ(f->lblStatus->Caption(), u"as it was");
  EXPECT_EQ(f->lblStatus->Font.Name, u"Tahoma");
  EXPECT_EQ(f->fileProgress->Caption(), u"\u062D\u0645\u064A\u0644") << "captions of the bars change anyway";
}

TEST_F(LanguageTest, AMissingPictureIsReportedByTheCaller) {
  Start();
  TMainForm* f = MainFormFG;
  // Reloads the pack with only the skin, so the second language's pictures are gone when
  // switching.
  Platform::SetTestRcData(PackResourceId, WritePngPack({{-1, ArtBytes("skin.png")}}));
  f->Pack().Load(PackResourceId);
  try {
    f->secondlangBtnClick(f->secondlangBtn);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"No such image!");
  }
}

TEST_F(LanguageTest, StartRunsTheQuotedGameAndClosesTheLauncher) {
  Start();
  // Start runs the game from the exe folder, quoted, and terminates the application.
  MainFormFG->StartBtnClick(MainFormFG->StartBtn);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0], "start \"" + Narrow(Platform::ExeFolder()) + "game.exe\"");
  EXPECT_TRUE(Application->Terminated());
}

TEST_F(LanguageTest, LinkButtonsOpenTheOperatorsAddresses) {
  LinkSettings links{u"https://a.example/", u"https://b.example/", u"https://c.example/", u"https://d.example/",
                     u"https://e.example/", u""};
  Platform::SetTestRcData(UnicodeString(LinksResourceName), EncodeLinks(links));
  Start();
  TMainForm* f = MainFormFG;
  for (TImgBtn* b : {f->WebsiteBtn, f->AccountBtn, f->ForumBtn, f->FbBtn, f->DiscordBtn}) b->Click();
  EXPECT_EQ(actions, (std::vector<std::string>{"open https://a.example/", "open https://b.example/",
                                               "open https://c.example/", "open https://d.example/",
                                               "open https://e.example/"}));
}

TEST_F(LanguageTest, FontFailuresShowTheFailingStepAndExitWithOne) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char16_t* caption;
  };
  // Text 0 names the font resource and face separated by a bar. A missing resource or no bar fails
  // at FindResource, and bytes that are no font fail at AddFontMemResourceEx. Each case must end
  // with a Failure box and exit code 1.
  const std::vector<Case> cases = {
      {"missing resource", [] { Platform::SetTestString(0, u"Nowhere|Cambria"); }, u"FindResource"},
      {"no bar in the font text", [] { Platform::SetTestString(0, u"Cambria"); }, u"FindResource"},
      {"not a font", [] { Platform::SetTestRcData(u"CAMBRIA", {1, 2, 3}); }, u"AddFontMemResourceEx"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    c.arrange();
    try {
      Start();
      ADD_FAILURE() << c.name << ": started";
    } catch (const ProcessExit& e) {
      EXPECT_EQ(e.code, 1) << c.name;
    }
    ASSERT_FALSE(boxes.empty()) << c.name;
    EXPECT_EQ(boxes.back().text, u"Failure") << c.name;
    EXPECT_EQ(boxes.back().caption, UnicodeString(c.caption)) << c.name;
    EXPECT_TRUE(Application->Terminated()) << c.name;
  }
}

TEST_F(LanguageTest, EveryLanguagesFontIsAddedUntilTheFirstMissingFontText) {
  // Text 200 names a font that exists. Text 400 names a missing one, but it lies past the empty
  // 300, so start-up shows no box.
  Platform::SetTestString(200, u"Other|Other Face");
  Platform::SetTestRcData(u"OTHER", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Platform::SetTestString(400, u"Missing|Never read");  // after the gap at 300
  Start();
  EXPECT_TRUE(boxes.empty());
}

class ShortcutTest : public LanguageTest {
protected:
  void SetUp() override {
    LanguageTest::SetUp();
    // The desktop is a per-test folder, so whether a shortcut was written can be checked there.
    desktop = TempFolder();
    Platform::SetTestDesktopFolder(desktop);
  }
  void TearDown() override {
    Platform::SetTestDesktopFolder(UnicodeString());
    LanguageTest::TearDown();
  }
  void UseSettings(const UnicodeString& name, const UnicodeString& noShortcut) {
    Platform::SetTestRcData(SettingsResourceId,
                            WriteSettingsRecord({u"", kNoServer, name, noShortcut, u"0", u"game.exe"}));
  }
  UnicodeString desktop;
};

TEST_F(ShortcutTest, StartUpWritesTheDesktopShortcut) {
  UseSettings(u"Vantorra", u"0");
  Start();
  const UnicodeString link = desktop + u"Vantorra.lnk";
  ASSERT_TRUE(Platform::FileExists(link));
  auto bytes = Platform::ReadWholeFile(link);
  const std::string text(bytes.begin(), bytes.end());
  // The headless shortcut is written as text, so its target, working folder and description can be
  // searched.
  EXPECT_NE(text.find("target=" + Narrow(Platform::ExePath())), std::string::npos) << text;
  EXPECT_NE(text.find("workingDir=" + Narrow(Platform::ExeFolder())), std::string::npos);
  EXPECT_NE(text.find("description=Play Vantorra"), std::string::npos);
}

TEST_F(ShortcutTest, NoShortcutWhenSwitchedOffEmptyOrNotAPlainName) {
  // A shortcut that is switched off, an empty name, and names with a backslash, slash or colon:
  // none writes a shortcut or shows a box.
  for (auto [name, off] : std::vector<std::pair<UnicodeString, UnicodeString>>{
           {u"Vantorra", u"1"}, {u"", u"0"}, {u"..\\Startup\\Vantorra", u"0"}, {u"a/b", u"0"}, {u"c:x", u"0"}}) {
    TearDown();
    SetUp();
    UseSettings(name, off);
    Start();
    EXPECT_FALSE(Platform::FileExists(desktop + u"Vantorra.lnk")) << Narrow(name);
    EXPECT_TRUE(boxes.empty()) << Narrow(name);
    EXPECT_TRUE(bg->layered) << "start-up went on";
  }
}

class BrowserTest : public LanguageTest {};

TEST_F(BrowserTest, HiddenOverThePanelAndNotNavigatedWithoutAPage) {
  Start();
  const Headless::Browser* b = Headless::FindBrowser(MainFormFG->Browser());
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->visible);
  EXPECT_EQ(b->parent, MainFormFG->Handle());
  // The browser takes Panel1's place and stays hidden until a page is complete.
  EXPECT_EQ(b->bounds, MainFormFG->Panel1->BoundsRect());
  EXPECT_TRUE(b->navigations.empty());
  EXPECT_FALSE(MainFormFG->BrowserReady());
}

TEST_F(BrowserTest, ThePageLoadsInsideThenLinksOpenOutside) {
  LinkSettings links;
  // A page address in the links resource makes the form navigate once, at start-up.
  links.page = u"http://127.0.0.1:8470/news.html";
  Platform::SetTestRcData(UnicodeString(LinksResourceName), EncodeLinks(links));
  Start();
  TMainForm* f = MainFormFG;
  Headless::Browser* b = Headless::FindBrowser(f->Browser());
  ASSERT_EQ(b->navigations, std::vector<UnicodeString>{links.page});

  bool cancel = false;
  // Before the page is complete, navigations are not cancelled and load inside the control.
  f->BrowserBeforeNavigate2(nullptr, u"http://127.0.0.1:8470/redirected.html", cancel);
  EXPECT_FALSE(cancel) << "redirects of the first page load inside";
  b->readyState = 3;
  f->BrowserDocumentComplete(nullptr, links.page);
  EXPECT_FALSE(b->visible) << "a frame completed, the page is not";
  b->readyState = 4;
  f->BrowserDocumentComplete(nullptr, links.page);
  EXPECT_TRUE(b->visible);
  EXPECT_TRUE(b->onTop);
  EXPECT_TRUE(f->BrowserReady());

  struct Nav {
    const char16_t* address;
    bool opened;
  };
  // Once the page is ready, every navigation is cancelled. Only http and https addresses, in any
  // letter case, are opened outside, one open action each.
  for (Nav n : {Nav{u"https://www.vantorra.example/news", true}, Nav{u"HTTP://x.example/", true},
                Nav{u"file:///C:/Windows/win.ini", false}, Nav{u"javascript:alert(1)", false},
                Nav{u"C:\\Windows\\notepad.exe", false}}) {
    actions.clear();
    cancel = false;
    f->BrowserBeforeNavigate2(nullptr, n.address, cancel);
    EXPECT_TRUE(cancel) << Narrow(n.address);
    EXPECT_EQ(actions.size(), n.opened ? 1u : 0u) << Narrow(n.address);
  }
  b->location = u"http://127.0.0.1:8470/news.html#top";
  cancel = false;
  // A new window after the page is ready is cancelled, and the browser's location is shown in an
  // information box.
  f->BrowserNewWindow2(nullptr, cancel);
  EXPECT_TRUE(cancel);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, u"NewWindow2");
  EXPECT_EQ(boxes[0].text, u"http://127.0.0.1:8470/news.html#top");
  EXPECT_EQ(boxes[0].flags, Platform::mbIconInformation);
}

TEST_F(BrowserTest, NewWindowsBeforeThePageIsReadyAreLeftToTheControl) {
  Start();
  bool cancel = false;
  MainFormFG->BrowserNewWindow2(nullptr, cancel);
  EXPECT_FALSE(cancel);
  EXPECT_TRUE(boxes.empty());
}
}  // namespace
