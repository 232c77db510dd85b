#include "platform/framework/task_runtime.hpp"

#include <chrono>

namespace zelk::fw {

WorkerPool::WorkerPool(std::size_t min_threads, std::size_t max_threads, int idle_ms)
    : max_threads_(max_threads), idle_ms_(idle_ms) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < min_threads; ++i) {
        ++threads_;
        std::thread([this] { worker(true); }).detach();
    }
}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    queue_.clear();
    wake_.notify_all();
    all_gone_.wait(lock, [this] { return threads_ == 0; });
}

void WorkerPool::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_ && threads_ < max_threads_) {
        ++threads_;
        try {
            std::thread([this] { worker(false); }).detach();
        } catch (...) {
            // No new thread: the threads there are take the job in turn.
            --threads_;
            if (threads_ == 0) {
                queue_.pop_back();
                throw;
            }
            wake_.notify_one();
        }
    } else {
        wake_.notify_one();
    }
}

void WorkerPool::worker(bool permanent) {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        bool has_work;
        if (permanent) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            has_work = !queue_.empty();
        } else {
            has_work = wake_.wait_for(lock, std::chrono::milliseconds(idle_ms_), [this] {
                return stopping_ || !queue_.empty();
            }) && !queue_.empty();
        }
        --idle_;
        if (stopping_ || !has_work) break;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        // A job settles its own promise (run_blocking, the command tasks);
        // what still escapes it ends that job only, never the thread or the
        // process.
        try {
            job();
        } catch (...) {}
        job = nullptr;  // its captures go before the lock is taken again
        lock.lock();
    }
    if (--threads_ == 0) all_gone_.notify_all();
}

}  // namespace zelk::fw
