#include "platform/RunLoop.h"

#include <algorithm>
#include <ctime>

#include <poll.h>

namespace {

constexpr unsigned bit(RunLoop::Mode mode) {
    return static_cast<unsigned>(mode);
}

} // namespace

void RunLoop::CallList::append(CallList other) noexcept {
    if (other.head == nullptr)
        return;
    if (tail != nullptr)
        tail->next = other.head;
    else
        head = other.head;
    tail = other.tail;
}

RunLoop::PostedCall* RunLoop::CallList::popFront() noexcept {
    PostedCall* call = head;
    if (call != nullptr) {
        head = call->next;
        if (head == nullptr)
            tail = nullptr;
        call->next = nullptr;
    }
    return call;
}

void RunLoop::CallList::deleteAll() noexcept {
    while (PostedCall* call = popFront())
        delete call;
}

RunLoop::RunLoop() : ownSource_(makeSource()) {}

RunLoop::~RunLoop() {
    // Releasing an action or a call may end objects that invalidate other timers or post
    // again; both find the loop in a consistent state, and what they post is dropped too.
    auto timers = std::exchange(timers_, {});
    for (const auto& timer : timers)
        timer->orphan();
    batch_.deleteAll();
    for (;;) {
        CallList queued;
        // Released outside the lock, after their calls.
        std::vector<std::shared_ptr<Source>> sources;
        {
            std::lock_guard lock(queueMutex_);
            if (serving_ != nullptr)
                sources.push_back(std::move(serving_));
            readyTail_ = nullptr;
            for (auto next = std::move(readyHead_); next != nullptr;) {
                auto after = std::move(next->nextReady_);
                sources.push_back(std::move(next));
                next = std::move(after);
            }
            for (const auto& source : sources) {
                queued.append(std::exchange(source->taken_, {}));
                queued.append(std::exchange(source->queue_, {}));
                source->inService_ = false;
            }
        }
        if (queued.head == nullptr)
            break;
        queued.deleteAll();
    }
}

RunLoop& RunLoop::main() {
    // Deliberately never destroyed: detached receive threads may still post during exit.
    static RunLoop* const loop = new RunLoop();
    return *loop;
}

std::shared_ptr<RunLoop::Source> RunLoop::makeSource() {
    return std::shared_ptr<Source>(new Source(*this));
}

void RunLoop::enqueue(Source& source, PostedCall* call) {
    std::unique_ptr<PostedCall> owned(call);
    std::shared_ptr<const std::function<void()>> handler;
    bool wake = false;
    {
        std::lock_guard lock(queueMutex_);
        PostedCall* const linked = owned.release();
        source.queue_.append(CallList{linked, linked});
        // Only the first call of an idle source lines it up; the others join its queue.
        if (!source.inService_) {
            source.inService_ = true;
            lineUpLocked(source.shared_from_this());
            linedUp_.fetch_add(1, std::memory_order_release);
        }
        if (wakeUpArmed_) {
            wakeUpArmed_ = false;
            wake = true;
            handler = wakeUpHandler_;
        }
    }
    if (!wake)
        return;
    if (handler)
        (*handler)();
    else
        wakeUpStandaloneRun();
}

void RunLoop::lineUpLocked(std::shared_ptr<Source> source) noexcept {
    Source* const last = source.get();
    if (readyTail_ != nullptr)
        readyTail_->nextReady_ = std::move(source);
    else
        readyHead_ = std::move(source);
    readyTail_ = last;
}

std::shared_ptr<RunLoop::Source> RunLoop::endTurnLocked() noexcept {
    if (serving_ == nullptr)
        return nullptr;
    if (serving_->queue_.head != nullptr || serving_->taken_.head != nullptr) {
        lineUpLocked(std::move(serving_));
        return nullptr;
    }
    serving_->inService_ = false;
    return std::move(serving_);
}

bool RunLoop::callsWaitingLocked() const noexcept {
    return readyHead_ != nullptr || (serving_ != nullptr && (serving_->queue_.head != nullptr ||
                                                             serving_->taken_.head != nullptr));
}

std::shared_ptr<const std::function<void()>> RunLoop::wakeUpHandler() {
    std::lock_guard lock(queueMutex_);
    return wakeUpHandler_;
}

void RunLoop::wakeUp() {
    if (const auto handler = wakeUpHandler())
        (*handler)();
    else
        wakeUpStandaloneRun();
}

void RunLoop::wakeUpStandaloneRun() noexcept {
    standaloneWakeUp_.signal();
}

void RunLoop::stop() {
    stopRequested_.store(true);
    wakeUp();
}

void RunLoop::setWakeUpHandler(std::function<void()> handler) {
    std::shared_ptr<const std::function<void()>> installed;
    if (handler)
        installed = std::make_shared<const std::function<void()>>(std::move(handler));
    {
        std::lock_guard lock(queueMutex_);
        std::swap(wakeUpHandler_, installed);
    }
    // The previous handler, now in `installed`, is released outside the lock.
}

