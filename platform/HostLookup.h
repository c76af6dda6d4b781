// The IPv4 address of a host name, found within a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <netinet/in.h>

/// Finds the IPv4 address of a host name or dotted address without ever waiting longer than a
/// deadline for the name service.
///
/// A dotted address is read as it stands and never reaches the name service. Any other name is
/// looked up (hosts file, DNS, multicast DNS: whatever the system's name service switch says)
/// on a thread of its own, which the caller waits for until the deadline and then gives up on.
/// A lookup given up on runs to its end and frees everything it holds by itself. So that a
/// name service that does not answer cannot make them pile up, a name still being looked up is
/// never looked up twice at once (a new request joins the lookup under way), and at most
/// kMaximumLookupsInFlight lookups run at once: past that, a new name is not looked up at all.
///
/// Safe on any thread.
class HostLookup {
public:
    /// How many lookups may run at once, those given up on included. A name service that
    /// answers ends each within milliseconds; one that does not keeps each for the system's
    /// own time-out (some ten seconds).
    static constexpr std::size_t kMaximumLookupsInFlight = 4;

    enum class Outcome {
        /// `address` holds the name's first IPv4 address.
        Found,
        /// The name service answered without an address (no such name, no IPv4 address for
        /// it, or a failure of its own); `detail` holds its text.
        NotResolved,
        /// No answer came before the deadline.
        NoAnswerInTime,
        /// Not looked up: kMaximumLookupsInFlight earlier lookups are still waiting for the
        /// name service.
        NameServiceNotAnswering,
        /// Not looked up: no thread could be started for it; `detail` holds the system's text.
        NoThread,
    };

    struct Result {
        Outcome outcome;
        in_addr address{};
        std::string detail;
    };

    HostLookup() = delete;

    /// Looks `hostName` up, waiting at most `deadline`. The name must not hold a zero
    /// character.
    static Result addressForHostName(const std::string& hostName,
                                     std::chrono::steady_clock::duration deadline);
};
