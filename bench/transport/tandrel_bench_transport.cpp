// Two figures of the transport's cost that no test asserts:
// - idle: the CPU that three senders' 0.01-second flush timers take on a standalone main run
//   loop, and how often it wakes (the three timers share wake-ups when due together);
// - posting: datagram-sized calls posted by receive-like threads and run on the main thread,
//   against a plain hand-off queue (a lock, a deque, an eventfd written when the queue turns
//   non-empty), the thread hand-off of the reference forwarder; across threads (throughput,
//   which depends much on scheduling) and on one thread (the CPU cost per datagram).
// Usage: tandrel_bench_transport [--seconds S] [--posts N] [--smoke]. Prints a Markdown table;
// exits with status 1 when the idle CPU reaches 1% of a core.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/osc/KXOSCSender.h"
#include "platform/Data.h"
#include "platform/RunLoop.h"

namespace {

using Clock = std::chrono::steady_clock;

// Converts to seconds as a double; for example, {1, 500000} gives 1.5.
double seconds(timeval t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

struct Usage {
    double cpu;            // user + system seconds of the process
    long mainThreadSleeps; // voluntary context switches of the calling thread
};

// The CPU time covers the whole process, every thread included, while the sleep count covers only
// the calling thread's voluntary context switches, which the figures below treat as that thread's
// wake-ups.
Usage usageNow() {
    rusage process{};
    rusage thread{};
    getrusage(RUSAGE_SELF, &process);
    getrusage(RUSAGE_THREAD, &thread);
    return {seconds(process.ru_utime) + seconds(process.ru_stime), thread.ru_nvcsw};
}

struct IdleFigures {
    double cpuPercent;
    double wakeUpsPerSecond;
};

// Runs the main loop with nothing but three senders for `runSeconds`. The percentage is process
// CPU over wall time; for example, 0.005 s of CPU in 5 s gives 0.1%. The wake-up rate comes from
// the main thread's voluntary switches.
IdleFigures measureIdle(double runSeconds) {
    RunLoop& loop = RunLoop::main();
    std::vector<std::shared_ptr<KXOSCSender>> senders;
    // The vector keeps all three senders alive until the measurement returns; each one addresses
    // port 9 on the given host.
    for (const char* host : {"127.0.0.1", "localhost", "localhost"})
        senders.push_back(KXOSCSender::senderWithDestinationHostName(host, 9));
    // A one-shot timer: it invalidates itself so it does not fire again, then stops the loop,
    // which ends `loop.run()`.
    const auto stopper =
        loop.scheduledTimerWithTimeInterval(runSeconds, [&loop](RunLoopTimer& timer) {
            timer.invalidate();
            loop.stop();
        });
    const Usage before = usageNow();
    const auto start = Clock::now();
    loop.run();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const Usage after = usageNow();
    return {100.0 * (after.cpu - before.cpu) / wall,
            static_cast<double>(after.mainThreadSleeps - before.mainThreadSleeps) / wall};
}

/// The reference hand-off: unbounded, woken when the queue turns non-empty.
class HandOff {
public:
    // The eventfd counter starts at zero and the descriptor is blocking, so `waitAndTake` waits in
    // `poll` until a post writes to it.
    HandOff() : wakeUp_(eventfd(0, EFD_CLOEXEC)) {}
    HandOff(const HandOff&) = delete;
    HandOff& operator=(const HandOff&) = delete;
    ~HandOff() { close(wakeUp_); }

    // Only a post that finds the queue empty writes to the eventfd, so a burst of posts costs a
    // single write and a single wake-up.
    void post(std::vector<std::uint8_t> bytes) {
        bool wasEmpty = false;
        {
            std::lock_guard lock(mutex_);
            wasEmpty = pending_.empty();
            pending_.push_back(std::move(bytes));
        }
        // The write happens outside the lock, which keeps the critical section down to the deque
        // push.
        if (wasEmpty) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = write(wakeUp_, &one, sizeof one);
        }
    }

    // The `read` resets the eventfd counter to zero, and the swap then takes every pending
    // datagram at once. A post that lands between that read and the swap writes a wake-up for a
    // datagram this swap already took, so the next call can return an empty deque. Callers loop
    // until they reach their count.
    std::deque<std::vector<std::uint8_t>> waitAndTake() {
        pollfd readable{wakeUp_, POLLIN, 0};
        poll(&readable, 1, -1);
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(wakeUp_, &count, sizeof count);
        std::deque<std::vector<std::uint8_t>> taken;
        std::lock_guard lock(mutex_);
        taken.swap(pending_);
        return taken;
    }

private:
    int wakeUp_;
    std::mutex mutex_;
    std::deque<std::vector<std::uint8_t>> pending_;
};

struct PostFigures {
    double callsPerSecond;
    double callsPerWakeUp;
};

// 64 bytes stands for one datagram; every measurement copies this many bytes per call.
constexpr std::size_t kDatagramSize = 64;

/// `threads` threads post `posts` datagram copies each; the calling thread consumes them all.
template <typename Post, typename Consume>
PostFigures measurePosting(int threads, long posts, Post post, Consume consume) {
    // The payload is a fixed byte pattern; only its size matters, and each post copies it.
    const std::vector<std::uint8_t> datagram(kDatagramSize, 0x2F);
    std::atomic<bool> go{false};
    std::vector<std::thread> posters;
    posters.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i) {
        // Posters spin until `go` is set, so they all begin together right after the `before`
        // sample is taken.
        posters.emplace_back([&] {
            while (!go.load()) {
            }
            for (long n = 0; n < posts; ++n)
                post(datagram);
        });
    }
    const Usage before = usageNow();
    const auto start = Clock::now();
    go.store(true);
    // Consumes on the calling thread until all threads × posts calls have arrived, and the wall
    // time spans from `go` to the last one consumed.
    consume(static_cast<long>(threads) * posts);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const Usage after = usageNow();
    // Threads are joined only after the `after` sample, so joining stays out of the figures.
    for (auto& poster : posters)
        poster.join();
    // Clamped to at least one so a main thread that never slept does not divide by zero. For
    // example, 1,000,000 calls over 250 sleeps gives 4,000 calls per wake-up.
    const long wakeUps = std::max(1L, after.mainThreadSleeps - before.mainThreadSleeps);
    const double calls = static_cast<double>(threads) * static_cast<double>(posts);
    return {calls / wall, calls / static_cast<double>(wakeUps)};
}

