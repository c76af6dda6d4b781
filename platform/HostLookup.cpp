#include "platform/HostLookup.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <netdb.h>
#include <sys/socket.h>

#include "platform/Thread.h"

namespace {

/// One lookup under way or ended, shared by its thread and whoever waits for it.
struct Lookup {
    bool ended = false;
    int error = 0;
    int systemError = 0;
    std::optional<in_addr> address;
};

struct Lookups {
    std::mutex mutex;
    std::condition_variable ended;
    std::map<std::string, std::shared_ptr<Lookup>, std::less<>> inFlight;
};

/// Every lookup thread holds a reference, so that one still waiting for the name service when
/// the process ends never finds the table gone.
std::shared_ptr<Lookups> lookups() {
    static const auto shared = std::make_shared<Lookups>();
    return shared;
}

/// getaddrinfo for IPv4 datagram addresses; the result is its error code, `address` the
/// first address found.
int findIPv4(const char* hostName, int flags, std::optional<in_addr>& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    const int error = getaddrinfo(hostName, nullptr, &hints, &found);
    if (error != 0)
        return error;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr &&
            entry->ai_addrlen >= sizeof(sockaddr_in)) {
            address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
            break;
        }
    }
    freeaddrinfo(found);
    return 0;
}

void runLookup(const std::shared_ptr<Lookups>& table, const std::shared_ptr<Lookup>& lookup,
               const std::string& hostName) {
    std::optional<in_addr> address;
    const int error = findIPv4(hostName.c_str(), 0, address);
    const int systemError = errno;

    std::lock_guard lock(table->mutex);
    lookup->error = error;
    lookup->systemError = systemError;
    lookup->address = address;
    lookup->ended = true;
    if (const auto entry = table->inFlight.find(hostName);
        entry != table->inFlight.end() && entry->second == lookup)
        table->inFlight.erase(entry);
    table->ended.notify_all();
}

HostLookup::Result resultOf(const Lookup& lookup) {
    if (lookup.error == 0 && lookup.address)
        return {HostLookup::Outcome::Found, *lookup.address, {}};
    if (lookup.error == 0)
        return {HostLookup::Outcome::NotResolved, {}, "no IPv4 address"};
    if (lookup.error == EAI_SYSTEM)
        return {HostLookup::Outcome::NotResolved, {}, std::strerror(lookup.systemError)};
    return {HostLookup::Outcome::NotResolved, {}, gai_strerror(lookup.error)};
}

} // namespace

HostLookup::Result HostLookup::addressForHostName(const std::string& hostName,
                                                  std::chrono::steady_clock::duration deadline) {
    const auto giveUpAt = std::chrono::steady_clock::now() + deadline;
    if (std::optional<in_addr> address;
        findIPv4(hostName.c_str(), AI_NUMERICHOST, address) == 0 && address)
        return {Outcome::Found, *address, {}};

    // A reference of this caller's own: a caller on a detached thread (a retry) then releases
    // the table in an order that the process's exit can see.
    const std::shared_ptr<Lookups> table = lookups();
    std::unique_lock lock(table->mutex);
    std::shared_ptr<Lookup> lookup;
    if (const auto entry = table->inFlight.find(hostName); entry != table->inFlight.end()) {
        lookup = entry->second;
    } else {
        if (table->inFlight.size() >= kMaximumLookupsInFlight)
            return {Outcome::NameServiceNotAnswering, {}, {}};
        lookup = std::make_shared<Lookup>();
        table->inFlight.emplace(hostName, lookup);
        // The thread waits for this lock before it records its answer, so it cannot end
        // before the wait below has begun.
        const std::error_code error = Thread::detachNewThread(
            [table, lookup, hostName] { runLookup(table, lookup, hostName); });
        if (error) {
            table->inFlight.erase(hostName);
            return {Outcome::NoThread, {}, error.message()};
        }
    }
    if (!table->ended.wait_until(lock, giveUpAt, [&] { return lookup->ended; }))
        return {Outcome::NoAnswerInTime, {}, {}};
    return resultOf(*lookup);
}
