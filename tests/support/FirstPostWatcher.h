// Telling when something has been posted to the main run loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace testing_support {

/// Tells when something has been posted to the main run loop, through the loop's wake-up
/// handler: wait() returns once the first call after construction has been posted. The main
/// loop must not be driven meanwhile.
class FirstPostWatcher {
public:
    FirstPostWatcher();
    FirstPostWatcher(const FirstPostWatcher&) = delete;
    FirstPostWatcher& operator=(const FirstPostWatcher&) = delete;
    ~FirstPostWatcher();

    /// False when nothing was posted within `limit`.
    bool wait(std::chrono::seconds limit = std::chrono::seconds(30));

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool posted = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace testing_support
