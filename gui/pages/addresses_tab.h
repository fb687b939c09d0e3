// The wallet page's Addresses tab: the kind filters and their sums, "+" and "−", the address
// table with its labels, the activation hint and the search. GUI thread only.
#pragma once

#include <QPoint>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gui/figures.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace zut {

class AddressTableModel;
class WalletServices;

class AddressesTab : public QWidget {
  Q_OBJECT

 public:
  explicit AddressesTab(WalletServices& services, QWidget* parent = nullptr);

  // Redraws from the figures; a label being typed is kept until its editor closes.
  void show_figures(std::shared_ptr<const WalletFigures> figures);
  // Shows only addresses of one kind (all when absent).
  void _set_addr_filter(const std::optional<AddressKind>& kind);
  const std::optional<AddressKind>& filter() const { return _addr_filter; }

  // "+": the kind menu, or under a filter the filter's kind behind the activation checks.
  void _on_new_addr_clicked();
  // Creation of one kind behind the activation checks.
  void _try_new_address(AddressKind kind);
  // Creation without checks: console line, background save, refresh. A post-quantum address is
  // shown only once the file holds its key, and dropped again when the write fails.
  void new_address(AddressKind kind = AddressKind::p2pkh);
  // "−": deletes the selected address when it was never used.
  void _on_del_addr_clicked();
  void _edit_addr_label(int row);
  void _show_addr_context_menu(const QPoint& pos);
  void _copy_address(const QString& address);
  // The address of the selected row, or absent.
  std::optional<std::string> selected_address() const;
  // The address shown in a row, or empty text.
  std::string address_at(int row) const;
  int row_count() const;
  // The addresses whose reading was asked for and has not come back yet.
  const std::set<std::string>& checking() const { return _checking_addrs; }
  void _on_addresses_checked(const QStringList& addresses);

  QTableView* table() const { return _table; }
  AddressTableModel* model() const { return _model; }
  QPushButton* new_button() const { return _new; }
  QPushButton* delete_button() const { return _delete; }
  QPushButton* filter_button(const std::optional<AddressKind>& kind) const { return _filter_btns.at(kind); }
  QLabel* filter_sums() const { return _filter_balance; }
  QLabel* hint() const { return _hint; }
  QLineEdit* search() const { return _search; }
  QLabel* empty_text() const { return _empty; }

 private:
  void _redraw();
  void _show_activation(const WalletFigures& f);
  void _show_sums(const WalletFigures& f);
  void _new_pq_address();
  // Asks the server about addresses just made, so that they are known (and can be deleted
  // again) without waiting for the next block.
  void _check_new(const std::vector<std::string>& addresses);
  // What was made besides the one asked for, in a line of its own.
  void _say_batch(AddressKind kind, size_t made);

  WalletServices& _services;
  std::shared_ptr<const WalletFigures> _figures;
  std::optional<AddressKind> _addr_filter;
  uint64_t _shown_generation = 0;
  QString _shown_search;
  std::optional<std::optional<AddressKind>> _shown_filter;
  std::set<std::string> _checking_addrs;
  // The activation rule at the last redraw: the tip has reached the height, the post-quantum
  // library is usable, the blocks still missing.
  bool _pq_unlocked = false;
  bool _pq_lib_ok = false;
  int64_t _pq_remaining = 0;

  QPushButton* _new = nullptr;
  QPushButton* _delete = nullptr;
  std::map<std::optional<AddressKind>, QPushButton*> _filter_btns;
  QLabel* _filter_balance = nullptr;
  QTableView* _table = nullptr;
  AddressTableModel* _model = nullptr;
  QLabel* _hint = nullptr;
  QLineEdit* _search = nullptr;
  QLabel* _empty = nullptr;
};

}  // namespace zut
