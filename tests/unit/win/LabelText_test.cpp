// Label text as the system draws it (GDI): one line, and a path too long
// for its label shortened in its middle so the file name stays visible.
#include <gtest/gtest.h>
#include "Vcl/WindowSystem.h"

namespace {
const TColor kPaper = RGB(240, 240, 240);

struct Ink {
  int left = -1, right = -1, top = -1, bottom = -1;  // inclusive; -1: no ink
  bool Any() const { return left >= 0; }
};

TBitmap Draw(const UnicodeString& text, int width, int height, TAlignment align = TAlignment::taLeftJustify) {
  TBitmap surface(width, height, TPixelFormat::pf32bit);
  surface.FillRect(Rect(0, 0, width, height), kPaper);
  TFont font;
  font.Name = u"Tahoma";
  font.Height = -15;
  font.Color = RGB(20, 20, 20);
  Ws::PaintText(surface, Rect(0, 0, width, height), text, font, align);
  return surface;
}

Ink InkOf(const TBitmap& b) {
  Ink ink;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      if (b.Pixel(x, y) == kPaper) continue;
      if (!ink.Any() || x < ink.left) ink.left = x;
      if (x > ink.right) ink.right = x;
      if (!ink.Any() || y < ink.top) ink.top = y;
      if (y > ink.bottom) ink.bottom = y;
    }
  return ink;
}

// The columns [from, from + width) of a bitmap, as colours.
std::vector<TColor> Columns(const TBitmap& b, int from, int width) {
  std::vector<TColor> out;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = from; x < from + width; ++x) out.push_back(b.Pixel(x, y));
  return out;
}

const UnicodeString kFileName = u"terrain_north_07.pak";
const UnicodeString kLongPath =
    u"Downloading data\\world\\regions\\the northern mountains\\high passes\\winter\\" + kFileName;

TEST(LabelText, ALongTextStaysOnOneLine) {
  // A label three lines high: the text still takes only the first.
  const Ink line = InkOf(Draw(u"Downloading", 542, 60));
  const Ink ink = InkOf(Draw(kLongPath, 542, 60));
  ASSERT_TRUE(ink.Any());
  EXPECT_EQ(ink.top, line.top);
  EXPECT_LE(ink.bottom, line.bottom + 3) << "the text went on to a second line";
}

TEST(LabelText, APathTooLongKeepsItsFileNameWhole) {
  const int width = 300, height = 17;
  const TBitmap shortened = Draw(kLongPath, width, height);
  const Ink ink = InkOf(shortened);
  ASSERT_TRUE(ink.Any());
  EXPECT_LT(ink.right, width);
  // The beginning stays too: the text starts where it would unshortened.
  EXPECT_EQ(ink.left, InkOf(Draw(kLongPath, 2000, height)).left);

  // The file name drawn alone, aligned to the same right end, is pixel for
  // pixel the end of the shortened text.
  const TBitmap alone = Draw(kFileName, width, height);
  const Ink nameInk = InkOf(alone);
  const int nameWidth = nameInk.right - nameInk.left + 1;
  ASSERT_GT(nameWidth, 40);
  EXPECT_EQ(Columns(shortened, ink.right + 1 - nameWidth, nameWidth), Columns(alone, nameInk.left, nameWidth));
}

TEST(LabelText, TextsThatFitAreDrawnWhole) {
  struct Case {
    UnicodeString text;
    TAlignment align;
  };
  const Case cases[] = {
      {u"All files are up to date, You may start the game", TAlignment::taLeftJustify},
      {u"Downloading system\\config.ini", TAlignment::taLeftJustify},
      {u"412.6 MB of 1.03 GB", TAlignment::taRightJustify},
  };
  for (const Case& c : cases) {
    const int width = InkOf(Draw(c.text, 1000, 17)).right + 8;
    const TBitmap fitted = Draw(c.text, width, 17, c.align);
    const TBitmap wide = Draw(c.text, width + 400, 17, c.align);
    const Ink a = InkOf(fitted), b = InkOf(wide);
    // Right-aligned text moves with the right edge; its shape does not.
    const int shift = b.left - a.left;
    EXPECT_EQ(a.right - a.left, b.right - b.left) << "shortened: " << c.text.size() << " characters";
    EXPECT_EQ(Columns(fitted, a.left, a.right - a.left + 1), Columns(wide, a.left + shift, a.right - a.left + 1));
    if (c.align == TAlignment::taRightJustify) {
      EXPECT_GE(a.right, width - 3);
    }
  }
}
}  // namespace
