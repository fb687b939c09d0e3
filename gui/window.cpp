/*
 * Sets up the folders and network choice the program starts with, then builds the main window and
 * ties it to the network bridge and the wallet file's store. The start-up functions fill APP_ROOT
 * and WALLETS_DIR, which the window reads while it is built, so they have to run before it is
 * constructed. The window starts on the welcome page; a wallet gets its store through use_file,
 * and _show_wallet then hands both to the bridge. Results come back from the bridge and the saver
 * threads as queued signals, so widgets are touched in the GUI thread. On the way out the bridge
 * stops first, then the running saves are waited for.
 */
#include "gui/window.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/files.h"
#include "gui/theme.h"

namespace zut {

QString APP_ROOT;
QString WALLETS_DIR;

namespace {

// Follows the /proc link to the running binary, so the answer does not depend on how the program
// was called or from which folder. Where the link cannot be read, the current directory stands in.
QString exe_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return QDir::currentPath();
  return QString::fromStdString(exe.parent_path().string());
}

// The directory that holds the main-window unit (gui/ of the source tree).
QString gui_source_dir() { return QStringLiteral(ZUT_GUI_SOURCE_DIR); }

// canonicalFilePath gives empty text for a path that does not exist, so a copy running where the
// build folder is absent gets false. The added '/' keeps a sibling out: with the build folder
// /src/build, /src/build/bin matches and /src/build2 does not.
bool run_from_build_tree() {
  QString build = QFileInfo(QStringLiteral(ZUT_BUILD_DIR)).canonicalFilePath();
  QString exe = QFileInfo(exe_dir()).canonicalFilePath();
  return !build.isEmpty() && (exe == build || exe.startsWith(build + '/')) && QFileInfo(gui_source_dir()).isDir();
}

}  // namespace

QString get_app_root() {
  if (run_from_build_tree()) return QFileInfo(gui_source_dir() + "/..").canonicalFilePath();
  return exe_dir();
}

QString user_wallets_dir() {
  // The XDG base directory rules: a relative XDG_DATA_HOME is ignored.
  QString data = qEnvironmentVariable("XDG_DATA_HOME");
  if (data.isEmpty() || QDir::isRelativePath(data)) data = QDir::homePath() + "/.local/share";
  return data + "/zut-wallet/wallets";
}

void init_app_dirs() {
  APP_ROOT = get_app_root();
  QString override_dir = qEnvironmentVariable("ZUT_WALLETS_DIR");
  // An installed copy lives in folders the user may not write; its wallets go to the user's data.
  const QString default_dir = run_from_build_tree() ? QDir(APP_ROOT).filePath("wallets") : user_wallets_dir();
  // The override replaces the default whole, but the devnet folder below is still added to it:
  // ZUT_WALLETS_DIR=/tmp/w gives /tmp/w/devnet on the local network.
  WALLETS_DIR = override_dir.isEmpty() ? default_dir : override_dir;
  // Throw-away wallets of the local network stay out of the way of real ones.
  if (is_devnet()) WALLETS_DIR = QDir(WALLETS_DIR).filePath("devnet");
  try {
    make_private_dirs(WALLETS_DIR.toStdString());  // an existing folder is left as it is
  } catch (const std::exception&) {
    // Saving there says why; the window opens anyway.
  }
}

// Closes the gaps in argv in place: `kept` is where the next argument to keep goes, and it cannot
// pass `i`. With {zut, --devnet, x}, the option is skipped at i = 1, x moves to argv[1] at i = 2,
// and argc becomes 2. Only the exact text counts, so "--devnetx" stays in argv for Qt.
const NetworkParams& take_network_option(int& argc, char** argv) {
  const NetworkParams* network = &ZUT_MAINNET;
  const std::string devnet = DEVNET_OPTION;
  // The program name is kept unread; an empty argv (argc 0) keeps nothing.
  int kept = std::min(argc, 1);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with(devnet + "=")) throw InvalidValue(devnet + " takes no value");
    if (arg != devnet) {
      argv[kept++] = argv[i];
      continue;
    }
    if (network == &ZUT_DEVNET) throw InvalidValue(devnet + " is given twice");
    network = &ZUT_DEVNET;
  }
  argc = kept;
  // In range even when nothing was taken out, since `kept` is at most the old argc and argv has a
  // null entry there.
  argv[kept] = nullptr;
  return *network;
}

