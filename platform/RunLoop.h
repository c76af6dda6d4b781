// The main run loop: calls posted from any thread, and repeating timers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/RunLoopTimer.h"
#include "platform/WakeUpDescriptor.h"

/// Posted calls, grouped by source, and one set of timers, served by the one thread that drives
/// the loop (the main thread for RunLoop::main()).
///
/// Posting. post() may be called from any thread and never waits for the loop's thread: it
/// allocates one node holding the call, takes the loop's lock only to link it, and wakes the
/// loop only when the loop has no wake-up outstanding, so a burst of posts costs one wake-up.
/// Calls run one at a time on the loop's thread. A call keeps everything it captured alive
/// until it has run, and releases it right after. A call posted while a timer fires or while
/// another call runs, runs after it.
///
/// Sources. Every call is posted through a Source: post() on the loop uses the loop's own,
/// and a producer that may flood (a listener) posts through one of its own (makeSource()).
/// The calls of one source run in the order posted, and each posting thread's calls in the
/// order that thread posted them. The loop serves the sources that have calls waiting in turn,
/// at most kCallsPerTurn calls of one source at a time, so a call waits behind at most
/// kCallsPerTurn calls of each other source that has calls waiting, however many it has, and
/// a run() fires its due timers between any two such turns.
///
/// Timers. scheduledTimerWithTimeInterval() makes a repeating timer registered in the default
/// mode; addTimer() registers it in another mode as well. A loop run in a mode fires only the
/// timers registered in that mode. Timers due at about the same moment fire on one wake-up, in
/// the order of their fire dates. Timers are made, added, fired and invalidated on the loop's
/// thread only. A timer fires at most one tenth of its interval late when the loop is idle;
/// missed firings are skipped, not caught up.
///
/// Two ways to drive the loop, over the same calls and timers:
/// - Standalone: run() serves posted calls and timers of one mode until stop(), sleeping in
///   the kernel between deadlines. It needs no wake-up handler.
/// - From another event loop: the driver installs a wake-up handler (setWakeUpHandler), and
///   on its own thread calls performPostedCalls() after each wake-up, fireDueTimers() when
///   the deadline from nextTimerDeadline() has come, and asks for the deadline again after
///   each of those calls and each wake-up.
///
/// Calls and timer actions should not throw. If one does, the exception reaches whoever drove
/// the loop; the calls that were queued behind it stay queued, in order, and run at the next
/// drive, and the timer keeps its schedule.
class RunLoop {
public:
    using Clock = std::chrono::steady_clock;

    /// A set of timers that a run serves. A timer fires only in the modes it was added to.
    enum class Mode : unsigned {
        Default = 1u << 0,
        /// Served while a control or menu tracks the mouse, so that timers added to it keep
        /// firing then.
        EventTracking = 1u << 1,
    };

    class Source;

    /// The most calls of one source served before the next source with calls waiting gets its
    /// turn: a fraction of a millisecond of another source's work, and enough that sources
    /// taking turns through a burst do not take the lock every few calls. A source's waiting
    /// calls leave its queue together, and a source alone in line keeps its turns without the
    /// lock, so the turns cost a lock only while sources alternate.
    static constexpr int kCallsPerTurn = 32;

    /// The shortest interval a timer takes; shorter ones are raised to it.
    static constexpr Clock::duration kMinimumInterval = std::chrono::microseconds(100);

    RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;
    /// Invalidates every timer and drops the calls still queued without running them.
    ~RunLoop();

    /// The process's main run loop. It is never destroyed, so threads may post to it until
    /// the process ends.
    static RunLoop& main();

    // -- Any thread ------------------------------------------------------------------------

    /// Queues a call on the loop's own source and returns at once.
    template <typename Call> void post(Call&& call);

    /// A new source for a producer's calls, which takes its turn beside the loop's own and
    /// every other. It keeps the calls queued on it in order, and the loop keeps it, with
    /// them, until they have run, so calls outlive whoever posted them. The loop must outlive
    /// every post to it.
    std::shared_ptr<Source> makeSource();

    /// Makes the running (or the next) run() return at the end of its current turn: the
    /// timer firings and the batch of calls it is serving complete first. A stop requested
    /// while no run() is in progress is kept for the next one.
    void stop();

    // -- The loop's thread -----------------------------------------------------------------

    /// A new valid timer in the default mode. Fire dates lie on a grid of the interval on
    /// the steady clock, so that timers of one interval fire together: the first one is one
    /// to two intervals from now. The action gets the timer as its argument.
    std::shared_ptr<RunLoopTimer> scheduledTimerWithTimeInterval(double seconds,
                                                                 RunLoopTimer::Action action);
    /// Registers the timer in one more mode. Does nothing for an invalid timer or one made by
    /// another loop.
    void addTimer(const std::shared_ptr<RunLoopTimer>& timer, Mode mode);

    /// Serves posted calls and the timers of `mode` until stop(). Standalone use only: not
    /// while a wake-up handler is installed.
    void run(Mode mode = Mode::Default);

    /// From now on the handler, not the standalone run's wake-up, is called: from the posting
    /// thread when a call is posted and no wake-up is outstanding since performPostedCalls()
    /// last found the queue empty (once per batch, not once per post), by performPostedCalls()
    /// when it leaves calls queued at the end of its turn, by stop(), and when a timer
    /// is scheduled or added, so that a driver sleeping until a later deadline learns of it.
    /// The handler must not wait for the loop's thread. An empty handler removes it; a posting
    /// thread may still be running the old one when this returns, so what the handler uses
    /// must outlive it (capture it by shared ownership).
    void setWakeUpHandler(std::function<void()> handler);

