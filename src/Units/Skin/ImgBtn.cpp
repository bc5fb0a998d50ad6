/*
 * Runs a four-state image button. Each state has a whole picture and a frame list cut from it by
 * preprocess, and CurrentOf shows the frame at frame_ or else the whole picture. Mouse handlers
 * switch state_ and show that state's frame. Each timer tick shows the current frame of state_ and
 * advances frame_.
 */
#include "Units/Skin/ImgBtn.h"
#include "Platform/Platform.h"

// Owned by the button, the timer is freed with it.
TImgBtn::TImgBtn(TComponent* owner) : TImage(owner), timer_(new TTimer(this)) {
  OnMouseEnter = [this](TObject* s) { OnMouseEnterHandler(s); };
  OnMouseLeave = [this](TObject* s) { OnMouseLeaveHandler(s); };
  timer_->SetInterval(interval_);
  timer_->OnTimer = [this](TObject* s) { OnTimer(s); };
}

TImgBtn::~TImgBtn() { timer_->SetEnabled(false); }

// Up and any other value give the released picture.
TPicture& TImgBtn::PictOf(TState s) {
  switch (s) {
    case TState::Disabled: return disPict_;
    case TState::Down: return downPict_;
    case TState::Over: return overPict_;
    case TState::Up: break;
  }
  return upPict_;
}

std::vector<TPicture>& TImgBtn::FramesOf(TState s) {
  switch (s) {
    case TState::Disabled: return disFrames_;
    case TState::Down: return downFrames_;
    case TState::Over: return overFrames_;
    case TState::Up: break;
  }
  return upFrames_;
}

const TPicture& TImgBtn::CurrentOf(TState s) {
  auto& frames = FramesOf(s);
  // Falls back when the state has no frames or frame_ is past its list, e.g. frame_ 2 with a list
  // of one frame.
  if (!frames.empty() && frame_ < frames.size()) return frames[frame_];
  return PictOf(s);
}

void TImgBtn::SetStatePict(TState s, const TPicture& p) {
  const TPicture copy = p;  // p may be the state picture itself
  PictOf(s) = copy;
  // Unlike in-place edits through OverPict() and the like, this cuts the frames at once.
  preprocess(&copy, FramesOf(s));
}

void TImgBtn::SetOverPict(const TPicture& p) { SetStatePict(TState::Over, p); }
void TImgBtn::SetDownPict(const TPicture& p) { SetStatePict(TState::Down, p); }
void TImgBtn::SetUpPict(const TPicture& p) { SetStatePict(TState::Up, p); }
void TImgBtn::SetDisPict(const TPicture& p) { SetStatePict(TState::Disabled, p); }

void TImgBtn::SetEnabled(bool e) {
  // The whole state picture shows until the next tick picks the frame.
  if (e) {
    ShowPicture(upPict_);
    state_ = TState::Up;
  } else {
    ShowPicture(disPict_);
    state_ = TState::Disabled;
  }
  Invalidate();
  TImage::SetEnabled(e);
  enabled_ = e;
}

// Zero counts as one frame and keeps the cut frames; any other count makes the next tick recut all
// four states.
void TImgBtn::SetFramesCount(unsigned n) {
  frame_ = 0;
  if (n != 0) {
    framesCount_ = n;
    framesReady_ = false;
  } else {
    framesCount_ = 1;
  }
}

void TImgBtn::SetInterval(unsigned ms) {
  interval_ = ms;
  timer_->SetInterval(ms);
}

void TImgBtn::MouseDown(TMouseButton button, int x, int y) {
  if (button == TMouseButton::mbLeft && enabled_) {
    ShowPicture(CurrentOf(TState::Down));
    // While pressed_ holds, hovering changes no picture.
    pressed_ = true;
    state_ = TState::Down;
  }
  TImage::MouseDown(button, x, y);
}

void TImgBtn::MouseUp(TMouseButton button, int x, int y) {
  if (button == TMouseButton::mbLeft && enabled_) {
    ShowPicture(CurrentOf(TState::Up));
    state_ = TState::Up;
  }
  pressed_ = false;
  TImage::MouseUp(button, x, y);
}

void TImgBtn::OnMouseEnterHandler(TObject*) {
  if (!enabled_ || pressed_) return;
  ShowPicture(CurrentOf(TState::Over));
  state_ = TState::Over;
}

void TImgBtn::OnMouseLeaveHandler(TObject*) {
  if (!enabled_ || pressed_) return;
  ShowPicture(CurrentOf(TState::Up));
  state_ = TState::Up;
}

void TImgBtn::OnTimer(TObject*) {
  // Example with framesCount_ 4: frame_ runs 0, 1, 2, 3, 0.
  if (!framesReady_) {
    framesReady_ = true;
    preprocess(&overPict_, overFrames_);
    preprocess(&downPict_, downFrames_);
    preprocess(&upPict_, upFrames_);
    preprocess(&disPict_, disFrames_);
  }
  ShowPicture(CurrentOf(state_));
  frame_ = (frame_ + 1) % framesCount_;
}

TPictureFit FitOfPicture(const TPngImage& png, int width, int height, unsigned framesCount) {
  // Example for a 40x20 button with 3 frames: a 40x20 PNG is Frame, a 40x60 truecolour PNG is
  // Strip, and a 40x60 palette PNG or a 40x50 one is Mismatch.
  if (png.Width() == width && png.Height() == height) return TPictureFit::Frame;
  const bool isStrip = png.Width() == width && static_cast<int64_t>(png.Height()) == int64_t{framesCount} * height;
  // Palette and grey strips decode to one byte per pixel; their frames
  // cannot be XOR-ed as colour triples, so they count as mismatched.
  if (isStrip && png.IsTruecolor() && height > 0) return TPictureFit::Strip;
  return TPictureFit::Mismatch;
}

void TImgBtn::preprocess(const TPicture* picture, std::vector<TPicture>& frames) {
  frames.clear();
  if (!picture) return;
  // A picture of the button's exact size needs no frames, so the list stays empty.
  if (picture->Width() == Width() && picture->Height() == Height()) return;
  const TPngImage* png = picture->Png();
  if (!png) return;
  const int w = Width(), h = Height();
  if (FitOfPicture(*png, w, h, framesCount_) == TPictureFit::Strip) {
    TPngImage band = *png;
    band.Crop(w, h);
    // Frame 0 is the first band itself; each later band of the strip holds the XOR difference from
    // the frame before.
    frames.emplace_back().Assign(band);
    for (unsigned i = 1; i < framesCount_; ++i) {
      TPngImage next = *frames.back().Png();
      for (int r = 0; r < h; ++r) {
        uint8_t* dst = next.Scanline(r);
        const uint8_t* src = png->Scanline(static_cast<int>(h * i) + r);
        // Only the first 3*w bytes of each row are combined; with h 20, frame 2 is frame 1 with
        // strip rows 40 to 59 XOR-ed in.
        for (int c = 0; c < 3 * w; ++c) dst[c] ^= src[c];
      }
      frames.emplace_back().Assign(next);
    }
    return;
  }
  const UnicodeString text = u"Wymiarowo\u015Bci si\u0119 nie zgadzaj\u0105 w \"" + Name + u"\".";
  // Example: a 40x50 picture on a 40x20 button with 3 frames reports 40x50 against the expected
  // 40x60.
  const UnicodeString caption = IntToStr(png->Width()) + u"x" + IntToStr(png->Height()) + u"; " + IntToStr(w) +
                                u"x" + IntToStr(int64_t{h} * framesCount_);
  Platform::ShowMessageBox(text, caption, Platform::mbOK);
}
