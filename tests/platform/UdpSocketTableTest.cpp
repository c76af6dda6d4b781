/*
 * Tests UdpSocketTable, which reads rows in the layout of the kernel's UDP socket table. fromText
 * parses given text: rows it cannot read are skipped, and receives() answers whether a datagram to
 * an address and port has a bound socket. current() reads the live table, so a real loopback
 * socket whose receive buffer overflowed can be found by its descriptor and shows its drop count.
 */
#include "platform/UdpSocketTable.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "support/LoopbackSocket.h"

namespace {

using testing_support::LoopbackSocket;

TEST(UdpSocketTableTest, ReadsTheKernelsLinesAndSkipsWhatItCannotRead) {
    // Ports are hex: 1389 is 5001 and 138A is 5002. Inode 4711 and the last column's 17 drops are
    // read from the first row, and the garbled row is left out.
    const UdpSocketTable table = UdpSocketTable::fromText(
        "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode ref pointer drops\n"
        "  101: 0100007F:1389 00000000:0000 07 00000000:00000000 00:00000000 00000000     0  "
        "      0 4711 2 0000000000000000 17\n"
        "  102: 00000000:138A 00000000:0000 07 00000000:00000000 00:00000000 00000000     0  "
        "      0 4712 2 0000000000000000 0\n"
        "  103: garbled line\n");
    ASSERT_EQ(table.entries().size(), 2U);
    EXPECT_EQ(table.entries()[0].localPort, 5001);
    EXPECT_EQ(table.entries()[0].inode, 4711U);
    EXPECT_EQ(table.entries()[0].drops, 17U);

    const in_addr loopback{htonl(INADDR_LOOPBACK)};
    // Another loopback address, not the one the first socket is bound to.
    const in_addr other{htonl(0x7F000002)};
    EXPECT_TRUE(table.receives(loopback, 5001));
    EXPECT_FALSE(table.receives(other, 5001)) << "bound to 127.0.0.1 only";
    EXPECT_TRUE(table.receives(other, 5002)) << "bound to every address";
    // A query for INADDR_ANY matches the socket bound to loopback on port 5001.
    EXPECT_TRUE(table.receives(in_addr{htonl(INADDR_ANY)}, 5001));
    EXPECT_FALSE(table.receives(loopback, 5003));
}

TEST(UdpSocketTableTest, FindsARealSocketAndTheDatagramsTheKernelDroppedForIt) {
    LoopbackSocket unread;
    // The smallest receive buffer the kernel grants fills after a few datagrams.
    const int smallest = 1;
    // The kernel raises a requested size of 1 to its smallest buffer, so unread datagrams soon
    // overflow it.
    ASSERT_EQ(setsockopt(unread.descriptor(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest),
              0);
    const LoopbackSocket sender;
    const std::array<std::uint8_t, 512> datagram{};
    // 200 datagrams of 512 bytes, none of them read, are well beyond that buffer.
    for (int i = 0; i < 200; ++i)
        sender.sendTo(unread.port(), datagram);

    const UdpSocketTable table = UdpSocketTable::current();
    EXPECT_TRUE(table.receives(in_addr{htonl(INADDR_LOOPBACK)}, unread.port()));
    const auto drops = table.dropsOfSocket(unread.descriptor());
    ASSERT_TRUE(drops);
    EXPECT_GT(*drops, 0U);
    // The sender received nothing, so its drop count is present and zero.
    EXPECT_EQ(table.dropsOfSocket(sender.descriptor()), 0U);
    // -1 matches no socket, which yields no value at all.
    EXPECT_EQ(table.dropsOfSocket(-1), std::nullopt);
}

} // namespace
