/*
 * Tests that Thread::detachNewThread runs its body on a new thread and that the body's captures
 * are released on that thread after the body returns. The test thread and the new thread share a
 * Record, guarded by its mutex. A ReleaseWitness captured by the body records in its destructor
 * which thread let it go and wakes the waiting test.
 */
#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    std::thread::id ranOn;
    std::thread::id releasedOn;
};

/// Notes, when destroyed, on which thread its last holder let it go.
struct ReleaseWitness {
    explicit ReleaseWitness(Record& record) : record(record) {}
    ReleaseWitness(const ReleaseWitness&) = delete;
    ReleaseWitness& operator=(const ReleaseWitness&) = delete;
    ~ReleaseWitness() {
        std::lock_guard lock(record.mutex);
        record.releasedOn = std::this_thread::get_id();
        record.changed.notify_all();
    }
    Record& record;
};

TEST(Thread, RunsTheBodyOnANewThreadThatKeepsItsCapturesUntilTheBodyReturns) {
    Record record;
    auto witness = std::make_shared<ReleaseWitness>(record);
    // The witness is moved into the lambda, so the body holds its only reference, and its
    // destruction shows where the captures are freed.
    const std::error_code error = Thread::detachNewThread([&record, witness = std::move(witness)] {
        std::lock_guard lock(record.mutex);
        record.ranOn = std::this_thread::get_id();
    });
    ASSERT_FALSE(error) << error.message();
    std::unique_lock lock(record.mutex);
    // Waits at most 30 seconds for the release, so a body that never ends fails the test instead
    // of hanging it.
    ASSERT_TRUE(
        record.changed.wait_for(lock, 30s, [&] { return record.releasedOn != std::thread::id(); }));
    EXPECT_NE(record.ranOn, std::this_thread::get_id());
    EXPECT_EQ(record.releasedOn, record.ranOn);
}

} // namespace
