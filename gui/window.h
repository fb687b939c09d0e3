// The main window: frame, top bar, welcome page, wallet page, status bar.
#pragma once

#include <QIcon>
#include <QMainWindow>
#include <QMessageBox>
#include <QPixmap>
#include <QString>
#include <QVariantMap>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/transaction.h"
#include "core/wallet.h"
#include "gui/bridge.h"
#include "gui/theme.h"

class QLabel;
class QLineEdit;
class QTableWidgetItem;
class QTimer;
class QPushButton;
class QStackedWidget;
class QTableWidget;
class QTextEdit;
class QWidget;

namespace zut {

class HistoryTab;
class QuantumBar;

// From this chain height on, SegWit and post-quantum addresses can be created.
inline constexpr int64_t PQ_HEIGHT = 50'000;

// Start-up directories, filled by init_app_dirs().
extern QString APP_ROOT;
extern QString WALLETS_DIR;

// Run from the build tree: the repository root; installed: the directory of the executable.
QString get_app_root();
// $XDG_DATA_HOME/zut-wallet/wallets (~/.local/share/zut-wallet/wallets by default).
QString user_wallets_dir();
// Computes APP_ROOT and WALLETS_DIR and creates the wallets directory: the repository's wallets/
// when run from the build tree, else the user's data folder. The environment variable
// ZUT_WALLETS_DIR, when set, replaces the wallets directory (tests never write into the repo).
// On the local network the wallets go to a "devnet" folder inside it. Call after use_network.
void init_app_dirs();
// The window's one option.
inline constexpr const char* DEVNET_OPTION = "--devnet";
// Takes the window's one option out of argv before Qt reads the rest (argc follows; argv stays
// null-terminated): DEVNET_OPTION, the local network; none, the main one. InvalidValue for the
// option given twice or with a value.
const NetworkParams& take_network_option(int& argc, char** argv);
// Full path of an existing asset file, or empty text.
QString get_asset_path(const QString& filename);
// logo.png scaled into a size × size square, or absent.
std::optional<QPixmap> get_logo_pixmap(int size = 32);
// icon.ico, else logo.png, else a null icon.
QIcon get_app_icon();
QString format_unconfirmed(int64_t amount);

// Coins with the given number of decimals, no unit, as the core's coins_text writes them.
QString format_coins(int64_t amount, int decimals = 8);
// Thousands separated by commas: 50000 → "50,000".
QString with_commas(int64_t n);
// "Legacy", "SegWit" or "PQ".
QString kind_label(AddressKind kind);
// How the network's addresses of a kind begin, for hints: "R", "zut1q", "zut1z" on the main
// network.
QString address_start(AddressKind kind, const NetworkParams& network = active_network());
// What the "Confirm payment" box says of a signed payment or move; `label`, the user's label of
// the destination, gets a line of its own when there is one.
// `from_outside`: the label is on an address that is not the wallet's, so it came from a file or
// a link and says nothing the wallet checked.
QString review_text(const PaymentReview& review, const QString& label = {}, bool from_outside = false);
// The "Confirm payment" box: true when the user chose Send (Cancel is the default).
bool confirm_payment(QWidget* parent, const PaymentReview& review, const QString& label = {},
                     bool from_outside = false);
// What an import of labels did, for the summary box: counts, then the first lines with errors.
QString label_import_text(const Bip329Read& read, const ZUTWallet::LabelMerge& merge);

// What the tables showed at their last build; equal fingerprints skip the rebuild.
struct TablesFingerprint {
  size_t address_count = 0;
  size_t utxo_count = 0;
  int64_t confirmed = 0;
  int64_t unconfirmed = 0;
  std::optional<AddressKind> filter;
  uint64_t history_generation = 0;  // exposure markers follow the history
  uint64_t labels_generation = 0;
  QString search;  // the address table's search box
  bool operator==(const TablesFingerprint&) const = default;
};

// Members are public: the window is a plain record of its widgets and state, read by the tests
// and the benchmark.
class ZUTWalletWindow : public QMainWindow {
  Q_OBJECT

 public:
  ZUTWalletWindow();
  ~ZUTWalletWindow() override;

  std::unique_ptr<ZUTWallet> wallet;
  AsyncBridge* bridge = nullptr;
  // The wallet's file: its path, password, lock and every save of it, the loop's included.
  std::unique_ptr<WalletStore> store;
  // Makes `path` the open wallet's file under `password`, with the lock that keeps other programs
  // from writing it while the wallet is open.
  void use_file(const QString& path, const QString& password, std::unique_ptr<WalletLock> lock = nullptr);
  // The wallet's file; absent while it has none.
  std::optional<QString> file_path() const;
  // Blocks until every save of the wallet file started so far has ended.
  void wait_for_saves();
  std::vector<std::string> _addr_rows;
  std::vector<UTXO> _utxo_rows;
  // Checked transactions by txid, for the run; where they stand is worked out at each show.
  std::map<QString, TxViewPtr> _tx_cache;
  std::optional<UTXO> _pending_utxo;
  std::set<QString> _tx_fetching;  // txids whose fetch is under way

