/*
 * Runs `tick` every `interval` on an executor by keeping exactly one delayed task queued. Each run
 * posts the next one. Everything the task needs sits in a shared State that it reaches only
 * through a weak pointer, so a released State or a cleared `active` flag ends the chain.
 */
#include "Platform/Executor.hpp"

#include <mutex>
#include <stdexcept>

namespace platform {

struct RepeatingTimer::State : std::enable_shared_from_this<State> {
    Executor* executor = nullptr;
    std::chrono::nanoseconds interval{};
    std::function<void()> tick;
    std::mutex mutex;
    bool active = true;
    TaskHandle pending;

    // Called with `mutex` held.
    void schedule() {
        // The queued task holds no strong reference, so the State can go while a task is still
        // pending.
        std::weak_ptr<State> weak = shared_from_this();
        TaskHandle handle = executor->postAfter(interval, [weak] {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lock(self->mutex);
                if (!self->active) return;
            }
            // `tick` runs without `mutex` held, so it can call cancel() on its own timer without
            // deadlocking on the non-recursive mutex.
            self->tick();
            std::lock_guard lock(self->mutex);
            // The next run is posted only after `tick` returns, so the interval counts from the
            // end of each tick. A cancel made during the tick stops it.
            if (self->active) self->schedule();
        });
        pending = handle;
    }
};

RepeatingTimer::RepeatingTimer(Executor& executor, std::chrono::nanoseconds interval,
                               std::function<void()> tick)
    : state_(std::make_shared<State>()) {
    // A timer that is always due would never let its executor move on.
    if (interval.count() <= 0) throw std::invalid_argument("repeating timer interval must be positive");
    state_->executor = &executor;
    state_->interval = interval;
    state_->tick = std::move(tick);
    std::lock_guard lock(state_->mutex);
    state_->schedule();
}

RepeatingTimer& RepeatingTimer::operator=(RepeatingTimer&& other) noexcept {
    if (this != &other) {
        // The timer being replaced is stopped first, so its ticks do not outlive the assignment.
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

void RepeatingTimer::cancel() {
    // A moved-from timer has no state and has nothing to cancel.
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->active = false;
    state_->pending.cancel();
}

bool RepeatingTimer::isActive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->active;
}

} // namespace platform