PostFigures measureRunLoop(int threads, long posts) {
    RunLoop& loop = RunLoop::main();
    long consumed = 0;
    long expected = 0;
    std::size_t bytes = 0;
    const auto figures = measurePosting(
        threads, posts,
        [&](const std::vector<std::uint8_t>& datagram) {
            // Each call carries its own `Data` copy of the datagram, and the call that brings
            // `consumed` up to `expected` stops the loop.
            loop.post([&, packet = Data::copyOf(datagram)] {
                bytes += packet.size();
                if (++consumed == expected)
                    loop.stop();
            });
        },
        [&](long total) {
            // `expected` is set before `loop.run()`, and the consume count only grows inside
            // posted calls, so the stop test compares against the real total.
            expected = total;
            loop.run();
        });
    // The byte total checks that every posted call ran exactly once.
    if (bytes != static_cast<std::size_t>(expected) * kDatagramSize)
        std::fprintf(stderr, "run loop: lost calls\n");
    return figures;
}

PostFigures measureHandOff(int threads, long posts) {
    HandOff handOff;
    std::size_t bytes = 0;
    const auto figures = measurePosting(
        threads, posts, [&](const std::vector<std::uint8_t>& datagram) { handOff.post(datagram); },
        [&](long total) {
            // A single take can hold many datagrams or none, so the loop counts datagrams rather
            // than wake-ups.
            long consumed = 0;
            while (consumed < total) {
                for (const auto& datagram : handOff.waitAndTake()) {
                    bytes += datagram.size();
                    ++consumed;
                }
            }
        });
    // Counts bytes the same way the run loop check does, so a lost or repeated datagram is
    // reported.
    if (bytes != static_cast<std::size_t>(threads) * posts * kDatagramSize)
        std::fprintf(stderr, "hand-off: lost calls\n");
    return figures;
}

struct CostFigures {
    double postNanoseconds;
    double runNanoseconds;
};

/// The CPU cost alone, without thread switches: one thread posts `posts` calls, then runs
/// them all.
CostFigures measureRunLoopCost(long posts) {
    const std::vector<std::uint8_t> datagram(kDatagramSize, 0x2F);
    // A private loop rather than the main one. `performPostedCalls` runs what was queued without
    // waiting, so neither thread switches nor sleeps enter the figures.
    RunLoop loop;
    std::size_t bytes = 0;
    const auto start = Clock::now();
    for (long n = 0; n < posts; ++n)
        loop.post([&bytes, packet = Data::copyOf(datagram)] { bytes += packet.size(); });
    const auto posted = Clock::now();
    loop.performPostedCalls();
    const auto ran = Clock::now();
    if (bytes != static_cast<std::size_t>(posts) * kDatagramSize)
        std::fprintf(stderr, "run loop: lost calls\n");
    // Spreads a phase's time over the calls in it; for example, 50 ms over 1,000,000 posts gives
    // 50 ns.
    const auto perCall = [posts](Clock::duration d) {
        return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(posts);
    };
    return {perCall(posted - start), perCall(ran - posted)};
}

