/*
 * Shows routed datagrams in a window: the controller's traffic tap feeds records into the
 * TrafficModel's log, a timer moves them into rows, and a TrafficFilter between model and view
 * hides rows by endpoint and text. followState() turns the tap and timer on only while the window
 * is visible and unpaused, driven by show, hide and the pause button. Copy and save map the rows
 * shown through the filter back to records and write each with TrafficText::rowText.
 */
#include "platform/qt/TrafficMonitor.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <set>

#include "classes/TandrelController.h"
#include "classes/TrafficText.h"
#include "platform/qt/TrafficFilter.h"
#include "platform/qt/TrafficModel.h"

TrafficMonitor::TrafficMonitor(TandrelController& controller, QWidget* parent)
    : QWidget(parent, Qt::Window), controller_(controller), model_(new TrafficModel(this)),
      filter_(new TrafficFilter(this)), view_(new QTableView(this)),
      pause_(new QPushButton(tr("Pause"), this)), textFilter_(new QLineEdit(this)),
      endpointFilter_(new QComboBox(this)), refreshTimer_(new QTimer(this)) {
    setWindowTitle(tr("Tandrel Traffic"));
    // Closing the settings window still ends the relay while the monitor is open.
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(1000, 420);
    // The view sees only the filter; each row index that comes from the view must be mapped
    // through it to reach a record.
    filter_->setSourceModel(model_);

    pause_->setCheckable(true);
    pause_->setToolTip(tr("Stop the list moving; the relay goes on counting and relaying"));
    auto* clear = new QPushButton(tr("Clear"), this);
    clear->setObjectName(QStringLiteral("clear"));
    textFilter_->setPlaceholderText(tr("Filter, e.g. /fader"));
    textFilter_->setClearButtonEnabled(true);
    // Item 0 stands for no choice, so item i names kEndpoints[i - 1]; the endpoint lambda below
    // relies on this order.
    endpointFilter_->addItem(tr("All endpoints"));
    for (const Endpoint endpoint : kEndpoints)
        endpointFilter_->addItem(QString::fromStdString(TrafficText::directionText(endpoint)));
    auto* copy = new QPushButton(tr("Copy"), this);
    copy->setToolTip(tr("Copy the selected rows as text (%1)")
                         .arg(QKeySequence(QKeySequence::Copy).toString(QKeySequence::NativeText)));
    auto* save = new QPushButton(tr("Save…"), this);
    save->setToolTip(tr("Save the rows shown to a text file"));

    auto* controls = new QHBoxLayout;
    controls->addWidget(pause_);
    controls->addWidget(clear);
    controls->addWidget(textFilter_, 1);
    controls->addWidget(endpointFilter_);
    controls->addWidget(copy);
    controls->addWidget(save);

    view_->setModel(filter_);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setWordWrap(false);
    view_->verticalHeader()->hide();
    // Rows of one height, and no column sized from its contents: the view then asks only for
    // the rows it draws.
    view_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // A fixed height from the font plus a little padding, so row sizes never depend on cell
    // contents.
    view_->verticalHeader()->setDefaultSectionSize(view_->fontMetrics().height() + 4);
    view_->horizontalHeader()->setStretchLastSection(true);
    // Widths are counted in digits of the view's font, e.g. 13 zero widths for the time column;
    // Outcome gets no width here and takes the rest as the stretched last section.
    const int digit = view_->fontMetrics().horizontalAdvance(QLatin1Char('0'));
    view_->setColumnWidth(TrafficModel::Time, digit * 13);
    view_->setColumnWidth(TrafficModel::Direction, digit * 17);
    view_->setColumnWidth(TrafficModel::Source, digit * 16);
    view_->setColumnWidth(TrafficModel::Size, digit * 6);
    view_->setColumnWidth(TrafficModel::Packet, digit * 40);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(controls);
    layout->addWidget(view_);

    refreshTimer_->setInterval(kRefreshInterval);
    connect(refreshTimer_, &QTimer::timeout, this, &TrafficMonitor::refresh);
    // Pausing and resuming go through the same check as showing and hiding.
    connect(pause_, &QPushButton::toggled, this, [this] { followState(); });
    connect(clear, &QPushButton::clicked, this, &TrafficMonitor::clear);
    connect(textFilter_, &QLineEdit::textChanged, filter_, &TrafficFilter::setText);
    // Index 0, or -1 when the box has no current item, clears the endpoint filter.
    connect(endpointFilter_, &QComboBox::currentIndexChanged, this, [this](int index) {
        filter_->setEndpoint(
            index <= 0 ? std::nullopt
                       : std::optional(kEndpoints.at(static_cast<std::size_t>(index - 1))));
    });
    connect(copy, &QPushButton::clicked, this, &TrafficMonitor::copySelection);
    // The list itself would copy only the current cell.
    view_->installEventFilter(this);
    connect(save, &QPushButton::clicked, this, &TrafficMonitor::chooseFileToSave);
}

