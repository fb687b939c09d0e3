// The wallet page's Addresses tab. GUI thread only.
#include "gui/pages/addresses_tab.h"

#include <QAbstractItemDelegate>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "gui/bridge.h"
#include "gui/feedback.h"
#include "gui/format.h"
#include "gui/models/address_model.h"
#include "gui/services.h"
#include "gui/theme.h"

namespace zut {

namespace {

// Shared by the SegWit and PQ entries of the menu, which wait for the same block. `remaining` is
// the count of blocks still to come.
QString locked_text(int64_t remaining) {
  return "Unlocks at block " + pq_height_text() + " (" + with_commas(remaining) + " blocks remaining)";
}

// ZUT Wallet brings its own module; a system liboqs serves as well.
const char* const PQ_LIB_TOOLTIP =
    "The post-quantum library (ML-DSA-44) is not installed\n"
    "Reinstall ZUT Wallet, which brings libzut_mldsa44.so, or install liboqs";
// Title and text of the box that _try_new_address opens when the PQ filter is on; the menu under
// “All” gives the shorter tooltip instead.
const char* const PQ_LIB_TITLE = "Post-quantum library required";
const char* const PQ_LIB_TEXT =
    "PQ addresses need the ML-DSA-44 post-quantum signature library, which could not be found.\n\n"
    "ZUT Wallet brings its own copy, libzut_mldsa44.so. Reinstall ZUT Wallet (the package puts it in "
    "/usr/lib/zut-wallet/); if you built ZUT Wallet yourself, keep libzut_mldsa44.so in the same folder "
    "as zut-wallet. liboqs 0.12 or newer works as well.\n\n"
    "Then try again; there is no need to restart.";

// _redraw picks between these two by the search field alone: any search text gives the second,
// even when a kind filter is on as well.
const char* const NO_KIND_TEXT = "No addresses of this kind yet — “+” above creates one";
const char* const NO_MATCH_TEXT = "No address or label matches the search";

// The table's keys: Delete removes the selected address, F2 edits the current address's label,
// the menu key opens the address menu at the current row.
class AddressKeys : public QObject {
 public:
  // The tab is the parent as well as the target, so the filter is deleted along with the tab's
  // other children.
  explicit AddressKeys(AddressesTab* tab) : QObject(tab), _tab(tab) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    // The tab is not touched for other events: the table still sends some (focus, hide) through
    // here while QWidget's destructor deletes it, after the tab's own part is gone.
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ContextMenu) return false;
    // Reached only for a key press or a context menu event, when the tab is still whole.
    QTableView* table = _tab->table();
    if (event->type() == QEvent::ContextMenu &&
        static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard) {
      // Qt would place a keyboard menu at the table's centre, over whichever row is there.
      const QModelIndex current = table->currentIndex();
      // The rectangle is in viewport coordinates, which is what the menu method expects. Without a
      // current row no menu opens, but the event is still consumed so that Qt does not place one
      // itself.
      if (current.isValid()) _tab->_show_addr_context_menu(table->visualRect(current).center());
      return true;
    }
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // Combinations such as Shift+Delete or Ctrl+F2 are left to the table.
    if (key->modifiers() != Qt::NoModifier) return false;
    if (key->key() == Qt::Key_F2 && !editing_cell(table)) {
      _tab->_edit_addr_label(table->currentIndex().row());
      return true;
    }
    if (key->key() == Qt::Key_Delete) {
      // Goes through the button, so the key runs the same checks and the same question as a click.
      _tab->delete_button()->click();
      return true;
    }
    return false;
  }

 private:
  AddressesTab* _tab;
};

}  // namespace

