#include "platform/qt/StartAtLoginBinding.h"

#include <QCheckBox>
#include <QSignalBlocker>

#include <optional>
#include <string>
#include <utility>

StartAtLoginBinding::StartAtLoginBinding(QCheckBox& box, AutostartEntry entry, QObject* parent)
    : QObject(parent), box_(box), entry_(std::move(entry)) {
    refresh();
    // Only a click of the user's changes the entry; refresh() sets the box without one.
    connect(&box_, &QCheckBox::clicked, this, [this](bool checked) {
        const std::optional<std::string> failure = entry_.setEnabled(checked);
        refresh();
        emit applied(failure ? QString::fromStdString(*failure) : QString());
    });
}

void StartAtLoginBinding::refresh() {
    const QSignalBlocker blocker(&box_);
    box_.setChecked(entry_.isEnabled());
}
