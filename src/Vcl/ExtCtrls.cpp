/*
 * Wraps a window-system timer whose ticks Tick forwards to OnTimer while enabled.
 */
#include "Vcl/ExtCtrls.h"

TTimer::TTimer(TComponent* owner) : TComponent(owner) { Restart(); }

TTimer::~TTimer() {
  if (id_) Ws::StopTimer(id_);
}

void TTimer::SetInterval(unsigned ms) {
  if (ms == interval_) return;
  interval_ = ms;
  Restart();
}

void TTimer::SetEnabled(bool e) {
  if (e == enabled_) return;
  enabled_ = e;
  Restart();
}

void TTimer::Tick() {
  if (enabled_ && OnTimer) OnTimer(this);
}

void TTimer::Restart() {
  if (id_) Ws::StopTimer(id_);
  id_ = nullptr;
  // A disabled timer or an interval of 0 leaves no system timer running.
  if (enabled_ && interval_ > 0) id_ = Ws::StartTimer(this, interval_);
}
