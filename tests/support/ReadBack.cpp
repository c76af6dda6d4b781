/*
 * Turns a packet into what decoding its own bytes would yield, rebuilding bundles recursively and
 * leaving messages untouched.
 */
#include "support/ReadBack.h"

#include "common/osc/KXOSCBundle.h"
#include "common/osc/KXOSCDataUtilities.h"

namespace testing_support {

bool isBundleWithoutElements(const KXOSCPacket& packet) {
    const auto* bundle = dynamic_cast<const KXOSCBundle*>(&packet);
    // A bundle with no element list counts as empty, like one whose list is empty.
    return bundle != nullptr && !(bundle->attachedObjects() && !bundle->attachedObjects()->empty());
}

std::shared_ptr<KXOSCPacket> asReadBack(const std::shared_ptr<KXOSCPacket>& packet) {
    const auto bundle = std::dynamic_pointer_cast<KXOSCBundle>(packet);
    if (bundle == nullptr)
        return packet;
    auto copy = std::make_shared<KXOSCBundle>();
    // Converting to an NTP time tag and back gives the stamp the decoder would read.
    copy->setTimeStamp(KXOSCDataUtilities::dateFromNTPTimestamp(
        KXOSCDataUtilities::ntpTimestampFromNSDate(bundle->timeStamp())));
    if (const auto& elements = bundle->attachedObjects())
        for (const auto& element : *elements)
            if (!isBundleWithoutElements(*element))
                copy->attachObject(asReadBack(element));
    return copy;
}

} // namespace testing_support
