/*
 * Filters traffic rows by the chosen endpoint and search text, and re-runs filterAcceptsRow over
 * the rows whenever a setter changes either one.
 */
#include "platform/qt/TrafficFilter.h"

#include "platform/qt/TrafficModel.h"

TrafficFilter::TrafficFilter(QObject* parent) : QSortFilterProxyModel(parent) {
    // Rows that arrive are filtered as they come.
    setDynamicSortFilter(true);
}

void TrafficFilter::setText(const QString& text) {
    text_ = text;
    invalidateRowsFilter();
}

void TrafficFilter::setEndpoint(std::optional<Endpoint> endpoint) {
    endpoint_ = endpoint;
    invalidateRowsFilter();
}

bool TrafficFilter::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    const QModelIndex index = sourceModel()->index(sourceRow, 0, sourceParent);
    const QVariant endpoint = index.data(TrafficModel::kEndpointRole);
    // An invalid endpoint means the row's record has left the log since the model's last refresh;
    // such a row is hidden.
    if (!endpoint.isValid())
        return false;
    if (endpoint_ && endpoint.toInt() != static_cast<int>(indexOfEndpoint(*endpoint_)))
        return false;
    return text_.isEmpty() || index.data(TrafficModel::kSearchTextRole)
                                  .toString()
                                  .contains(text_, Qt::CaseInsensitive);
}
