#include "TestSupport.h"
#include "Units/Skin/ImgBtn.h"

namespace {
using S = TImgBtn::TState;

// A strip of `frames` bands of w x h whose frame i (after XOR decoding) is
// the solid colour (i, 2i, 3i) + seed; band 0 carries a pattern of alpha.
TPngImage Strip(int w, int h, int frames, int seed = 0) {
  TPngImage png;
  png.CreateBlank(TPngImage::ctRGBA, w, h * frames);
  for (int i = 0; i < frames; ++i)
    for (int r = 0; r < h; ++r) {
      uint8_t* row = png.Scanline(h * i + r);
      for (int c = 0; c < w; ++c)
        for (int k = 0; k < 3; ++k) {
          const uint8_t value = static_cast<uint8_t>((k + 1) * i + seed);
          const uint8_t previous = static_cast<uint8_t>((k + 1) * (i - 1) + seed);
          row[3 * c + k] = i == 0 ? value : static_cast<uint8_t>(value ^ previous);
        }
      png.AlphaScanline(h * i + r)[0] = i == 0 ? 0 : 77;  // only band 0's alpha counts
    }
  return png;
}

TPicture Pic(const TPngImage& png) {
  TPicture p;
  p.Assign(png);
  return p;
}

class ImgBtnTest : public LauncherTest {
protected:
  TImgBtn* Make(int w, int h, unsigned frames = 1) {
    owner = std::make_unique<TComponent>(nullptr);
    auto* b = new TImgBtn(owner.get());
    b->Name = u"TestBtn";
    b->SetBounds(0, 0, w, h);
    b->SetFramesCount(frames);
    return b;
  }
  // Which frame of which state the button shows: the colour of pixel (1, 0).
  static uint32_t Shown(TImgBtn* b) { return b->Picture().Png() ? b->Picture().Png()->PixelBGRA(1, 0) & 0xFFFFFF : 0; }
  static uint32_t FrameColour(int i, int seed) {
    // Bytes B, G, R of a strip pixel are i, 2i and 3i (plus the seed).
    return static_cast<uint32_t>((i + seed) & 0xFF) | static_cast<uint32_t>((2 * i + seed) & 0xFF) << 8 |
           static_cast<uint32_t>((3 * i + seed) & 0xFF) << 16;
  }
  std::unique_ptr<TComponent> owner;
};

TEST_F(ImgBtnTest, SingleFramePicturesNeedNoFrameLists) {
  TImgBtn* b = Make(14, 14);
  b->SetUpPict(Pic(PatternPng(14, 14, 1)));
  b->SetOverPict(Pic(PatternPng(14, 14, 2)));
  b->OnTimer(nullptr);
  EXPECT_TRUE(b->Frames(S::Up).empty());
  EXPECT_TRUE(b->Frames(S::Over).empty());
  EXPECT_EQ(*b->Picture().Png(), PatternPng(14, 14, 1));
  b->MouseEntered();
  EXPECT_EQ(*b->Picture().Png(), PatternPng(14, 14, 2));
  EXPECT_TRUE(boxes.empty());
}

TEST_F(ImgBtnTest, StripDecodesIntoXoredFramesWithTheTopBandsAlpha) {
  TImgBtn* b = Make(132, 40, 60);
  const TPngImage strip = Strip(132, 40, 60, 5);
  b->SetUpPict(Pic(strip));
  const auto& frames = b->Frames(S::Up);
  ASSERT_EQ(frames.size(), 60u);
  for (int i : {0, 1, 2, 30, 59}) {
    const TPngImage& f = *frames[static_cast<size_t>(i)].Png();
    ASSERT_EQ(f.Width(), 132);
    ASSERT_EQ(f.Height(), 40);
    EXPECT_EQ(f.PixelBGRA(7, 9) & 0xFFFFFF, FrameColour(i, 5)) << "frame " << i;
    EXPECT_EQ(f.PixelAlpha(0, 3), 0) << "frame " << i << " keeps band 0's alpha";
    EXPECT_EQ(f.PixelAlpha(1, 3), 255);
  }
  // Frame 1 is frame 0 XOR the second band, byte for byte.
  for (int r = 0; r < 40; ++r)
    for (int c = 0; c < 3 * 132; ++c)
      ASSERT_EQ(frames[1].Png()->Scanline(r)[c], frames[0].Png()->Scanline(r)[c] ^ strip.Scanline(40 + r)[c]);
}

TEST_F(ImgBtnTest, MismatchedPicturesAreReportedAndShownWhole) {
  TImgBtn* b = Make(132, 40, 60);
  b->SetUpPict(Pic(Strip(132, 50, 40)));  // 132 x 2000
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, u"132x2000; 132x2400");
  EXPECT_EQ(boxes[0].text, u"Wymiarowo\u015Bci si\u0119 nie zgadzaj\u0105 w \"TestBtn\".");
  EXPECT_EQ(boxes[0].flags, Platform::mbOK);
  EXPECT_TRUE(b->Frames(S::Up).empty());
  b->OnTimer(nullptr);  // the first tick cuts every state again: one more box
  EXPECT_EQ(boxes.size(), 2u);
  EXPECT_EQ(b->Picture().Height(), 2000) << "the whole picture shows";

