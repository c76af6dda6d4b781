/*
 * Sends stamped UDP datagrams on a schedule measured from a start time on the realtime clock. When
 * nothing is due, it sleeps until the next due instant; otherwise it sends what is due in batches
 * of up to 32 through sendmmsg. Each datagram's number fixes its target, stream and sequence, and
 * it carries the time of the pass that built it. The loop counts its progress only in the Report
 * it returns: sent plus refused is how far through `count` it has come.
 */
#include "LoadSender.h"

#include "StampedPacket.h"
#include "UdpSocket.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

// Datagrams already due are sent with one system call; at low rates each goes alone, at the
// moment it is due, so the latency figures see no batching.
constexpr std::size_t batch = 32;

// Nanoseconds on the realtime clock, the same clock sleepUntil waits on, so a wake-up time
// computed from these values lands where intended.
std::int64_t now() {
    timespec time{};
    clock_gettime(CLOCK_REALTIME, &time);
    return std::int64_t{time.tv_sec} * 1000000000 + time.tv_nsec;
}

// An absolute deadline means a late wake-up does not push the following one later. A sleep cut
// short by a signal resumes toward the same instant.
void sleepUntil(std::int64_t nanoseconds) {
    const timespec until{static_cast<time_t>(nanoseconds / 1000000000),
                         static_cast<long>(nanoseconds % 1000000000)};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

} // namespace

LoadSender::Report LoadSender::send(const std::vector<sockaddr_in>& targets,
                                    std::int32_t firstStream, double ratePerSecond,
                                    std::uint64_t count, std::uint64_t burst,
                                    const std::atomic<bool>* stop) {
    // Wake-ups as exact as the system allows: the default slack of 50 microseconds would bunch
    // the datagrams of a low rate.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // Without a socket, the whole process exits with status 1, not just this send.
    const int socket = UdpSocket::unbound();
    if (socket < 0) {
        std::exit(1);
    }
    // One buffer per batch slot, sized for the largest packet kind, reused on every pass once
    // sendmmsg has returned.
    std::array<std::array<unsigned char, StampedPacket::largest>, batch> buffers{};
    std::array<iovec, batch> vectors{};
    std::array<mmsghdr, batch> messages{};

    const auto targetCount = static_cast<std::uint64_t>(targets.size());
    // A burst of 0 is taken as 1, which also keeps the two divisions by burst below from dividing
    // by zero.
    burst = std::max<std::uint64_t>(burst, 1);
    // Between the starts of two bursts.
    const double interval = 1e9 * static_cast<double>(burst) / ratePerSecond;
    const std::int64_t start = now();
    // Whole bursts, the last one possibly short.
    const std::uint64_t burstCount = (count + burst - 1) / burst;
    // With 4 bursts 40 ms apart, the send gives up 2 × 160 ms + 1 s = 1.32 s after the start.
    const auto deadline =
        start + static_cast<std::int64_t>(2 * interval * static_cast<double>(burstCount)) +
        1000000000;
    Report report;
    std::int64_t last = start;
    while (report.sent + report.refused < count) {
        const std::int64_t time = now();
        if (time > deadline || (stop != nullptr && stop->load(std::memory_order_relaxed))) {
            break;
        }
        const std::uint64_t done = report.sent + report.refused;
        // Bursts whose start time has passed. The next one is already counted as due: 50 ms in
        // with a 40 ms interval and bursts of 64 gives bursts = 1 and due = 128.
        const auto bursts =
            static_cast<std::uint64_t>(static_cast<double>(time - start) / interval);
        const auto due = std::min(count, (bursts + 1) * burst);
        if (due <= done) {
            // Every burst begun so far has been sent: the next one is due.
            const std::uint64_t burstsSent = done / burst;
            sleepUntil(start +
                       static_cast<std::int64_t>(static_cast<double>(burstsSent) * interval));
            continue;
        }
        // A burst larger than 32 goes out in several calls back to back, with no sleep between
        // them.
        const std::size_t size = std::min<std::uint64_t>(due - done, batch);
        for (std::size_t index = 0; index < size; ++index) {
            const std::uint64_t number = done + index;
            const auto target = static_cast<std::size_t>(number % targetCount);
            // With 2 targets, datagram 7 goes to target 1 on stream firstStream + 1 with sequence
            // 3.
            const StampedPacket::Stamp stamp{firstStream + static_cast<std::int32_t>(target),
                                             static_cast<std::int32_t>(number / targetCount), time};
            const std::size_t length = StampedPacket::write(StampedPacket::kindOf(stamp.sequence),
                                                            stamp, buffers[index].data());
            vectors[index] = {buffers[index].data(), length};
            messages[index] = {};
            messages[index].msg_hdr.msg_name = const_cast<sockaddr_in*>(&targets[target]);
            messages[index].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            messages[index].msg_hdr.msg_iov = &vectors[index];
            messages[index].msg_hdr.msg_iovlen = 1;
        }
        // sendmmsg may take fewer than size messages. Only those it took advance `done`, so the
        // rest are rebuilt with a new time on the next pass.
        const int sent = sendmmsg(socket, messages.data(), static_cast<unsigned>(size), 0);
        if (sent > 0) {
            report.sent += static_cast<std::uint64_t>(sent);
        } else if (errno != EINTR) {
            // A failed call adds one refusal whatever the batch size, so that number is skipped
            // and the loop still moves toward count.
            ++report.refused;
        }
        // `last` is taken after each send, so the reported seconds run from the start to the end
        // of the final send call.
        last = now();
    }
    report.seconds = static_cast<double>(last - start) / 1e9;
    close(socket);
    return report;
}
