#include "platform/qt/SingleInstance.h"

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <chrono>
#include <csignal>
#include <pthread.h>
#include <string>
#include <system_error>

#include "platform/Log.h"

namespace {

// A relay answers as soon as its event loop turns; one that is still starting may first have
// hosts to resolve.
constexpr std::chrono::seconds kAnswerWait(15);

void report(const std::string& text) {
    Log::writePlain("tandrel: " + text);
}

/// While it exists, SIGINT, SIGTERM and SIGHUP end the process, as they end any program by
/// default. The
/// relay keeps them blocked and takes them with sigwait once it runs, but a start that waits
/// for the running relay's answer must stop at Ctrl+C. Only this thread takes them; Qt's
/// threads keep them blocked.
class DefaultTerminationSignals {
public:
    DefaultTerminationSignals() {
        sigset_t terminations;
        sigemptyset(&terminations);
        sigaddset(&terminations, SIGINT);
        sigaddset(&terminations, SIGTERM);
        sigaddset(&terminations, SIGHUP);
        pthread_sigmask(SIG_UNBLOCK, &terminations, &saved_);
    }
    DefaultTerminationSignals(const DefaultTerminationSignals&) = delete;
    DefaultTerminationSignals& operator=(const DefaultTerminationSignals&) = delete;
    ~DefaultTerminationSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

private:
    sigset_t saved_;
};

QString besideSettings(const std::filesystem::path& settingsPath, const char* suffix) {
    return QString::fromStdString(settingsPath.string() + suffix);
}

} // namespace

SingleInstance::SingleInstance(const std::filesystem::path& settingsPath, QObject* parent)
    : QObject(parent), settingsPath_(settingsPath),
      socketPath_(besideSettings(settingsPath, ".socket")),
      lock_(besideSettings(settingsPath, ".lock")) {
    // A relay runs for days: only a lock whose process is gone is stale, never an old one.
    lock_.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
    // Closing removes the socket file by its name; once the lock is free, that name may be the
    // next relay's.
    if (server_ != nullptr)
        server_->close();
}

std::optional<int> SingleInstance::handOverToRunningRelay() {
    // QLockFile makes the lock file but not its folder. A folder that cannot be made shows in
    // the lock's error below.
    std::error_code ignored;
    std::filesystem::create_directories(settingsPath_.parent_path(), ignored);

    const QDeadlineTimer deadline(kAnswerWait);
    bool announced = false;
    for (;;) {
        if (lock_.tryLock(0)) {
            listen();
            return std::nullopt;
        }
        if (lock_.error() != QLockFile::LockFailedError) {
            report("cannot lock " + lock_.fileName().toStdString() +
                   (lock_.error() == QLockFile::PermissionError ? " (no permission)" : "") +
                   ": this relay runs without checking that it is the only one on its settings");
            return std::nullopt;
        }
        if (!announced) {
            qint64 process = 0;
            QString host;
            QString application;
            lock_.getLockInfo(&process, &host, &application);
            report("Tandrel already runs on " + settingsPath_.string() + " (process " +
                   std::to_string(process) + "): handing over to it");
            announced = true;
        }
        const DefaultTerminationSignals interruptible;
        if (askRunningRelay(deadline)) {
            report("handed over: its window was brought to the front, and this start ends");
            return 0;
        }
        if (deadline.hasExpired()) {
            report("the running relay does not answer on " + socketPath_.toStdString() +
                   "; this start ends");
            return 1;
        }
        // The running relay listens a moment after it has taken the lock, and may be ending:
        // then the lock is soon free.
        QThread::msleep(50);
    }
}

bool SingleInstance::askRunningRelay(const QDeadlineTimer& deadline) {
    QLocalSocket relay;
    relay.connectToServer(socketPath_);
    if (!relay.waitForConnected(static_cast<int>(deadline.remainingTime())))
        return false;
    // Being connected to is the request; the relay's process number is the answer.
    while (!relay.canReadLine())
        if (!relay.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            return false;
    return true;
}

void SingleInstance::listen() {
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // Only the holder of the lock listens here, and the lock is ours: a socket file left here
    // is a killed relay's.
    QLocalServer::removeServer(socketPath_);
    if (!server_->listen(socketPath_)) {
        report("cannot listen on " + socketPath_.toStdString() + " (" +
               server_->errorString().toStdString() +
               "): a second start on these settings cannot hand over to this relay");
        return;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::answerLaterStarts);
}

void SingleInstance::answerLaterStarts() {
    while (QLocalSocket* start = server_->nextPendingConnection()) {
        connect(start, &QLocalSocket::disconnected, start, &QObject::deleteLater);
        start->write(QByteArray::number(QCoreApplication::applicationPid()) + '\n');
        start->disconnectFromServer();
        report("a second start was handed over to this relay");
        emit handedOver();
    }
}
