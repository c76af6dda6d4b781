/*
 * Checks EndpointStatus::reportLine, the one-line report of where an endpoint receives and where
 * it sends, against exact expected text. Three helpers build statuses: one that listens, one made
 * deaf by a listen fault, and one whose sender failed. The test adjusts a few of them and compares
 * each row's line in turn.
 */
#include "classes/EndpointStatus.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

using Fault = EndpointStatus::ListenFault;
using Reason = KXOSCSender::Failure::Reason;

// Builds a status bound where it listens, sending to localhost port 5011 at the loopback address.
// boundPort is the listen port cut to 16 bits, so 65536 gives 0 and 65616 gives 80. Rows that need
// another bound port set it afterwards.
EndpointStatus listening(Endpoint endpoint, std::int32_t port) {
    EndpointStatus status;
    status.endpoint = endpoint;
    status.listenPort = port;
    status.boundPort = static_cast<std::uint16_t>(port);
    status.host = "localhost";
    status.sendPort = 5011;
    status.address = in_addr{htonl(INADDR_LOOPBACK)};
    return status;
}

// Clearing boundPort is what makes the endpoint deaf. The fault and the system's text then choose
// the wording after "receives nothing".
EndpointStatus deaf(Fault fault, std::string detail) {
    EndpointStatus status = listening(Endpoint::Device1, 5010);
    status.boundPort.reset();
    status.listenFault = fault;
    status.listenDetail = std::move(detail);
    return status;
}

// Drops the resolved address and records why the sender failed. The host may be absent or empty,
// and detail stays empty when the reason carries no system text.
EndpointStatus sendingNowhere(std::optional<std::string> host, Reason reason,
                              std::string detail = {}) {
    EndpointStatus status = listening(Endpoint::Device2, 5020);
    status.host = std::move(host);
    status.address.reset();
    status.sendFailure = KXOSCSender::Failure{reason, std::move(detail)};
    return status;
}

TEST(EndpointStatusTest, TheReportLineTellsWhereTheEndpointReceivesAndSendsOrWhyNot) {
    // Orvane's name is padded to the width of "device 1", which is why its expected line has three
    // spaces before "listens".
    EndpointStatus orvane = listening(Endpoint::Orvane, 5001);
    orvane.host = "127.0.0.1";
    orvane.sendPort = 5000;
    // 65536 keeps none of its low 16 bits, so the line reports the port the system picked (40123)
    // and says how 65536 was taken.
    EndpointStatus chosen = listening(Endpoint::Device1, 65536);
    chosen.boundPort = 40123;
    EndpointStatus zero = listening(Endpoint::Device1, 0);
    zero.boundPort = 40124;
    EndpointStatus backInto = listening(Endpoint::Device1, 5010);
    backInto.sendPort = 5001;
    backInto.sendsBackInto = Endpoint::Orvane;
    // Both ports lie outside 0 to 65535: 65616 wraps to 80 and -1 to 65535, and the line shows
    // each as given and as taken.
    EndpointStatus wide = listening(Endpoint::Device2, 65616);
    wide.sendPort = -1;

    const struct {
        EndpointStatus status;
        std::string line;
    } rows[] = {
        {orvane, "tandrel: Orvane   listens on UDP port 5001, sends to 127.0.0.1 port 5000\n"},
        {chosen, "tandrel: device 1 listens on UDP port 40123 (65536 taken as 0: a port the "
                 "system chose), sends to localhost port 5011\n"},
        {zero, "tandrel: device 1 listens on UDP port 40124 (0: a port the system chose), sends "
               "to localhost port 5011\n"},
        {backInto, "tandrel: device 1 listens on UDP port 5010, sends to localhost port 5001, "
                   "back into this relay (its Orvane listen port)\n"},
        {wide, "tandrel: device 2 listens on UDP port 65616 (taken as 80), sends to localhost "
               "port -1 (taken as 65535)\n"},
        {deaf(Fault::NoListener, {}),
         "tandrel: device 1 receives nothing, sends to localhost port 5011\n"},
        {deaf(Fault::NoSocket, "Too many open files"),
         "tandrel: device 1 receives nothing: no socket (Too many open files), sends to "
         "localhost port 5011\n"},
        {deaf(Fault::PortInUse, "Address already in use"),
         "tandrel: device 1 receives nothing: cannot bind UDP port 5010 (Address already in "
         "use), sends to localhost port 5011\n"},
        {deaf(Fault::BindRefused, "Permission denied"),
         "tandrel: device 1 receives nothing: cannot bind UDP port 5010 (Permission denied), "
         "sends to localhost port 5011\n"},
        {deaf(Fault::NoThread, "Resource temporarily unavailable"),
         "tandrel: device 1 receives nothing on UDP port 5010: no receive thread (Resource "
         "temporarily unavailable), sends to localhost port 5011\n"},
        {deaf(Fault::ReceiveEnded, "Bad file descriptor"),
         "tandrel: device 1 receives nothing on UDP port 5010: its receive thread ended (Bad "
         "file descriptor), sends to localhost port 5011\n"},
        {sendingNowhere(std::nullopt, Reason::NoHost),
         "tandrel: device 2 listens on UDP port 5020, sends nowhere: no host\n"},
        {sendingNowhere("", Reason::NoSocket, "Too many open files"),
         "tandrel: device 2 listens on UDP port 5020, sends nowhere: no socket (Too many open "
         "files)\n"},
        {sendingNowhere("caf\xC3\xA9.local", Reason::NotAscii),
         "tandrel: device 2 listens on UDP port 5020, sends nowhere: \"caf\xC3\xA9.local\" is not "
         "an ASCII host name\n"},
        {sendingNowhere("mixer.shwo", Reason::NotResolved, "Name or service not known"),
         "tandrel: device 2 listens on UDP port 5020, sends nowhere: \"mixer.shwo\" cannot be "
         "resolved (Name or service not known)\n"},
        {sendingNowhere("mixer.show", Reason::NoAnswerInTime),
         "tandrel: device 2 listens on UDP port 5020, sends nowhere: \"mixer.show\" did not "
         "resolve within 1 s (the name service did not answer in time)\n"},
        {sendingNowhere("desk.show", Reason::NameServiceNotAnswering),
         "tandrel: device 2 listens on UDP port 5020, sends nowhere: \"desk.show\" was not "
         "looked up: the name service is not answering (4 lookups still wait for it)\n"},
        {sendingNowhere("desk\t\"x\"", Reason::NoLookupThread, "Resource temporarily unavailable"),
         "tandrel: device 2 listens on UDP port 5020, sends nowhere: \"desk\\x09\\x22x\\x22\" was "
         "not looked up: no lookup thread (Resource temporarily unavailable)\n"},
    };
    // PortInUse and BindRefused share the "cannot bind" wording, while the two thread faults name
    // the bound port. Host names are quoted, with tab and quote characters escaped as \x09 and
    // \x22.
    for (const auto& row : rows)
        EXPECT_EQ(row.status.reportLine(), row.line);
}

} // namespace
