#include "platform/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "support/LoopDriver.h"

namespace {

using namespace std::chrono_literals;

TEST(RunLoop, CallsFromManyThreadsRunInEachThreadsOrderAndReleaseTheirCaptures) {
    constexpr int kThreads = 4;
    constexpr int kCallsPerThread = 2000;
    RunLoop loop;
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<std::weak_ptr<int>> captures;
    std::mutex capturesMutex;
    int ran = 0;

    std::vector<std::thread> posters;
    posters.reserve(kThreads);
    for (int thread = 0; thread < kThreads; ++thread) {
        posters.emplace_back([&, thread] {
            for (int sequence = 0; sequence < kCallsPerThread; ++sequence) {
                auto capture = std::make_shared<int>(sequence);
                {
                    std::lock_guard lock(capturesMutex);
                    captures.push_back(capture);
                }
                // The call holds the only reference once the poster lets go of its own.
                loop.post([&, thread, capture = std::move(capture)] {
                    seen[thread].push_back(*capture);
                    if (++ran == kThreads * kCallsPerThread)
                        loop.stop();
                });
            }
        });
    }
    ASSERT_TRUE(runUntilStopped(loop));
    for (auto& poster : posters)
        poster.join();

    for (int thread = 0; thread < kThreads; ++thread) {
        ASSERT_EQ(seen[thread].size(), std::size_t{kCallsPerThread});
        for (int sequence = 0; sequence < kCallsPerThread; ++sequence)
            ASSERT_EQ(seen[thread][sequence], sequence) << "thread " << thread;
    }
    for (const auto& capture : captures)
        EXPECT_TRUE(capture.expired());
}

TEST(RunLoop, WakeUpHandlerIsCalledOncePerBatchNotOncePerPost) {
    RunLoop loop;
    std::atomic<int> wakeUps{0};
    loop.setWakeUpHandler([&] { ++wakeUps; });
    int ran = 0;

    constexpr int kThreads = 3;
    std::vector<std::thread> posters;
    posters.reserve(kThreads);
    for (int thread = 0; thread < kThreads; ++thread) {
        posters.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                loop.post([&] { ++ran; });
        });
    }
    for (auto& poster : posters)
        poster.join();
    EXPECT_EQ(wakeUps.load(), 1);

    loop.performPostedCalls();
    EXPECT_EQ(ran, 300);
    loop.performPostedCalls();
    EXPECT_EQ(wakeUps.load(), 1) << "an empty drive needs no wake-up";

    loop.post([&] { ++ran; });
    loop.post([&] { ++ran; });
    EXPECT_EQ(wakeUps.load(), 2);
    loop.performPostedCalls();
    EXPECT_EQ(ran, 302);

    // A driver sleeping until its next deadline learns of new timers and of stop().
    const auto timer = loop.scheduledTimerWithTimeInterval(10, [](RunLoopTimer&) {});
    EXPECT_EQ(wakeUps.load(), 3);
    loop.addTimer(timer, RunLoop::Mode::EventTracking);
    EXPECT_EQ(wakeUps.load(), 4);
    loop.stop();
    EXPECT_EQ(wakeUps.load(), 5);
    timer->invalidate();
}

TEST(RunLoop, CallsPostedWhileADriverServesRunInTheSameTurnWithoutAnotherWakeUp) {
    RunLoop loop;
    std::atomic<int> wakeUps{0};
    loop.setWakeUpHandler([&] { ++wakeUps; });
    std::vector<char> order;
    loop.post([&] {
        order.push_back('A');
        // As a receive thread posts while the main thread is busy with the datagram before.
        std::thread([&] { loop.post([&] { order.push_back('C'); }); }).join();
        loop.post([&] { order.push_back('D'); });
    });
    loop.post([&] { order.push_back('B'); });
    EXPECT_EQ(wakeUps.load(), 1);

    // A turn long enough for any machine, so that only the queue ends it.
    loop.performPostedCalls(std::chrono::hours(1));
    EXPECT_EQ(order, (std::vector<char>{'A', 'B', 'C', 'D'}));
    EXPECT_EQ(wakeUps.load(), 1) << "calls posted during the turn need no wake-up of their own";

    loop.post([&] { order.push_back('E'); });
    EXPECT_EQ(wakeUps.load(), 2) << "the first post after the turn wakes the loop";
}

