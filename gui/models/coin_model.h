// The coin table's rows: the figures' unspent list as a model.
#pragma once

#include <QAbstractTableModel>
#include <memory>
#include <optional>

#include "gui/figures.h"

namespace zut {

class CoinTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { TXID, VOUT, AMOUNT, HEIGHT, LABEL, COLUMNS };

  explicit CoinTableModel(QObject* parent = nullptr);

  void show(std::shared_ptr<const WalletFigures> figures);
  // The coin of a row, or absent.
  std::optional<UTXO> coin_at(int row) const;
  // The first coin of a transaction, or absent.
  std::optional<UTXO> coin_of(const std::string& txid) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

 private:
  std::shared_ptr<const WalletFigures> _figures;
};

}  // namespace zut
