// Decodes arbitrary bytes. Whatever decodes must render its text and be written again to bytes
// that read back as the same packet: writing, reading and writing once more gives the first
// bytes, less the elements that write no bytes (bundles without elements).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/osc/KXOSCDecoder.h"
#include "support/ReadBack.h"

namespace {

using testing_support::asReadBack;
using testing_support::isBundleWithoutElements;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "decoder fuzzer: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto packet = KXOSCDecoder::decodeData(Data::copyOf({data, size}));
    if (packet == nullptr)
        return 0;
    check(!packet->stringRepresentation().empty(), "empty text");
    const Data written = packet->packetizedData();
    if (written.isAbsent()) {
        check(isBundleWithoutElements(*packet), "a packet with content wrote nothing");
        return 0;
    }
    const auto reread = KXOSCDecoder::decodeData(written);
    check(reread != nullptr, "the decoder's own output does not decode");
    check(reread->packetizedData() == asReadBack(packet)->packetizedData(),
          "written again, the packet's bytes changed");
    return 0;
}
