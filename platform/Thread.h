// Detached threads.
#pragma once

#include <cstddef>
#include <functional>
#include <system_error>

/// Threads that nobody joins.
class Thread {
public:
    /// The stack each thread gets. The threads started here do little (a socket's receive loop,
    /// one host name lookup), and the system's default of 8 MiB of address space each would be
    /// what keeps a process under an address-space limit (ulimit -v) from starting them.
    static constexpr std::size_t kStackSize = 1 << 20;

    Thread() = delete;

    /// Runs `body` on a new thread that ends when `body` returns. What `body` captured stays
    /// alive until then and is released on that thread. When the system cannot start a thread,
    /// the result is its error (for the system's text: `message()`) and `body` is released at
    /// once; otherwise the result is empty.
    static std::error_code detachNewThread(std::function<void()> body);
};
