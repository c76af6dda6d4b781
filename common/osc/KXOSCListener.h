// Receiving OSC datagrams on a local UDP port.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/osc/KXOSCRawPacketDelegate.h"
#include "platform/Data.h"
#include "platform/RunLoop.h"

/// Receives the datagrams sent to one local UDP port, on every local IPv4 interface, and hands
/// each one, copied into a buffer of its own, to its delegate on the main thread.
///
/// A receive thread of its own reads the socket; it only copies each datagram and posts the
/// delivery through the listener's source on RunLoop::main() with the delegate of that moment,
/// never waiting for the main thread, so deliveries reach the delegate in the order received.
/// Listeners that share a source share its order: what an earlier one posted runs before
/// anything of a later one. The main thread serves the sources in turn, so a flooded listener
/// holds back another source's deliveries by at most RunLoop::kCallsPerTurn of its own. The
/// thread holds a reference to the listener until it ends, so a listener outlives its thread.
///
/// Made, started, stopped and released on the main thread; the delegate accessors may be used
/// from any thread. A listener is always stopped before its owner releases it: an unstopped
/// listener's thread keeps it, and its port, alive.
class KXOSCListener : public std::enable_shared_from_this<KXOSCListener> {
public:
    /// The receive buffer: one byte more than the largest datagram handed on.
    static constexpr std::size_t kReceiveBufferSize = 65507;
    /// A longer datagram is cut to its first kMaximumDatagramSize bytes.
    static constexpr std::size_t kMaximumDatagramSize = 65506;
    /// The most that one listener's deliveries waiting for the main thread may hold, counting
    /// each datagram's bytes and kDeliveryOverhead. When datagrams come faster than the main
    /// thread handles them, a datagram beyond it is dropped and counted, so that memory and
    /// latency stay bounded however long the overload lasts. It holds some twenty times what
    /// the kernel's default receive buffer holds, so a burst that the socket takes fits.
    static constexpr std::size_t kMaximumBytesWaiting = 4 << 20;
    /// What one waiting delivery costs beyond the datagram's bytes: the posted call and the
    /// buffer's bookkeeping.
    static constexpr std::size_t kDeliveryOverhead = 128;

    /// Why a listener receives nothing.
    struct Failure {
        /// The step of the start that failed.
        enum class Step { Socket, Bind, Thread };
        Step step;
        /// The system's text for the error.
        std::string detail;
        /// The system's error number.
        int error = 0;
    };

    /// A listener whose delegate is a new KXOSCDispatcher, already receiving on the port given
    /// by the low 16 bits of `port` (0: a port the system chooses). When the socket cannot be
    /// made or bound, "socket" or "bind" and the system's error text are printed on standard
    /// error, and when its receive thread cannot start nothing is printed; the listener is
    /// returned all the same, tells why in failure(), and never delivers.
    static std::shared_ptr<KXOSCListener> defaultListenerOnPort(std::int32_t port);
    /// The same, posting its deliveries through `source`, a source of RunLoop::main(), which
    /// the successive listeners of one endpoint share.
    static std::shared_ptr<KXOSCListener>
    defaultListenerOnPort(std::int32_t port, std::shared_ptr<RunLoop::Source> source);

    /// Whether a listener's start says why it failed on standard error.
    enum class Reporting { PrintFailures, Quiet };

    /// A listener already receiving on the port (as defaultListenerOnPort) whose delegate is
    /// `delegate` from its first datagram on, posting through `source`: the delegate is set before
    /// the receive thread starts, so no datagram can reach another. With Reporting::Quiet a failed
    /// start prints nothing, for a start tried again and again. `receiveEnded`, when given, is
    /// posted to the main run loop if the receive thread ever ends on its own (see receiveEnded()).
    static std::shared_ptr<KXOSCListener>
    listenerOnPort(std::int32_t port, std::shared_ptr<KXOSCRawPacketDelegate> delegate,
                   std::shared_ptr<RunLoop::Source> source,
                   Reporting reporting = Reporting::PrintFailures,
                   std::function<void()> receiveEnded = {});

