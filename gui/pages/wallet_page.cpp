/*
 * Assembles the balance card and the four tabs, and routes what the user does in them to dialogs,
 * the wallet services and back to the display. Figures flow one way: the model's changed signal
 * leads to show_figures, which hands one snapshot to the card, the addresses and the coins. The
 * history goes its own way, through _refresh_history, from the bridge's session and the wallet's
 * labels. The constructor sets up the keyboard last, since that step reaches into the card and the
 * tabs.
 */
#include "gui/pages/wallet_page.h"

#include <QAbstractItemView>
#include <QKeySequence>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include "core/wallet/history.h"
#include "gui/bridge.h"
#include "gui/dialogs/quantum_dialog.h"
#include "gui/dialogs/receive_dialog.h"
#include "gui/dialogs/send_dialog.h"
#include "gui/dialogs/tx_details.h"
#include "gui/models/coin_model.h"
#include "gui/pages/addresses_tab.h"
#include "gui/pages/balance_card.h"
#include "gui/pages/coins_tab.h"
#include "gui/pages/console_tab.h"
#include "gui/pages/history_tab.h"
#include "gui/pages/quantum_bar.h"
#include "gui/services.h"

namespace zut {

WalletPage::WalletPage(WalletServices& services, QWidget* parent) : QWidget(parent), _services(services) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(12);

  _card = new BalanceCard(this);
  // The lambda drops the bool that clicked carries, as _send takes a link; the two slots below
  // have no parameter and connect directly.
  connect(_card->send_button(), &QPushButton::clicked, this, [this] { _send(); });
  connect(_card->receive_button(), &QPushButton::clicked, this, &WalletPage::_receive);
  connect(_card->quantum_bar()->move_btn, &QPushButton::clicked, this, &WalletPage::_move_to_pq);
  layout->addWidget(_card);

  // Made before the tabs: CoinsTab takes a reference to it, and the history's details request
  // opens through it too.
  _details = new TxDetailsFlow(services, this);
  _tabs = new QTabWidget(this);
  _tabs->setObjectName("walletTabs");
  // Created without a parent, as the other tabs are: addTab hands each one to the tab widget,
  // which then owns it.
  _addresses = new AddressesTab(services);
  _tabs->addTab(_addresses, "Addresses");
  _coins = new CoinsTab(*_details);
  _tabs->addTab(_coins, "UTXOs");
  _history = new HistoryTab;
  connect(_history, &HistoryTab::details_requested, this,
          [this](const QString& txid) { _details->open(txid, _coins->model()->coin_of(txid.toStdString())); });
  // Queued: a refusal's message box opens once the cell's editor has closed.
  connect(
      _history, &HistoryTab::label_edited, this,
      [this](const QString& txid, const QString& label) {
        // A refused label ends here with nothing redrawn. After an accepted one the history is
        // refreshed first, then the rest of the window.
        if (!_services._set_label(LabelKind::tx, txid.toStdString(), label)) return;
        _refresh_history();
        _services._refresh_ui();  // the coins of the transaction show its label
      },
      Qt::QueuedConnection);
  connect(_history, &HistoryTab::status_text, this, [this](const QString& text) { _services.flash_status(text); });
  _tabs->addTab(_history, "History");
  _console = new ConsoleTab;
  _tabs->addTab(_console, "Console");
  layout->addWidget(_tabs, 1);

  // The constructor draws no figures itself: they appear at the first change or when show_figures
  // is called from outside.
  connect(&services.figures(), &WalletFiguresModel::changed, this, &WalletPage::show_figures);
  _setup_keyboard();
}

void WalletPage::show_figures() {
  // Taken once, so that the card and both tabs show the same reading even if the model moves on.
  const auto figures = _services.figures().snapshot();
  _card->show_figures(*figures);
  _addresses->show_figures(figures);
  _coins->show_figures(figures);
}