// The first folder holding a regular file of that name wins, so the order of the list decides
// between copies. Callers test for empty text.
QString get_asset_path(const QString& filename) {
  // An installed program finds its assets in its share folder (or beside it, in a copied folder);
  // a build-tree run uses the source tree's copies.
  for (const QString& dir :
       {exe_dir() + "/../share/zut-wallet/assets", exe_dir() + "/assets", gui_source_dir() + "/assets"}) {
    QFileInfo fi(dir + '/' + filename);
    if (fi.exists() && fi.isFile()) return fi.absoluteFilePath();
  }
  return {};
}

// Absent both when the file is missing and when it does not decode as an image. The aspect ratio
// is kept, so a logo that is not square comes out shorter than `size` on one side.
std::optional<QPixmap> get_logo_pixmap(int size) {
  QString path = get_asset_path("logo.png");
  if (path.isEmpty()) return std::nullopt;
  QPixmap pm(path);
  if (pm.isNull()) return std::nullopt;
  return pm.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QIcon get_app_icon() {
  for (const char* name : {"icon.ico", "logo.png"}) {
    QString path = get_asset_path(name);
    if (!path.isEmpty()) return QIcon(path);
  }
  return {};
}

QString format_coins(int64_t amount, int decimals) { return QString::fromStdString(coins_text(amount, decimals)); }

QString with_commas(int64_t n) {
  // The sign is set aside while grouping, or -123456 would become "-,123,456".
  QString digits = QString::number(n < 0 ? -n : n);
  // Works from the right, so an insertion does not move the positions still to come: 1234567 gets
  // its commas at 4 and then at 1, giving 1,234,567. Stopping at 0 keeps 123456 from starting with
  // a comma.
  for (int i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, ',');
  return n < 0 ? "-" + digits : digits;
}

// Zero gives empty text, so nothing is shown when no amount is pending.
QString format_unconfirmed(int64_t amount) {
  if (amount == 0) return {};
  QString digits = format_coins(amount);
  if (amount < 0) return digits + " unconfirmed";  // already carries the minus sign
  return "+" + digits + " unconfirmed";
}

void show_message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
  QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
  // QMessageBox would otherwise guess from the text whether it is markup. It has to be set before
  // exec, which blocks until the box is closed.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

// The order matters: _setup_signals connects to the bridge, so that exists first, and
// _show_welcome needs the stack that _setup_ui makes.
ZUTWalletWindow::ZUTWalletWindow() {
  bridge = new AsyncBridge(this);
  _setup_signals();
  _setup_ui();
  _apply_theme();
  keep_fixed_sizes(this);
  _setup_keyboard();
  _show_welcome();
}

ZUTWalletWindow::~ZUTWalletWindow() {
  // The loop thread and running saves use the wallet: end them before it goes.
  bridge->shutdown();
  // Comes after the shutdown, so that the loop cannot start another save behind the wait.
  wait_for_saves();
}

void ZUTWalletWindow::_setup_signals() {
  // Queued: the real bridge emits from the network thread.
  auto q = Qt::QueuedConnection;
  connect(bridge, &AsyncBridge::connected_sig, this, &ZUTWalletWindow::_on_connected, q);
  connect(bridge, &AsyncBridge::disconnected_sig, this, &ZUTWalletWindow::_on_disconnected, q);
  connect(bridge, &AsyncBridge::balance_sig, this, &ZUTWalletWindow::_on_balance, q);
  connect(bridge, &AsyncBridge::block_sig, this, &ZUTWalletWindow::_on_new_block, q);
  connect(bridge, &AsyncBridge::status_sig, this, &ZUTWalletWindow::_on_status, q);
  connect(bridge, &AsyncBridge::error_sig, this, &ZUTWalletWindow::_on_error, q);
  connect(bridge, &AsyncBridge::tx_sent_sig, this, &ZUTWalletWindow::_on_tx_sent, q);
  connect(bridge, &AsyncBridge::review_sig, this, &ZUTWalletWindow::_on_review, q);
  connect(bridge, &AsyncBridge::payment_failed_sig, this, &ZUTWalletWindow::_on_payment_failed, q);
  connect(bridge, &AsyncBridge::addresses_checked_sig, this, &ZUTWalletWindow::_on_addresses_checked, q);
  connect(bridge, &AsyncBridge::tx_info_sig, this, &ZUTWalletWindow::_on_tx_info, q);
  connect(bridge, &AsyncBridge::history_sig, this, &ZUTWalletWindow::_refresh_history, q);
  // Second slot on block_sig: slots are queued in the order they were connected, so _on_new_block
  // has handled the height before the history is redrawn.
  connect(bridge, &AsyncBridge::block_sig, this, &ZUTWalletWindow::_refresh_history, q);
  // Exposure comes from the history: the totals and markers follow it.
  connect(bridge, &AsyncBridge::history_sig, this, &ZUTWalletWindow::_refresh_ui, q);
  connect(
      bridge, &AsyncBridge::notice_sig, this, [this](const QString& text) { _log(text, palette::DIALOG_LABEL); }, q);
  connect(bridge, &AsyncBridge::tip_sig, this, &ZUTWalletWindow::_on_tip, q);
  connect(bridge, &AsyncBridge::unreachable_sig, this, &ZUTWalletWindow::_on_unreachable, q);
  // Emitted by saver threads.
  connect(this, &ZUTWalletWindow::save_done_sig, this, &ZUTWalletWindow::_on_save_done, q);
}

void ZUTWalletWindow::_setup_ui() {
  setWindowTitle(is_devnet() ? "ZUT Wallet — DEVNET" : "ZUT Wallet");
  setMinimumSize(900, 650);
  resize(1000, 720);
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
  // Decided once, while the window is built, and the tooltip copies WALLETS_DIR as it stands then.
  // On the main network network_badge stays null, so check it before use.
  if (is_devnet()) {
    // Beside the connection, where the eye goes to see what the wallet is talking to.
    network_badge = new QLabel("DEVNET", topbar);
    network_badge->setObjectName("networkBadge");
    network_badge->setToolTip(
        "Local network (zut-devnet): its coins exist only on this machine and are worth nothing. Its "
        "wallets are kept in " +
        QDir::toNativeSeparators(WALLETS_DIR) + ".");
    tb->addWidget(network_badge, 0, Qt::AlignVCenter);
  }
  conn_label = new QLabel("● Disconnected", topbar);
  conn_label->setObjectName("connRed");
  tb->addWidget(conn_label);
  block_label = new QLabel("Block: —", topbar);
  block_label->setObjectName("blockLabel");
  tb->addWidget(block_label);
  root->addWidget(topbar);

  stack = new QStackedWidget(central);
  welcome_page = _build_welcome_page();
  wallet_page = _build_wallet_page();
  // The order of adding sets the page numbers that _show_welcome (0) and _show_wallet (1) use.
  stack->addWidget(welcome_page);
  stack->addWidget(wallet_page);
  root->addWidget(stack, 1);
  setCentralWidget(central);

  status_label = new QLabel("Ready", this);
  statusBar()->addWidget(status_label);

  unsaved_bar = new QWidget(this);
  auto* ub = new QHBoxLayout(unsaved_bar);
  ub->setContentsMargins(0, 0, 8, 0);
  ub->setSpacing(8);
  unsaved_label = new QLabel("⚠ The wallet file cannot be written — new keys would be lost.", unsaved_bar);
  unsaved_label->setObjectName("unsavedLabel");
  unsaved_label->setStyleSheet(hint_qss(palette::RED));
  save_as_btn = new QPushButton("Save the wallet as…", unsaved_bar);
  save_as_btn->setObjectName("saveAsBtn");
  save_as_btn->setStyleSheet(
      QString("QPushButton { padding: 2px 10px; font-size: 11px; color: %1; }").arg(palette::TEXT));
  connect(save_as_btn, &QPushButton::clicked, this, &ZUTWalletWindow::_save_wallet_as);
  ub->addWidget(unsaved_label);
  ub->addWidget(save_as_btn);
  // A permanent widget is not covered by the status bar's temporary messages, as status_label can
  // be, so the warning stays readable. It is hidden until there is something to warn of.
  statusBar()->addPermanentWidget(unsaved_bar);
  unsaved_bar->hide();
}

void ZUTWalletWindow::_apply_theme() { install_sheet(this, WINDOW_QSS); }

QWidget* ZUTWalletWindow::_build_welcome_page() {
  // Made without a parent; the stack takes ownership when _setup_ui adds the page.
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->setAlignment(Qt::AlignCenter);
  layout->setSpacing(20);

  auto centred_label = [&](const QString& text, const char* name) {
    auto* label = new QLabel(text, page);
    label->setObjectName(name);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    return label;
  };
  if (auto pm = get_logo_pixmap(96)) centred_label({}, "welcomeLogo")->setPixmap(*pm);
  centred_label("ZUT Wallet", "welcomeTitle");
  centred_label("Post-Quantum Cryptocurrency Wallet", "welcomeSub");
  layout->addSpacing(30);

  auto button = [&](const QString& text, const char* name, void (ZUTWalletWindow::*slot)()) {
    auto* b = new QPushButton(text, page);
    b->setObjectName(name);
    fix_size(b, 220);
    connect(b, &QPushButton::clicked, this, slot);
    layout->addWidget(b, 0, Qt::AlignHCenter);
  };
  button("+ Create New Wallet", "btnPrimary", &ZUTWalletWindow::_create_wallet);
  button("↩ Restore from Seed", "btnSecondary", &ZUTWalletWindow::_restore_wallet);
  button("📂 Open Wallet File", "btnSecondary", &ZUTWalletWindow::_open_wallet);
  layout->addSpacing(20);
  centred_label("ML-DSA-44 Post-Quantum Signatures · SPV · Fulcrum", "welcomeInfo");
  return page;
}

void ZUTWalletWindow::_show_welcome() { stack->setCurrentIndex(0); }

// Needs `wallet` and `store` in place, as the bridge gets plain pointers to both while the window
// keeps owning them. "Connecting…" is set before the start, and the bridge's signals are queued,
// so it cannot overwrite a later connection state.
void ZUTWalletWindow::_show_wallet() {
  stack->setCurrentIndex(1);
  _refresh_ui();
  conn_label->setText("● Connecting…");
  bridge->start(wallet.get(), store.get());
  _log("Connecting to ZUT network...");
}

// `wallet` must be set already, since the store is built on it. The store is attached to its file
// before it replaces the old one, so if attaching throws, the window keeps the store it had.
void ZUTWalletWindow::use_file(const QString& path, const QString& password, std::unique_ptr<WalletLock> lock) {
  auto made = std::make_unique<WalletStore>(*wallet);
  made->attach(path.toStdString(), password.toStdString(), std::move(lock));
  _use_store(std::move(made));
}

void ZUTWalletWindow::_use_store(std::unique_ptr<WalletStore> made) {
  // Destroys the store held before, if there was one.
  store = std::move(made);
  // Beware: runs in the saver threads. The window outlives them (its destructor waits for every
  // save), and hears of every outcome.
  store->on_saved = [this](const SaveOutcome& o) {
    // Emitting is all that is done in the saver thread; the queued connection carries the texts
    // over to _on_save_done in the GUI thread. The error text is empty on success.
    emit save_done_sig(QString::fromStdString(o.path), !o.error, QString::fromStdString(o.error.value_or("")));
  };
}

// Absent in two cases: no store yet, or a store that has no file.
std::optional<QString> ZUTWalletWindow::file_path() const {
  if (!store || !store->has_file()) return std::nullopt;
  return QString::fromStdString(store->path());
}

void ZUTWalletWindow::wait_for_saves() {
  if (store) store->wait_all();
}

}  // namespace zut
