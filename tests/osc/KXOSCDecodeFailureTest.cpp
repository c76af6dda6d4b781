/*
 * Table test of KXOSCDecodeFailure::reasonForData. Each datagram is built from OscBytes pieces and
 * either decodes, with no reason, or yields the exact text that names what stops the decoder.
 * KXOSCDecoder::decodeData is also checked to return no packet for exactly the datagrams that are
 * given a reason.
 */
#include "common/osc/KXOSCDecodeFailure.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/osc/KXOSCDecoder.h"
#include "support/Bytes.h"
#include "support/OscBytes.h"

namespace {

using testing_support::Bytes;
using testing_support::OscBytes;
constexpr auto padded = &OscBytes::padded;
constexpr auto joined = &OscBytes::joined;

// One row of the table: a label for traces, the bytes to read, and the expected reason.
struct Case {
    const char* name;
    Bytes datagram;
    /// The reason expected; none for a datagram that decodes.
    std::optional<std::string> reason;
};

TEST(KXOSCDecodeFailureTest, NamesWhatStopsTheDecoderAndNothingForWhatItTakes) {
    // A blob argument of a size word 4 followed by four data bytes, 8 bytes in all.
    const Bytes blob4 = joined({OscBytes::word(4), {1, 2, 3, 4}});
    // Offsets in the reasons count from the datagram's start. For the cut-short integer, /x and ,i
    // take 4 bytes each, so the argument starts at 8. In the blob case the decoder adds 4 padding
    // bytes after the 4-byte blob, placing argument 2 at 4+4+8+4 = 20, where the 20-byte datagram
    // ends. In the bundle case 8+8+4 bytes precede the padded /x, leaving 4 for an element that
    // claims 64.
    const std::vector<Case> cases = {
        {"a message the relay takes", OscBytes::intMessage("/fader/1", 7), std::nullopt},
        {"a string argument", OscBytes::stringMessage("/name", "kick"), std::nullopt},
        {"a blob at the end", joined({padded("/b"), padded(",b"), blob4, Bytes{0, 0, 0, 0}}),
         std::nullopt},
        {"a bundle with a message", OscBytes::bundle(1, 0, {OscBytes::intMessage("/a", 1)}),
         std::nullopt},
        {"an empty datagram", {}, "empty datagram"},
        {"a double", joined({padded("/x"), padded(",d"), Bytes(8, 0)}), "unsupported type tag `d`"},
        {"a 64-bit integer", joined({padded("/x"), padded(",ih"), OscBytes::word(1), Bytes(8, 0)}),
         "unsupported type tag `h`"},
        {"a true", joined({padded("/x"), padded(",T")}), "unsupported type tag `T`"},
        {"text that is not ASCII", joined({padded("/x"), padded(",s"), padded("caf\xc3\xa9")}),
         "text not ASCII in argument 1 (s)"},
        {"an address that is not ASCII", joined({padded("/\xc3\xa9t\xc3\xa9"), padded(",")}),
         "text not ASCII in the address"},
        {"an integer cut short", joined({padded("/x"), padded(",i"), Bytes{0, 0}}),
         "size past the end: argument 1 (i) needs 4 bytes at 8"},
        {"a 4-byte blob followed by another argument, padded the other way",
         joined({padded("/b"), padded(",bi"), blob4, OscBytes::word(9)}),
         "size past the end: argument 2 (i) needs 4 bytes at 20 (after a blob of 4 bytes, read "
         "with 4 bytes of padding)"},
        {"an address that never ends", Bytes{'/', 'a', 'b', 'c', 'd'},
         "the address runs past the end"},
        {"no type tags", joined({padded("/x"), padded("i")}), "no type tags (no comma)"},
        {"a bundle element larger than what is left",
         joined({padded("#bundle"), Bytes(8, 0), OscBytes::word(64), padded("/x")}),
         "size past the end: a bundle element of 64 bytes, with 4 left"},
        {"a bundle head cut short", padded("#bundle"), "bundle shorter than its 16-byte head"},
        {"a double inside a bundle",
         OscBytes::bundle(1, 0, {joined({padded("/x"), padded(",d"), Bytes(8, 0)})}),
         "in a bundle: unsupported type tag `d`"},
    };
    // SCOPED_TRACE tags every failure with the case label, since all cases share one test.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Data data = Data::copyOf(c.datagram);
        EXPECT_EQ(KXOSCDecodeFailure::reasonForData(data), c.reason);
        // The reading agrees with the decoder on which datagrams give no packet.
        EXPECT_EQ(KXOSCDecoder::decodeData(data) == nullptr, c.reason.has_value());
    }
}

} // namespace
