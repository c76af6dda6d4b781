// The traffic monitor: a window listing the datagrams the relay routes, as they come.
#pragma once

#include <QWidget>

#include <chrono>

class QComboBox;
class QFileDialog;
class QLineEdit;
class QPushButton;
class QTableView;
class QTimer;
class TandrelController;
class TrafficFilter;
class TrafficModel;

/// Lists the most recent datagrams routed, newest at the bottom (TrafficModel, within the
/// bounds of its TrafficLog), with a pause, a clear, a filter on the text and on the endpoint,
/// a copy of the selected rows and a save of the shown rows to a text file.
///
/// It taps the controller's routing only while it is shown and not paused; hidden or paused,
/// routing makes no record for it. The rows follow the log at most every kRefreshInterval, and
/// the list keeps to its bottom unless the user scrolled up.
class TrafficMonitor : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kRefreshInterval{100};

    /// A monitor of `controller`, which must outlive it: the monitor taps it while shown.
    explicit TrafficMonitor(TandrelController& controller, QWidget* parent = nullptr);
    ~TrafficMonitor() override;

    TrafficModel& model() const noexcept { return *model_; }
    TrafficFilter& filter() const noexcept { return *filter_; }
    QTableView& view() const noexcept { return *view_; }
    QPushButton& pauseButton() const noexcept { return *pause_; }
    QLineEdit& textFilterField() const noexcept { return *textFilter_; }
    QComboBox& endpointFilterBox() const noexcept { return *endpointFilter_; }

    /// Brings the rows up to date with what was routed.
    void refresh();
    /// Empties the list.
    void clear();
    /// The selected rows that are shown, one line each with tabs between the columns.
    QString selectedText() const;
    /// The shown rows, with a line of column names first.
    QString shownText() const;
    /// Writes shownText() to the file; false, with the reason in `error`, when it cannot.
    bool saveShownRows(const QString& path, QString* error) const;

signals:
    /// The window was shown (true) or hidden.
    void shownChanged(bool shown);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    /// Taps routing while the window is shown and not paused, and refreshes on a timer then.
    void followState();
    void copySelection() const;
    /// Opens a file dialog, which does not hold up the relay; the rows are saved when the user
    /// chooses a file.
    void chooseFileToSave();

    TandrelController& controller_;
    TrafficModel* model_;
    TrafficFilter* filter_;
    QTableView* view_;
    QPushButton* pause_;
    QLineEdit* textFilter_;
    QComboBox* endpointFilter_;
    QTimer* refreshTimer_;
    bool tapping_ = false;
};
