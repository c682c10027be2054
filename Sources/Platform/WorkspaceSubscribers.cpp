/*
 * Keeps a set of callbacks keyed by ever-increasing ids and calls them on notify. add returns a
 * WorkspaceSubscription whose reset (or a move-assignment over it) removes the entry. The
 * subscription holds the shared State only weakly, so ending it after the subscribers are gone
 * does nothing. notify copies the entries under the mutex and calls each outside it, holding only
 * that entry's own lock. onCountChange runs with no lock held, after each add and after each
 * removal that found its id.
 */
#include "Platform/Workspace.hpp"

#include <cstdint>
#include <map>
#include <mutex>

namespace platform {

// Resets first, so the subscription being overwritten ends its own registration before taking over
// the other's; the self-check keeps a self-assignment from ending itself.
WorkspaceSubscription& WorkspaceSubscription::operator=(WorkspaceSubscription&& other) noexcept {
    if (this != &other) {
        reset();
        unsubscribe_ = std::move(other.unsubscribe_);
        other.unsubscribe_ = nullptr;
    }
    return *this;
}

void WorkspaceSubscription::reset() {
    // The function is moved out and the member cleared before the call, so a reset reached again
    // from inside the unsubscribe finds nothing to run.
    auto unsubscribe = std::move(unsubscribe_);
    unsubscribe_ = nullptr;
    if (unsubscribe) unsubscribe();
}

struct WorkspaceSubscribers::State {
    struct Entry {
        std::function<void()> callback;
        // Held while the callback runs, so removal waits for a running call; recursive so that a
        // callback may end its own subscription.
        std::recursive_mutex calling;
        // Cleared under `calling` at removal; notify checks it under the same lock, because its
        // copied list can still hold an entry already removed.
        bool active = true;
    };

    std::function<void()> onCountChange;
    mutable std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<Entry>> entries;
    // Only grows, so an id is never reused and a stale unsubscribe cannot remove a later entry.
    std::uint64_t nextId = 0;

    void remove(std::uint64_t id) {
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard lock(mutex);
            auto found = entries.find(id);
            if (found == entries.end()) return;
            // The entry leaves the map under `mutex` but stays alive here, so `calling` is awaited
            // after `mutex` is released, and add, count and notify are not blocked behind a
            // running callback.
            entry = std::move(found->second);
            entries.erase(found);
        }
        {
            std::lock_guard calling(entry->calling);
            entry->active = false;
        }
        if (onCountChange) onCountChange();
    }
};

WorkspaceSubscribers::WorkspaceSubscribers() : state_(std::make_shared<State>()) {}

WorkspaceSubscribers::WorkspaceSubscribers(std::function<void()> onCountChange) : WorkspaceSubscribers() {
    state_->onCountChange = std::move(onCountChange);
}

WorkspaceSubscription WorkspaceSubscribers::add(std::function<void()> callback) const {
    auto entry = std::make_shared<State::Entry>();
    entry->callback = std::move(callback);
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->nextId++;
        state_->entries.emplace(id, std::move(entry));
    }
    if (state_->onCountChange) state_->onCountChange();
    // Captures only the id and a weak state, so resetting after the subscribers are destroyed is a
    // no-op.
    return WorkspaceSubscription([weak = std::weak_ptr<State>(state_), id] {
        if (auto state = weak.lock()) state->remove(id);
    });
}

void WorkspaceSubscribers::notify() const {
    std::vector<std::shared_ptr<State::Entry>> entries;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& [id, entry] : state_->entries)
            entries.push_back(entry);
    }
    for (const auto& entry : entries) {
        std::lock_guard calling(entry->calling);
        if (entry->active) entry->callback();
    }
}

std::size_t WorkspaceSubscribers::count() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries.size();
}

} // namespace platform