    /// A new listener that posts through `source`: no socket, no delegate, no thread.
    explicit KXOSCListener(std::shared_ptr<RunLoop::Source> source) : source_(std::move(source)) {}
    KXOSCListener(const KXOSCListener&) = delete;
    KXOSCListener& operator=(const KXOSCListener&) = delete;
    /// Closes a socket that was not stopped (one that never got its thread, or whose thread
    /// ended on its own).
    ~KXOSCListener();

    /// The socket's descriptor; -1 when there is none (before the start, after a failed
    /// socket creation, after stopListening). Any other value, 0 included, is an open socket.
    int socketDescriptor() const noexcept { return socketDescriptor_.load(); }

    /// The local port the socket was bound to at the start, as the system tells it (the port
    /// it chose, for a port of 0); none when the start failed. Main thread.
    const std::optional<std::uint16_t>& boundPort() const noexcept { return boundPort_; }
    /// Why the start failed; none when the receive thread started. Main thread.
    const std::optional<Failure>& failure() const noexcept { return failure_; }

    /// Closes the socket and sets the descriptor to -1. When it returns, a receive blocked on
    /// the socket has been woken without delivering anything, the thread will post nothing
    /// more and will never use the old descriptor number again, and the port can be bound
    /// again at once. Deliveries posted before the stop still run. Safe to call again.
    void stopListening();

    /// Whether the receive thread has ended on its own, its socket failing or its body
    /// throwing: the listener, though bound, receives nothing more. Any thread.
    bool receiveEnded() const noexcept { return receiveEnded_.load(std::memory_order_relaxed); }
    /// The system's error number of the receive that ended the thread; 0 when it ended for
    /// another reason or has not ended.
    int receiveError() const noexcept { return receiveError_.load(std::memory_order_relaxed); }

    /// How many datagrams were dropped because kMaximumBytesWaiting was reached.
    std::uint64_t droppedDatagrams() const noexcept { return droppedDatagrams_.load(); }
    /// How many datagrams the receive thread has read, each counted only once it has been
    /// posted or dropped, so that the count seen on the main thread never runs ahead of the
    /// deliveries queued.
    std::uint64_t receivedDatagrams() const noexcept {
        return receivedDatagrams_.load(std::memory_order_relaxed);
    }

    /// The delegate, or none. The reference returned keeps it alive while the caller uses it,
    /// even when another thread replaces it meanwhile.
    std::shared_ptr<KXOSCRawPacketDelegate> delegate() const;
    /// Takes the new delegate (or none) for the datagrams received from now on; deliveries
    /// already posted keep the delegate they were posted to.
    void setDelegate(std::shared_ptr<KXOSCRawPacketDelegate> delegate);

private:
    /// Opens and binds the socket and starts the receive thread. Called once, by a factory, on
    /// a listener owned by a std::shared_ptr.
    void startListeningOnPort(std::int32_t port, Reporting reporting);
    /// The body of the receive thread.
    void listenThread();
    /// Receives and posts until the listener is stopped or a receive fails.
    void receiveLoop(std::uint8_t* buffer);
    void deliver(Data packet, const sockaddr_in& source);

    const std::shared_ptr<RunLoop::Source> source_;
    std::atomic<int> socketDescriptor_{-1};
    std::optional<std::uint16_t> boundPort_;
    std::optional<Failure> failure_;

    // Shared with the posted deliveries, which may run after the listener has gone.
    const std::shared_ptr<std::atomic<std::size_t>> bytesWaiting_ =
        std::make_shared<std::atomic<std::size_t>>(0);
    std::atomic<std::uint64_t> droppedDatagrams_{0};
    std::atomic<bool> receiveEnded_{false};
    // Set before the receive thread starts, read by it only.
    std::function<void()> receiveEndedHandler_;
    std::atomic<int> receiveError_{0};
    std::atomic<std::uint64_t> receivedDatagrams_{0};

    // The stop handshake with the receive thread. `receiving_` is true from the moment the
    // thread takes the descriptor until it has ended: while it is true, the descriptor may not
    // be closed. Both change under `stateMutex_`; the thread reads `stopped_` after every
    // wake-up without taking the lock.
    mutable std::mutex stateMutex_;
    std::condition_variable receivingEnded_;
    bool receiving_ = false;
    std::atomic<bool> stopped_{false};

    mutable std::mutex delegateMutex_;
    std::shared_ptr<KXOSCRawPacketDelegate> delegate_;
};