TEST(RunLoop, ATurnEndsAfterItsLongestTimeAndWakesTheLoopForTheCallsLeft) {
    RunLoop loop;
    std::atomic<int> wakeUps{0};
    loop.setWakeUpHandler([&] { ++wakeUps; });
    // A call that posts itself again, as a flood of datagrams would: every turn must still end.
    int ran = 0;
    std::function<void()> again = [&] {
        ++ran;
        loop.post(again);
    };
    loop.post(again);
    ASSERT_EQ(wakeUps.load(), 1);

    // A turn over as soon as it began serves the calls it took and no more.
    loop.performPostedCalls(RunLoop::Clock::duration::zero());
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(wakeUps.load(), 2) << "the calls left wake the loop for the next turn";
    loop.performPostedCalls(RunLoop::Clock::duration::zero());
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(wakeUps.load(), 3);

    // A turn of the default length ends too, with the loop woken for the rest.
    loop.performPostedCalls();
    EXPECT_GT(ran, 2);
    EXPECT_EQ(wakeUps.load(), 4);
    loop.setWakeUpHandler({});
}

TEST(RunLoop, CallPostedDuringATimerFiringOrAnotherCallRunsAfterIt) {
    RunLoop loop;
    std::vector<std::string> events;
    const auto timer = loop.scheduledTimerWithTimeInterval(0.001, [&](RunLoopTimer& self) {
        self.invalidate();
        events.push_back("timer begins");
        loop.post([&] {
            events.push_back("first call begins");
            loop.post([&] {
                events.push_back("second call");
                loop.stop();
            });
            events.push_back("first call ends");
        });
        events.push_back("timer ends");
    });
    ASSERT_TRUE(runUntilStopped(loop));
    EXPECT_EQ(events, (std::vector<std::string>{"timer begins", "timer ends", "first call begins",
                                                "first call ends", "second call"}));
}

TEST(RunLoop, NestedDriveContinuesTheBatchInProgressInOrder) {
    RunLoop loop;
    std::vector<char> order;
    loop.post([&] {
        order.push_back('A');
        loop.post([&] { order.push_back('D'); });
        loop.performPostedCalls();
    });
    loop.post([&] { order.push_back('B'); });
    loop.post([&] { order.push_back('C'); });
    // A turn long enough for any machine, so that only the queue ends it.
    loop.performPostedCalls(std::chrono::hours(1));
    EXPECT_EQ(order, (std::vector<char>{'A', 'B', 'C', 'D'}));
}

TEST(RunLoop, CallThatThrowsLeavesTheCallsBehindItQueuedInOrder) {
    RunLoop loop;
    std::atomic<int> wakeUps{0};
    loop.setWakeUpHandler([&] { ++wakeUps; });
    std::vector<char> order;
    loop.post([&] { order.push_back('A'); });
    loop.post([&] {
        order.push_back('B');
        throw std::runtime_error("B failed");
    });
    loop.post([&] { order.push_back('C'); });
    loop.post([&] { order.push_back('D'); });
    EXPECT_THROW(loop.performPostedCalls(), std::runtime_error);
    EXPECT_EQ(order, (std::vector<char>{'A', 'B'}));
    const int wakeUpsBefore = wakeUps.load();
    loop.post([&] { order.push_back('E'); });
    EXPECT_EQ(wakeUps.load(), wakeUpsBefore + 1) << "a throwing call leaves the loop awake";
    loop.performPostedCalls();
    EXPECT_EQ(order, (std::vector<char>{'A', 'B', 'C', 'D', 'E'}));
}

