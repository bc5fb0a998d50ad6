/*
 * Exercises the thread layer through Worker, a TThread that is created suspended and runs a stored
 * body. The test's own thread acts as the UI thread: it calls CheckSynchronize to run the calls
 * that workers hand over with Synchronize or Queue. Each Worker terminates and waits in its
 * destructor, so leaving a scope or destroying the object joins its thread. The tests cover
 * waiting, queued calls, exceptions crossing back to the worker, and TMutex.
 */
#include <atomic>
#include <chrono>
#include "TestSupport.h"
#include "Vcl/Threads.h"

namespace {
class Worker : public TThread {
public:
  // TThread(true) creates the thread suspended, so the body runs only after Start.
  explicit Worker(std::function<void(Worker&)> body) : TThread(true), body_(std::move(body)) {}
  // Like every thread object here: ask the run to stop, then wait for it.
  ~Worker() override {
    Terminate();
    WaitFor();
  }
  void Execute() override { body_(*this); }
private:
  std::function<void(Worker&)> body_;
};

TEST(ThreadsTest, SynchronizeRunsOnTheUiThreadAndWaits) {
  std::atomic<bool> ranOnUi{false};
  int value = 0;
  Worker w([&](Worker&) {
    TThread::Synchronize([&] {
      ranOnUi = TThread::IsMainThread();
      value = 42;
    });
    // This check runs on the worker: Synchronize has already blocked until the UI thread ran the
    // lambda, so value is 42 here.
    EXPECT_EQ(value, 42) << "Synchronize returns after the call ran";
  });
  // Synchronize can only return if this thread serves its calls, so it pumps CheckSynchronize
  // until the worker finishes.
  w.Start();
  while (!w.Finished()) TThread::CheckSynchronize(5);
  EXPECT_TRUE(ranOnUi);
}

TEST(ThreadsTest, QueueDoesNotWait) {
  std::atomic<int> queued{0};
  std::atomic<bool> returned{false};
  Worker w([&](Worker&) {
    TThread::Queue([&] { ++queued; });
    returned = true;  // reached before anything ran the queued call
  });
  w.Start();
  // WaitFor does not run the queued call. Only the CheckSynchronize below does, so queued becomes
  // 1 only after it.
  w.WaitFor();
  EXPECT_TRUE(returned);
  TThread::CheckSynchronize();
  EXPECT_EQ(queued, 1);
}

TEST(ThreadsTest, WaitingForASynchronisingThreadDoesNotDeadlock) {
  std::atomic<int> calls{0};
  auto w = std::make_unique<Worker>([&](Worker& self) {
    while (!self.Terminated()) TThread::Synchronize([&] { ++calls; });
  });
  w->Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  w.reset();  // terminates and waits on the UI thread, serving its calls meanwhile
  // Any count passes. What is tested is that reset returned.
  EXPECT_GE(calls.load(), 0);
}

TEST(ThreadsTest, ExceptionsOfASynchronisedCallReachTheWorker) {
  std::atomic<bool> caught{false};
  Worker w([&](Worker&) {
    try {
      TThread::Synchronize([] { throw Exception(u"from the UI thread"); });
    } catch (const Exception& e) {
      caught = e.Message() == u"from the UI thread";
    }
  });
  w.Start();
  while (!w.Finished()) TThread::CheckSynchronize(5);
  EXPECT_TRUE(caught);
}

TEST(ThreadsTest, AMutexGuardsASharedCounter) {
  TMutex m;
  int counter = 0;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < 4; ++i)
    workers.push_back(std::make_unique<Worker>([&](Worker&) {
      for (int k = 0; k < 10000; ++k) {
        m.Acquire();
        ++counter;
        m.Release();
      }
    }));
  for (auto& w : workers) w->Start();
  // Clearing the vector destroys every Worker, and each destructor waits. So all 4 × 10000
  // increments are done before the check.
  workers.clear();
  EXPECT_EQ(counter, 40000);
}
}  // namespace
