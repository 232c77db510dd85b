// The asynchronous task runtime: a few task threads for short tasks and an
// elastic pool for blocking work. Any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zelk::fw {

class WorkerPool {
public:
    // `min_threads` stay for the pool's life; more are started while every
    // thread is busy, up to `max_threads`, and end after `idle_ms` unused.
    // `post` throws only when no thread exists and none can be started; the
    // job is then dropped. Whatever a job throws ends that job only.
    WorkerPool(std::size_t min_threads, std::size_t max_threads, int idle_ms);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(std::function<void()> job);

private:
    void worker(bool permanent);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable all_gone_;
    std::deque<std::function<void()>> queue_;
    std::size_t max_threads_;
    int idle_ms_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

inline constexpr std::size_t kUnbounded = std::size_t(-1);

// Blocking work never waits for other blocking work: the pool starts a thread
// whenever every thread it has is busy.
class TaskRuntime {
public:
    TaskRuntime() : tasks_(2, 2, 0), blocking_(0, kUnbounded, 10000) {}
    void spawn(std::function<void()> task) { tasks_.post(std::move(task)); }
    void spawn_blocking(std::function<void()> work) { blocking_.post(std::move(work)); }

private:
    WorkerPool tasks_;
    WorkerPool blocking_;
};

}  // namespace zelk::fw