void WalletPage::_refresh_history() {
  ZUTWallet* wallet = _services.wallet();
  // With no wallet open the rows stay as they are.
  if (!wallet) return;
  AsyncBridge& bridge = _services.bridge();
  _history->refresh(bridge.session.history, bridge.chain_height());
  const uint64_t labels = wallet->labels_generation();
  // Labels are fetched from the wallet only when its generation differs from the tab's, so a
  // refresh for a new block alone does not read them all again.
  if (_history->labels_generation() != labels) _history->set_labels(labels, wallet->labels_of(LabelKind::tx));
}

void WalletPage::_send(const QString& link) { SendDialog::start(_services, _addresses->filter(), link, this); }

void WalletPage::_receive() { ReceiveDialog::start(_services, _addresses->selected_address(), this); }

void WalletPage::_move_to_pq() { QuantumDialog::start_move(_services, this); }

void WalletPage::focus_first() { _card->send_button()->setFocus(Qt::OtherFocusReason); }

void WalletPage::_setup_keyboard() {
  // Tab leaves a table in one step; the arrows move inside it.
  for (auto* view : findChildren<QAbstractItemView*>()) view->setTabKeyNavigation(false);

  // The page from top to bottom: the card's buttons, then the tab bar and the tab's own parts.
  QWidget* chain[] = {_card->send_button(),
                      _card->receive_button(),
                      _card->quantum_bar()->move_btn,
                      _card->backup_now_button(),
                      _card->backup_button(),
                      _card->phrase_button(),
                      _card->password_button(),
                      _card->labels_export_button(),
                      _card->labels_import_button(),
                      _card->labels_remove_button(),
                      _tabs->tabBar(),
                      _addresses->new_button(),
                      _addresses->delete_button(),
                      _addresses->filter_button(std::nullopt),
                      _addresses->filter_button(AddressKind::p2pkh),
                      _addresses->filter_button(AddressKind::p2wpkh),
                      _addresses->filter_button(AddressKind::p2pq),
                      _addresses->table(),
                      _addresses->search()};
  // Each call puts a widget right after the one before it: the 19 entries make 18 links, the first
  // from Send to Receive. A new widget needs its place in the array.
  for (size_t i = 1; i < std::size(chain); ++i) setTabOrder(chain[i - 1], chain[i]);

  // The tab widget may hold more pages than the ones built here: shortcuts go by position.
  auto shortcut = [this](const QKeySequence& keys, auto fn) {
    auto* s = new QShortcut(keys, this);
    // The keys work only while the focus is on this page or a widget inside it, so other pages can
    // use the same ones.
    s->setContext(Qt::WidgetWithChildrenShortcut);
    connect(s, &QShortcut::activated, this, fn);
  };
  // Going through click() keeps the button's own rules: a disabled button ignores the key as it
  // ignores the mouse.
  shortcut(QKeySequence(QStringLiteral("Ctrl+S")), [this] { _card->send_button()->click(); });
  shortcut(QKeySequence(QStringLiteral("Ctrl+R")), [this] { _card->receive_button()->click(); });
  shortcut(QKeySequence(QStringLiteral("Ctrl+N")), [this] {
    // The kind menu opens under "+", which must be in view.
    _tabs->setCurrentWidget(_addresses);
    _addresses->new_button()->click();
  });
  for (int n = 1; n <= 9; ++n) {
    shortcut(QKeySequence(QString("Ctrl+%1").arg(n)), [this, n] {
      // Tabs count from 0, so Ctrl+1 opens index 0. The count is read at each press: with four
      // tabs Ctrl+5 does nothing, and a tab added later gets its key.
      if (n <= _tabs->count()) _tabs->setCurrentIndex(n - 1);
    });
  }
  shortcut(QKeySequence(QStringLiteral("Ctrl+L")), [this] {
    // The tab is switched first because a page that is not current is hidden and cannot take the
    // focus yet.
    _tabs->setCurrentWidget(_console);
    _console->setFocus(Qt::ShortcutFocusReason);
  });
}

}  // namespace zut
