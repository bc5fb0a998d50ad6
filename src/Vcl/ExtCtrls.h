// The timer component: on Windows a system timer; natively tests tick it.
#pragma once
#include "Vcl/Controls.h"

class TTimer : public TComponent {
public:
  explicit TTimer(TComponent* owner);
  ~TTimer() override;
  unsigned Interval() const { return interval_; }
  void SetInterval(unsigned ms);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool e);
  TNotifyEvent OnTimer;
  // One period has passed (called by the window system).
  void Tick();
private:
  void Restart();
  unsigned interval_ = 1000;
  bool enabled_ = true;
  void* id_ = nullptr;
};

namespace Ws {
void* StartTimer(TTimer* timer, unsigned ms);
void StopTimer(void* id);
}  // namespace Ws
