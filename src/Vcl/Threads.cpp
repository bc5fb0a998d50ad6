/*
 * Runs TThread workers and carries their calls to the UI thread through one process-wide queue.
 * Run executes Execute, reports any escaped exception through Synchronize, then marks the thread
 * finished and signals done_. Synchronize and Queue post Call records and wake the UI thread.
 * CheckSynchronize, on the UI thread, takes the whole queue, runs each call and marks it done,
 * which releases a waiting Synchronize.
 */
#include "Vcl/Threads.h"
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include "Platform/Platform.h"
#include "Vcl/Forms.h"

namespace {
// One posted call; waited marks a worker blocked in Synchronize, error carries its exception back
// to that worker, and done is written under the queue's lock.
struct Call {
  std::function<void()> fn;
  bool waited = false;
  bool done = false;
  std::exception_ptr error;
};

// lock guards calls and every Call's done flag; arrived is signalled on each post, finished after
// each call has run.
struct SyncQueue {
  std::mutex lock;
  std::condition_variable arrived, finished;
  std::deque<std::shared_ptr<Call>> calls;
};

SyncQueue& Pending() {
  static SyncQueue q;
  return q;
}

// The id is fixed on first use; kMainIdSet forces that use during static initialisation.
std::thread::id& MainId() {
  static std::thread::id id = std::this_thread::get_id();
  return id;
}
// The first thread to touch the layer is the process's main thread.
const bool kMainIdSet = (MainId(), true);

// WakeMainThread is needed besides arrived because the UI thread may sit in its message loop
// rather than in CheckSynchronize's wait.
void Post(const std::shared_ptr<Call>& call) {
  {
    std::lock_guard g(Pending().lock);
    Pending().calls.push_back(call);
  }
  Pending().arrived.notify_all();
  Ws::WakeMainThread();
}
}  // namespace

// Unless suspended the worker starts here; otherwise Start must be called.
TThread::TThread(bool createSuspended) : createSuspended_(createSuspended) {
  if (!createSuspended_) Start();
}

// Only a started, unfinished thread is told to stop and awaited.
TThread::~TThread() {
  if (started_ && !finished_) {
    Terminate();
    WaitFor();
  }
  if (thread_.joinable()) thread_.join();
}

void TThread::Start() {
  // exchange makes every Start after the first a no-op, so one std::thread is ever created.
  if (started_.exchange(true)) return;
  thread_ = std::thread([this] { Run(); });
}

void TThread::Run() {
  try {
    Execute();
  } catch (const Platform::ExitRequest&) {
    // A test took the process exit: the run ends here, as the process would.
  } catch (...) {
    // Execute guards its own work; anything else is reported like the
    // system reports an exception that ends a thread.
    auto error = std::current_exception();
    // From the worker this blocks until the UI thread has rethrown the error into
    // Application->HandleException; with no Application it is dropped.
    Synchronize([error] {
      try {
        std::rethrow_exception(error);
      } catch (...) {
        if (Application) Application->HandleException();
      }
    });
  }
  {
    // finished_ is set under lock_ so a waiter testing it under lock_ cannot miss the notify.
    std::lock_guard g(lock_);
    finished_ = true;
  }
  done_.notify_all();
  Ws::WakeMainThread();
}

void TThread::WaitFor() {
  if (!started_) return;
  // The UI thread drains the queue between 5 ms waits, so a worker blocked in Synchronize gets its
  // call run and can finish.
  if (IsMainThread()) {
    while (!finished_) {
      if (!CheckSynchronize(0)) {
        std::unique_lock g(lock_);
        done_.wait_for(g, std::chrono::milliseconds(5), [this] { return finished_.load(); });
      }
    }
  } else {
    std::unique_lock g(lock_);
    done_.wait(g, [this] { return finished_.load(); });
  }
  if (thread_.joinable()) thread_.join();
}

// On the UI thread the call runs at once and its exception reaches the caller directly.
void TThread::Synchronize(std::function<void()> fn) {
  if (IsMainThread()) {
    fn();
    return;
  }
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  call->waited = true;
  Post(call);
  // done is written under this same lock, so the notify cannot slip between the check and the
  // wait.
  std::unique_lock g(Pending().lock);
  Pending().finished.wait(g, [&] { return call->done; });
  if (call->error) std::rethrow_exception(call->error);
}

void TThread::Queue(std::function<void()> fn) {
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  // On the UI thread the call runs at once, so its exception goes to the caller, not to
  // HandleException.
  if (IsMainThread()) {
    call->fn();
    return;
  }
  Post(call);
}

bool TThread::CheckSynchronize(int timeoutMs) {
  std::deque<std::shared_ptr<Call>> ready;
  {
    std::unique_lock g(Pending().lock);
    // Waits only for a positive timeout and an empty queue; zero drains without blocking.
    if (timeoutMs > 0 && Pending().calls.empty())
      Pending().arrived.wait_for(g, std::chrono::milliseconds(timeoutMs), [] { return !Pending().calls.empty(); });
    // Swapping takes every pending call at once and frees the lock before running them, so workers
    // can post meanwhile; those posts wait for the next round.
    ready.swap(Pending().calls);
  }
  for (auto& call : ready) {
    try {
      call->fn();
    } catch (...) {
      // Errors of waited calls go back to their worker; queued calls' errors go to Application, or
      // are dropped without one.
      if (call->waited)
        call->error = std::current_exception();
      else if (Application)
        Application->HandleException();
    }
    {
      std::lock_guard g(Pending().lock);
      call->done = true;
    }
    // notify_all because several Synchronize callers may wait on the same condition for different
    // calls.
    Pending().finished.notify_all();
  }
  // True when at least one call ran, even if it threw.
  return !ready.empty();
}

bool TThread::IsMainThread() { return std::this_thread::get_id() == MainId(); }

void TThread::SetMainThread() { MainId() = std::this_thread::get_id(); }
