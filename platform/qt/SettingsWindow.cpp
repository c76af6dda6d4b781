#include "platform/qt/SettingsWindow.h"

#include <QEvent>
#include <QFormLayout>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>

#include <algorithm>

#include "classes/TandrelApplication.h"
#include "platform/AutostartEntry.h"
#include "platform/RunLoop.h"
#include "platform/RunLoopTimer.h"
#include "platform/qt/EndpointStatusPanel.h"
#include "platform/qt/FieldBinding.h"
#include "platform/qt/PortValidator.h"
#include "platform/qt/SettingsNote.h"
#include "platform/qt/StartAtLoginBinding.h"
#include "platform/qt/TrafficMonitor.h"
#include "ui_SettingsWindow.h"

SettingsWindow::SettingsWindow(UserDefaults& defaults, QWidget* parent)
    : QMainWindow(parent), ui_(std::make_unique<Ui::SettingsWindow>()),
      application_(std::make_unique<TandrelApplication>(defaults)) {
    ui_->setupUi(this);
    using C = TandrelController;
    const Ui::SettingsWindow& ui = *ui_;
    settingsNote_ = new SettingsNote(*ui.settingsNote, defaults, this);
    panels_ = {new EndpointStatusPanel(Endpoint::Orvane, *ui.orvaneForm, nullptr, this),
               new EndpointStatusPanel(Endpoint::Device1, *ui.device1Form, ui.device1Host, this),
               new EndpointStatusPanel(Endpoint::Device2, *ui.device2Form, ui.device2Host, this)};
    alignLabelColumns();
    bindPort(C::kOrvaneSendPort, *ui.orvaneSendPort, *ui.orvaneSendPortNote, &C::orvaneSendPort,
             &C::setOrvaneSendPort, Endpoint::Orvane, true);
    bindPort(C::kOrvaneListenPort, *ui.orvaneListenPort, *ui.orvaneListenPortNote,
             &C::orvaneListenPort, &C::setOrvaneListenPort, Endpoint::Orvane, false);
    bindHost(C::kDevice1Host, *ui.device1Host, &C::device1Host, &C::setDevice1Host);
    bindPort(C::kDevice1SendPort, *ui.device1SendPort, *ui.device1SendPortNote, &C::device1SendPort,
             &C::setDevice1SendPort, Endpoint::Device1, true);
    bindPort(C::kDevice1ListenPort, *ui.device1ListenPort, *ui.device1ListenPortNote,
             &C::device1ListenPort, &C::setDevice1ListenPort, Endpoint::Device1, false);
    bindHost(C::kDevice2Host, *ui.device2Host, &C::device2Host, &C::setDevice2Host);
    bindPort(C::kDevice2SendPort, *ui.device2SendPort, *ui.device2SendPortNote, &C::device2SendPort,
             &C::setDevice2SendPort, Endpoint::Device2, true);
    bindPort(C::kDevice2ListenPort, *ui.device2ListenPort, *ui.device2ListenPortNote,
             &C::device2ListenPort, &C::setDevice2ListenPort, Endpoint::Device2, false);

    observer_ = controller().addObserver([this](std::string_view property) {
        if (const auto found = bindings_.find(property); found != bindings_.end())
            found->second->refresh();
        // A change of any endpoint may change another's status: a port it held, a listener
        // that a sender now reaches or no longer does.
        refreshStatus();
        // A write of a setting may have moved an unreadable settings file aside.
        settingsNote_->refresh();
    });
    auto* startAtLogin =
        new StartAtLoginBinding(*ui.startAtLogin, AutostartEntry::standardEntry(), this);
    connect(startAtLogin, &StartAtLoginBinding::applied, settingsNote_,
            &SettingsNote::showStartAtLoginFailure);

    trafficMonitor_ = new TrafficMonitor(controller(), this);
    connect(ui.showTraffic, &QPushButton::toggled, trafficMonitor_, &QWidget::setVisible);
    connect(trafficMonitor_, &TrafficMonitor::shownChanged, ui.showTraffic,
            &QPushButton::setChecked);
    auto* trafficShortcut =
        new QShortcut(QKeySequence(QString::fromLatin1(kTrafficShortcut)), this);
    trafficShortcut->setContext(Qt::ApplicationShortcut);
    connect(trafficShortcut, &QShortcut::activated, ui.showTraffic, &QPushButton::toggle);
}

SettingsWindow::~SettingsWindow() {
    // The fields are destroyed with the window's widgets, after this body, and a field that
    // has the focus still sends focus events while it goes: nothing may reach them then, nor
    // reach the relay through them.
    if (statusTimer_)
        statusTimer_->invalidate();
    // The monitor taps the controller, which goes with application_, before the window's
    // children do.
    delete trafficMonitor_;
    controller().removeObserver(observer_);
    bindings_.clear();
}

