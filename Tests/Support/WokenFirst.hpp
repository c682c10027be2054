#pragma once

// Runs `make` and then `act` on a thread of their own, pinned to one processor. The threads `make`
// starts inherit the pin; before `act` the thread lowers itself to the idle class, so a thread that
// `act` wakes (a worker waiting for a task) runs on that processor at once and goes as far as it
// can before `act` goes on. That widens the window between a wake-up and the waker's next step from
// a few instructions to all the woken thread does, for a race in it to show (under the thread
// sanitizer above all). Where the system allows neither, the window is what it always is.
//
//     pelsupport::wokenFirst([] { return std::make_shared<Pool>(); },
//                            [](std::shared_ptr<Pool> pool) { pool->post(...); });

#include <pthread.h>
#include <sched.h>

#include <functional>
#include <thread>
#include <utility>

namespace pelsupport {

template <class Made>
void wokenFirst(const std::function<Made()>& make, const std::function<void(Made)>& act) {
    std::thread thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        const int cpu = ::sched_getcpu();
        if (cpu >= 0) {
            CPU_SET(cpu, &one);
            (void)::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
        }
        Made made = make();
        int policy = SCHED_OTHER;
        sched_param usual{};
        (void)::pthread_getschedparam(::pthread_self(), &policy, &usual);
        const sched_param lowest{};
        (void)::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &lowest);
        std::this_thread::yield(); // the threads just made settle first
        act(std::move(made));
        // Back to its share of a busy machine for the rest of its way out.
        (void)::pthread_setschedparam(::pthread_self(), policy, &usual);
    });
    thread.join();
}

} // namespace pelsupport