  // A palette strip of the right size decodes to one byte per pixel: it
  // cannot be cut as colour triples and counts as mismatched.
  boxes.clear();
  TPngImage palette;
  palette.CreateBlank(TPngImage::ctPalette, 132, 2400);
  b->SetDownPict(Pic(palette));
  EXPECT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(b->Frames(S::Down).empty());

  // A state picture that is no PNG is left whole, silently.
  boxes.clear();
  TPicture bmp;
  bmp.Assign(TBitmap(132, 2400, TPixelFormat::pf24bit));
  b->SetOverPict(bmp);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(ImgBtnTest, TicksRunOneSharedFrameIndexAcrossStates) {
  TImgBtn* b = Make(4, 2, 3);
  b->SetInterval(30);
  EXPECT_EQ(b->Timer().Interval(), 30u);
  b->UpPict().Assign(Strip(4, 2, 3, 0));  // in place, as the design does
  b->OverPict().Assign(Strip(4, 2, 3, 100));
  struct Step {
    const char* what;
    uint32_t shown;
  };
  std::vector<Step> steps;
  auto tick = [&] {
    b->OnTimer(nullptr);
    steps.push_back({"tick", Shown(b)});
  };
  tick();  // cuts the frames, shows Up frame 0
  tick();  // Up frame 1
  b->MouseEntered();
  steps.push_back({"enter", Shown(b)});  // Over frame 2 at once
  tick();                                // the same frame again
  tick();                                // then frame 0
  const uint32_t expected[] = {FrameColour(0, 0), FrameColour(1, 0), FrameColour(2, 100), FrameColour(2, 100),
                               FrameColour(0, 100)};
  ASSERT_EQ(steps.size(), 5u);
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].shown, expected[i]) << i << " " << steps[i].what;
}

TEST_F(ImgBtnTest, StateTransitions) {
  struct Case {
    const char* name;
    std::function<void(TImgBtn*)> act;
    S state;
    bool pressed;
  };
  const std::vector<Case> cases = {
      {"enter", [](TImgBtn* b) { b->MouseEntered(); }, S::Over, false},
      {"enter then leave", [](TImgBtn* b) { b->MouseEntered(); b->MouseLeft(); }, S::Up, false},
      {"press", [](TImgBtn* b) { b->MouseDown(TMouseButton::mbLeft, 1, 1); }, S::Down, true},
      {"press, out, in, release ends in Up",
       [](TImgBtn* b) {
         b->MouseDown(TMouseButton::mbLeft, 1, 1);
         b->MouseLeft();
         b->MouseEntered();
         b->MouseUp(TMouseButton::mbLeft, 1, 1);
       },
       S::Up, false},
      {"right press changes nothing", [](TImgBtn* b) { b->MouseDown(TMouseButton::mbRight, 1, 1); }, S::Up, false},
      {"right release clears the press",
       [](TImgBtn* b) {
         b->MouseDown(TMouseButton::mbLeft, 1, 1);
         b->MouseUp(TMouseButton::mbRight, 1, 1);
       },
       S::Down, false},
      {"disabled ignores the mouse",
       [](TImgBtn* b) {
         b->SetEnabled(false);
         b->MouseEntered();
         b->MouseDown(TMouseButton::mbLeft, 1, 1);
       },
       S::Disabled, false},
      {"enabled again", [](TImgBtn* b) { b->SetEnabled(false); b->SetEnabled(true); }, S::Up, false},
  };
  for (const Case& c : cases) {
    TImgBtn* b = Make(4, 2);
    c.act(b);
    EXPECT_EQ(b->State(), c.state) << c.name;
    EXPECT_EQ(b->Pressed(), c.pressed) << c.name;
  }
}

TEST_F(ImgBtnTest, DisablingAnAnimatedButtonShowsTheWholePictureUntilTheNextTick) {
  TImgBtn* b = Make(4, 2, 3);
  b->DisPict().Assign(Strip(4, 2, 3, 50));
  b->OnTimer(nullptr);
  b->OnTimer(nullptr);  // index now 2
  b->SetEnabled(false);
  EXPECT_EQ(b->Picture().Height(), 6) << "the whole strip";
  b->OnTimer(nullptr);
  EXPECT_EQ(b->Picture().Height(), 2);
  EXPECT_EQ(Shown(b), FrameColour(2, 50));
}

TEST_F(ImgBtnTest, FramesCountZeroReadsBackAsOneAndAutoSizeTakesAWholeStrip) {
  TImgBtn* b = Make(4, 2, 3);
  b->SetFramesCount(0);
  EXPECT_EQ(b->FramesCount(), 1u);
  EXPECT_EQ(b->Frame(), 0u);

  b = Make(4, 2, 3);
  b->AutoSize = true;
  b->SetPicture(Strip(4, 2, 3));
  EXPECT_EQ(b->Width(), 4);
  EXPECT_EQ(b->Height(), 6);
  b->UpPict().Assign(Strip(4, 2, 3));
  b->OnTimer(nullptr);
  EXPECT_TRUE(b->Frames(S::Up).empty()) << "at the strip's size the strip is a single frame";
}
}  // namespace