// Builds the widgets and joins them up; no wallet data is read here. The services are kept by
// reference and must outlive the tab.
AddressesTab::AddressesTab(WalletServices& services, QWidget* parent) : QWidget(parent), _services(services) {
  auto* al = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  row->setSpacing(6);
  _new = new QPushButton("+", this);
  _new->setObjectName("btnNewAddr");
  fix_size(_new, 30, 27);
  _new->setCursor(Qt::PointingHandCursor);
  _new->setToolTip("Create new address");
  _new->setAccessibleName("New address");
  connect(_new, &QPushButton::clicked, this, &AddressesTab::_on_new_addr_clicked);
  _delete = new QPushButton("\u2212", this);
  _delete->setObjectName("btnDelAddr");
  fix_size(_delete, 30, 27);
  _delete->setCursor(Qt::PointingHandCursor);
  _delete->setToolTip("Delete selected address (unused only)");
  _delete->setAccessibleName("Delete selected address");
  connect(_delete, &QPushButton::clicked, this, &AddressesTab::_on_del_addr_clicked);
  row->addWidget(_new);
  row->addWidget(_delete);
  const std::pair<const char*, std::optional<AddressKind>> filters[] = {{"All", std::nullopt},
                                                                        {"Legacy", AddressKind::p2pkh},
                                                                        {"SegWit", AddressKind::p2wpkh},
                                                                        {"PQ", AddressKind::p2pq}};
  for (const auto& [text, key] : filters) {
    auto* b = new QPushButton(text, this);
    b->setCheckable(true);
    // Only “All” has no kind, so it is the one button that starts checked, in step with a filter
    // that starts without a value.
    b->setChecked(!key);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(FILTER_BUTTON_QSS);
    // The kind is copied into the handler because the filters array is gone once the constructor
    // returns.
    connect(b, &QPushButton::clicked, this, [this, k = key] { _set_addr_filter(k); });
    _filter_btns[key] = b;
    row->addWidget(b);
  }
  row->addStretch();
  _filter_balance = new QLabel(this);
  _filter_balance->setStyleSheet(FILTER_SUMMARY_QSS);
  row->addWidget(_filter_balance);
  al->addLayout(row);

  _model = new AddressTableModel(this);
  _table = make_data_table(_model, this);
  QHeaderView* header = _table->horizontalHeader();
  // Address and label share the width left over after the kind and balance columns have taken what
  // their contents need.
  header->setSectionResizeMode(AddressTableModel::ADDRESS, QHeaderView::Stretch);
  header->setSectionResizeMode(AddressTableModel::WALLET, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(AddressTableModel::BALANCE, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(AddressTableModel::LABEL, QHeaderView::Stretch);
  // A double click edits only in the label column; elsewhere it does nothing here.
  connect(_table, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
    if (index.column() == AddressTableModel::LABEL) _edit_addr_label(index.row());
  });
  // Queued: a refusal's box must not open inside the editor's commit.
  connect(
      _model, &AddressTableModel::label_edited, this,
      [this](const QString& address, const QString& label) {
        // The model has kept nothing of the edit: the label goes to the services by address, not
        // by row, so a rebuild between the edit and this queued call cannot move it to another
        // entry.
        _services._set_label(LabelKind::addr, address.toStdString(), label);
        _services._refresh_ui();
      },
      Qt::QueuedConnection);
  // A redraw that waited for the editor runs once it has closed, Escape included.
  connect(_table->itemDelegate(), &QAbstractItemDelegate::closeEditor, this,
          [this] { QTimer::singleShot(0, this, [this] { _redraw(); }); });
  // Makes the table emit a signal with the position instead of handling the menu request itself.
  _table->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(_table, &QWidget::customContextMenuRequested, this, &AddressesTab::_show_addr_context_menu);
  _table->installEventFilter(new AddressKeys(this));
  // Empty only under a filter or a search: a wallet always has an address.
  _empty = set_empty_text(_table, NO_KIND_TEXT);
  al->addWidget(_table);
  // A first text without the number of blocks left, which is not known yet; _show_activation
  // replaces it with the first figures.
  _hint = new QLabel("🔒 SegWit and PQ addresses unlock at block " + pq_height_text(), this);
  _hint->setObjectName("hintText");
  // The search sits under the table: the row above has no room beside the balances in a small
  // window.
  auto* foot = new QHBoxLayout;
  foot->addWidget(_hint, 1);
  _search = new QLineEdit(this);
  _search->setObjectName("addrSearch");
  _search->setPlaceholderText("Search address or label");
  _search->setClearButtonEnabled(true);
  // Wide enough to show the whole placeholder, measured in the field's own font.
  _search->setMinimumWidth(_search->fontMetrics().horizontalAdvance(_search->placeholderText()) + 40);
  connect(_search, &QLineEdit::textChanged, this, [this] { _redraw(); });
  foot->addWidget(_search);
  al->addLayout(foot);
  // An empty snapshot, so that typing in the search or pressing a filter before the first
  // show_figures finds something to read.
  _figures = std::make_shared<const WalletFigures>();
}

// Takes each new snapshot, which must not be null. The activation state is updated on every call,
// while _redraw may skip or postpone the table, so the “+” button follows the chain even during a
// label edit.
void AddressesTab::show_figures(std::shared_ptr<const WalletFigures> figures) {
  _figures = std::move(figures);
  _show_activation(*_figures);
  _redraw();
}

void AddressesTab::_set_addr_filter(const std::optional<AddressKind>& kind) {
  _addr_filter = kind;
  // Sets all the buttons, the clicked one too: a click on the active filter has just unchecked it,
  // and this checks it again.
  for (auto& [key, button] : _filter_btns) button->setChecked(key == kind);
  _redraw();
}

// Brings the table up to date with the snapshot, the search and the filter, and does nothing when
// all three are as last shown. Figures that arrive with the same generation therefore cost no
// rebuild.
void AddressesTab::_redraw() {
  const QString search = _search->text();
  if (_shown_generation == _figures->generation && _shown_search == search && _shown_filter == _addr_filter) return;
  // A rebuild would drop the label being typed: the redraw after the edit does it.
  if (editing_cell(_table)) return;
  // Recorded only after the editing check. Were it done before, the redraw that follows the closed
  // editor would find nothing new and the postponed change would stay hidden.
  _shown_generation = _figures->generation;
  _shown_search = search;
  _shown_filter = _addr_filter;
  // The row the user is on stays current across a rebuild (a label kept, a new block), so the
  // keyboard goes on from where it was.
  const QModelIndex current = _table->currentIndex();
  // Remembered by address, not by row number, and before the model resets: the reset clears the
  // current index, and the same address may come back on another row. If it is at row 4 now and at
  // row 6 afterwards, row 6 becomes current in the same column.
  const std::string current_address = current.isValid() ? _model->address_at(current.row()) : std::string();
  const int current_column = current.isValid() ? current.column() : 0;
  _model->show(_figures, _addr_filter, search);
  if (!current_address.empty())
    if (int r = _model->row_of(current_address); r >= 0) _table->setCurrentIndex(_model->index(r, current_column));
  _empty->setText(search.trimmed().isEmpty() ? NO_KIND_TEXT : NO_MATCH_TEXT);
  // Has to follow the model's show(), because the count in the summary is the model's new row
  // count.
  _show_sums(*_figures);
}

void AddressesTab::_show_sums(const WalletFigures& f) {
  // The amount is asked for by kind alone, while the count is that of the rows on view. A search
  // that leaves 2 of 10 addresses changes the count to 2 and not the amount.
  if (_addr_filter) {
    _filter_balance->setText(QString("%1: %2 ZUT  ·  %3 address(es)")
                                 .arg(kind_label(*_addr_filter))
                                 .arg(format_coins(f.spendable_of(*_addr_filter)))
                                 .arg(_model->rowCount()));
  } else {
    _filter_balance->setText(QString("Legacy %1  ·  SegWit %2  ·  PQ %3")
                                 .arg(format_coins(f.spendable_of(AddressKind::p2pkh), 4))
                                 .arg(format_coins(f.spendable_of(AddressKind::p2wpkh), 4))
                                 .arg(format_coins(f.spendable_of(AddressKind::p2pq), 4)));
  }
}

// Keeps the lock state, the library state and the blocks left for the “+” handlers, then words the
// hint and the tooltip to match. A missing library is mentioned only once the block is reached;
// before that the lock is the reason that counts.
void AddressesTab::_show_activation(const WalletFigures& f) {
  _pq_unlocked = f.pq_unlocked();
  _pq_lib_ok = f.pq_lib_ok;
  _pq_remaining = f.pq_remaining();
  QString hint_color;
  if (_pq_unlocked && _pq_lib_ok) {
    _new->setToolTip("Create new address");
    _hint->setText("✅ All address types are active");
    hint_color = palette::GREEN;
  } else if (_pq_unlocked) {
    _new->setToolTip("Create new address\n(PQ addresses need the ML-DSA-44 signature library: install liboqs)");
    _hint->setText("⚠️ PQ addresses need the ML-DSA-44 signature library — install liboqs to enable them");
    hint_color = palette::ORANGE;
  } else {
    const QString remaining = with_commas(_pq_remaining);
    _new->setToolTip("Create new address\n(SegWit/PQ unlock at block " + pq_height_text() + " — " + remaining +
                     " blocks remaining)");
    _hint->setText("🔒 SegWit and PQ addresses unlock at block " + pq_height_text() + "  (" + remaining +
                   " blocks remaining)");
    hint_color = palette::MUTED;
  }
  // Setting a sheet repolishes and repaints the page even when it is the same: only on change.
  const QString hint_sheet = hint_qss(hint_color);
  if (_hint->styleSheet() != hint_sheet) _hint->setStyleSheet(hint_sheet);
}

std::string AddressesTab::address_at(int row) const { return _model->address_at(row); }

int AddressesTab::row_count() const { return _model->rowCount(); }

// Absent when no row is selected or when the row has no address. This follows the selection,
// whereas F2 and the keyboard menu follow the current cell.
std::optional<std::string> AddressesTab::selected_address() const {
  const QModelIndexList selected = _table->selectionModel()->selectedRows();
  if (selected.isEmpty()) return std::nullopt;
  const std::string address = _model->address_at(selected.first().row());
  if (address.empty()) return std::nullopt;
  return address;
}

// With a kind filter on, “+” makes an address of that kind directly, and a refusal opens a box.
// Under “All” it offers a menu in which the kinds that cannot be made are greyed out with the
// reason as tooltip.
void AddressesTab::_on_new_addr_clicked() {
  if (_addr_filter) {
    _try_new_address(*_addr_filter);
    return;
  }
  // Copies, so that the entries all describe one moment.
  const bool unlocked = _pq_unlocked;
  const bool lib_ok = _pq_lib_ok;
  const int64_t remaining = _pq_remaining;

  QMenu menu(this);
  // QMenu does not show the tooltips of its actions unless told to, and here they carry the reason
  // an entry is disabled.
  menu.setToolTipsVisible(true);
  struct Entry {
    QString text;
    AddressKind kind;
    bool enabled;
    QString tooltip;
  };
  const Entry entries[] = {
      {"+ Legacy  " + address_start(AddressKind::p2pkh) + "...", AddressKind::p2pkh, true,
       "Classic address — fast, lightweight transactions"},
      {"+ SegWit  " + address_start(AddressKind::p2wpkh) + "...", AddressKind::p2wpkh, unlocked,
       unlocked ? QString("SegWit address — active") : locked_text(remaining)},
      {"+ PQ  " + address_start(AddressKind::p2pq) + "...", AddressKind::p2pq, unlocked && lib_ok,
       !unlocked ? locked_text(remaining)
       : !lib_ok ? QString(PQ_LIB_TOOLTIP)
                 : QString("Post-Quantum address (ML-DSA-44) — quantum-resistant savings")},
  };
  for (const auto& e : entries) {
    QAction* action = menu.addAction(e.text);
    action->setEnabled(e.enabled);
    action->setToolTip(e.tooltip);
    // Calls new_address without the checks of _try_new_address: a disabled action cannot be
    // triggered, so the enabled flag has already made that choice.
    connect(action, &QAction::triggered, this, [this, kind = e.kind] { new_address(kind); });
  }
  menu.exec(_new->mapToGlobal(_new->rect().bottomLeft()));
}

// The block comes before the library: while the chain is below it, installing the library would
// not help. Legacy passes both checks.
void AddressesTab::_try_new_address(AddressKind kind) {
  if ((kind == AddressKind::p2wpkh || kind == AddressKind::p2pq) && !_pq_unlocked) {
    show_message(this, QMessageBox::Information, "Not yet available",
                 "SegWit and PQ addresses unlock at block " + pq_height_text() + "\n(" + with_commas(_pq_remaining) +
                     " blocks remaining)");
    return;
  }
  if (kind == AddressKind::p2pq && !_pq_lib_ok) {
    show_message(this, QMessageBox::Information, PQ_LIB_TITLE, PQ_LIB_TEXT);
    return;
  }
  new_address(kind);
}

void AddressesTab::_say_batch(AddressKind kind, size_t made) {
  // Ends here for a single address, which needs no explanation, and for none at all, where made -
  // 1 below would wrap round to a huge number. A batch of 4 reads as “comes with 3 more”.
  if (made <= 1) return;
  // In the status bar, where the eye is when the table grows by more than one row.
  const QString why = QString(
                          "The first %1 address comes with %2 more of its kind, for payments and for change, so that "
                          "change always has an address of the same kind to return to")
                          .arg(kind_label(kind))
                          .arg(made - 1);
  _services._log(why, palette::DIALOG_LABEL);
  _services.flash_status(why);
}

// Entry point for each kind once its checks are done. Without an open wallet it does nothing. PQ
// takes its own path, because its address may be shown only after the save, not before.
void AddressesTab::new_address(AddressKind kind) {
  ZUTWallet* wallet = _services.wallet();
  if (!wallet) return;
  if (kind == AddressKind::p2pq) return _new_pq_address();
  // Legacy and SegWit keys come back from the phrase: shown at once, saved behind.
  try {
    // Taken before the call so that the rest of the book can be told apart as new: with 5 entries
    // before and 9 after, indices 5 to 8 are the batch. This depends on new entries being
    // appended.
    const size_t before = wallet->address_count();
    const std::string address = wallet->new_address(kind, false);
    // New entries go to the end of the book; the first of a kind makes a batch of both chains.
    std::vector<std::string> made;
    const std::vector<AddressRow> book = wallet->address_rows();
    for (size_t i = before; i < book.size(); ++i) made.push_back(book[i].address);
    _services._log("New " + kind_label(kind) + " address: " + QString::fromStdString(address), palette::GREEN);
    _say_batch(kind, made.size());
    // No callback is passed: the address is on view whether or not this write succeeds, since the
    // phrase can restore the key.
    _services._save_wallet_async();
    _services._refresh_ui();
    _check_new(made);
  } catch (const std::exception& e) {
    // Whatever was made before the failure stays in the wallet.
    show_message(this, QMessageBox::Warning, "Error", QString::fromStdString(e.what()));
  }
}

void AddressesTab::_check_new(const std::vector<std::string>& addresses) {
  // Marked as being checked only when the bridge took the request. The marks serve the refusal
  // text in _on_del_addr_clicked and are removed by _on_addresses_checked.
  if (_services.bridge().check_addresses(addresses)) _checking_addrs.insert(addresses.begin(), addresses.end());
}

void AddressesTab::_on_addresses_checked(const QStringList& addresses) {
  for (const QString& a : addresses) _checking_addrs.erase(a.toStdString());
}

// The phrase cannot bring a post-quantum key back: the address is shown only once a write that
// holds its key has finished, and a failed write drops it again before anyone has seen it.
void AddressesTab::_new_pq_address() {
  ZUTWallet* wallet = _services.wallet();
  std::string address;
  std::vector<std::string> made;  // the first one makes a batch of both chains
  try {
    // The unsaved addresses from before the call may belong to an earlier save that is still
    // running. With A there before and A, B and C after, only B and C are this batch, so a failure
    // here does not drop A.
    const std::vector<std::string> before = wallet->unsaved_addresses(AddressKind::p2pq);
    address = wallet->new_address(AddressKind::p2pq, false);
    const std::set<std::string> known(before.begin(), before.end());
    for (auto& a : wallet->unsaved_addresses(AddressKind::p2pq))
      if (!known.count(a)) made.push_back(std::move(a));
  } catch (const std::exception& e) {
    show_message(this, QMessageBox::Warning, "Error", QString::fromStdString(e.what()));
    return;
  }
  // The callback holds copies of the address and the batch, since this method's own variables may
  // be gone when the write ends.
  _services._save_wallet_async([this, w = wallet, address, made](const QString& error) {
    // Another wallet may be open by the time the write ends, or none; the batch does not concern
    // it.
    if (_services.wallet() != w) return;
    // Another save of the same book may have written the key first.
    if (w->is_on_disk(address)) {
      _services._log("New PQ address: " + QString::fromStdString(address), palette::GREEN);
      _say_batch(AddressKind::p2pq, made.size());
      _services._refresh_ui();
      _check_new(made);
      return;
    }
    // Drops the whole batch, not just the address asked for, because the others are new keys of
    // the same unfinished save. It comes before the box so that the wallet is already in order
    // while the user reads.
    w->discard_unsaved(made);
    _services._refresh_ui();
    // The key can be absent from the file without a reported error, so the box still needs a
    // reason to give.
    const QString reason = error.isEmpty() ? QString("The new address was dropped before the file held it") : error;
    QMessageBox box(QMessageBox::Warning, "Error",
                    "The new post-quantum address was not kept: its key could not be written to the wallet "
                    "file, and the recovery phrase cannot bring it back.\n\nReason: " +
                        reason + "\n\nSave the wallet as a new file to keep new keys.",
                    QMessageBox::Ok, this);
    // The reason is text from elsewhere; as plain text, nothing in it is taken for markup.
    box.setTextFormat(Qt::PlainText);
    QPushButton* save_as = box.addButton("Save the wallet as…", QMessageBox::ActionRole);
    box.exec();
    if (box.clickedButton() == save_as) _services._save_wallet_as();
  });
}

// Deletes the selected address after a row of refusals: funds or history, the last receiving
// address of its kind, and a history the server has not confirmed. Only then comes the question,
// so the user is never asked about something that would be refused afterwards.
void AddressesTab::_on_del_addr_clicked() {
  ZUTWallet* wallet = _services.wallet();
  if (!wallet) return;
  const std::optional<std::string> selected = selected_address();
  if (!selected) {
    show_message(this, QMessageBox::Information, "No selection", "Select an address in the list to delete.");
    return;
  }
  const std::string address = *selected;
  const std::optional<AddressInfo> info = wallet->get_address_info(address);
  if (!info) return;

  const auto balances = wallet->balances();
  const auto record = balances.find(info->scripthash);
  // No record for the script hash counts as a zero balance here; whether that zero can be relied
  // on is settled by the sync check further down.
  const Balance balance = record == balances.end() ? Balance{} : record->second;
  bool has_outputs = false;
  for (const UTXO& u : wallet->utxos()) has_outputs = has_outputs || u.address == address;
  const bool used = !wallet->_get_history_for_sh(info->scripthash).empty();
  // The two balances are tested one by one, not as a sum: 500 confirmed with -500 pending adds up
  // to 0, yet the address is in use. Outputs and history are separate grounds, so an address
  // emptied long ago is refused too.
  if (balance.confirmed != 0 || balance.unconfirmed != 0 || has_outputs || used) {
    show_message(this, QMessageBox::Warning, "Cannot delete",
                 "This address holds funds or has transaction history (" +
                     format_coins(balance.confirmed + balance.unconfirmed) +
                     " ZUT).\n\nOnly unused addresses (zero balance and no history) can be deleted, to "
                     "prevent loss of coins.");
    return;
  }

  // Change addresses skip this rule. For the others the count includes the address itself, so 1
  // means that it is the last of its kind and 2 leaves one behind.
  if (!info->is_change) {
    int receiving = 0;
    for (const AddressRow& a : wallet->address_rows())
      if (!a.is_change && a.kind == info->addr_type) ++receiving;
    if (receiving <= 1) {
      show_message(this, QMessageBox::Warning, "Cannot delete",
                   "This is the only receiving address of its type.\n"
                   "Create another one first if you want to remove this.");
      return;
    }
  }

  // Empty balance, outputs and history mean nothing until the server has answered for the
  // address in this run; erasing a key on that guess can lose coins for good.
  if (!wallet->_is_synced(info->scripthash)) {
    // Both texts refuse; they differ in whether a check of this address is already under way or
    // the user has to connect first.
    show_message(this, QMessageBox::Warning, "Cannot delete",
                 _checking_addrs.count(address)
                     ? QString("Checking this address with the server…")
                     : QString("The history of this address is not known yet.\n"
                               "Connect to the network and wait for the synchronisation to finish, then try again."));
    return;
  }

  const QString label = kind_label(info->addr_type);
  QString question = "Delete this " + label + " address?\n\n" + QString::fromStdString(address);
  if (info->addr_type == AddressKind::p2pq)
    question += "\n\n⚠ The post-quantum private key will be erased permanently — it cannot be recovered from the seed.";
  QMessageBox box(QMessageBox::Question, "Delete address", question, QMessageBox::Yes | QMessageBox::No, this);
  box.setTextFormat(Qt::PlainText);
  // Enter on the open box answers No, so a deletion takes a deliberate choice.
  box.setDefaultButton(QMessageBox::No);
  if (box.exec() != QMessageBox::Yes) return;

  try {
    // If this throws, the log line, the save and the refresh are skipped and the user sees the
    // reason.
    wallet->remove_address(address);
    _services._log("Deleted " + label + " address: " + QString::fromStdString(address), palette::ORANGE);
    _services._save_wallet_async();
    _services._refresh_ui();
  } catch (const std::exception& e) {
    show_message(this, QMessageBox::Warning, "Error", QString::fromStdString(e.what()));
  }
}

// Opens the label editor of a row for F2, the double click and the menu. F2 without a current cell
// arrives as row -1 and ends at the first check.
void AddressesTab::_edit_addr_label(int row) {
  if (row < 0 || row >= _model->rowCount()) return;
  const QModelIndex cell = _model->index(row, AddressTableModel::LABEL);
  _table->setCurrentIndex(cell);
  // Opened by the program, not by a trigger: the table takes no edit by a stray key.
  _table->edit(cell);
}

// `pos` is in viewport coordinates, from the mouse and from the menu key alike. A click below the
// last row hits no index and opens no menu.
void AddressesTab::_show_addr_context_menu(const QPoint& pos) {
  const int row = _table->indexAt(pos).row();
  if (row < 0 || row >= _model->rowCount()) return;
  // Selects the row so that the user sees which address the menu is about.
  _table->selectRow(row);
  QMenu menu(this);
  QAction* copy = menu.addAction("📋  Copy Address");
  QAction* edit = menu.addAction("✎  Edit label");
  // Shows the key beside the entry; with the menu closed, F2 reaches the table through
  // AddressKeys.
  edit->setShortcut(QKeySequence(Qt::Key_F2));
  const QPoint at = _table->viewport()->mapToGlobal(pos);
  QAction* chosen = menu.exec(at);
  if (chosen == edit) return _edit_addr_label(row);
  // A menu closed without a choice returns null, which matches neither action and ends here.
  if (chosen != copy) return;
  _copy_address(QString::fromStdString(_model->address_at(row)));
  show_copied(at, _table->viewport());
}

void AddressesTab::_copy_address(const QString& address) {
  // Replaces whatever the clipboard held; the status bar then repeats the full address so it can
  // be compared after pasting.
  QApplication::clipboard()->setText(address);
  _services.flash_status("Copied: " + address);
}

}  // namespace zut
