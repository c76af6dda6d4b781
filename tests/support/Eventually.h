// Waiting, bounded, for something that other threads or processes bring about.
#pragma once

#include <chrono>
#include <functional>

namespace testing_support {

/// Checks `condition` every millisecond until it holds or `limit` has passed; the result is
/// the condition's at the end. For states that nothing signals, such as a thread count or a
/// socket's queue; a wait on a delivery waits on the delivery itself instead.
bool eventually(const std::function<bool()>& condition,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(10));

} // namespace testing_support
