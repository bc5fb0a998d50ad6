// The skin's button: four state pictures (released, under the mouse,
// pressed, disabled), each optionally a vertical strip of XOR-coded frames
// that a timer animates.
#pragma once
#include <vector>
#include "Vcl/ExtCtrls.h"

// How a state picture fits a button of width x height that shows
// framesCount frames: as one frame, as a strip of the frames (exactly that
// many, in RGB or RGBA, whose rows XOR as colour triples), or not at all,
// which the button reports with its size-mismatch box.
enum class TPictureFit { Frame, Strip, Mismatch };
TPictureFit FitOfPicture(const TPngImage& png, int width, int height, unsigned framesCount);

class TImgBtn : public TImage {
public:
  enum class TState { Disabled, Down, Over, Up };
  explicit TImgBtn(TComponent* owner);
  ~TImgBtn() override;

  // The control's own picture objects; changing them in place rebuilds no
  // frames (the design and the language switch fill them that way).
  TPicture& OverPict() { return overPict_; }
  TPicture& DownPict() { return downPict_; }
  TPicture& UpPict() { return upPict_; }
  TPicture& DisPict() { return disPict_; }
  void SetOverPict(const TPicture& p);
  void SetDownPict(const TPicture& p);
  void SetUpPict(const TPicture& p);
  void SetDisPict(const TPicture& p);

  void SetEnabled(bool e) override;
  unsigned FramesCount() const { return framesCount_; }
  void SetFramesCount(unsigned n);
  unsigned Interval() const { return interval_; }
  void SetInterval(unsigned ms);
  TState State() const { return state_; }
  unsigned Frame() const { return frame_; }
  bool Pressed() const { return pressed_; }
  const std::vector<TPicture>& Frames(TState s) const { return const_cast<TImgBtn*>(this)->FramesOf(s); }
  TTimer& Timer() { return *timer_; }

  void MouseDown(TMouseButton button, int x, int y) override;
  void MouseUp(TMouseButton button, int x, int y) override;
  void OnMouseEnterHandler(TObject* sender);
  void OnMouseLeaveHandler(TObject* sender);
  void OnTimer(TObject* sender);
  // Cuts a state picture into frames (or leaves the list empty).
  void preprocess(const TPicture* picture, std::vector<TPicture>& frames);

private:
  TPicture& PictOf(TState s);
  void SetStatePict(TState s, const TPicture& p);
  std::vector<TPicture>& FramesOf(TState s);
  const TPicture& CurrentOf(TState s);
  void ShowPicture(const TPicture& p) { SetPicture(p); }

  TPicture overPict_, downPict_, upPict_, disPict_;
  std::vector<TPicture> overFrames_, downFrames_, upFrames_, disFrames_;
  bool pressed_ = false, enabled_ = true, framesReady_ = false;
  TTimer* timer_;
  unsigned framesCount_ = 1, frame_ = 0, interval_ = 1000;
  TState state_ = TState::Up;
};
