#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <vector>

// Sends numbered, time-stamped packets of the load mix at a set rate, taking turns over its
// targets; datagram i goes to target i mod T, on stream firstStream + (i mod T), with sequence
// number i / T. A steady load (a burst of 1) spaces the datagrams evenly; a burst of B sends them
// B at a time, as fast as the system takes them, rate / B times a second, as a console sends a
// frame of faders. The send runs on the calling thread and stops by itself: after `count`
// datagrams, when twice the planned time and one second have passed, or once `stop` (when
// given) is set. A rate above what the system takes sends flat out.
class LoadSender {
public:
    struct Report {
        std::uint64_t sent = 0;
        // Sends the system refused (the datagram never left).
        std::uint64_t refused = 0;
        // From the first send to the last.
        double seconds = 0;
    };

    static Report send(const std::vector<sockaddr_in>& targets, std::int32_t firstStream,
                       double ratePerSecond, std::uint64_t count, std::uint64_t burst = 1,
                       const std::atomic<bool>* stop = nullptr);
};
