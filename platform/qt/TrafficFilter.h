// Which rows of the traffic monitor are shown: those of one endpoint, those with a text.
#pragma once

#include <QSortFilterProxyModel>

#include <optional>

#include "classes/Endpoint.h"

/// Passes the rows of a TrafficModel that came from the chosen endpoint (any, when none is
/// chosen) and whose packet or outcome contains the text (any case; every row for no text).
class TrafficFilter : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit TrafficFilter(QObject* parent = nullptr);

    void setText(const QString& text);
    void setEndpoint(std::optional<Endpoint> endpoint);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    QString text_;
    std::optional<Endpoint> endpoint_;
};
