/*
 * Skinned progress bar that composes its picture into an offscreen 24-bit buffer and copies that
 * buffer onto the parent's surface. Every setter recomposes at once. Compose layers the parts in a
 * fixed order: background, then the filled part of the bar, then the peak marker at the fill's
 * edge, then the decoration. Paint composes again and copies the result inside the surface's clip
 * rectangle.
 */
#include "Units/Skin/ALProgressBar.h"
#include <algorithm>

TALProgressBar::TALProgressBar(TComponent* owner) : TGraphicControl(owner) { SetSize(200, 20); }

void TALProgressBar::SetBackground(const TPngImage& p) {
  background_ = p;
  // Both the background and the bar are copied as plain colours, so their transparency is dropped
  // once here.
  background_.RemoveTransparency();
  // The control takes the background's size, and the bar's fill is measured against that size.
  SetSize(background_.Width(), background_.Height());
  Repaint();
}
void TALProgressBar::SetBar(const TPngImage& p) {
  bar_ = p;
  bar_.RemoveTransparency();
  Repaint();
}
void TALProgressBar::SetPeak(const TPngImage& p) { peak_ = p, Repaint(); }
void TALProgressBar::SetDecoration(const TPngImage& p) { decoration_ = p, Repaint(); }
void TALProgressBar::SetPeakX(int v) { peakX_ = v, Repaint(); }
void TALProgressBar::SetPeakY(int v) { peakY_ = v, Repaint(); }
void TALProgressBar::SetDecorX(int v) { decorX_ = v, Repaint(); }
void TALProgressBar::SetDecorY(int v) { decorY_ = v, Repaint(); }
void TALProgressBar::SetMin(int64_t v) { min_ = v, Repaint(); }
void TALProgressBar::SetMax(int64_t v) { max_ = v, Repaint(); }
void TALProgressBar::SetPosition(int64_t v) { position_ = v, Repaint(); }
void TALProgressBar::SetProgressDirection(TProgressDirection d) { direction_ = d, Repaint(); }

void TALProgressBar::Repaint() {
  Compose();
  Invalidate();
}

void TALProgressBar::Compose() {
  const int W = Width(), H = Height();
  // Resizing keeps nothing of the old content only when the size changes;
  // otherwise the previous paint stays underneath, as it would on a canvas.
  if (buffer_.Width() != W || buffer_.Height() != H) buffer_.SetSize(W, H);
  if (!background_.Empty()) background_.Draw(buffer_, Bounds(0, 0, background_.Width(), background_.Height()));

  // Nothing is filled while position is at or below min, or when the range is empty or reversed.
  if (position_ > min_ && max_ > min_) {
    const bool horizontal =
        direction_ == TProgressDirection::pdLeftToRight || direction_ == TProgressDirection::pdRightToLeft;
    const int64_t S = horizontal ? W : H;
    // Fill length in pixels along the direction of travel, capped at the full length. For example,
    // W=200, min 0, max 1000 and position 250 give 50 pixels.
    const int64_t f = std::min<int64_t>((position_ - min_) * S / (max_ - min_), S);
    const int fi = static_cast<int>(f);
    TRect r;
    switch (direction_) {
      case TProgressDirection::pdLeftToRight: r = Rect(0, 0, fi, H); break;
      case TProgressDirection::pdRightToLeft: r = Rect(W - fi, 0, W, H); break;
      case TProgressDirection::pdBottomToTop: r = Rect(0, H - fi, W, H); break;
      case TProgressDirection::pdTopToBottom: r = Rect(0, 0, W, fi); break;
    }
    // The bar's pixels are copied as plain colours, never scaled.
    for (int y = std::max(r.Top, 0); y < std::min({r.Bottom, H, bar_.Height()}); ++y) {
      uint8_t* dst = buffer_.ScanLine(y);
      for (int x = std::max(r.Left, 0); x < std::min({r.Right, W, bar_.Width()}); ++x) {
        const uint32_t c = bar_.PixelBGRA(x, y);
        dst[3 * x] = c & 0xFF;
        dst[3 * x + 1] = (c >> 8) & 0xFF;
        dst[3 * x + 2] = (c >> 16) & 0xFF;
      }
    }
    // The peak is hidden once the bar is full.
    if (!peak_.Empty() && position_ < max_) {
      const int pw = peak_.Width(), ph = peak_.Height(), dx = peakX_, dy = peakY_;
      TRect p;
      switch (direction_) {
        case TProgressDirection::pdLeftToRight:
          // Centred on the fill edge and shifted by peakX and peakY. For example, pw=10, fi=50 and
          // dx=0 give x from 45 to 55.
          p = Rect(fi + dx - pw / 2, (H - ph) / 2 + dy, fi + dx + pw / 2, (H + ph) / 2 + dy);
          break;
        case TProgressDirection::pdRightToLeft:
          p = Rect(W - fi + dx - pw / 2, (H - ph) / 2 + dy, W - fi + dx + pw / 2, (H + ph) / 2 + dy);
          break;
        case TProgressDirection::pdBottomToTop:
          p = Rect((W - pw) / 2 + dx, H - fi + dy - ph / 2, (W + pw) / 2 + dx, H - fi + dy + ph / 2);
          break;
        case TProgressDirection::pdTopToBottom:
          p = Rect((W - pw) / 2 + dx, fi + dy - ph / 2, (W + pw) / 2 + dx, fi + dy + ph / 2);
          break;
      }
      peak_.Draw(buffer_, p);
    }
  }
  // The decoration is drawn last at its fixed position, on top of the bar and peak.
  if (!decoration_.Empty())
    decoration_.Draw(buffer_, Rect(decorX_, decorY_, decorX_ + decoration_.Width(), decorY_ + decoration_.Height()));
}

void TALProgressBar::Paint(TBitmap& surface) {
  Compose();
  const TRect clip = surface.ClipRect();
  // Rows and columns are shifted by the control's Left and Top and skipped when outside the clip.
  for (int y = 0; y < Height(); ++y) {
    const int ty = Top() + y;
    if (ty < clip.Top || ty >= clip.Bottom) continue;
    const uint8_t* src = buffer_.ScanLine(y);
    uint8_t* dst = surface.ScanLine(ty);
    const int bpp = surface.BytesPerPixel();
    for (int x = 0; x < Width(); ++x) {
      const int tx = Left() + x;
      // Surfaces with fewer than 3 bytes per pixel receive nothing.
      if (tx < clip.Left || tx >= clip.Right || bpp < 3) continue;
      dst[tx * bpp] = src[3 * x];
      dst[tx * bpp + 1] = src[3 * x + 1];
      dst[tx * bpp + 2] = src[3 * x + 2];
      // On 32-bit surfaces the copied pixels are made fully opaque.
      if (bpp == 4) dst[tx * bpp + 3] = 255;
    }
  }
}
