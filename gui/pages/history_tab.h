// The History tab of the wallet page: every transaction of the wallet, newest first, as a
// model/view table. GUI thread only.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/wallet/history.h"

class QAbstractItemView;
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
  enum Column { DATE, AMOUNT, FEE, CONFIRMATIONS, TXID, LABEL, COLUMNS };
  using QAbstractTableModel::QAbstractTableModel;

  void set_rows(std::vector<HistoryRow> rows);
  const std::vector<HistoryRow>& rows() const { return _rows; }
  // The transactions' labels by txid; a copy, so painting never asks the wallet.
  void set_labels(std::unordered_map<std::string, std::string> labels);
  QString label_of(const std::string& txid) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // An edit of a label cell becomes label_edited; the label shown changes once the wallet took it.
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;

 signals:
  void label_edited(QString txid, QString label);

 private:
  std::vector<HistoryRow> _rows;
  std::unordered_map<std::string, std::string> _labels;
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
  // Opens the label cell of a row for editing.
  void edit_label(int row);
  // The labels shown, and the wallet's label generation they were taken at.
  void set_labels(uint64_t generation, std::unordered_map<std::string, std::string> labels);
  std::optional<uint64_t> labels_generation() const { return _labels_gen; }

 signals:
  void details_requested(QString txid);
  void export_requested();
  void status_text(QString text);
  void label_edited(QString txid, QString label);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::optional<std::pair<uint64_t, int64_t>> _fp;  // (history generation, tip) last shown
  std::optional<uint64_t> _labels_gen;
};

}  // namespace zut