CostFigures measureHandOffCost(long posts) {
    const std::vector<std::uint8_t> datagram(kDatagramSize, 0x2F);
    HandOff handOff;
    std::size_t bytes = 0;
    const auto start = Clock::now();
    for (long n = 0; n < posts; ++n)
        handOff.post(datagram);
    const auto posted = Clock::now();
    // Every post has finished by now and the eventfd counter is non-zero, so the `poll` returns at
    // once and one swap takes them all.
    for (const auto& taken : handOff.waitAndTake())
        bytes += taken.size();
    const auto ran = Clock::now();
    if (bytes != static_cast<std::size_t>(posts) * kDatagramSize)
        std::fprintf(stderr, "hand-off: lost calls\n");
    const auto perCall = [posts](Clock::duration d) {
        return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(posts);
    };
    return {perCall(posted - start), perCall(ran - posted)};
}

} // namespace

int main(int argc, char** argv) {
    // Defaults are 5 s idle and 1,000,000 posts per thread; `--smoke` shrinks both, and flags
    // after it override its values.
    double idleSeconds = 5;
    long posts = 1000000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            idleSeconds = 0.2;
            posts = 10000;
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            idleSeconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--posts") == 0 && i + 1 < argc) {
            posts = std::atol(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--posts N] [--smoke]\n", argv[0]);
            return 2;
        }
    }

    // The idle figure is measured first, before any posting has run on the main loop.
    const IdleFigures idle = measureIdle(idleSeconds);
    std::printf("| Idle, three senders' 0.01 s timers | CPU | wake-ups per second |\n");
    std::printf("|---|---|---|\n");
    std::printf("| %.1f s | %.3f%% of a core | %.0f |\n\n", idleSeconds, idle.cpuPercent,
                idle.wakeUpsPerSecond);

    std::printf("| Posting %zu-byte datagrams | threads | calls/s | calls per main-thread "
                "sleep | ratio to hand-off |\n",
                kDatagramSize);
    std::printf("|---|---|---|---|---|\n");
    // Each thread count measures the hand-off first, and its rate is the base of the ratio, so a
    // ratio above 1.00 means `RunLoop::post` delivered more calls per second.
    for (const int threads : {1, 3}) {
        const PostFigures handOff = measureHandOff(threads, posts);
        const PostFigures runLoop = measureRunLoop(threads, posts);
        std::printf("| hand-off queue | %d | %.0f | %.1f | 1.00 |\n", threads,
                    handOff.callsPerSecond, handOff.callsPerWakeUp);
        std::printf("| RunLoop::post | %d | %.0f | %.1f | %.2f |\n", threads,
                    runLoop.callsPerSecond, runLoop.callsPerWakeUp,
                    runLoop.callsPerSecond / handOff.callsPerSecond);
    }

    // The first pass warms the allocator; the second is reported.
    measureHandOffCost(posts);
    // The results of this pass are discarded.
    measureRunLoopCost(posts);
    const CostFigures handOffCost = measureHandOffCost(posts);
    const CostFigures runLoopCost = measureRunLoopCost(posts);
    std::printf("\n| CPU per %zu-byte datagram, one thread | post | run or take | total |\n",
                kDatagramSize);
    std::printf("|---|---|---|---|\n");
    std::printf("| hand-off queue | %.0f ns | %.0f ns | %.0f ns |\n", handOffCost.postNanoseconds,
                handOffCost.runNanoseconds,
                handOffCost.postNanoseconds + handOffCost.runNanoseconds);
    std::printf("| RunLoop::post | %.0f ns | %.0f ns | %.0f ns |\n", runLoopCost.postNanoseconds,
                runLoopCost.runNanoseconds,
                runLoopCost.postNanoseconds + runLoopCost.runNanoseconds);
    // The exit status reports only the idle check: 1 when idle CPU reaches 1% of a core, whatever
    // the posting figures show.
    return idle.cpuPercent < 1.0 ? 0 : 1;
}
