// The skin's progress bar: a background picture, the revealed part of a bar
// picture, a peak marking the moving end and a decoration on top, composed
// on one off-screen bitmap.
#pragma once
#include <cstdint>
#include "Vcl/Controls.h"

enum class TProgressDirection { pdLeftToRight, pdRightToLeft, pdBottomToTop, pdTopToBottom };

class TALProgressBar : public TGraphicControl {
public:
  explicit TALProgressBar(TComponent* owner);

  // Design data goes straight into these objects, without the setters.
  TPngImage& Background() { return background_; }
  TPngImage& Bar() { return bar_; }
  TPngImage& Peak() { return peak_; }
  TPngImage& Decoration() { return decoration_; }

  void SetBackground(const TPngImage& p);
  void SetBar(const TPngImage& p);
  void SetPeak(const TPngImage& p);
  void SetDecoration(const TPngImage& p);
  void SetPeakX(int v);
  void SetPeakY(int v);
  void SetDecorX(int v);
  void SetDecorY(int v);
  void SetMin(int64_t v);
  void SetMax(int64_t v);
  void SetPosition(int64_t v);
  void SetProgressDirection(TProgressDirection d);

  int PeakOffsetX() const { return peakX_; }
  int PeakOffsetY() const { return peakY_; }
  int64_t Min() const { return min_; }
  int64_t Max() const { return max_; }
  int64_t Position() const { return position_; }
  TProgressDirection Direction() const { return direction_; }
  // The composed picture of the last paint.
  const TBitmap& Buffer() const { return buffer_; }

  // Composes the layers on the off-screen bitmap and copies it to the surface.
  void Paint(TBitmap& surface) override;
  // Composes now (every setter does) and asks the window to show it.
  void Repaint();

private:
  void Compose();
  TPngImage bar_, background_, peak_, decoration_;
  TBitmap buffer_{0, 0, TPixelFormat::pf24bit};
  int peakX_ = 0, peakY_ = 0, decorX_ = 0, decorY_ = 0;
  int64_t position_ = 0, min_ = 0, max_ = 100;
  TProgressDirection direction_ = TProgressDirection::pdLeftToRight;
};
