/*
 * Builds the frame around the welcome page and the wallet page, wires it to the network bridge,
 * and owns the open wallet with the store that writes its file. Reports from the bridge and the
 * saver threads arrive through queued signals, so their handlers run in the GUI thread. The steps
 * that open a wallet build on each other: use_file needs the wallet given to set_wallet, and
 * _show_wallet starts the bridge with plain pointers to wallet and store. Payment links wait in a
 * queue until a wallet is open and no modal dialog is in front, then go to the wallet page one at
 * a time.
 */
#include "gui/window/window.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include "core/wallet/history.h"
#include "gui/app.h"
#include "gui/format.h"
#include "gui/pages/addresses_tab.h"
#include "gui/pages/balance_card.h"
#include "gui/pages/console_tab.h"
#include "gui/pages/history_tab.h"
#include "gui/keyboard.h"
#include "gui/pages/wallet_page.h"
#include "gui/pages/welcome_page.h"
#include "gui/theme.h"

namespace zut {

// The order matters. Bridge and figures come before _setup_ui, which lends this window to the
// wallet page as its services, and bridge() and figures() dereference those pointers.
// _setup_signals comes after it, because it connects the pages and the save button made there.
ZUTWalletWindow::ZUTWalletWindow() {
  _bridge = new AsyncBridge(this);
  _figures = new WalletFiguresModel(this);
  _setup_ui();
  _setup_signals();
  install_sheet(this, WINDOW_QSS);
  keep_fixed_sizes(this);
  install_return_presses(this);
  _show_welcome();
}

ZUTWalletWindow::~ZUTWalletWindow() {
  // The loop thread and running saves use the wallet: end them before it goes.
  _bridge->shutdown();
  // Second, because the loop saves through the store too: once it has ended, it cannot start
  // another save behind this wait.
  wait_for_saves();
}

void ZUTWalletWindow::_setup_signals() {
  // Queued: the real bridge emits from the network thread.
  auto q = Qt::QueuedConnection;
  connect(_bridge, &AsyncBridge::connected_sig, this, &ZUTWalletWindow::_on_connected, q);
  connect(_bridge, &AsyncBridge::disconnected_sig, this, &ZUTWalletWindow::_on_disconnected, q);
  connect(_bridge, &AsyncBridge::balance_sig, this, &ZUTWalletWindow::_on_balance, q);
  connect(_bridge, &AsyncBridge::block_sig, this, &ZUTWalletWindow::_on_new_block, q);
  connect(_bridge, &AsyncBridge::status_sig, this, &ZUTWalletWindow::_on_status, q);
  connect(_bridge, &AsyncBridge::error_sig, this, &ZUTWalletWindow::_on_error, q);
  connect(_bridge, &AsyncBridge::tx_sent_sig, this, &ZUTWalletWindow::_on_tx_sent, q);
  connect(_bridge, &AsyncBridge::review_sig, this, &ZUTWalletWindow::_on_review, q);
  connect(_bridge, &AsyncBridge::payment_failed_sig, this, &ZUTWalletWindow::_on_payment_failed, q);
  connect(_bridge, &AsyncBridge::addresses_checked_sig, _page->addresses(), &AddressesTab::_on_addresses_checked, q);
  // Qt posts queued calls in the order of connection, so on history_sig the page takes in the
  // history before _refresh_ui, connected further down, recomputes the figures.
  connect(_bridge, &AsyncBridge::history_sig, _page, &WalletPage::_refresh_history, q);
  connect(_bridge, &AsyncBridge::block_sig, _page, &WalletPage::_refresh_history, q);
  // Exposure comes from the history: the totals and markers follow it.
  connect(_bridge, &AsyncBridge::history_sig, this, &ZUTWalletWindow::_refresh_ui, q);
  connect(
      _bridge, &AsyncBridge::notice_sig, this, [this](const QString& text) { _log(text, palette::DIALOG_LABEL); }, q);
  connect(_bridge, &AsyncBridge::tip_sig, this, &ZUTWalletWindow::_on_tip, q);
  connect(_bridge, &AsyncBridge::unreachable_sig, this, &ZUTWalletWindow::_on_unreachable, q);
  // Emitted by saver threads.
  connect(this, &ZUTWalletWindow::save_done_sig, this, &ZUTWalletWindow::_on_save_done, q);

  // From here on the senders are widgets of the GUI thread, so the default connection calls the
  // slot directly.
  connect(_welcome, &WelcomePage::create_requested, this, &ZUTWalletWindow::_create_wallet);
  connect(_welcome, &WelcomePage::restore_requested, this, &ZUTWalletWindow::_restore_wallet);
  connect(_welcome, &WelcomePage::open_requested, this, &ZUTWalletWindow::_open_wallet);
  BalanceCard* card = _page->card();
  connect(card->backup_now_button(), &QPushButton::clicked, this, &ZUTWalletWindow::_backup_wallet);
  connect(card->backup_button(), &QPushButton::clicked, this, &ZUTWalletWindow::_backup_wallet);
  connect(card->phrase_button(), &QPushButton::clicked, this, &ZUTWalletWindow::_show_phrase);
  connect(card->password_button(), &QPushButton::clicked, this, &ZUTWalletWindow::_change_password);
  connect(card->labels_export_button(), &QPushButton::clicked, this, &ZUTWalletWindow::_export_labels);
  connect(card->labels_import_button(), &QPushButton::clicked, this, &ZUTWalletWindow::_import_labels);
  connect(card->labels_remove_button(), &QPushButton::clicked, this, &ZUTWalletWindow::_remove_labels);
  connect(_page->history(), &HistoryTab::export_requested, this, &ZUTWalletWindow::_export_history);
  connect(_save_as, &QPushButton::clicked, this, &ZUTWalletWindow::_save_wallet_as);
}

void ZUTWalletWindow::_setup_ui() {
  setMinimumSize(900, 650);
  resize(1000, 720);
  _update_title();
  QIcon icon = get_app_icon();
  if (!icon.isNull()) setWindowIcon(icon);

  auto* central = new QWidget(this);
  auto* root = new QVBoxLayout(central);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  auto* topbar = new QWidget(central);
  topbar->setObjectName("topbar");
  topbar->setFixedHeight(60);
  auto* tb = new QHBoxLayout(topbar);
  tb->setContentsMargins(20, 0, 20, 0);
  if (auto pm = get_logo_pixmap(32)) {
    auto* icon_label = new QLabel(topbar);
    icon_label->setObjectName("logoIcon");
    icon_label->setPixmap(*pm);
    tb->addWidget(icon_label);
  }
  auto* logo = new QLabel("ZUT Wallet", topbar);
  logo->setObjectName("logo");
  tb->addWidget(logo);
  tb->addStretch();
  if (is_devnet()) {
    // Beside the connection, where the eye goes to see what the wallet is talking to.
    _network_badge = new QLabel("DEVNET", topbar);
    _network_badge->setObjectName("networkBadge");
    _network_badge->setToolTip(
        "Local network (zut-devnet): its coins exist only on this machine and are worth nothing. Its "
        "wallets are kept in " +
        QDir::toNativeSeparators(WALLETS_DIR) + ".");
    tb->addWidget(_network_badge, 0, Qt::AlignVCenter);
  }
  _conn = new QLabel("● Disconnected", topbar);
  _conn->setObjectName("connRed");
  tb->addWidget(_conn);
  _block = new QLabel("Block: —", topbar);
  _block->setObjectName("blockLabel");
  tb->addWidget(_block);
  root->addWidget(topbar);

  _stack = new QStackedWidget(central);
  // Both pages are made without a parent; addWidget hands them to the stack, which owns them from
  // then on.
  _welcome = new WelcomePage;
  _page = new WalletPage(*this);
  _stack->addWidget(_welcome);
  _stack->addWidget(_page);
  root->addWidget(_stack, 1);
  setCentralWidget(central);
  // Each page starts with its first action focused, so Return works before any Tab.
  connect(_stack, &QStackedWidget::currentChanged, this, [this] {
    // The first addWidget already made the welcome page current, before this connection existed,
    // so the focus at start is set by _show_welcome instead.
    if (_stack->currentWidget() == _page)
      _page->focus_first();
    else
      _welcome->create_button()->setFocus(Qt::OtherFocusReason);
  });

  _status = new QLabel("Ready", this);
  statusBar()->addWidget(_status);

  _unsaved_bar = new QWidget(this);
  auto* ub = new QHBoxLayout(_unsaved_bar);
  ub->setContentsMargins(0, 0, 8, 0);
  ub->setSpacing(8);
  _unsaved_label = new QLabel("⚠ The wallet file cannot be written — new keys would be lost.", _unsaved_bar);
  _unsaved_label->setObjectName("unsavedLabel");
  _unsaved_label->setStyleSheet(hint_qss(palette::RED));
  _save_as = new QPushButton("Save the wallet as…", _unsaved_bar);
  _save_as->setObjectName("saveAsBtn");
  _save_as->setStyleSheet(SAVE_AS_BUTTON_QSS);
  ub->addWidget(_unsaved_label);
  ub->addWidget(_save_as);
  statusBar()->addPermanentWidget(_unsaved_bar);
  // Hidden until _on_save_done hears of a failed save, and hidden again by the next good one.
  _unsaved_bar->hide();
}

// A file savings.zutw on the local network gives "savings.zutw — ZUT Wallet — DEVNET"; without a
// file only the part after the first dash is left. Must be called again whenever the store or its
// path changes.
void ZUTWalletWindow::_update_title() {
  QString title = is_devnet() ? "ZUT Wallet — DEVNET" : "ZUT Wallet";
  // Which file is open, as the file manager names it; the path is in the tooltip of the prompt.
  if (const auto path = file_path()) title = QFileInfo(*path).fileName() + " — " + title;
  setWindowTitle(title);
}

void ZUTWalletWindow::_show_welcome() {
  _stack->setCurrentWidget(_welcome);
  _welcome->create_button()->setFocus(Qt::OtherFocusReason);
}

// A wallet held before is destroyed by the move, so nothing may still be working with it. The
// figures are cleared so that none of its numbers stay on show for the new one.
void ZUTWalletWindow::set_wallet(std::unique_ptr<ZUTWallet> wallet) {
  _wallet = std::move(wallet);
  _figures->clear();
}

void ZUTWalletWindow::_show_wallet() {
  _stack->setCurrentWidget(_page);
  _refresh_ui();
  _conn->setText("● Connecting…");
  // The window keeps ownership of both, so they must stay alive while the session runs. The store
  // pointer is null for a wallet without a file.
  _bridge->start(_wallet.get(), _store.get());
  _log("Connecting to ZUT network...");
}

void ZUTWalletWindow::_refresh_ui() {
  if (!_wallet) return;
  _refresh_backup_bar();
  _figures->refresh(*_wallet, _bridge->session.history, _bridge->chain_height());
}

void ZUTWalletWindow::_refresh_backup_bar() {
  if (_wallet) _page->card()->show_unbacked(_wallet->pq_not_backed_up().size());
}

void ZUTWalletWindow::use_file(const QString& path, const QString& password, std::unique_ptr<WalletLock> lock) {
  auto made = std::make_unique<WalletStore>(*_wallet);
  // Attached while still a local: if this throws, the store in use stays as it was, and _use_store
  // finds the path already set for the title.
  made->attach(path.toStdString(), password.toStdString(), std::move(lock));
  _use_store(std::move(made));
}

void ZUTWalletWindow::_use_store(std::unique_ptr<WalletStore> made) {
  _store = std::move(made);
  // Beware: runs in the saver threads. The window outlives them (its destructor waits for every
  // save), and hears of every outcome.
  _store->on_saved = [this](const SaveOutcome& o) {
    // No error means ok is true and the text empty; an error "disk full" arrives as false with
    // that text. The signal carries its own strings, since the outcome may be gone when the queued
    // slot runs.
    emit save_done_sig(QString::fromStdString(o.path), !o.error, QString::fromStdString(o.error.value_or("")));
  };
  _update_title();
}

std::optional<QString> ZUTWalletWindow::file_path() const {
  // A store can exist without a file: _save_wallet_as makes one before the user has picked a path.
  if (!_store || !_store->has_file()) return std::nullopt;
  return QString::fromStdString(_store->path());
}

void ZUTWalletWindow::wait_for_saves() {
  // Blocks the GUI thread, so the save_done_sig reports of these saves are delivered only after
  // control is back in the event loop.
  if (_store) _store->wait_all();
}

void ZUTWalletWindow::_log(const QString& message, const QString& color) { _page->console()->log(message, color); }

void ZUTWalletWindow::set_status(const QString& text) { _status->setText(text); }

void ZUTWalletWindow::flash_status(const QString& text) {
  _status->setText(text);
  // The idle text is worked out when the timer fires, so a sync error that came in during the 2.5
  // seconds is shown rather than "Ready".
  QTimer::singleShot(2500, this, [this] { idle_status(); });
}

void ZUTWalletWindow::idle_status() { _status->setText(_idle_text()); }

QString ZUTWalletWindow::_idle_text() const {
  return _sync_error_status.isEmpty() ? QStringLiteral("Ready") : _sync_error_status;
}

bool ZUTWalletWindow::open_payment_link(const QString& link) {
  // With 15 links waiting one more is taken; with 16 the next is refused, and the caller learns it
  // from the false.
  if (_pending_links.size() >= MAX_PENDING_LINKS) {
    _status->setText("Payment link dropped: too many links are waiting");
    return false;
  }
  _pending_links.push_back(link);
  // Deferred to the event loop, so the caller has its answer before any dialog opens.
  QTimer::singleShot(0, this, [this] { _open_pending_links(); });
  return true;
}

void ZUTWalletWindow::_open_pending_links() {
  if (_pending_links.empty()) return;
  if (!_wallet || QApplication::activeModalWidget()) {
    // Until a wallet is open and the dialog in front is closed.
    if (!_wallet) _status->setText("A payment link waits: open a wallet to pay it");
    if (!_links_timer) {
      _links_timer = new QTimer(this);
      _links_timer->setInterval(LINK_RETRY_MS);
      connect(_links_timer, &QTimer::timeout, this, [this] { _open_pending_links(); });
    }
    // The timer is made once and reused. It repeats every LINK_RETRY_MS until a call gets past the
    // check above, and the links keep their places meanwhile.
    _links_timer->start();
    return;
  }
  if (_links_timer) _links_timer->stop();
  const QString link = _pending_links.front();
  // Taken off the queue before _send: should that run an event loop of its own, a call from there
  // cannot open the same link twice.
  _pending_links.pop_front();
  showNormal();
  raise();
  activateWindow();
  _page->_send(link);
  // One link per call; the next gets a fresh call, which checks again for a wallet and a dialog in
  // front.
  if (!_pending_links.empty()) QTimer::singleShot(0, this, [this] { _open_pending_links(); });
}

}  // namespace zut