TEST(RunLoop, UnderAFloodOfOneSourceATimerAndAnotherThreadsCallsWaitAtMostOneTurnOfIt) {
    RunLoop loop;
    const auto flood = loop.makeSource();
    // The flooding thread keeps this many calls waiting, so memory stays bounded.
    constexpr std::int64_t kBacklog = 20000;
    constexpr int kOtherCalls = 100;
    constexpr int kFirings = 100;
    std::atomic<bool> flooding{true};
    std::atomic<std::int64_t> floodPosted{0};
    std::atomic<std::int64_t> floodRan{0};
    std::atomic<int> otherPosted{0};
    std::binary_semaphore otherRan{0};

    // Loop thread only: for each waiting timer firing and call, how many flood calls began
    // while it waited.
    int othersRun = 0;
    int firings = 0;
    int floodCallsBeforeTimer = 0;
    int floodCallsBeforeCall = 0;
    int mostBeforeTimer = 0;
    int mostBeforeCall = 0;
    std::int64_t mostFloodWaiting = 0;
    const auto finishWhenDone = [&] {
        if (othersRun == kOtherCalls && firings >= kFirings) {
            flooding.store(false);
            loop.stop();
        }
    };
    const auto timer = loop.scheduledTimerWithTimeInterval(0, [&](RunLoopTimer&) {
        mostBeforeTimer = std::max(mostBeforeTimer, floodCallsBeforeTimer);
        floodCallsBeforeTimer = 0;
        ++firings;
        finishWhenDone();
    });

    std::thread flooder([&] {
        while (flooding.load()) {
            if (floodPosted.load() - floodRan.load() >= kBacklog) {
                std::this_thread::yield();
                continue;
            }
            flood->post([&] {
                floodRan.fetch_add(1);
                if (RunLoop::Clock::now() >= timer->fireDate())
                    ++floodCallsBeforeTimer;
                if (otherPosted.load() > othersRun) {
                    ++floodCallsBeforeCall;
                    mostFloodWaiting =
                        std::max(mostFloodWaiting, floodPosted.load() - floodRan.load());
                }
            });
            floodPosted.fetch_add(1);
        }
    });
    std::thread other([&] {
        for (int call = 0; call < kOtherCalls; ++call) {
            loop.post([&] {
                mostBeforeCall = std::max(mostBeforeCall, floodCallsBeforeCall);
                floodCallsBeforeCall = 0;
                ++othersRun;
                otherRan.release();
                finishWhenDone();
            });
            otherPosted.fetch_add(1);
            // Bounded: a loop stopped by the watchdog runs no more calls.
            if (!otherRan.try_acquire_for(std::chrono::seconds(30)))
                return;
        }
    });
    const bool stopped = runUntilStopped(loop);
    flooding.store(false);
    other.join();
    flooder.join();
    timer->invalidate();
    ASSERT_TRUE(stopped);

    EXPECT_LE(mostBeforeTimer, RunLoop::kCallsPerTurn);
    EXPECT_LE(mostBeforeCall, RunLoop::kCallsPerTurn);
    // Without a backlog of the flood, the bound would hold for any queue.
    EXPECT_GT(mostFloodWaiting, 10 * RunLoop::kCallsPerTurn);
}

TEST(RunLoop, StopIsKeptForTheNextRunAndWorksFromAnotherThread) {
    RunLoop loop;
    loop.stop();
    loop.run(); // returns at once

    // Another thread stops a run that has nothing to do and sleeps without a deadline.
    std::thread stopper([&] { loop.stop(); });
    loop.run();
    stopper.join();

    // The stop is consumed: the next run serves work again.
    bool ran = false;
    loop.post([&] {
        ran = true;
        loop.stop();
    });
    loop.run();
    EXPECT_TRUE(ran);
}

TEST(RunLoop, DestructionDropsQueuedCallsWithoutRunningThem) {
    auto capture = std::make_shared<int>(1);
    const std::weak_ptr<int> watched = capture;
    bool ran = false;
    {
        RunLoop loop;
        loop.post([&ran, capture = std::move(capture)] { ran = true; });
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watched.expired());
}

} // namespace
