// One relay per settings file: a later start hands over to the relay that runs.
#pragma once

#include <QDeadlineTimer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <filesystem>
#include <optional>

class QLocalServer;

/// Keeps a relay the only one on its settings file, as a desktop application runs once: a
/// second relay would find its three ports taken, relay nothing, and leave a show technician
/// two windows to tell apart.
///
/// The relay holds a lock file beside the settings (`tandrel.conf.lock`) for as long as it runs,
/// and listens on a local socket beside it (`tandrel.conf.socket`, for this user only). A later
/// start for the same settings file finds the lock taken, connects to that socket, which brings
/// the running relay's window to the front, and ends. A lock left by a relay that was killed is
/// taken over: the lock file names its process, which is gone. Relays on different settings
/// files run side by side.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    /// For the settings kept at `settingsPath`; nothing is locked yet.
    explicit SingleInstance(const std::filesystem::path& settingsPath, QObject* parent = nullptr);
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    /// Stops answering, then lets go of the lock.
    ~SingleInstance() override;

    /// Before the relay binds any port: hands over to the relay that runs on the settings file,
    /// if one does, and returns the exit status of this start: 0 once that relay has answered,
    /// 1 when it does not answer within 15 s; either is said on standard error. Returns none
    /// when no relay runs on the file: this process then holds the lock until the object goes,
    /// answers later starts from the event loop, and is to run the relay. A lock that cannot
    /// be taken for any other reason (a read-only folder, say) is said on standard error, and
    /// none is returned all the same.
    std::optional<int> handOverToRunningRelay();

signals:
    /// In the running relay: a later start for the same settings file has handed over to it.
    void handedOver();

private:
    void listen();
    void answerLaterStarts();
    /// Whether the relay listening on the socket has answered, waiting until the deadline.
    bool askRunningRelay(const QDeadlineTimer& deadline);

    const std::filesystem::path settingsPath_;
    const QString socketPath_;
    QLockFile lock_;
    QLocalServer* server_ = nullptr;
};
