// The rows of the traffic monitor: the records of a TrafficLog as a Qt table.
#pragma once

#include <QAbstractTableModel>

#include <cstdint>

#include "classes/TrafficLog.h"

/// A table over a TrafficLog, one row per record, oldest first. Records arrive in the log
/// as routing hands them over; the rows follow only on refresh(), which the monitor calls on a
/// timer, so a burst of thousands of datagrams costs the view one update. Each cell's text is
/// made when the view asks for it, for the rows it draws.
class TrafficModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Time, Direction, Source, Size, Packet, Outcome, ColumnCount };
    /// The role under which a row gives its endpoint, as an int (indexOfEndpoint).
    static constexpr int kEndpointRole = Qt::UserRole;
    /// The role under which a row gives its packet and outcome texts together, for filtering.
    static constexpr int kSearchTextRole = Qt::UserRole + 1;

    explicit TrafficModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    TrafficLog& log() noexcept { return log_; }
    const TrafficLog& log() const noexcept { return log_; }

    /// Makes the rows what the log holds now: removes those that left it, adds those that came.
    void refresh();
    /// Lets every record and row go.
    void clear();
    /// The row's record; none for a row whose record has left the log since the last refresh.
    const TrafficRecord* recordAt(int row) const noexcept;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    TrafficLog log_;
    // The log indexes of the first row and past the last one.
    std::uint64_t shownFirst_ = 0;
    std::uint64_t shownEnd_ = 0;
};
