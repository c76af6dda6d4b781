/*
 * Starts detached threads with a smaller stack than the system default, handing the body across on
 * the heap so that the new thread frees it once it returns.
 */
#include "platform/Thread.h"

#include <memory>

#include <pthread.h>

namespace {

void* runBody(void* argument) {
    const std::unique_ptr<std::function<void()>> body(
        static_cast<std::function<void()>*>(argument));
    (*body)();
    return nullptr;
}

} // namespace

std::error_code Thread::detachNewThread(std::function<void()> body) {
    auto handedOver = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attributes;
    if (const int error = pthread_attr_init(&attributes); error != 0)
        return {error, std::generic_category()};
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, kStackSize);
    pthread_t thread;
    // Until pthread_create succeeds, handedOver still owns the body, so on failure the body is
    // released here when this returns.
    const int error = pthread_create(&thread, &attributes, runBody, handedOver.get());
    pthread_attr_destroy(&attributes);
    if (error != 0)
        return {error, std::generic_category()};
    // The new thread owns the body now.
    static_cast<void>(handedOver.release());
    return {};
}
