// The History tab of the wallet page: every transaction of the wallet, newest first, as a
// model/view table. GUI thread only.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/wallet/history.h"

class QPushButton;
class QTableView;

namespace zut {

// "+1.00000000" (received), "−0.50000000" (sent), "0.00000000", or "unknown".
QString history_amount_text(const std::optional<int64_t>& net);
// The first 16 and last 8 digits of a txid around "...".
QString short_txid(const std::string& txid);

class HistoryModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { DATE, AMOUNT, FEE, CONFIRMATIONS, TXID, COLUMNS };
  using QAbstractTableModel::QAbstractTableModel;

  void set_rows(std::vector<HistoryRow> rows);
  const std::vector<HistoryRow>& rows() const { return _rows; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::vector<HistoryRow> _rows;
};

class HistoryTab : public QWidget {
  Q_OBJECT

 public:
  explicit HistoryTab(QWidget* parent = nullptr);

  HistoryModel* model = nullptr;
  QTableView* view = nullptr;
  QPushButton* export_button = nullptr;

  // Takes the rows again only when the history or the tip changed since the last refresh;
  // returns whether it did.
  bool refresh(const WalletHistory& history, int64_t tip);
  // The next refresh takes the rows again.
  void invalidate() { _fp.reset(); }
  // The txid of a row, or empty text.
  QString txid_at(int row) const;
  void _show_context_menu(const QPoint& pos);
  void _copy_txid(const QString& txid);

 signals:
  void details_requested(QString txid);
  void export_requested();
  void status_text(QString text);

 private:
  std::optional<std::pair<uint64_t, int64_t>> _fp;  // (history generation, tip) last shown
};

}  // namespace zut
