/*
 * Records every datagram that reaches one UDP socket on a kernel-chosen port, with latency worked
 * out from the kernel's receive time stamp. `start` resets the record and launches `receive` on a
 * thread of its own, which pulls datagrams in batches, parses each through `StampedPacket::read`
 * and appends an arrival or counts it as corrupted. While that thread runs, the only state shared
 * with other threads is the `received_` counter and the `stopping_` flag. `record_` belongs to the
 * thread until `stop` joins it, and the destructor stops a run that is still going.
 */
#include "Sink.h"

#include "StampedPacket.h"
#include "UdpSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// 4 << 20 asks for a 4 MiB receive queue, so that bursts from the relay are held rather than
// dropped by the sink.
constexpr int receiveQueueBytes = 4 << 20;
// Datagrams taken per `recvmmsg` call; this also sets how many packet and control buffers
// `receive` keeps on its stack.
constexpr unsigned batch = 64;
// The longest the receive thread goes without looking at the stop flag.
constexpr long pollMicroseconds = 20000;

// Any option that fails exits the process, since a sink without time stamps or overflow counts
// would misreport latency or loss.
void setOption(int socket, int name, const void* value, socklen_t size) {
    if (setsockopt(socket, SOL_SOCKET, name, value, size) < 0) {
        std::perror("setsockopt");
        std::exit(1);
    }
}

} // namespace

// Binding port 0 lets the kernel pick the port, and `port_` reads it back so the relay can be
// pointed at it.
Sink::Sink() : socket_(UdpSocket::bound(0)), port_(UdpSocket::localPort(socket_)) {
    if (socket_ < 0) {
        std::exit(1);
    }
    const int on = 1;
    setOption(socket_, SO_RCVBUF, &receiveQueueBytes, sizeof receiveQueueBytes);
    // These two options make the kernel attach a receive `timespec` and the socket's drop counter
    // as control messages, which `readControlMessages` picks out.
    setOption(socket_, SO_TIMESTAMPNS, &on, sizeof on);
    setOption(socket_, SO_RXQ_OVFL, &on, sizeof on);
    // timeval{0, 20000} is 20 ms, so a `recvmmsg` with nothing to read returns and the loop checks
    // `stopping_` again.
    const timeval wait{0, pollMicroseconds};
    setOption(socket_, SO_RCVTIMEO, &wait, sizeof wait);
}

Sink::~Sink() {
    if (thread_.joinable()) {
        stop();
    }
    close(socket_);
}

void Sink::start(std::size_t expected, std::int32_t firstStream) {
    // Clears the arrivals and counters left by the previous run; `reserve` keeps the vector from
    // reallocating while datagrams are arriving.
    record_ = {};
    firstStream_ = firstStream;
    record_.arrivals.reserve(expected);
    received_.store(0, std::memory_order_relaxed);
    stopping_.store(false, std::memory_order_relaxed);
    // The thread is created last, so it sees every field set above.
    thread_ = std::thread(&Sink::receive, this);
}

Sink::Record Sink::stop() {
    // A relaxed store is enough: the thread notices it within one 20 ms poll, and `join` orders
    // the thread's writes to `record_` before the move.
    stopping_.store(true, std::memory_order_relaxed);
    thread_.join();
    return std::move(record_);
}

bool Sink::readControlMessages(const msghdr& header, timespec& arrived) {
    bool stamped = false;
    for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
         control = CMSG_NXTHDR(const_cast<msghdr*>(&header), control)) {
        if (control->cmsg_level != SOL_SOCKET) {
            continue;
        }
        if (control->cmsg_type == SO_TIMESTAMPNS) {
            std::memcpy(&arrived, CMSG_DATA(control), sizeof arrived);
            stamped = true;
        } else if (control->cmsg_type == SO_RXQ_OVFL) {
            // Kept in a member so the cumulative count survives from batch to batch and from run
            // to run.
            std::memcpy(&overflowCount_, CMSG_DATA(control), sizeof overflowCount_);
        }
    }
    return stamped;
}

void Sink::receive() {
    std::array<std::array<unsigned char, StampedPacket::largest>, batch> buffers{};
    std::array<
        std::array<unsigned char, CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(std::uint32_t))>,
        batch>
        controls{};
    std::array<iovec, batch> vectors{};
    std::array<mmsghdr, batch> messages{};
    // The kernel reports the socket's overflow count, cumulative, with each datagram received
    // after the first drop.
    const std::uint32_t overflowAtStart = overflowCount_;
    while (!stopping_.load(std::memory_order_relaxed)) {
        // Every header is rebuilt before each call, because `recvmmsg` overwrites the lengths and
        // flags of the messages it fills.
        for (unsigned index = 0; index < batch; ++index) {
            vectors[index] = {buffers[index].data(), buffers[index].size()};
            messages[index] = {};
            messages[index].msg_hdr.msg_iov = &vectors[index];
            messages[index].msg_hdr.msg_iovlen = 1;
            messages[index].msg_hdr.msg_control = controls[index].data();
            messages[index].msg_hdr.msg_controllen = controls[index].size();
        }
        // MSG_WAITFORONE blocks, up to the receive timeout, only for the first datagram and then
        // takes whatever else is already queued. A timeout or an error gives count <= 0.
        const int count = recvmmsg(socket_, messages.data(), batch, MSG_WAITFORONE, nullptr);
        if (count <= 0) {
            continue;
        }
        for (int index = 0; index < count; ++index) {
            const msghdr& header = messages[static_cast<std::size_t>(index)].msg_hdr;
            timespec arrived{};
            const bool stamped = readControlMessages(header, arrived);
            StampedPacket::Stamp stamp;
            const auto length = messages[static_cast<std::size_t>(index)].msg_len;
            // A datagram with no time stamp, one cut short because it was larger than its buffer,
            // or one `StampedPacket::read` rejects is counted as corrupted and never appended.
            if (!stamped || (header.msg_flags & MSG_TRUNC) != 0 ||
                !StampedPacket::read(buffers[static_cast<std::size_t>(index)].data(), length,
                                     stamp)) {
                ++record_.corrupted;
                continue;
            }
            // For example, tv_sec 2 and tv_nsec 500 give 2000000500 ns.
            const std::int64_t arrivedNanoseconds =
                std::int64_t{arrived.tv_sec} * 1000000000 + arrived.tv_nsec;
            record_.arrivals.push_back(
                {stamp.stream, stamp.sequence, arrivedNanoseconds - stamp.sentNanoseconds});
            // Arrivals from earlier streams are still recorded, but only the run's streams count
            // toward `received()`.
            if (stamp.stream >= firstStream_) {
                received_.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    // The subtraction is done in 32-bit unsigned arithmetic, so the difference stays correct even
    // if the kernel's counter wraps during the run.
    record_.droppedBySink = overflowCount_ - overflowAtStart;
}
