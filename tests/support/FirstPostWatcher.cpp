#include "support/FirstPostWatcher.h"

#include "platform/RunLoop.h"

namespace testing_support {

FirstPostWatcher::FirstPostWatcher() {
    // Shared with the handler, which a posting thread may still be running after the watcher
    // is gone.
    auto state = state_;
    RunLoop::main().setWakeUpHandler([state] {
        std::lock_guard lock(state->mutex);
        state->posted = true;
        state->changed.notify_all();
    });
    // Re-arms the wake-up, so that the next post calls the handler.
    RunLoop::main().performPostedCalls();
}

FirstPostWatcher::~FirstPostWatcher() {
    RunLoop::main().setWakeUpHandler(nullptr);
}

bool FirstPostWatcher::wait(std::chrono::seconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [this] { return state_->posted; });
}

} // namespace testing_support