void SettingsWindow::alignLabelColumns() {
    // Each group lays out its own form; one label width for all lines the fields up.
    const QFormLayout* forms[] = {ui_->orvaneForm, ui_->device1Form, ui_->device2Form};
    int width = 0;
    for (const QFormLayout* form : forms)
        for (int row = 0; row < form->rowCount(); ++row)
            if (const QLayoutItem* label = form->itemAt(row, QFormLayout::LabelRole))
                width = std::max(width, label->widget()->sizeHint().width());
    for (const QFormLayout* form : forms)
        for (int row = 0; row < form->rowCount(); ++row)
            if (const QLayoutItem* label = form->itemAt(row, QFormLayout::LabelRole))
                label->widget()->setMinimumWidth(width);
}

TandrelController& SettingsWindow::controller() const noexcept {
    return application_->controller();
}

void SettingsWindow::refreshStatus() {
    const auto statuses = controller().endpointStatuses();
    bool activity = false;
    for (const EndpointStatus& status : statuses) {
        EndpointStatus::Traffic& shown = shownTraffic_[indexOfEndpoint(status.endpoint)];
        activity = activity || status.traffic.received != shown.received ||
                   status.traffic.sent != shown.sent;
        shown = status.traffic;
        panels_[indexOfEndpoint(status.endpoint)]->show(status);
    }
    for (const PortNote& entry : portNotes_)
        showPortNote(entry);
    shownActivity_ = activity;
    shownAt_ = std::chrono::steady_clock::now();
    // A status that wraps onto more lines than before needs the height: the window grows to
    // show it whole rather than clip it.
    if (isVisible()) {
        const int needed = sizeHint().height();
        if (needed > height())
            resize(width(), needed);
    }
}

void SettingsWindow::refreshStatusIfMoved() {
    // Most turns find nothing new: comparing counters costs far less than reading the system's
    // socket table and wording three statuses, and keeps an idle window nearly free.
    bool moved =
        shownActivity_ || std::chrono::steady_clock::now() - shownAt_ >= kQuietStatusInterval;
    for (const Endpoint endpoint : kEndpoints)
        moved = moved || controller().endpoint(endpoint).traffic() !=
                             shownTraffic_[indexOfEndpoint(endpoint)];
    if (moved)
        refreshStatus();
}

void SettingsWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    followVisibility();
}

void SettingsWindow::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    followVisibility();
}

void SettingsWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        followVisibility();
}

void SettingsWindow::followVisibility() {
    // Offscreen nobody sees the window: the relay then spends nothing on it between changes.
    const bool seen = isVisible() && !isMinimized() &&
                      QGuiApplication::platformName() != QLatin1String("offscreen");
    if (seen && !isRefreshingStatus()) {
        refreshStatus();
        RunLoop& loop = RunLoop::main();
        statusTimer_ = loop.scheduledTimerWithTimeInterval(
            std::chrono::duration<double>(kStatusInterval).count(),
            [this](RunLoopTimer& /*timer*/) { refreshStatusIfMoved(); });
        // Also while a menu or a held control runs its own loop.
        loop.addTimer(statusTimer_, RunLoop::Mode::EventTracking);
    } else if (!seen && statusTimer_) {
        statusTimer_->invalidate();
        statusTimer_.reset();
    }
}

void SettingsWindow::bindPort(std::string_view property, QLineEdit& field, QLabel& note,
                              PortGetter get, PortSetter set, Endpoint endpoint, bool isSendPort) {
    field.setValidator(new PortValidator(&field));
    const PortNote entry{&field, &note, endpoint, isSendPort};
    portNotes_.push_back(entry);
    connect(&field, &QLineEdit::textChanged, &note, [this, entry] { showPortNote(entry); });
    TandrelController& relay = controller();
    bindings_.emplace(property,
                      std::make_unique<FieldBinding>(
                          field, [&relay, get] { return QString::number((relay.*get)()); },
                          [&relay, set](const QString& text) {
                              // The validator lets only such text through.
                              if (const auto port = PortValidator::portFromText(text))
                                  (relay.*set)(*port);
                          }));
}

void SettingsWindow::showPortNote(const PortNote& entry) const {
    QStringList parts;
    const auto port = PortValidator::portFromText(entry.field->text());
    if (const QString portNote = port ? PortValidator::noteForPort(*port) : QString();
        !portNote.isEmpty())
        parts << portNote;
    const EndpointStatusPanel& panel = *panels_[indexOfEndpoint(entry.endpoint)];
    const QString& fault = entry.isSendPort ? panel.sendPortNote() : panel.listenPortNote();
    if (!fault.isEmpty())
        parts << fault;
    const QString text = parts.join(QStringLiteral("; "));
    if (entry.note->text() != text)
        entry.note->setText(text);
    const QString style = fault.isEmpty()
                              ? QString()
                              : QStringLiteral("color: %1").arg(EndpointStatusPanel::faultColour());
    if (entry.note->styleSheet() != style)
        entry.note->setStyleSheet(style);
}

void SettingsWindow::bindHost(std::string_view property, QLineEdit& field, HostGetter get,
                              HostSetter set) {
    TandrelController& relay = controller();
    bindings_.emplace(
        property,
        std::make_unique<FieldBinding>(
            field,
            [&relay, get] {
                const auto& host = (relay.*get)();
                return host ? QString::fromStdString(*host) : QString();
            },
            // Blanks around a pasted or typed name are never part of a host.
            [&relay, set](const QString& text) { (relay.*set)(text.trimmed().toStdString()); }));
}
