/*
 * Shows the snapshot's unspent list as a read-only table, one row for each coin in the list's own
 * order. Rows map straight to list positions with no index in between, so replacing the snapshot
 * inside a model reset is all that show() has to do.
 */
#include "gui/models/coin_model.h"

#include "gui/format.h"

namespace zut {

// Starts on an empty snapshot because rowCount() reads the list through the pointer, and a view
// may ask before the first show(). For the same reason show() must never be given null.
CoinTableModel::CoinTableModel(QObject* parent)
    : QAbstractTableModel(parent), _figures(std::make_shared<const WalletFigures>()) {}

void CoinTableModel::show(std::shared_ptr<const WalletFigures> figures) {
  beginResetModel();
  _figures = std::move(figures);
  endResetModel();
}

std::optional<UTXO> CoinTableModel::coin_at(int row) const {
  if (row < 0 || row >= rowCount()) return std::nullopt;
  return _figures->coins[row];
}

std::optional<UTXO> CoinTableModel::coin_of(const std::string& txid) const {
  for (const UTXO& u : _figures->coins)
    if (u.txid == txid) return u;
  return std::nullopt;
}

int CoinTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(_figures->coins.size());
}

int CoinTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMNS; }

QVariant CoinTableModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) return {};
  const UTXO& u = _figures->coins[index.row()];
  switch (index.column()) {
    // Cuts the id to its first 20 characters, so a 64-character id takes 23 with the dots;
    // coin_at() still gives the full one.
    case TXID: return QString::fromStdString(u.txid.substr(0, 20)) + "...";
    case VOUT: return QString::number(u.vout);
    case AMOUNT: return format_coins(u.value);
    case HEIGHT: return QString::number(u.height);
    case LABEL: return QString::fromStdString(_figures->coin_label(u));
    default: return {};
  }
}

QVariant CoinTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
    return QAbstractTableModel::headerData(section, orientation, role);
  static const char* const names[COLUMNS] = {"TXID", "Vout", "Amount", "Height", "Label"};
  return section >= 0 && section < COLUMNS ? QString(names[section]) : QVariant();
}

}  // namespace zut
