// A listener's delegate that records what it is handed.
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

#include "common/osc/KXOSCRawPacketDelegate.h"
#include "platform/Data.h"

namespace testing_support {

/// Records each delivery, and stops the main run loop once it holds `stopAfter` of them.
class RecordingDelegate : public KXOSCRawPacketDelegate {
public:
    explicit RecordingDelegate(std::size_t stopAfter = 0) : stopAfter_(stopAfter) {}

    /// Forgets what it recorded, and stops the loop after `stopAfter` new deliveries.
    void expect(std::size_t stopAfter);

    void dispatchRawPacket(const Data& packet) override;

    std::vector<Data> packets;
    std::vector<std::thread::id> threads;

private:
    std::size_t stopAfter_;
};

} // namespace testing_support
