#include "common/parallel.hpp"

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tandrel {

namespace {

thread_local bool t_in_body = false;

// Workers started on first use and kept until the process ends (they sleep between jobs). A
// forked child has none of its parent's threads, so each process makes its own pool.
class WorkerPool {
 public:
  explicit WorkerPool(size_t workers) : workers_(workers) {
    for (size_t i = 0; i < workers; ++i) std::thread([this] { work(); }).detach();
  }

  void run(size_t count, const std::function<void(size_t)>& body) {
    std::lock_guard<std::mutex> one_job(job_mutex_);
    auto job = std::make_shared<Job>(body, count);
    {
      std::lock_guard<std::mutex> lock(m_);
      job_ = job;
    }
    // Only as many workers as there are calls beyond the caller's own are woken: waking the rest
    // costs each a trip through the scheduler for nothing, on every job.
    if (count - 1 >= workers_) {
      wake_.notify_all();
    } else {
      for (size_t i = 0; i + 1 < count; ++i) wake_.notify_one();
    }
    drain(*job);
    std::unique_lock<std::mutex> lock(m_);
    done_.wait(lock, [&] { return job->finished.load() == count; });
    job_.reset();
  }

 private:
  struct Job {
    Job(const std::function<void(size_t)>& b, size_t n) : body(b), count(n) {}
    const std::function<void(size_t)>& body;
    const size_t count;
    std::atomic<size_t> next{0};
    std::atomic<size_t> finished{0};
  };

  // Takes indexes of the job until none are left.
  void drain(Job& job) {
    t_in_body = true;
    for (size_t i; (i = job.next.fetch_add(1)) < job.count;) {
      job.body(i);
      if (job.finished.fetch_add(1) + 1 == job.count) {
        std::lock_guard<std::mutex> lock(m_);
        done_.notify_all();
      }
    }
    t_in_body = false;
  }

  void work() {
    std::shared_ptr<Job> last;
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(m_);
        wake_.wait(lock, [&] { return job_ && job_ != last; });
        job = job_;
      }
      last = job;
      drain(*job);
    }
  }

  const size_t workers_;
  std::mutex job_mutex_;
  std::mutex m_;
  std::condition_variable wake_, done_;
  std::shared_ptr<Job> job_;
};

WorkerPool& pool() {
  static std::mutex m;
  static pid_t owner = 0;
  static WorkerPool* p = nullptr;
  std::lock_guard<std::mutex> lock(m);
  if (p == nullptr || owner != ::getpid()) {
    // Workers allocate a few buffers per task, freed by the caller: with an arena per thread
    // each arena keeps what was freed into it (megabytes over all cores), so they share one.
    ::mallopt(M_ARENA_MAX, 1);
    // Never destroyed: the detached workers may still be waiting when the process exits.
    p = new WorkerPool(parallel_threads() - 1);
    owner = ::getpid();
  }
  return *p;
}

}  // namespace

size_t parallel_threads() {
  static const size_t n = [] {
    cpu_set_t set;
    size_t cpus = 0;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<size_t>(CPU_COUNT(&set));
    if (cpus == 0) cpus = std::thread::hardware_concurrency();
    return std::clamp<size_t>(cpus, 1, 64);
  }();
  return n;
}

void parallel_for(size_t count, const std::function<void(size_t)>& body) {
  if (count == 0) return;
  if (count == 1 || t_in_body || parallel_threads() == 1) {
    for (size_t i = 0; i < count; ++i) body(i);
    return;
  }
  pool().run(count, body);
}

}  // namespace tandrel
