#include "platform/kernel/host_threads.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ki {

struct HostThread::Run {
  void (*body)(void*);
  void* argument;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

namespace {

struct Carrier {
  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<HostThread::Run> next;
};

struct Pool {
  std::mutex m;
  std::vector<Carrier*> idle;
  size_t made = 0;
};

// Never destroyed: idle carriers wait in it until the process ends, and a
// world may end from a static destructor.
Pool& ThePool() {
  static Pool* pool = new Pool();
  return *pool;
}

void CarrierMain(Carrier* carrier) {
  Pool& pool = ThePool();
  for (;;) {
    std::shared_ptr<HostThread::Run> run;
    {
      std::unique_lock<std::mutex> lk(carrier->m);
      carrier->cv.wait(lk, [&] { return carrier->next != nullptr; });
      run = std::move(carrier->next);
    }
    run->body(run->argument);
    // Idle before the join returns, so a driver that waits for one thread
    // and starts the next gets this host thread again.
    {
      std::lock_guard<std::mutex> lk(pool.m);
      pool.idle.push_back(carrier);
    }
    {
      std::lock_guard<std::mutex> lk(run->m);
      run->done = true;
    }
    run->cv.notify_all();
  }
}

}  // namespace

HostThread::HostThread(void (*body)(void*), void* argument) : run_(std::make_shared<Run>()) {
  run_->body = body;
  run_->argument = argument;
  Pool& pool = ThePool();
  Carrier* carrier = nullptr;
  {
    std::lock_guard<std::mutex> lk(pool.m);
    if (!pool.idle.empty()) {
      carrier = pool.idle.back();
      pool.idle.pop_back();
    } else {
      ++pool.made;
    }
  }
  if (carrier == nullptr) {
    carrier = new Carrier();
    std::thread(CarrierMain, carrier).detach();
  }
  {
    std::lock_guard<std::mutex> lk(carrier->m);
    carrier->next = run_;
  }
  carrier->cv.notify_one();
}

HostThread::~HostThread() {
  if (joinable()) join();
}

void HostThread::join() {
  if (run_ == nullptr) return;
  {
    std::unique_lock<std::mutex> lk(run_->m);
    run_->cv.wait(lk, [&] { return run_->done; });
  }
  run_.reset();
}

size_t HostThreadsMade() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lk(pool.m);
  return pool.made;
}

}  // namespace ki
