// The address table's rows: the figures' book under the kind filter and the search, as a model,
// so that a refresh swaps one snapshot instead of building every cell.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/figures.h"

namespace zut {

class AddressTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { ADDRESS, WALLET, BALANCE, LABEL, COLUMNS };
  // Why a legacy or SegWit address is marked exposed.
  static const char* const EXPOSED_WHY;

  explicit AddressTableModel(QObject* parent = nullptr);

  // Shows `figures` under the filter and the search (over addresses and labels, any case).
  void show(std::shared_ptr<const WalletFigures> figures, const std::optional<AddressKind>& filter,
            const QString& search);
  // The address of a row, or empty text.
  std::string address_at(int row) const;
  // The row of an address, or -1.
  int row_of(const std::string& address) const;
  // Post-quantum addresses left out: no save holds their keys yet.
  size_t unsaved_rows() const { return _unsaved; }
  // The book's rows shown, in order.
  const AddressRow& row(int r) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // An edit of the label column becomes label_edited; the model itself changes nothing.
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

 signals:
  void label_edited(QString address, QString label);

 private:
  std::shared_ptr<const WalletFigures> _figures;
  std::vector<size_t> _addr_rows;  // indices into the figures' book
  size_t _unsaved = 0;
};

}  // namespace zut
