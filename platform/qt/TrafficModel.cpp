/*
 * Keeps a window [shownFirst_, shownEnd_) of TrafficLog indexes as the table's rows and moves it
 * only in refresh() and clear(), telling views of each removal, insertion or reset. Cells are
 * built on request from the record at shownFirst_ + row, so a row's text comes from the log as it
 * is when the view asks.
 */
#include "platform/qt/TrafficModel.h"

#include <algorithm>

#include "classes/TrafficText.h"

void TrafficModel::refresh() {
    const std::uint64_t first = log_.firstIndex();
    const std::uint64_t end = log_.endIndex();
    // Clamps the log's first index into the shown window: with rows for 10..20 and the log now
    // starting at 15, goneEnd is 15 and rows 0..4 go; starting at 25 gives 20 and every row goes;
    // starting at 8 gives 10 and none go.
    const std::uint64_t goneEnd = std::min(std::max(first, shownFirst_), shownEnd_);
    if (goneEnd > shownFirst_) {
        beginRemoveRows({}, 0, static_cast<int>(goneEnd - shownFirst_ - 1));
        shownFirst_ = goneEnd;
        endRemoveRows();
    }
    // With no rows left, the window restarts at the log's first record, so records that left
    // without being shown are skipped, e.g. shown 20..20 with first at 30 gives 30..30.
    if (shownFirst_ == shownEnd_)
        shownFirst_ = shownEnd_ = std::max(shownEnd_, first);
    if (end > shownEnd_) {
        const int rows = rowCount();
        // New rows are appended after the last, e.g. 5 rows, shownEnd_ 20 and end 23 insert rows
        // 5..7.
        beginInsertRows({}, rows, rows + static_cast<int>(end - shownEnd_ - 1));
        shownEnd_ = end;
        endInsertRows();
    }
}

void TrafficModel::clear() {
    beginResetModel();
    log_.clear();
    // Both ends sit at the emptied log's end index, so the next records taken count as new rows.
    shownFirst_ = shownEnd_ = log_.endIndex();
    endResetModel();
}

const TrafficRecord* TrafficModel::recordAt(int row) const noexcept {
    if (row < 0)
        return nullptr;
    return log_.recordAt(shownFirst_ + static_cast<std::uint64_t>(row));
}

int TrafficModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(shownEnd_ - shownFirst_);
}

int TrafficModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TrafficModel::data(const QModelIndex& index, int role) const {
    const TrafficRecord* record = recordAt(index.row());
    if (record == nullptr)
        return {};
    if (role == kEndpointRole)
        return static_cast<int>(indexOfEndpoint(record->endpoint));
    if (role == kSearchTextRole)
        return QString::fromStdString(TrafficText::packetColumn(*record) + '\t' +
                                      TrafficText::outcomeText(*record));
    if (role == Qt::TextAlignmentRole && index.column() == Size)
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    switch (index.column()) {
    case Time:
        return QString::fromStdString(TrafficText::timeText(record->time));
    case Direction:
        return QString::fromStdString(TrafficText::directionText(record->endpoint));
    case Source:
        return QString::fromStdString(TrafficText::sourceText(record->source));
    case Size:
        return QString::number(record->size);
    case Packet:
        return QString::fromStdString(TrafficText::packetColumn(*record));
    case Outcome:
        return QString::fromStdString(TrafficText::outcomeText(*record));
    default:
        return {};
    }
}

QVariant TrafficModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case Time:
        return tr("Time");
    case Direction:
        return tr("Endpoint");
    case Source:
        return tr("From");
    case Size:
        return tr("Bytes");
    case Packet:
        return tr("Packet");
    case Outcome:
        return tr("Outcome");
    default:
        return {};
    }
}
