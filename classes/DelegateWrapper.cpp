/*
 * Forwards listener deliveries to one operation of a weakly held controller, whose reference is
 * read and replaced under a mutex.
 */
#include "classes/DelegateWrapper.h"

#include "classes/TandrelController.h"

void DelegateWrapper::dispatchRawPacketFrom(const Data& data, const sockaddr_in& source) {
    // The strong copy keeps the controller alive through the call.
    const std::shared_ptr<TandrelController> controller = target();
    if (controller && selector_ != nullptr)
        (controller.get()->*selector_)(data, source);
}

void DelegateWrapper::dispatchRawPacket(const Data& data) {
    dispatchRawPacketFrom(data, sockaddr_in{});
}

std::shared_ptr<TandrelController> DelegateWrapper::target() const {
    const std::lock_guard lock(targetMutex_);
    return target_.lock();
}

void DelegateWrapper::setTarget(std::weak_ptr<TandrelController> target) {
    // Declared before the lock, so the old weak reference is released only after the mutex is
    // unlocked.
    std::weak_ptr<TandrelController> previous;
    const std::lock_guard lock(targetMutex_);
    previous = std::exchange(target_, std::move(target));
}