void RunLoop::takeTurn() {
    // While one source floods alone, its turns follow one another without the lock: its calls
    // were taken from its queue together, and a source lined up since ends the turn.
    const bool keepsTurn = serving_ != nullptr && serving_->taken_.head != nullptr &&
                           !othersWaiting_ &&
                           linedUp_.load(std::memory_order_acquire) == linedUpSeen_;
    if (!keepsTurn) {
        // A source whose turn ends with nothing left is released outside the lock.
        std::shared_ptr<Source> idle;
        std::lock_guard lock(queueMutex_);
        linedUpSeen_ = linedUp_.load(std::memory_order_relaxed);
        idle = endTurnLocked();
        if (readyHead_ != nullptr) {
            serving_ = std::move(readyHead_);
            readyHead_ = std::move(serving_->nextReady_);
            if (readyHead_ == nullptr)
                readyTail_ = nullptr;
            if (serving_->taken_.head == nullptr)
                serving_->taken_ = std::exchange(serving_->queue_, {});
        }
        othersWaiting_ = readyHead_ != nullptr;
        if (serving_ == nullptr) {
            wakeUpArmed_ = true;
            return;
        }
    }
    CallList& taken = serving_->taken_;
    PostedCall* last = taken.head;
    for (int count = 1; count < kCallsPerTurn && last->next != nullptr; ++count)
        last = last->next;
    batch_.append(CallList{taken.head, last});
    taken.head = last->next;
    if (taken.head == nullptr)
        taken.tail = nullptr;
    last->next = nullptr;
}

bool RunLoop::runBatch() {
    bool ran = false;
    while (PostedCall* next = batch_.popFront()) {
        // The node, and with it what the call captured, goes once the call has returned.
        const std::unique_ptr<PostedCall> call(next);
        ran = true;
        call->run();
    }
    return ran;
}

void RunLoop::performPostedCalls(Clock::duration longestTurn) {
    const auto turnEnds = Clock::now() + longestTurn;
    try {
        // Not re-armed while calls keep coming, as in run(): this thread looks at the queue
        // again before it returns, so posts made meanwhile need no wake-up.
        for (;;) {
            takeTurn();
            if (!runBatch())
                return;
            if (Clock::now() >= turnEnds)
                break;
        }
    } catch (...) {
        rearmOrWakeUp();
        throw;
    }
    rearmOrWakeUp();
}

void RunLoop::rearmOrWakeUp() {
    {
        std::lock_guard lock(queueMutex_);
        if (!callsWaitingLocked()) {
            wakeUpArmed_ = true;
            return;
        }
        wakeUpArmed_ = false;
    }
    wakeUp();
}

void RunLoop::run(Mode mode) {
    for (;;) {
        if (stopRequested_.exchange(false))
            return;
        fireDueTimers(mode);
        // Not re-armed while work keeps coming: posts made while this thread is busy need no
        // wake-up, since it looks at the queue again before it sleeps.
        takeTurn();
        if (runBatch())
            continue;
        if (stopRequested_.exchange(false))
            return;
        waitForWork(nextTimerDeadline(mode));
    }
}

void RunLoop::waitForWork(std::optional<Clock::time_point> deadline) {
    timespec timeout{};
    timespec* timeoutOrNone = nullptr;
    if (deadline) {
        const auto left = std::max(*deadline - Clock::now(), Clock::duration::zero());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        timeout.tv_sec = static_cast<time_t>(seconds.count());
        timeout.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - seconds).count());
        timeoutOrNone = &timeout;
    }
    pollfd wakeUp{standaloneWakeUp_.descriptor(), POLLIN, 0};
    // Nanosecond time-out: a deadline less than a millisecond away must not turn into a
    // zero time-out and spin.
    if (ppoll(&wakeUp, 1, timeoutOrNone, nullptr) > 0 && (wakeUp.revents & POLLIN) != 0)
        standaloneWakeUp_.drain();
}

std::shared_ptr<RunLoopTimer> RunLoop::scheduledTimerWithTimeInterval(double seconds,
                                                                      RunLoopTimer::Action action) {
    // About 31 years; longer intervals would overflow the clock's count.
    constexpr double kLongestInterval = 1.0e9;
    auto interval = kMinimumInterval;
    if (seconds > std::chrono::duration<double>(kMinimumInterval).count())
        interval = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(std::min(seconds, kLongestInterval)));
    std::shared_ptr<RunLoopTimer> timer(new RunLoopTimer(*this, interval, std::move(action)));
    timer->modes_ = bit(Mode::Default);
    timers_.push_back(timer);
    timersChanged();
    return timer;
}

void RunLoop::addTimer(const std::shared_ptr<RunLoopTimer>& timer, Mode mode) {
    if (timer == nullptr || timer->loop_ != this)
        return;
    timer->modes_ |= bit(mode);
    timersChanged();
}

void RunLoop::timersChanged() {
    if (const auto handler = wakeUpHandler())
        (*handler)();
}

void RunLoop::removeTimer(const RunLoopTimer* timer) noexcept {
    const auto found = std::find_if(timers_.begin(), timers_.end(),
                                    [timer](const auto& held) { return held.get() == timer; });
    if (found != timers_.end())
        timers_.erase(found);
}

void RunLoop::fireDueTimers(Mode mode) {
    const auto now = Clock::now();
    const auto isDue = [&](const std::shared_ptr<RunLoopTimer>& timer) {
        return timer->isValid() && (timer->modes_ & bit(mode)) != 0 && !timer->firing_ &&
               timer->fireDate_ <= now;
    };
    // A snapshot: actions may make, add or invalidate timers while it is walked.
    std::vector<std::shared_ptr<RunLoopTimer>> due;
    for (const auto& timer : timers_) {
        if (isDue(timer))
            due.push_back(timer);
    }
    std::stable_sort(due.begin(), due.end(),
                     [](const auto& a, const auto& b) { return a->fireDate_ < b->fireDate_; });
    for (const auto& timer : due) {
        if (isDue(timer))
            timer->fire(now);
    }
}

std::optional<RunLoop::Clock::time_point> RunLoop::nextTimerDeadline(Mode mode) const {
    std::optional<Clock::time_point> deadline;
    for (const auto& timer : timers_) {
        if ((timer->modes_ & bit(mode)) != 0 && (!deadline || timer->latestFireDate() < *deadline))
            deadline = timer->latestFireDate();
    }
    return deadline;
}