TrafficMonitor::~TrafficMonitor() {
    // Only a tap this monitor set is taken away, so the controller keeps no callback into the
    // model's log once the monitor goes.
    if (tapping_)
        controller_.setTrafficTap(nullptr);
}

void TrafficMonitor::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    followState();
    emit shownChanged(true);
}

void TrafficMonitor::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    followState();
    emit shownChanged(false);
}

void TrafficMonitor::followState() {
    // Hidden or paused means no tap and no timer; comparing with tapping_ makes a show, hide or
    // toggle that changes nothing return at once.
    const bool tap = isVisible() && !pause_->isChecked();
    if (tap == tapping_)
        return;
    tapping_ = tap;
    if (tap) {
        // The callback appends straight to the log; the rows show it only at the next refresh().
        controller_.setTrafficTap(
            [log = &model_->log()](TrafficRecord&& record) { log->take(std::move(record)); });
        refreshTimer_->start();
    } else {
        controller_.setTrafficTap(nullptr);
        refreshTimer_->stop();
    }
    // What came before a pause or a hide is still shown.
    refresh();
}

bool TrafficMonitor::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
        copySelection();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TrafficMonitor::refresh() {
    QScrollBar* scroll = view_->verticalScrollBar();
    // Read before the model grows: new rows raise the maximum, and a list left at the bottom is
    // scrolled to the new bottom, while one scrolled up keeps its place.
    const bool atBottom = scroll->value() == scroll->maximum();
    model_->refresh();
    if (atBottom)
        view_->scrollToBottom();
}

void TrafficMonitor::clear() {
    model_->clear();
}

namespace {

QString rowsText(const QAbstractItemModel& shown, const TrafficModel& model,
                 const TrafficFilter& filter, const std::set<int>& rows) {
    QString text;
    for (const int row : rows) {
        // `shown` is the filter, so its row is mapped to the model's row before the record is
        // looked up.
        const int sourceRow = filter.mapToSource(shown.index(row, 0)).row();
        // A record that left the log since the last refresh gives no line, so the text may have
        // fewer lines than rows.
        if (const TrafficRecord* record = model.recordAt(sourceRow))
            text += QString::fromStdString(TrafficText::rowText(*record)) + QLatin1Char('\n');
    }
    return text;
}

} // namespace

QString TrafficMonitor::selectedText() const {
    std::set<int> rows;
    // With whole-row selection, selectedRows gives one index per selected row; the set orders them
    // top to bottom, so the lines follow the view's order.
    for (const QModelIndex& index : view_->selectionModel()->selectedRows())
        rows.insert(index.row());
    return rowsText(*filter_, *model_, *filter_, rows);
}

QString TrafficMonitor::shownText() const {
    QStringList names;
    for (int column = 0; column < TrafficModel::ColumnCount; ++column)
        names << model_->headerData(column, Qt::Horizontal).toString();
    std::set<int> rows;
    for (int row = 0; row < filter_->rowCount(); ++row)
        rows.insert(row);
    // A line of column names joined by tabs comes first, then one line per shown row.
    return names.join(QLatin1Char('\t')) + QLatin1Char('\n') +
           rowsText(*filter_, *model_, *filter_, rows);
}

bool TrafficMonitor::saveShownRows(const QString& path, QString* error) const {
    QFile file(path);
    // Whichever of open, write and flush fails, the reason given is the QFile's own error text.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text) ||
        file.write(shownText().toUtf8()) < 0 || !file.flush()) {
        if (error != nullptr)
            *error = file.errorString();
        return false;
    }
    return true;
}

void TrafficMonitor::copySelection() const {
    QApplication::clipboard()->setText(selectedText());
}

void TrafficMonitor::chooseFileToSave() {
    // Parented to the monitor and opened, the dialog is window-modal; WA_DeleteOnClose frees it
    // once it closes, whether a file was chosen or not.
    auto* dialog = new QFileDialog(this, tr("Save Traffic"), QString(), tr("Text files (*.txt)"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDefaultSuffix(QStringLiteral("txt"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Window-modal and opened, not executed: no nested event loop, so the relay goes on while
    // the user chooses.
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) {
        QString error;
        if (saveShownRows(path, &error))
            return;
        // The warning is opened rather than executed too, and deletes itself when closed.
        auto* box = new QMessageBox(QMessageBox::Warning, tr("Save Traffic"),
                                    tr("The rows could not be saved: %1").arg(error),
                                    QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    });
    dialog->open();
}
