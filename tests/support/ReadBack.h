// What a packet's own bytes read back as.
#pragma once

#include <memory>

#include "common/osc/KXOSCPacket.h"

namespace testing_support {

/// Whether the packet is a bundle without elements, which writes no bytes at all.
bool isBundleWithoutElements(const KXOSCPacket& packet);

/// The packet as the decoder reads it back from its own bytes: time stamps as their time tags
/// read (whole seconds; the immediate time tag as the distant past), and elements that write no
/// bytes (bundles without elements) left out. Messages are returned as they are.
std::shared_ptr<KXOSCPacket> asReadBack(const std::shared_ptr<KXOSCPacket>& packet);

} // namespace testing_support
