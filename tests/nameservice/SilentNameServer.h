// A name server on 127.0.0.1 that takes every query and answers none, until told to.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "platform/WakeUpDescriptor.h"

/// The name server of a network whose name service has stopped answering: a UDP socket on
/// 127.0.0.1 port 53 that reads every query and answers none. answerFromNowOn() brings the
/// service back: every query read so far and every later one is answered at once, that the
/// name does not exist.
///
/// Only useful where /etc/resolv.conf names 127.0.0.1 and port 53 is free: inside the private
/// namespace that in-silent-name-service.sh makes.
class SilentNameServer {
public:
    SilentNameServer();
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;
    ~SilentNameServer();

    void answerFromNowOn();
    /// The names asked for so far.
    std::set<std::string> namesAsked() const;

private:
    struct Query {
        sockaddr_in from;
        std::vector<unsigned char> bytes;
    };

    void serve();
    void answer(const Query& query) const;

    const int socket_;
    const WakeUpDescriptor stop_;
    mutable std::mutex mutex_;
    bool answering_ = false;
    std::vector<Query> unanswered_;
    std::set<std::string> names_;
    std::thread thread_;
};
