/*
 * Records each raw packet and its delivering thread, in matching order.
 */
#include "support/RecordingDelegate.h"

#include "platform/RunLoop.h"

namespace testing_support {

void RecordingDelegate::expect(std::size_t stopAfter) {
    packets.clear();
    threads.clear();
    stopAfter_ = stopAfter;
}

void RecordingDelegate::dispatchRawPacket(const Data& packet) {
    packets.push_back(packet);
    threads.push_back(std::this_thread::get_id());
    // Equality stops the loop once; with stopAfter 0 it never stops.
    if (packets.size() == stopAfter_)
        RunLoop::main().stop();
}

} // namespace testing_support
