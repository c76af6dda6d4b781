/*
 * Keeps one relay controller for the run and turns its endpoint statuses into text lines. start()
 * and finish() hand on to the controller's start-up and teardown. The reports read every
 * endpoint's status, either once or again after each change the controller's observers are told
 * of.
 */
#include "classes/TandrelApplication.h"

#include "classes/TandrelController.h"
#include "platform/UserDefaults.h"

TandrelApplication::TandrelApplication(UserDefaults& defaults)
    : controller_(TandrelController::controllerWithUserDefaults(defaults)) {}

TandrelApplication::~TandrelApplication() {
    finish();
}

void TandrelApplication::start() {
    controller_->awakeFromNib();
}

void TandrelApplication::finish() {
    controller_->teardown();
}

std::string TandrelApplication::endpointReport() const {
    std::string report;
    for (const EndpointStatus& status : controller_->endpointStatuses())
        report += status.reportLine();
    return report;
}

void TandrelApplication::reportChanges(ReportWriter write) {
    for (const EndpointStatus& status : controller_->endpointStatuses())
        reported_[indexOfEndpoint(status.endpoint)] = status.reportLine();
    controller_->addObserver([this, write = std::move(write)](std::string_view property) {
        const Endpoint changed = TandrelController::endpointOfProperty(property);
        const auto statuses = controller_->endpointStatuses();
        std::string lines = statuses[indexOfEndpoint(changed)].reportLine();
        // The changed endpoint's line is recorded before the loop, so it is written even when
        // unchanged and is never appended twice.
        reported_[indexOfEndpoint(changed)] = lines;
        for (const EndpointStatus& status : statuses) {
            std::string line = status.reportLine();
            std::string& reported = reported_[indexOfEndpoint(status.endpoint)];
            if (line != reported) {
                lines += line;
                reported = std::move(line);
            }
        }
        write(lines);
    });
}
