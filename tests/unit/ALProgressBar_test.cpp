/*
 * Tests how TALProgressBar draws into its buffer from the images it is given. Solid builds
 * single-colour images, At reads a pixel back, and Where with Span find the first and last pixel
 * of a colour along the middle line of the bar. Each test sets the images first and the range and
 * position after, then checks which colours show where. The first test's table gives, for each
 * case, the spans the bar and the peak image must show.
 */
#include "TestSupport.h"
#include "Units/Skin/ALProgressBar.h"

namespace {
// Colours are packed with the low byte first, so these compare directly with what At returns.
const uint32_t kBack = 0x102030, kBar = 0xA0B0C0, kPeak = 0x0000FF, kDecor = 0x00FF00;

TPngImage Solid(int w, int h, uint32_t rgb, TPngImage::ColorType type = TPngImage::ctRGB) {
  TPngImage png;
  png.CreateBlank(type, w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Three bytes per pixel, in the same order At reads them back.
      uint8_t* p = png.Scanline(y) + 3 * x;
      p[0] = rgb & 0xFF, p[1] = (rgb >> 8) & 0xFF, p[2] = (rgb >> 16) & 0xFF;
    }
  return png;
}

uint32_t At(const TALProgressBar& bar, int x, int y) {
  const uint8_t* p = bar.Buffer().ScanLine(y) + 3 * x;
  return p[0] | (p[1] << 8) | (p[2] << 16);
}

// The columns (or rows) of the line through the bar that show a colour.
std::vector<int> Where(const TALProgressBar& bar, uint32_t colour, bool horizontal, int across) {
  std::vector<int> out;
  const int n = horizontal ? bar.Width() : bar.Height();
  for (int i = 0; i < n; ++i)
    if ((horizontal ? At(bar, i, across) : At(bar, across, i)) == colour) out.push_back(i);
  return out;
}

// Only the ends are taken, so a gap inside a span would go unnoticed.
std::pair<int, int> Span(const std::vector<int>& v) { return v.empty() ? std::pair{-1, -1} : std::pair{v.front(), v.back()}; }

struct BarCase {
  const char* name;
  int w, h;
  int64_t min, max, position;
  TProgressDirection dir;
  int peakW, peakH, peakX;
  // The peak sits centred on the filled length's end, moved by peakX: 50 of 100 over 661 gives 330
  // columns, so a 10-wide peak covers 325 to 334 and the bar shows up to 324.
  std::pair<int, int> bar, peak;  // first and last index showing along the bar, -1 for none
};

class ALProgressBarTest : public LauncherTest {};

TEST_F(ALProgressBarTest, FilledLengthAndPeakPlaces) {
  using D = TProgressDirection;
  const int64_t G = 1000000000000LL;
  const std::vector<BarCase> cases = {
      {"half of 661", 661, 18, 0, 100, 50, D::pdLeftToRight, 10, 18, 0, {0, 324}, {325, 334}},
      {"peak offset -1", 661, 18, 0, 100, 50, D::pdLeftToRight, 10, 18, -1, {0, 323}, {324, 333}},
      {"a third of 100", 100, 10, 0, 3, 1, D::pdLeftToRight, 4, 10, 0, {0, 30}, {31, 34}},
      {"right to left", 100, 10, 0, 4, 1, D::pdRightToLeft, 4, 10, 0, {77, 99}, {73, 76}},
      {"bottom to top", 10, 100, 0, 4, 1, D::pdBottomToTop, 10, 4, 0, {77, 99}, {73, 76}},
      {"top to bottom", 10, 100, 0, 4, 1, D::pdTopToBottom, 10, 4, 0, {0, 22}, {23, 26}},
      {"position at min", 661, 18, 0, 100, 0, D::pdLeftToRight, 10, 18, 0, {-1, -1}, {-1, -1}},
      {"position below min", 661, 18, 10, 100, 5, D::pdLeftToRight, 10, 18, 0, {-1, -1}, {-1, -1}},
      {"max equal to min", 661, 18, 5, 5, 50, D::pdLeftToRight, 10, 18, 0, {-1, -1}, {-1, -1}},
      {"max below min", 661, 18, 9, 3, 50, D::pdLeftToRight, 10, 18, 0, {-1, -1}, {-1, -1}},
      {"at max: whole bar, no peak", 661, 18, 0, 100, 100, D::pdLeftToRight, 10, 18, 0, {0, 660}, {-1, -1}},
      {"above max: clamped", 661, 18, 0, 100, 250, D::pdLeftToRight, 10, 18, 0, {0, 660}, {-1, -1}},
      {"tiny fraction: no bar, peak at start", 661, 18, 0, 1000000, 1, D::pdLeftToRight, 10, 18, 0, {-1, -1}, {0, 4}},
      {"64-bit sizes", 661, 18, 0, 3 * G, 3 * G / 2, D::pdLeftToRight, 10, 18, 0, {0, 324}, {325, 334}},
      {"odd peak loses a pixel", 661, 18, 0, 100, 50, D::pdLeftToRight, 9, 18, 0, {0, 325}, {326, 333}},
  };
  for (const BarCase& c : cases) {
    TComponent owner(nullptr);
    auto* bar = new TALProgressBar(&owner);
    bar->SetBackground(Solid(c.w, c.h, kBack));
    bar->SetBar(Solid(c.w, c.h, kBar));
    bar->SetPeak(Solid(c.peakW, c.peakH, kPeak));
    bar->SetPeakX(c.peakX);
    bar->SetProgressDirection(c.dir);
    bar->SetMin(c.min);
    bar->SetMax(c.max);
    bar->SetPosition(c.position);
    const bool horizontal = c.dir == D::pdLeftToRight || c.dir == D::pdRightToLeft;
    // The middle row, or column for vertical bars, which every full-height or full-width image
    // crosses.
    const int across = horizontal ? c.h / 2 : c.w / 2;
    auto barSpan = Span(Where(*bar, kBar, horizontal, across));
    auto peakSpan = Span(Where(*bar, kPeak, horizontal, across));
    // The spans are what shows: the peak hides the bar's last pixels.
    EXPECT_EQ(peakSpan, c.peak) << c.name;
    EXPECT_EQ(barSpan, c.bar) << c.name;
  }
}

TEST_F(ALProgressBarTest, FilledLengthIsTruncatedNotRounded) {
  TComponent owner(nullptr);
  auto* bar = new TALProgressBar(&owner);
  bar->SetBackground(Solid(661, 18, kBack));
  bar->SetBar(Solid(661, 18, kBar));
  // No range is set, so the default must take 50 to half the width: 330.5 columns truncate to 330,
  // shown as indices 0 to 329, with no peak to hide any of them.
  bar->SetPosition(50);  // 330.5 columns
  EXPECT_EQ(Span(Where(*bar, kBar, true, 9)), std::make_pair(0, 329));
}

TEST_F(ALProgressBarTest, BackgroundSetsTheSizeAndLosesItsAlpha) {
  TComponent owner(nullptr);
  auto* bar = new TALProgressBar(&owner);
  // The size before any background is set.
  EXPECT_EQ(bar->Width(), 200);
  EXPECT_EQ(bar->Height(), 20);
  TPngImage back = Solid(30, 7, kBack, TPngImage::ctRGBA);
  // A fully transparent background must still show its colours, because the alpha is dropped
  // rather than blended.
  for (int y = 0; y < 7; ++y) std::fill_n(back.AlphaScanline(y), 30, 0);  // fully transparent
  bar->SetBackground(back);
  EXPECT_EQ(bar->Width(), 30);
  EXPECT_EQ(bar->Height(), 7);
  EXPECT_FALSE(bar->Background().HasAlphaChannel());
  EXPECT_EQ(At(*bar, 3, 3), kBack) << "colours kept, not blended away";
}

TEST_F(ALProgressBarTest, DecorationLiesOnTopWhateverThePosition) {
  TComponent owner(nullptr);
  auto* bar = new TALProgressBar(&owner);
  bar->SetBackground(Solid(50, 10, kBack));
  bar->SetBar(Solid(50, 10, kBar));
  bar->SetDecoration(Solid(5, 4, kDecor));
  // The 5 by 4 decoration covers columns 20 to 24 and rows 3 to 6, so (22, 4) lies inside it and
  // (25, 4) just past it.
  bar->SetDecorX(20);
  bar->SetDecorY(3);
  EXPECT_EQ(At(*bar, 22, 4), kDecor) << "drawn at position 0";
  // The default range puts 100 at the full width, so the bar covers the decoration's place.
  bar->SetPosition(100);
  EXPECT_EQ(At(*bar, 22, 4), kDecor);
  EXPECT_EQ(At(*bar, 10, 4), kBar);
  EXPECT_EQ(At(*bar, 25, 4), kBar) << "right of the decoration";
}
}  // namespace
