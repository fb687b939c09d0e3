// The wallet page of the main window: balance card, address and output tables, console.
#include <QAbstractItemDelegate>
#include <QApplication>
#include <QBrush>
#include <QClipboard>
#include <QColor>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <string>
#include <unordered_map>

#include "core/crypto.h"
#include "gui/feedback.h"
#include "gui/history_tab.h"
#include "gui/quantum_dialog.h"
#include "gui/theme.h"
#include "gui/window.h"

namespace zut {

namespace {

struct KindLabel {
  const char* label;
  const char* color;
};

KindLabel wallet_label(AddressKind kind) {
  switch (kind) {
    case AddressKind::p2wpkh: return {"SegWit", palette::BLUE};
    case AddressKind::p2pq: return {"PQ", palette::GOLD};
    case AddressKind::p2pkh: break;
  }
  return {"Legacy", palette::SECONDARY};
}

QTableWidget* make_table(const QStringList& headers, QWidget* parent) {
  auto* t = new QTableWidget(0, headers.size(), parent);
  t->setObjectName("dataTable");
  t->setHorizontalHeaderLabels(headers);
  t->setSelectionBehavior(QAbstractItemView::SelectRows);
  t->setEditTriggers(QAbstractItemView::NoEditTriggers);
  t->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  return t;
}

QTableWidgetItem* item(const QString& text, const char* color = nullptr) {
  auto* it = new QTableWidgetItem(text);
  if (color) it->setForeground(QBrush(QColor(color)));
  return it;
}

}  // namespace

QWidget* ZUTWalletWindow::_build_wallet_page() {
  _addr_filter.reset();
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(12);

  // Balance card.
  auto* card = new QFrame(page);
  card->setObjectName("balCard");
  // The quantum line runs under the balance and the buttons, across the whole card: beside the
  // buttons its four parts no longer fit once the amounts grow.
  auto* card_rows = new QVBoxLayout(card);
  card_rows->setContentsMargins(24, 16, 24, 16);
  auto* cl = new QHBoxLayout;
  cl->setContentsMargins(0, 0, 0, 0);
  card_rows->addLayout(cl);
  auto* labels = new QVBoxLayout;
  bal_label = new QLabel("0.00000000 ZUT", card);
  bal_label->setObjectName("balAmount");
  unconf_label = new QLabel(card);
  unconf_label->setObjectName("unconfLabel");
  immature_label = new QLabel(card);
  immature_label->setObjectName("immatureLabel");
  labels->addWidget(bal_label);
  labels->addWidget(unconf_label);
  labels->addWidget(immature_label);
  quantum_bar = new QuantumBar(card);
  connect(quantum_bar->move_btn, &QPushButton::clicked, this, &ZUTWalletWindow::_move_to_pq);
  cl->addLayout(labels);
  cl->addStretch();
  auto* buttons = new QHBoxLayout;
  send_btn = new QPushButton("↑ Send", card);
  send_btn->setObjectName("btnSend");
  connect(send_btn, &QPushButton::clicked, this, &ZUTWalletWindow::_send);
  recv_btn = new QPushButton("↓ Receive", card);
  recv_btn->setObjectName("btnRecv");
  connect(recv_btn, &QPushButton::clicked, this, &ZUTWalletWindow::_receive);
  buttons->addWidget(send_btn);
  buttons->addWidget(recv_btn);
  cl->addLayout(buttons);
  card_rows->addWidget(quantum_bar);
  // Post-quantum keys live only in the file: the line stays while any is in no checked backup.
  backup_bar = new QWidget(card);
  backup_bar->setObjectName("backupBar");
  auto* bb = new QHBoxLayout(backup_bar);
  bb->setContentsMargins(0, 0, 0, 0);
  backup_label = new QLabel(backup_bar);
  backup_label->setObjectName("backupWarning");
  backup_label->setTextFormat(Qt::PlainText);
  backup_now_btn = new QPushButton("Back up now", backup_bar);
  backup_now_btn->setObjectName("btnBackupNow");
  backup_now_btn->setCursor(Qt::PointingHandCursor);
  connect(backup_now_btn, &QPushButton::clicked, this, &ZUTWalletWindow::_backup_wallet);
  bb->addWidget(backup_label);
  bb->addWidget(backup_now_btn);
  bb->addStretch();
  backup_bar->hide();
  card_rows->addWidget(backup_bar);
  auto* actions = new QHBoxLayout;
  actions->setContentsMargins(0, 0, 0, 0);
  const std::pair<QPushButton**, const char*> action_buttons[] = {
      {&backup_btn, "Back up wallet…"},       {&phrase_btn, "Show recovery phrase…"},
      {&passwd_btn, "Change password…"},      {&labels_export_btn, "Export labels…"},
      {&labels_import_btn, "Import labels…"}, {&labels_remove_btn, "Remove labels…"}};
  for (const auto& [slot, text] : action_buttons) {
    *slot = new QPushButton(text, card);
    (*slot)->setObjectName("btnWalletAction");
    (*slot)->setCursor(Qt::PointingHandCursor);
    actions->addWidget(*slot);
  }
  actions->addStretch();
  connect(backup_btn, &QPushButton::clicked, this, &ZUTWalletWindow::_backup_wallet);
  connect(phrase_btn, &QPushButton::clicked, this, &ZUTWalletWindow::_show_phrase);
  connect(passwd_btn, &QPushButton::clicked, this, &ZUTWalletWindow::_change_password);
  labels_export_btn->setToolTip("Write the labels of this wallet to a BIP329 file");
  labels_import_btn->setToolTip("Read labels from a BIP329 file");
  connect(labels_export_btn, &QPushButton::clicked, this, &ZUTWalletWindow::_export_labels);
  connect(labels_import_btn, &QPushButton::clicked, this, &ZUTWalletWindow::_import_labels);
  labels_remove_btn->setToolTip("Remove the labels that a BIP329 file lists, such as those of an import");
  connect(labels_remove_btn, &QPushButton::clicked, this, &ZUTWalletWindow::_remove_labels);
  card_rows->addLayout(actions);
  layout->addWidget(card);

  auto* tabs = new QTabWidget(page);
  tabs->setObjectName("walletTabs");

  // Addresses tab.
  auto* addr_tab = new QWidget;
  auto* al = new QVBoxLayout(addr_tab);
  auto* row = new QHBoxLayout;
  row->setSpacing(6);
  btn_new_addr = new QPushButton("+", addr_tab);
  btn_new_addr->setObjectName("btnNewAddr");
  fix_size(btn_new_addr, 30, 27);
  btn_new_addr->setCursor(Qt::PointingHandCursor);
  btn_new_addr->setToolTip("Create new address");
  connect(btn_new_addr, &QPushButton::clicked, this, &ZUTWalletWindow::_on_new_addr_clicked);
  btn_del_addr = new QPushButton("\u2212", addr_tab);
  btn_del_addr->setObjectName("btnDelAddr");
  fix_size(btn_del_addr, 30, 27);
  btn_del_addr->setCursor(Qt::PointingHandCursor);
  btn_del_addr->setToolTip("Delete selected address (unused only)");
  connect(btn_del_addr, &QPushButton::clicked, this, &ZUTWalletWindow::_on_del_addr_clicked);
  row->addWidget(btn_new_addr);
  row->addWidget(btn_del_addr);
  const std::pair<const char*, std::optional<AddressKind>> filters[] = {{"All", std::nullopt},
                                                                        {"Legacy", AddressKind::p2pkh},
                                                                        {"SegWit", AddressKind::p2wpkh},
                                                                        {"PQ", AddressKind::p2pq}};
  for (const auto& [text, key] : filters) {
    auto* b = new QPushButton(text, addr_tab);
    b->setCheckable(true);
    b->setChecked(!key);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(FILTER_BUTTON_QSS);
    connect(b, &QPushButton::clicked, this, [this, k = key] { _set_addr_filter(k); });
    _filter_btns[key] = b;
    row->addWidget(b);
  }
  row->addStretch();
  _filter_balance = new QLabel(addr_tab);
  _filter_balance->setStyleSheet(FILTER_SUMMARY_QSS);
  row->addWidget(_filter_balance);
  al->addLayout(row);

  addr_table = make_table({"Address", "Wallet", "Balance", "Label"}, addr_tab);
  addr_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  addr_table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
  addr_table->horizontalHeader()->setSectionResizeMode(ADDR_LABEL_COLUMN, QHeaderView::Stretch);
  addr_table->setWordWrap(false);
  connect(addr_table, &QTableWidget::cellDoubleClicked, this, [this](int r, int column) {
    if (column == ADDR_LABEL_COLUMN) _edit_addr_label(r);
  });
  connect(addr_table, &QTableWidget::itemChanged, this, &ZUTWalletWindow::_on_addr_item_changed);
  // A refresh that waited for the editor runs once it has closed, Escape included.
  connect(addr_table->itemDelegate(), &QAbstractItemDelegate::closeEditor, this,
          [this] { QTimer::singleShot(0, this, [this] { _refresh_ui(); }); });
  addr_table->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(addr_table, &QWidget::customContextMenuRequested, this, &ZUTWalletWindow::_show_addr_context_menu);
  // Empty only under a filter: a wallet always has an address.
  set_empty_text(addr_table, "No addresses of this kind yet — “+” above creates one");
  al->addWidget(addr_table);
  addr_hint = new QLabel("🔒 SegWit and PQ addresses unlock at block 50,000", addr_tab);
  addr_hint->setObjectName("hintText");
  // The search sits under the table: the row above has no room beside the balances in a small
  // window.
  auto* foot = new QHBoxLayout;
  foot->addWidget(addr_hint, 1);
  addr_search = new QLineEdit(addr_tab);
  addr_search->setObjectName("addrSearch");
  addr_search->setPlaceholderText("Search address or label");
  addr_search->setClearButtonEnabled(true);
  addr_search->setMinimumWidth(addr_search->fontMetrics().horizontalAdvance(addr_search->placeholderText()) + 40);
  connect(addr_search, &QLineEdit::textChanged, this, [this] { _refresh_ui(); });
  foot->addWidget(addr_search);
  al->addLayout(foot);
  tabs->addTab(addr_tab, "Addresses");

  // UTXOs tab.
  auto* utxo_tab = new QWidget;
  auto* ul = new QVBoxLayout(utxo_tab);
  utxo_table = make_table({"TXID", "Vout", "Amount", "Height", "Label"}, utxo_tab);
  utxo_table->horizontalHeader()->setSectionResizeMode(UTXO_LABEL_COLUMN, QHeaderView::Stretch);
  utxo_table->setWordWrap(false);
  connect(utxo_table, &QTableWidget::cellDoubleClicked, this, &ZUTWalletWindow::_on_utxo_double_click);
  set_empty_text(utxo_table, "No coins yet — Receive shows an address to pay");
  ul->addWidget(utxo_table);
  auto* hint = new QLabel("💡 Double-click a row to view transaction details", utxo_tab);
  hint->setObjectName("hintText");
  ul->addWidget(hint);
  tabs->addTab(utxo_tab, "UTXOs");

  history_tab = new HistoryTab;
  connect(history_tab, &HistoryTab::details_requested, this, &ZUTWalletWindow::_open_tx_details);
  connect(history_tab, &HistoryTab::export_requested, this, &ZUTWalletWindow::_export_history);
  // Queued: a refusal's message box opens once the cell's editor has closed.
  connect(history_tab, &HistoryTab::label_edited, this, &ZUTWalletWindow::_set_tx_label, Qt::QueuedConnection);
  connect(history_tab, &HistoryTab::status_text, this, [this](const QString& text) {
    status_label->setText(text);
    QTimer::singleShot(2500, this, [this] { status_label->setText("Ready"); });
  });
  tabs->addTab(history_tab, "History");

  // Console tab.
  console = new QTextEdit;
  console->setObjectName("console");
  console->setReadOnly(true);
  tabs->addTab(console, "Console");

  layout->addWidget(tabs, 1);
  return page;
}

void ZUTWalletWindow::_refresh_ui() {
  if (!wallet) return;
  _refresh_backup_bar();
  const int64_t h = bridge->chain_height();
  const int64_t conf = wallet->balance_confirmed();
  const int64_t unconf = wallet->balance_unconfirmed();
  const int64_t spendable = wallet->balance_spendable(h);
  const int64_t immature = wallet->balance_immature(h);

  // Coins on their way out lower the balance at once; coins on their way in are not counted yet.
  int64_t available = spendable + std::min<int64_t>(0, unconf);
  bal_label->setText(format_coins(available) + " ZUT");

  if (unconf < 0)
    unconf_label->setText("⏳ " + format_coins(unconf).mid(1) +
                          " ZUT on the way — confirms with the next block (~1–2 min)");
  else if (unconf > 0)
    unconf_label->setText("⏳ " + format_coins(unconf) + " ZUT incoming — awaiting confirmation");
  else
    unconf_label->clear();

  if (immature > 0) {
    auto maturing = wallet->immature_utxos(h);
    int64_t min_confs = 0;
    if (!maturing.empty()) {
      min_confs = maturing.front().second;
      for (const auto& m : maturing) min_confs = std::min(min_confs, m.second);
    }
    // The youngest reward matures last; one block a minute.
    int64_t blocks_left = std::max<int64_t>(1, COINBASE_MATURITY - min_confs);
    immature_label->setText(QString("⛏ %1 ZUT mining rewards — unlocks within %2 block(s) (~%2 min)")
                                .arg(format_coins(immature))
                                .arg(blocks_left));
  } else {
    immature_label->clear();
  }

  _pq_unlocked = h >= PQ_HEIGHT;
  _pq_remaining = std::max<int64_t>(0, PQ_HEIGHT - h);
  _pq_lib_ok = is_pq_available();
  QString hint_color;
  if (_pq_unlocked && _pq_lib_ok) {
    btn_new_addr->setToolTip("Create new address");
    addr_hint->setText("✅ All address types are active");
    hint_color = palette::GREEN;
  } else if (_pq_unlocked) {
    btn_new_addr->setToolTip("Create new address\n(PQ addresses need the ML-DSA-44 signature library: install liboqs)");
    addr_hint->setText("⚠️ PQ addresses need the ML-DSA-44 signature library — install liboqs to enable them");
    hint_color = palette::ORANGE;
  } else {
    QString remaining = with_commas(_pq_remaining);
    btn_new_addr->setToolTip("Create new address\n(SegWit/PQ unlock at block 50,000 — " + remaining +
                             " blocks remaining)");
    addr_hint->setText("🔒 SegWit and PQ addresses unlock at block 50,000  (" + remaining + " blocks remaining)");
    hint_color = palette::MUTED;
  }
  // Setting a sheet repolishes and repaints the page even when it is the same: only on change.
  const QString hint_sheet = hint_qss(hint_color);
  if (addr_hint->styleSheet() != hint_sheet) addr_hint->setStyleSheet(hint_sheet);

  TablesFingerprint fp{wallet->address_count(),
                       wallet->utxo_count(),
                       conf,
                       unconf,
                       _addr_filter,
                       bridge->session.history.generation(),
                       wallet->labels_generation(),
                       addr_search->text()};
  // Labels and the search change no coin: the quantum line is not worked out again for them.
  TablesFingerprint coins_fp = fp;
  coins_fp.labels_generation = 0;
  coins_fp.search.clear();
  const std::tuple quantum_key{coins_fp, h, _pq_lib_ok};
  if (_quantum_key != quantum_key) {
    _quantum_key = quantum_key;
    _refresh_quantum(h);
  }
  if (_tables_fp && *_tables_fp == fp) return;
  // A rebuild would drop the label being typed: the next refresh after the edit does it.
  if (editing_cell(addr_table)) return;
  _tables_fp = fp;
  _rebuild_tables(h);
}

void ZUTWalletWindow::_rebuild_tables(int64_t h) {
  addr_table->setUpdatesEnabled(false);
  utxo_table->setUpdatesEnabled(false);
  // Measuring every cell while rows are added is what makes large tables slow; measure once at
  // the end instead.
  QHeaderView* header = addr_table->horizontalHeader();
  header->setSectionResizeMode(1, QHeaderView::Interactive);
  header->setSectionResizeMode(2, QHeaderView::Interactive);

  const auto addr_labels = wallet->labels_of(LabelKind::addr);
  auto label_of = [](const std::unordered_map<std::string, std::string>& labels, const std::string& ref) {
    auto it = labels.find(ref);
    return it == labels.end() ? QString() : QString::fromStdString(it->second);
  };
  const QString search = addr_search->text().trimmed();
  std::vector<AddressInfo> shown;
  _unsaved_rows = 0;
  for (auto& info : wallet->addresses()) {
    if (_addr_filter && info.addr_type != *_addr_filter) continue;
    if (!search.isEmpty() && !QString::fromStdString(info.address).contains(search, Qt::CaseInsensitive) &&
        !label_of(addr_labels, info.address).contains(search, Qt::CaseInsensitive))
      continue;
    // A post-quantum key is offered only once the file holds it: the phrase cannot bring it back.
    if (info.addr_type == AddressKind::p2pq && !wallet->is_on_disk(info.address)) {
      ++_unsaved_rows;
      continue;
    }
    shown.push_back(std::move(info));
  }

  try {
    auto bt = wallet->balance_by_type(h);
    if (_addr_filter) {
      _filter_balance->setText(QString("%1: %2 ZUT  ·  %3 address(es)")
                                   .arg(wallet_label(*_addr_filter).label)
                                   .arg(format_coins(bt.at(*_addr_filter)))
                                   .arg(shown.size()));
    } else {
      _filter_balance->setText(QString("Legacy %1  ·  SegWit %2  ·  PQ %3")
                                   .arg(format_coins(bt.at(AddressKind::p2pkh), 4))
                                   .arg(format_coins(bt.at(AddressKind::p2wpkh), 4))
                                   .arg(format_coins(bt.at(AddressKind::p2pq), 4)));
    }
  } catch (const std::exception&) {
    // The summary keeps its last text; the tables are still rebuilt.
  }

  auto balances = wallet->balances();
  // The row the user is on stays current across a rebuild (a label kept, a new block), so the
  // keyboard goes on from where it was.
  const int current_row = addr_table->currentRow(), current_column = addr_table->currentColumn();
  const std::string current = current_row >= 0 && current_row < static_cast<int>(_addr_rows.size())
                                  ? _addr_rows[current_row]
                                  : std::string();
  _filling_tables = true;
  addr_table->clearContents();
  addr_table->setRowCount(static_cast<int>(shown.size()));
  _addr_rows.clear();
  _addr_rows.reserve(shown.size());
  for (int r = 0; r < static_cast<int>(shown.size()); ++r) {
    const AddressInfo& info = shown[r];
    _addr_rows.push_back(info.address);
    KindLabel kind = wallet_label(info.addr_type);
    addr_table->setItem(r, 0, item(QString::fromStdString(info.address)));
    addr_table->setItem(r, 1, item(QString(kind.label) + (info.is_change ? " ·chg" : ""), kind.color));
    auto it = balances.find(info.scripthash);
    int64_t confirmed = it == balances.end() ? 0 : it->second.confirmed;
    addr_table->setItem(r, 2,
                        confirmed == 0 ? item("0")
                                       : item(format_coins(confirmed), confirmed > 0 ? palette::GOLD : nullptr));
    addr_table->setItem(r, ADDR_LABEL_COLUMN, item(label_of(addr_labels, info.address)));
    _mark_exposed(r, info.address);
  }
  if (!current.empty())
    if (auto it = std::find(_addr_rows.begin(), _addr_rows.end(), current); it != _addr_rows.end())
      addr_table->setCurrentCell(static_cast<int>(it - _addr_rows.begin()), current_column);

  const auto tx_labels = wallet->labels_of(LabelKind::tx);
  const auto output_labels = wallet->labels_of(LabelKind::output);
  _utxo_rows = wallet->utxos();
  utxo_table->clearContents();
  utxo_table->setRowCount(static_cast<int>(_utxo_rows.size()));
  for (int r = 0; r < static_cast<int>(_utxo_rows.size()); ++r) {
    const UTXO& u = _utxo_rows[r];
    utxo_table->setItem(r, 0, item(QString::fromStdString(u.txid.substr(0, 20)) + "..."));
    utxo_table->setItem(r, 1, item(QString::number(u.vout)));
    utxo_table->setItem(r, 2, item(format_coins(u.value)));
    utxo_table->setItem(r, 3, item(QString::number(u.height)));
    // The coin's own label, else its address's, else its transaction's.
    QString label = label_of(output_labels, u.txid + ":" + std::to_string(u.vout));
    if (label.isEmpty()) label = label_of(addr_labels, u.address);
    if (label.isEmpty()) label = label_of(tx_labels, u.txid);
    utxo_table->setItem(r, UTXO_LABEL_COLUMN, item(label));
  }
  _filling_tables = false;

  header->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(2, QHeaderView::ResizeToContents);
  addr_table->setUpdatesEnabled(true);
  utxo_table->setUpdatesEnabled(true);
}

void ZUTWalletWindow::_log(const QString& msg, const QString& color) {
  // Messages carry server and file texts: never let them become markup, more lines or reversed
  // text.
  const QString shown = QString::fromStdString(printable(msg.toStdString()));
  console->append(QString("<span style=\"color:%4\">[%1]</span> <span style=\"color:%2\">%3</span>")
                      .arg(QTime::currentTime().toString("HH:mm:ss"), color.toHtmlEscaped(), shown.toHtmlEscaped(),
                           QString(palette::MUTED)));
  console->moveCursor(QTextCursor::End);
}

void ZUTWalletWindow::_show_addr_context_menu(const QPoint& pos) {
  int row = addr_table->indexAt(pos).row();
  if (row < 0 || row >= static_cast<int>(_addr_rows.size())) return;
  addr_table->selectRow(row);
  QMenu menu(this);
  QAction* copy = menu.addAction("📋  Copy Address");
  QAction* edit = menu.addAction("✎  Edit label");
  edit->setShortcut(QKeySequence(Qt::Key_F2));
  const QPoint at = addr_table->viewport()->mapToGlobal(pos);
  QAction* chosen = menu.exec(at);
  if (chosen == edit) return _edit_addr_label(row);
  if (chosen != copy) return;
  _copy_address(QString::fromStdString(_addr_rows[row]));
  show_copied(at, addr_table->viewport());
}

void ZUTWalletWindow::_copy_address(const QString& address) {
  QApplication::clipboard()->setText(address);
  status_label->setText("Copied: " + address);
  QTimer::singleShot(2500, this, [this] { status_label->setText(_idle_status()); });
}

void ZUTWalletWindow::_set_addr_filter(const std::optional<AddressKind>& ftype) {
  _addr_filter = ftype;
  for (auto& [key, button] : _filter_btns) button->setChecked(key == ftype);
  _tables_fp.reset();
  _refresh_ui();
}

}  // namespace zut
