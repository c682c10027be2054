/*
 * Provides a pipeline factory for tests that need to see what reaches the signal pipeline without
 * uploading anything. Every pipeline the factory builds shares one mutex-guarded State with its
 * CapturingPipelines object. Signals sent through a pipeline built at any launch therefore stay
 * readable after the manager lets that pipeline go, and creations and attempts are counted across
 * all pipelines. processSignal takes the configuration's app ID, session and test mode at the
 * moment of the call, runs the optional hook outside the lock, then appends the record; the
 * readers return copies taken under the lock.
 */
#pragma once

#include "Tally/Runtime.hpp"
#include "Tally/Signals/SignalManageable.hpp"
#include "Tally/TelemetryManagerConfiguration.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tallytest {

// One processSignal call with the configuration's values at the call.
struct CapturedSignal {
    std::string name;
    tally::Parameters parameters;
    std::optional<double> floatValue;
    std::optional<std::string> customUserID;
    std::string appID;
    std::string sessionID;
    bool testMode = false;
};

// A stand-in for the signal pipeline: records every signal of every pipeline it builds, and counts the
// pipelines built and the upload attempts asked of them.
class CapturingPipelines {
public:
    tally::Runtime::PipelineFactory factory() {
        // The lambda holds its own copy of the shared State, and each pipeline it makes holds
        // another, keeping the State alive.
        return [state = state_](const std::shared_ptr<tally::TelemetryManagerConfiguration>&) {
            std::lock_guard lock(state->mutex);
            ++state->creations;
            return std::make_shared<Pipeline>(state);
        };
    }

    // Called with each signal before it is recorded, on the sending thread and outside the lock, so a test
    // can hold a sender there.
    void setHook(std::function<void(const CapturedSignal&)> hook) {
        std::lock_guard lock(state_->mutex);
        state_->hook = std::move(hook);
    }

    int creations() const {
        std::lock_guard lock(state_->mutex);
        // Counts every pipeline built, one per manager creation that uses this factory.
        return state_->creations;
    }
    int attempts() const {
        std::lock_guard lock(state_->mutex);
        return state_->attempts;
    }
    std::vector<CapturedSignal> signals() const {
        std::lock_guard lock(state_->mutex);
        return state_->signals;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& signal : signals()) {
            out.push_back(signal.name);
        }
        return out;
    }
    std::size_t count(const std::string& name) const {
        const auto all = names();
        // Counts exact name matches among the recorded signals.
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), name));
    }

private:
    struct State {
        mutable std::mutex mutex;
        int creations = 0;
        int attempts = 0;
        std::vector<CapturedSignal> signals;
        std::function<void(const CapturedSignal&)> hook;
    };

    class Pipeline final : public tally::SignalManageable {
    public:
        explicit Pipeline(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void
        processSignal(const std::string& name, const tally::Parameters& parameters,
                      std::optional<double> floatValue, const std::optional<std::string>& customUserID,
                      const std::shared_ptr<tally::TelemetryManagerConfiguration>& configuration) override {
            CapturedSignal signal{name,
                                  parameters,
                                  floatValue,
                                  customUserID,
                                  configuration->telemetryAppID(),
                                  configuration->sessionID(),
                                  configuration->testMode()};
            // The hook is copied under the lock and called without it, so a hook that holds one
            // sender does not block other senders or readers. A held signal is recorded only when
            // its hook returns, so record order follows the order in which hooks finish.
            std::function<void(const CapturedSignal&)> hook;
            {
                std::lock_guard lock(state_->mutex);
                hook = state_->hook;
            }
            if (hook) hook(signal);
            std::lock_guard lock(state_->mutex);
            state_->signals.push_back(std::move(signal));
        }
        void attemptToSendNextBatchOfCachedSignals() override {
            std::lock_guard lock(state_->mutex);
            // Counts requests only; no batch is ever sent.
            ++state_->attempts;
        }
        // A fixed identifier, so tests do not depend on a generated one.
        std::string defaultUserIdentifier() override { return "default-user"; }

    private:
        std::shared_ptr<State> state_;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace tallytest
