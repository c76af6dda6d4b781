// One run of the relay application, in steps that a windowed shell can reuse.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class TandrelController;
class UserDefaults;

/// Owns the one relay controller for one run of the application. The steps, in order:
/// construction makes the controller; the shell binds its observers to controller() (a window
/// binds its fields here); start() runs the controller's start-up; the shell drives the main
/// run loop; finish() tears the controller down (the destructor does it too). Only the
/// application owns the controller, so finishing ends it whatever listeners or queued
/// deliveries remain.
class TandrelApplication {
public:
    /// Takes one or more whole lines, each ending in a line feed.
    using ReportWriter = std::function<void(std::string_view lines)>;

    /// A controller keeping its settings in `defaults`, which must outlive the application.
    explicit TandrelApplication(UserDefaults& defaults);
    TandrelApplication(const TandrelApplication&) = delete;
    TandrelApplication& operator=(const TandrelApplication&) = delete;
    ~TandrelApplication();

    TandrelController& controller() const noexcept { return *controller_; }

    /// The controller's start-up: restores the settings and opens the three endpoints.
    void start();
    /// Stops every listener and releases every sender. Safe to call more than once.
    void finish();

    /// One plain line per endpoint, for a terminal or a service log, telling its real state:
    /// the port its listener has bound, or that it receives nothing and why; where its sender
    /// sends (and whether that is back into this relay), or that it sends nowhere and why.
    std::string endpointReport() const;

    /// From now on, each change of a setting writes its endpoint's line again, followed by the
    /// line of any other endpoint that the change altered (a sender that a moved listen port
    /// now or no longer sends back into the relay).
    void reportChanges(ReportWriter write);

private:
    std::shared_ptr<TandrelController> controller_;
    /// The lines as last reported, in the order of the endpoints.
    std::array<std::string, 3> reported_;
};