  // Frame.
  QLabel* network_badge = nullptr;  // "DEVNET" on the local network, absent otherwise
  QLabel* conn_label = nullptr;
  QLabel* block_label = nullptr;
  QStackedWidget* stack = nullptr;
  QWidget* welcome_page = nullptr;
  QWidget* wallet_page = nullptr;
  QLabel* status_label = nullptr;
  // Right of the status bar while the last save of the wallet file failed: new keys would be
  // lost, and the way out.
  QWidget* unsaved_bar = nullptr;
  QLabel* unsaved_label = nullptr;
  QPushButton* save_as_btn = nullptr;

  // Wallet page.
  QLabel* bal_label = nullptr;
  QLabel* unconf_label = nullptr;
  QLabel* immature_label = nullptr;
  QPushButton* send_btn = nullptr;
  QPushButton* recv_btn = nullptr;
  QPushButton* btn_new_addr = nullptr;
  QPushButton* btn_del_addr = nullptr;
  std::map<std::optional<AddressKind>, QPushButton*> _filter_btns;
  std::optional<AddressKind> _addr_filter;
  QLabel* _filter_balance = nullptr;
  QTableWidget* addr_table = nullptr;
  QTableWidget* utxo_table = nullptr;
  // The label columns, last in each table; the search box over addresses and labels.
  static constexpr int ADDR_LABEL_COLUMN = 3;
  static constexpr int UTXO_LABEL_COLUMN = 4;
  QLineEdit* addr_search = nullptr;
  QPushButton* labels_export_btn = nullptr;
  QPushButton* labels_import_btn = nullptr;
  QPushButton* labels_remove_btn = nullptr;
  QLabel* addr_hint = nullptr;
  QTextEdit* console = nullptr;
  HistoryTab* history_tab = nullptr;
  // Quantum safety: the line under the balance, and the addresses marked exposed.
  QuantumBar* quantum_bar = nullptr;
  std::set<std::string> _exposed_addrs;
  // Backups and secrets: the line shown while post-quantum keys are in no checked backup, and
  // the card's actions.
  QWidget* backup_bar = nullptr;
  QLabel* backup_label = nullptr;
  QPushButton* backup_now_btn = nullptr;
  QPushButton* backup_btn = nullptr;
  QPushButton* phrase_btn = nullptr;
  QPushButton* passwd_btn = nullptr;
  std::optional<TablesFingerprint> _tables_fp;
  // What the quantum line was last computed from (tables, tip, library): it scans the whole
  // history, so it is not redone on a refresh that changed none of them.
  std::optional<std::tuple<TablesFingerprint, int64_t, bool>> _quantum_key;
  bool _pq_unlocked = false;
  bool _pq_lib_ok = false;
  int64_t _pq_remaining = 0;

  void _setup_signals();
  void _setup_ui();
  void _apply_theme();
  // Return on buttons, tables as one tab stop, the wallet page's shortcuts (keyboard.cpp).
  void _setup_keyboard();
  QWidget* _build_welcome_page();
  QWidget* _build_wallet_page();
  void _show_welcome();
  void _show_wallet();

  void _refresh_ui();
  void _log(const QString& msg, const QString& color = QString(palette::SECONDARY));
  void _show_addr_context_menu(const QPoint& pos);
  void _copy_address(const QString& address);
  void _set_addr_filter(const std::optional<AddressKind>& ftype);

  // Welcome-page actions.
  void _create_wallet();
  void _restore_wallet();
  void _open_wallet();
  // `file`, when given, is named under the prompt.
  std::pair<QString, bool> _ask_password(const QString& prompt, const QString& file = {});
  // Room for a long password in the prompt.
  static constexpr int PASSWORD_PROMPT_MIN_WIDTH = 360;

  // Actions whose behaviour comes with later work; wired now.
  void _send();
  // Send with its address field holding `link` (a payment link, read as the user's paste is).
  void _send_to(const QString& link);
  void _receive();
  // Payment links from the command line or a second process: each opens Send filled in, once a
  // wallet is open and no other dialog is in front. False when too many wait already.
  bool open_payment_link(const QString& link);
  void _open_pending_links();
  std::deque<QString> _pending_links;
  static constexpr size_t MAX_PENDING_LINKS = 16;
  static constexpr int LINK_RETRY_MS = 500;
  QTimer* _links_timer = nullptr;
  void _on_new_addr_clicked();
  // Creation of one kind behind the activation checks (used when a kind filter is on).
  void _try_new_address(AddressKind addr_type);
  // Creation without checks: console line, background save, refresh. A post-quantum address is
  // shown only once the file holds its key, and dropped again when the write fails.
  void _new_address(AddressKind addr_type = AddressKind::p2pkh);
  void _on_del_addr_clicked();
  // Asks the server about addresses just made, so that they are known (and can be deleted
  // again) without waiting for the next block.
  void _check_new_addresses(const std::vector<std::string>& addresses);
  void _on_addresses_checked(const QStringList& addresses);
  // Addresses whose reading was asked for and has not come back yet.
  std::set<std::string> _checking_addrs;
  void _on_utxo_double_click(int row, int column);
  // The History tab: new rows when the history or the tip changed; a row's details.
  void _refresh_history();
  void _open_tx_details(const QString& txid);
  // Quantum safety: the totals line and the exposed set; the move's dialog and request.
  void _refresh_quantum(int64_t height);
  void _mark_exposed(int row, const std::string& address);
  void _move_to_pq();

