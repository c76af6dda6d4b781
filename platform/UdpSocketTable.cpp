/*
 * Parses the kernel's IPv4 UDP socket listing into entries of local address, port, inode and drop
 * count, and answers lookups over that snapshot. current() reads the live file and hands the text
 * to fromText(), which can also be fed text directly. A descriptor's drop count is found through
 * the inode that fstat reports for it. A bound address and port is matched with wildcards taken
 * into account.
 */
#include "platform/UdpSocketTable.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

UdpSocketTable UdpSocketTable::current() {
    std::ifstream file("/proc/net/udp");
    std::stringstream text;
    // An unreadable file leaves the text empty, so fromText finds no heading and returns an empty
    // table.
    text << file.rdbuf();
    return fromText(text.str());
}

UdpSocketTable UdpSocketTable::fromText(const std::string& text) {
    UdpSocketTable table;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout
        // inode ref pointer drops
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        std::string queues;
        std::string timer;
        std::string retransmits;
        std::string uid;
        std::string timeout;
        Entry entry;
        std::string reference;
        std::string pointer;
        // A line that lacks any of the thirteen fields, or whose inode or drops is not a number,
        // is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> entry.inode >> reference >> pointer >> entry.drops))
            continue;
        const std::size_t colon = local.find(':');
        // The address must be exactly eight hex digits before the colon; a colon elsewhere or none
        // at all (npos) skips the line.
        if (colon != 8)
            continue;
        // std::stoul throws for text without hex digits or beyond its range; only that line is
        // skipped, not the whole table.
        try {
            // The kernel prints the address as the 32-bit word in memory order, in hex.
            entry.localAddress =
                static_cast<std::uint32_t>(std::stoul(local.substr(0, colon), nullptr, 16));
            entry.localPort =
                static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
        } catch (const std::exception&) {
            continue;
        }
        table.entries_.push_back(entry);
    }
    return table;
}

std::optional<std::uint64_t> UdpSocketTable::dropsOfSocket(int descriptor) const {
    struct stat status {};
    if (descriptor < 0 || fstat(descriptor, &status) != 0)
        return std::nullopt;
    const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.inode == static_cast<std::uint64_t>(status.st_ino);
    });
    if (found == entries_.end())
        return std::nullopt;
    return found->drops;
}

bool UdpSocketTable::receives(in_addr address, std::uint16_t port) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        // A wildcard on either side matches any address: a socket bound to INADDR_ANY, or a query
        // for 0.0.0.0.
        return entry.localPort == port &&
               (entry.localAddress == htonl(INADDR_ANY) || address.s_addr == htonl(INADDR_ANY) ||
                entry.localAddress == address.s_addr);
    });
}
