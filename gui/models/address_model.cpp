/*
 * Turns one shared snapshot of the wallet's figures into table rows. show() walks the snapshot's
 * book once and keeps the indices of the entries that pass the filter, the search and the on-disk
 * rule. The lookups and the cell methods read through those indices, so snapshot and index list
 * have to change together, inside one model reset. Text, colour and tooltip are worked out when
 * the view asks for a cell. A label edit leaves as a signal, and its text appears once a later
 * snapshot carries it.
 */
#include "gui/models/address_model.h"

#include <QBrush>
#include <QColor>

#include "gui/format.h"
#include "gui/theme.h"

namespace zut {

const char* const AddressTableModel::EXPOSED_WHY =
    "Key exposed: this address has spent before, so its public key is on the chain and a quantum "
    "computer could derive its private key. Move its coins to a post-quantum address.";

namespace {

const char* kind_color(AddressKind kind) {
  switch (kind) {
    case AddressKind::p2wpkh: return palette::BLUE;
    case AddressKind::p2pq: return palette::GOLD;
    case AddressKind::p2pkh: break;
  }
  return palette::SECONDARY;
}

// What an address holds as the card counts it: what leaves lowers it at once, what arrives
// waits for its block.
int64_t settled(const Balance& b) { return add_sat(b.confirmed, std::min<int64_t>(0, b.unconfirmed)); }

}  // namespace

// _figures stays null until the first show(). The row count comes from the index list, which is
// empty until then, so the lookups return before they would read the snapshot.
AddressTableModel::AddressTableModel(QObject* parent) : QAbstractTableModel(parent) {}

// `figures` must not be null, since its book is read at once. A filter without a value lets every
// kind through, and a search made only of spaces counts as no search.
void AddressTableModel::show(std::shared_ptr<const WalletFigures> figures, const std::optional<AddressKind>& filter,
                             const QString& search) {
  beginResetModel();
  _figures = std::move(figures);
  _addr_rows.clear();
  _unsaved = 0;
  const QString needle = search.trimmed();
  const auto& book = _figures->addresses;
  for (size_t i = 0; i < book.size(); ++i) {
    const AddressRow& a = book[i];
    if (filter && a.kind != *filter) continue;
    if (!needle.isEmpty() && !QString::fromStdString(a.address).contains(needle, Qt::CaseInsensitive) &&
        !QString::fromStdString(_figures->address_label(a.address)).contains(needle, Qt::CaseInsensitive))
      continue;
    // A post-quantum key is offered only once the file holds it: the phrase cannot bring it back.
    if (a.kind == AddressKind::p2pq && !a.on_disk) {
      // Counted after the filter and the search, so the number covers just the unsaved addresses
      // that would otherwise be in the present view.
      ++_unsaved;
      continue;
    }
    _addr_rows.push_back(i);
  }
  endResetModel();
}

// The caller keeps r within the rows shown; at() throws for any other value, a negative one
// included.
const AddressRow& AddressTableModel::row(int r) const { return _figures->addresses[_addr_rows.at(r)]; }

std::string AddressTableModel::address_at(int r) const {
  if (r < 0 || r >= rowCount()) return {};
  return row(r).address;
}

int AddressTableModel::row_of(const std::string& address) const {
  for (int r = 0; r < rowCount(); ++r)
    if (row(r).address == address) return r;
  return -1;
}

int AddressTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(_addr_rows.size());
}

int AddressTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMNS; }

QVariant AddressTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const AddressRow& a = row(index.row());
  const int column = index.column();
  if (role == Qt::DisplayRole || role == Qt::EditRole) {
    switch (column) {
      case ADDRESS: return QString::fromStdString(a.address);
      case WALLET: return (a.exposed ? "⚠ " : "") + kind_label(a.kind) + (a.is_change ? " ·chg" : "");
      case BALANCE: {
        // With 500 confirmed, a pending -200 shows 300 at once, while a pending +200 still shows
        // 500.
        const int64_t held = settled(a.balance);
        return held == 0 ? QString("0") : format_coins(held);
      }
      case LABEL: return QString::fromStdString(_figures->address_label(a.address));
      default: return {};
    }
  }
  if (role == Qt::ForegroundRole) {
    if (column == WALLET) return QBrush(QColor(kind_color(a.kind)));
    if (column == BALANCE && settled(a.balance) > 0) return QBrush(QColor(palette::GOLD));
  }
  if (role == Qt::ToolTipRole && a.exposed && (column == ADDRESS || column == WALLET)) return QString(EXPOSED_WHY);
  return {};
}

QVariant AddressTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
    return QAbstractTableModel::headerData(section, orientation, role);
  static const char* const names[COLUMNS] = {"Address", "Wallet", "Balance", "Label"};
  return section >= 0 && section < COLUMNS ? QString(names[section]) : QVariant();
}

Qt::ItemFlags AddressTableModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  if (index.isValid() && index.column() == LABEL) f |= Qt::ItemIsEditable;
  return f;
}

bool AddressTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole || !index.isValid() || index.column() != LABEL || index.row() >= rowCount()) return false;
  const AddressRow& a = row(index.row());
  const QString label = value.toString();
  // An editor closed without a change ends here, so no signal goes out and nothing is stored
  // again.
  if (label.toStdString() == _figures->address_label(a.address)) return false;
  emit label_edited(QString::fromStdString(a.address), label);
  return true;
}

}  // namespace zut
