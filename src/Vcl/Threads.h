// Threads of the component layer. Workers reach the UI thread only through
// Synchronize (waits until the UI thread has run the call) and Queue (does
// not wait). The UI thread runs those calls from its message loop, or while
// it waits for a thread, so waiting for a worker that is synchronising
// cannot deadlock.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class TThread {
public:
  explicit TThread(bool createSuspended);
  // Asks a running thread to stop and waits until it has ended.
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  void Start();
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_; }
  bool Finished() const { return finished_; }
  // Waits until Execute has returned; on the UI thread it keeps running
  // synchronised calls meanwhile.
  void WaitFor();

  static void Synchronize(std::function<void()> call);
  static void Queue(std::function<void()> call);
  // Runs the calls waiting for the UI thread; returns whether it ran any.
  // With a timeout it first waits up to that long for one to arrive.
  static bool CheckSynchronize(int timeoutMs = 0);
  static bool IsMainThread();
  // Declares the calling thread the UI thread (the process's first thread
  // by default).
  static void SetMainThread();

protected:
  virtual void Execute() = 0;

private:
  void Run();
  std::thread thread_;
  std::atomic<bool> terminated_{false}, finished_{false}, started_{false};
  std::mutex lock_;
  std::condition_variable done_;
  bool createSuspended_;
};

// The one lock of the check phase.
class TMutex {
public:
  void Acquire() { m_.lock(); }
  void Release() { m_.unlock(); }
  // For std::lock_guard.
  void lock() { Acquire(); }
  void unlock() { Release(); }
private:
  std::mutex m_;
};

namespace Ws {
// Wakes the UI thread so that it runs the waiting synchronised calls.
void WakeMainThread();
}  // namespace Ws
