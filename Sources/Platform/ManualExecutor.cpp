/*
 * Test executor whose tasks run only when the caller drives it, on the caller's thread, against a
 * ManualClock it is given or owns. postAfter stores each task with its due time, a sequence number
 * and a shared cancel flag, which it returns as a TaskHandle. runPending and advance call
 * runOneDueBy repeatedly: each call drops cancelled entries, takes the earliest due entry, moves
 * the clock to its due time and runs it outside the lock. A running task can therefore post more
 * tasks.
 */
#include "Platform/ManualExecutor.hpp"

#include <algorithm>
#include <iterator>

namespace platform {

// With a null clock the executor uses its own member clock; a clock passed in must outlive the
// executor.
ManualExecutor::ManualExecutor(ManualClock* clock) : clock_(clock ? clock : &ownClock_) {}

void ManualExecutor::post(Task task) {
    postAfter(std::chrono::nanoseconds{0}, std::move(task));
}

TaskHandle ManualExecutor::postAfter(std::chrono::nanoseconds delay, Task task) {
    // A negative delay is treated as zero, so the task is due at once and ordered after earlier
    // posts by its sequence number.
    if (delay.count() < 0) delay = std::chrono::nanoseconds{0};
    auto flag = std::make_shared<std::atomic<bool>>(false);
    TimePoint due = clock_->now() + std::chrono::duration_cast<TimePoint::duration>(delay);
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{due, nextSeq_++, std::move(task), flag});
    return TaskHandle(flag);
}

// Takes the earliest entry due by `limit` (FIFO among equal due times), moves the clock to its due time
// when that lies ahead, and runs it outside the lock.
bool ManualExecutor::runOneDueBy(TimePoint limit) {
    {
        std::vector<Entry> dropped; // released after the lock: a destructor may post here
        std::lock_guard lock(mutex_);
        auto firstCancelled = std::partition(entries_.begin(), entries_.end(),
                                             [](const Entry& e) { return !e.cancelled->load(); });
        dropped.assign(std::make_move_iterator(firstCancelled), std::make_move_iterator(entries_.end()));
        entries_.erase(firstCancelled, entries_.end());
    }
    Entry entry;
    {
        std::lock_guard lock(mutex_);
        auto best = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->due > limit) continue;
            if (best == entries_.end() || it->due < best->due ||
                (it->due == best->due && it->seq < best->seq))
                best = it;
        }
        if (best == entries_.end()) return false;
        entry = std::move(*best);
        entries_.erase(best);
    }
    if (entry.due > clock_->now()) clock_->set(entry.due);
    // The flag is read again because the task may have been cancelled after it was taken off the
    // list.
    if (!entry.cancelled->load()) entry.task();
    return true;
}

std::size_t ManualExecutor::runPending() {
    std::size_t ran = 0;
    // The limit is re-read on each pass, so tasks posted with no delay by a running task also run
    // in this call.
    while (runOneDueBy(clock_->now()))
        ++ran;
    return ran;
}

// Also runs tasks posted during the call when they fall due by the limit. For example, at now=0
// with d=10ms, a task due at 5ms that posts one 3ms later (due 8ms) runs both, and the clock ends
// at 10ms.
std::size_t ManualExecutor::advance(std::chrono::nanoseconds d) {
    TimePoint limit = clock_->now() + std::chrono::duration_cast<TimePoint::duration>(d);
    std::size_t ran = 0;
    while (runOneDueBy(limit))
        ++ran;
    if (clock_->now() < limit) clock_->set(limit);
    return ran;
}

std::size_t ManualExecutor::pendingCount() const {
    std::lock_guard lock(mutex_);
    // Cancelled entries that have not yet been dropped are not counted.
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.cancelled->load(); }));
}

} // namespace platform