    /// Runs the calls queued so far, source by source in turn, and those posted while they run,
    /// until it finds no call waiting or has served for `longestTurn`. Posts that come while it
    /// serves need no wake-up; once it has found nothing waiting, the next post wakes the loop
    /// again, and when its turn ends with calls still queued, it wakes the loop itself, so that
    /// the driver's other work gets a turn before them.
    void performPostedCalls(Clock::duration longestTurn = kLongestTurn);

    /// How long a driver's performPostedCalls() keeps serving calls posted while it runs.
    static constexpr Clock::duration kLongestTurn = std::chrono::milliseconds(1);

    /// Fires each timer of `mode` whose fire date has come, in the order of their fire dates.
    void fireDueTimers(Mode mode);

    /// The instant by which the loop should next fire the timers of `mode`, or none when no
    /// valid timer is registered in it. It may lie in the past.
    std::optional<Clock::time_point> nextTimerDeadline(Mode mode) const;

private:
    friend class RunLoopTimer;

    struct PostedCall {
        virtual ~PostedCall() = default;
        virtual void run() = 0;
        PostedCall* next = nullptr;
    };
    template <typename Call> struct PostedCallOf final : PostedCall {
        explicit PostedCallOf(Call&& made) : call(std::move(made)) {}
        explicit PostedCallOf(const Call& made) : call(made) {}
        void run() override { call(); }
        Call call;
    };
    /// An intrusive singly linked list of posted calls.
    struct CallList {
        PostedCall* head = nullptr;
        PostedCall* tail = nullptr;
        void append(CallList other) noexcept;
        PostedCall* popFront() noexcept;
        void deleteAll() noexcept;
    };

    void enqueue(Source& source, PostedCall* call);
    /// Moves up to kCallsPerTurn calls of the next source in turn behind the calls of the batch
    /// in progress, and puts the source served last back in line when it has calls left. When
    /// no call is waiting, the next post wakes the loop.
    void takeTurn();
    /// Puts a source at the end of the ready line. Under the loop's lock.
    void lineUpLocked(std::shared_ptr<Source> source) noexcept;
    /// Ends the turn of the source served last: back in line when it has calls left, otherwise
    /// out of service and returned, to be released outside the lock. Under the loop's lock.
    std::shared_ptr<Source> endTurnLocked() noexcept;
    /// Whether any source has calls waiting. Under the loop's lock.
    bool callsWaitingLocked() const noexcept;
    /// Arms the wake-up for the next post when no call is waiting; otherwise wakes the loop for
    /// the calls waiting.
    void rearmOrWakeUp();
    /// Runs the batch in progress; false when it was empty.
    bool runBatch();
    /// The installed wake-up handler, or none; the reference returned keeps it alive while the
    /// caller runs it.
    std::shared_ptr<const std::function<void()>> wakeUpHandler();
    void wakeUp();
    void wakeUpStandaloneRun() noexcept;
    void waitForWork(std::optional<Clock::time_point> deadline);
    void removeTimer(const RunLoopTimer* timer) noexcept;
    void timersChanged();

    // Shared with posting threads, under `queueMutex_` (with each source's queue). The ready
    // line holds the sources with calls waiting, each once, in the order of their turns; the
    // line and `serving_` keep their sources alive.
    std::mutex queueMutex_;
    std::shared_ptr<Source> readyHead_;
    Source* readyTail_ = nullptr;
    // The source whose calls the batch in progress holds: out of line until its turn is over.
    std::shared_ptr<Source> serving_;
    // How many times a post has lined up a source, so that the loop's thread learns of one
    // without the lock.
    std::atomic<std::uint64_t> linedUp_{0};
    bool wakeUpArmed_ = true;
    std::atomic<bool> stopRequested_{false};
    std::shared_ptr<const std::function<void()>> wakeUpHandler_;
    // Wakes the standalone run; signalled from posting threads, drained by the loop's thread.
    const WakeUpDescriptor standaloneWakeUp_;

    // The loop's thread only. `batch_` holds the calls taken from the queue and not yet run,
    // so that a nested drive continues them in order. `linedUpSeen_` and `othersWaiting_` are
    // what the loop last saw of the line under the lock.
    CallList batch_;
    std::uint64_t linedUpSeen_ = 0;
    bool othersWaiting_ = false;
    std::vector<std::shared_ptr<RunLoopTimer>> timers_;
    const std::shared_ptr<Source> ownSource_;
};

/// A line of calls posted to one loop, served in turn with the loop's other sources. Made by
/// RunLoop::makeSource() and held by whoever posts through it; post() may be called from any
/// thread.
class RunLoop::Source : public std::enable_shared_from_this<RunLoop::Source> {
public:
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source() = default;

    /// Queues a call behind the calls of this source and returns at once.
    template <typename Call> void post(Call&& call) {
        auto node = std::make_unique<PostedCallOf<std::decay_t<Call>>>(std::forward<Call>(call));
        loop_.enqueue(*this, node.release());
    }

private:
    friend class RunLoop;

    explicit Source(RunLoop& loop) : loop_(loop) {}

    RunLoop& loop_;
    // Under the loop's lock. `inService_`: in the ready line, or the one being served.
    CallList queue_;
    // The loop's thread only: calls moved out of `queue_` together, served kCallsPerTurn at a
    // time, ahead of `queue_`.
    CallList taken_;
    bool inService_ = false;
    std::shared_ptr<Source> nextReady_;
};

template <typename Call> void RunLoop::post(Call&& call) {
    ownSource_->post(std::forward<Call>(call));
}