  // Bridge signal handlers; they run in the GUI thread.
  void _on_connected(const QString& server_version);
  void _on_disconnected(const QString& reason);
  void _on_balance(qint64 confirmed, qint64 unconfirmed);
  void _on_new_block(qint64 height);
  void _on_status(const SyncReport& report);
  void _on_error(const QString& text);
  void _on_tx_sent(const QString& txid, qint64 fee);
  // A payment the user asked for waits for the "Confirm payment" answer.
  void _on_review(quint64 id, const ReviewPtr& review);
  // The "Payment not sent" box.
  void _on_payment_failed(const QString& reason, bool unanswered);
  void _on_tx_info(const QString& txid, const TxViewPtr& view);
  void _on_tip(qint64 height);
  void _on_unreachable();
  // Null `view`: the note instead of the details.
  void _show_tx_details(const QString& txid, const TxViewPtr& view, const std::optional<UTXO>& utxo);
  // Saves the wallet file in a saver thread; a failure becomes a console line and the status
  // bar's warning. `done`, when given, runs in the GUI thread once the save has ended, with the
  // save's error text (empty on success).
  void _save_wallet_async(std::function<void(const QString& error)> done = {});
  // A save of the wallet file ended (GUI thread): the status bar's warning follows the file the
  // window writes now; a success lists the post-quantum addresses it put on disk.
  void _on_save_done(const QString& path, bool ok, const QString& error);
  // Asks for a new file, writes the wallet there and makes it the wallet's file, lock included.
  void _save_wallet_as();
  // Backups and secrets (secrets.cpp): a checked copy of the file elsewhere, the phrase after the
  // password, the file re-encrypted under a new password.
  void _backup_wallet();
  void _export_history();
  void _show_phrase();
  void _change_password();
  void _refresh_backup_bar();
  // Labels (labels.cpp): edited in place in the address table and the History tab, saved like
  // every other change of the file; BIP329 export and import from the wallet page.
  void _edit_addr_label(int row);
  void _on_addr_item_changed(QTableWidgetItem* item);
  void _set_tx_label(const QString& txid, const QString& label);
  // Sets a label and saves; false (after saying why) when the wallet refuses it.
  bool _set_label(LabelKind kind, const std::string& ref, const QString& label);
  void _export_labels();
  void _import_labels();
  // The file an export chosen as `path` writes: its link followed once, refused with a box when
  // nothing may be written there, and asked about (by its real name) when it exists. Nothing
  // when refused or not to be replaced.
  std::optional<QString> _export_target(const QString& path, const QString& what);
  // Removes the labels a BIP329 file lists, where they are still the file's.
  void _remove_labels();
  // A BIP329 file read off the GUI thread, with a box to cancel a long read; nothing when it
  // was cancelled or could not be read (a box says why).
  std::optional<Bip329Read> _read_label_file(const QString& path);
  bool _filling_tables = false;  // the tables' own changes are no edits
  // The last save of the wallet's file failed.
  bool _save_failing = false;
  // Post-quantum addresses the last table build left out: no save holds their keys yet.
  size_t _unsaved_rows = 0;

  // The last "Synced with errors" status until a clean pass: the status bar falls back to it.
  QString _sync_error_status;
  // What the status bar shows when nothing is going on.
  QString _idle_status() const { return _sync_error_status.isEmpty() ? QStringLiteral("Ready") : _sync_error_status; }

  // Restarted by every balance report: one refresh after a burst.
  QTimer* _refresh_timer = nullptr;

 signals:
  // A save of the wallet file ended; emitted from the saver threads.
  void save_done_sig(QString path, bool ok, QString error);

 private:
  // Shared end of the create and restore flows: ask for a path, save, show the wallet.
  void _finish_new_wallet(std::unique_ptr<ZUTWallet> new_wallet, const QString& password);
  // The open wallet's store from now on; every save it makes is reported to the window.
  void _use_store(std::unique_ptr<WalletStore> made);
  void _new_pq_address();
  void _rebuild_tables(int64_t height);
};

// The cause of a failed write in plain words: the system's for a file error, else the message.
QString failure_reason(const std::exception& e);
// Why a new wallet could not be written at `path`: the folder and the cause in plain words.
QString save_failure_text(const QString& path, const std::exception& e);

// Modal message box that shows its text as plain text (texts from files and the core are never
// markup).
void show_message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);

}  // namespace zut
