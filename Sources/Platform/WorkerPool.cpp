/*
 * Runs tasks in due-time order on a fixed set of threads, which all pull from one shared heap
 * under one mutex. post and postAfter push an entry and wake a worker. A worker sleeps until the
 * earliest due time, runs the task outside the lock while counting it in running, and signals idle
 * once nothing is due and nothing runs, which is what drain waits for. Every thread holds the
 * state through shared_ptr, so the state lives as long as any worker does.
 */
#include "Platform/WorkerPool.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace platform {

struct WorkerPool::Impl {
    struct Entry {
        TimePoint due;
        std::uint64_t seq;
        Task task;
        std::shared_ptr<std::atomic<bool>> cancelled;
        // The earliest due time comes first, and entries with the same due time run in posting
        // order by seq.
        bool operator>(const Entry& other) const {
            return due != other.due ? due > other.due : seq > other.seq;
        }
    };

    std::string name;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    // std::greater over operator> turns the default max-heap into a min-heap, so top() is the
    // earliest entry.
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> entries;
    std::uint64_t nextSeq = 0;
    std::size_t running = 0;
    bool stopping = false;
    std::vector<std::thread> threads;

    TaskHandle add(std::chrono::nanoseconds delay, Task task) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        const auto now = systemClock().now();
        const auto due =
            delay.count() > 0 ? now + std::chrono::duration_cast<TimePoint::duration>(delay) : now;
        {
            std::lock_guard lock(mutex);
            entries.push(Entry{due, nextSeq++, std::move(task), flag});
        }
        wake.notify_one();
        return TaskHandle(flag);
    }

    bool hasDueTask(TimePoint now) const { return !entries.empty() && entries.top().due <= now; }

    void work() {
        std::unique_lock lock(mutex);
        for (;;) {
            const auto now = systemClock().now();
            if (!hasDueTask(now)) {
                // A stopping pool exits only when no task is due. Tasks that are already due still
                // run, and tasks due later are abandoned.
                if (stopping) return;
                // This is the only place idle is signalled, so drain wakes only after a worker
                // finds nothing due while nothing is running.
                if (running == 0) idle.notify_all();
                if (entries.empty()) {
                    wake.wait(lock);
                } else {
                    wake.wait_until(lock, entries.top().due);
                }
                continue;
            }
            // top() is const, so the entry is moved out before pop. due and seq, which the heap
            // compares during pop, are plain values and keep their contents after the move.
            Entry entry = std::move(const_cast<Entry&>(entries.top()));
            entries.pop();
            // A cancelled entry is discarded without running, and its task's captures are
            // destroyed with the lock released.
            if (entry.cancelled->load()) {
                lock.unlock();
                entry = Entry{}; // captures go outside the lock: a destructor may post here
                lock.lock();
                continue;
            }
            ++running;
            lock.unlock();
            try {
                entry.task();
            } catch (...) {
                // A task's failure is its own; the worker goes on with the next one.
            }
            // The task and its captures are destroyed before relocking, because a destructor may
            // post to this pool.
            entry = Entry{};
            lock.lock();
            --running;
        }
    }

    bool onWorkerThread() const {
        const auto self = std::this_thread::get_id();
        for (const auto& t : threads) {
            if (t.get_id() == self) return true;
        }
        return false;
    }
};

WorkerPool::WorkerPool(std::string name, std::size_t threads) : impl_(std::make_shared<Impl>()) {
    impl_->name = std::move(name);
    // Keeps the last 15 characters, the longest name pthread accepts for a thread.
    const std::string threadName = impl_->name.substr(impl_->name.size() > 15 ? impl_->name.size() - 15 : 0);
    // A thread count of zero still starts one worker.
    for (std::size_t i = 0; i < (threads == 0 ? 1 : threads); ++i) {
        // Each thread shares the state, so a thread detached by the pool's own task never outlives it.
#if defined(__APPLE__)
        // macOS names only the calling thread.
        impl_->threads.emplace_back([impl = impl_, threadName] {
            ::pthread_setname_np(threadName.c_str());
            impl->work();
        });
#else
        impl_->threads.emplace_back([impl = impl_] { impl->work(); });
        ::pthread_setname_np(impl_->threads.back().native_handle(), threadName.c_str());
#endif
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    for (auto& t : impl_->threads) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach(); // the pool's own task released it; the thread cannot join itself
        } else {
            t.join();
        }
    }
}

// The task may release the pool's last owner before add() returns, so the call holds the state itself.
void WorkerPool::post(Task task) {
    // Holding a local copy keeps the state alive until add() returns.
    const std::shared_ptr<Impl> impl = impl_;
    impl->add(std::chrono::nanoseconds{0}, std::move(task));
}

TaskHandle WorkerPool::postAfter(std::chrono::nanoseconds delay, Task task) {
    const std::shared_ptr<Impl> impl = impl_;
    return impl->add(delay, std::move(task));
}

const Clock& WorkerPool::clock() const {
    return systemClock();
}

void WorkerPool::drain() {
    // A worker waiting for its own pool would never see running reach zero, so drain returns at
    // once on a worker thread.
    if (impl_->onWorkerThread()) return;
    std::unique_lock lock(impl_->mutex);
    // The predicate reads the clock each time it is checked, so tasks posted for later do not hold
    // drain back.
    impl_->idle.wait(lock, [&] { return impl_->running == 0 && !impl_->hasDueTask(systemClock().now()); });
}

const std::string& WorkerPool::name() const {
    return impl_->name;
}

} // namespace platform
