// The main window: the frame (top bar, page stack, status bar), the wallet and its file, and the
// flows that open, save and protect the file. The pages draw the wallet (gui/pages/); the
// dialogs run their own flows (gui/dialogs/).
#pragma once

#include <QMainWindow>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/wallet.h"
#include "gui/bridge.h"
#include "gui/figures.h"
#include "gui/services.h"
#include "gui/theme.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class QTimer;
class QWidget;

namespace zut {

class WalletPage;
class WelcomePage;

class ZUTWalletWindow : public QMainWindow, public WalletServices {
  Q_OBJECT

 public:
  ZUTWalletWindow();
  ~ZUTWalletWindow() override;

  // ---- The wallet and its file ----
  ZUTWallet* wallet() const override { return _wallet.get(); }
  AsyncBridge& bridge() const override { return *_bridge; }
  WalletFiguresModel& figures() override { return *_figures; }
  // The open wallet from now on (its file comes with use_file); shown by show_wallet.
  void set_wallet(std::unique_ptr<ZUTWallet> wallet);
  // Makes `path` the open wallet's file under `password`, with the lock that keeps other programs
  // from writing it while the wallet is open.
  void use_file(const QString& path, const QString& password, std::unique_ptr<WalletLock> lock = nullptr);
  // The file's store, null while the wallet has none.
  WalletStore* store() const { return _store.get(); }
  // The wallet's file; absent while it has none.
  std::optional<QString> file_path() const;
  // Blocks until every save of the wallet file started so far has ended.
  void wait_for_saves();
  // The wallet page in front, refreshed, and the session started.
  void _show_wallet();

  // ---- What the pages are lent ----
  void _refresh_ui() override;
  void _save_wallet_async(std::function<void(const QString& error)> done = {}) override;
  void _save_wallet_as() override;
  void _log(const QString& message, const QString& color = QString(palette::SECONDARY)) override;
  void set_status(const QString& text) override;
  void flash_status(const QString& text) override;
  void idle_status() override;
  bool _set_label(LabelKind kind, const std::string& ref, const QString& label) override;

  // ---- The welcome page's flows ----
  void _create_wallet();
  void _restore_wallet();
  void _open_wallet();
  // (password, accepted); `file`, when given, is named under the prompt.
  std::pair<QString, bool> _ask_password(const QString& prompt, const QString& file = {});
  // Room for a long password in the prompt.
  static constexpr int PASSWORD_PROMPT_MIN_WIDTH = 360;

  // ---- The card's file actions ----
  void _backup_wallet();
  void _show_phrase();
  void _change_password();
  void _export_history();
  void _export_labels();
  void _import_labels();
  // Removes the labels a BIP329 file lists, where they are still the file's.
  void _remove_labels();

  // Payment links from the command line or a second process: each opens Send filled in, once a
  // wallet is open and no other dialog is in front. False when too many wait already.
  bool open_payment_link(const QString& link);
  static constexpr size_t MAX_PENDING_LINKS = 16;
  static constexpr int LINK_RETRY_MS = 500;

  // ---- The frame ----
  QStackedWidget* stack() const { return _stack; }
  WelcomePage* welcome_page() const { return _welcome; }
  WalletPage* wallet_page() const { return _page; }
  QLabel* status_label() const { return _status; }
  QLabel* conn_label() const { return _conn; }
  QLabel* block_label() const { return _block; }
  // "DEVNET" on the local network, null otherwise.
  QLabel* network_badge() const { return _network_badge; }
  // Right of the status bar while the last save of the wallet file failed: new keys would be
  // lost, and the way out.
  QWidget* unsaved_bar() const { return _unsaved_bar; }
  QLabel* unsaved_label() const { return _unsaved_label; }
  QPushButton* save_as_button() const { return _save_as; }

 signals:
  // A save of the wallet file ended; emitted from the saver threads.
  void save_done_sig(QString path, bool ok, QString error);

 private:
  void _setup_signals();
  void _setup_ui();
  void _show_welcome();
  void _update_title();

  // Bridge signal handlers; they run in the GUI thread.
  void _on_connected(const QString& server_version);
  void _on_disconnected(const QString& reason);
  void _on_balance();
  void _on_new_block(qint64 height);
  void _on_tip(qint64 height);
  void _on_unreachable();
  void _on_status(const SyncReport& report);
  void _on_error(const QString& text);
  void _on_tx_sent(const QString& txid, qint64 fee);
  // A payment the user asked for waits for the "Confirm payment" answer.
  void _on_review(quint64 id, const ReviewPtr& review, const QString& outside_label);
  // The "Payment not sent" box.
  void _on_payment_failed(const QString& reason, bool unanswered);
  // A save of the wallet file ended (GUI thread): the status bar's warning follows the file the
  // window writes now.
  void _on_save_done(const QString& path, bool ok, const QString& error);
  void _refresh_backup_bar();

  // Shared end of the create and restore flows: ask for a path, save, show the wallet.
  void _finish_new_wallet(std::unique_ptr<ZUTWallet> new_wallet, const QString& password);
  // The open wallet's store from now on; every save it makes is reported to the window.
  void _use_store(std::unique_ptr<WalletStore> made);
  // The file an export chosen as `path` writes: its link followed once, refused with a box when
  // nothing may be written there, and asked about (by its real name) when it exists. Nothing
  // when refused or not to be replaced.
  std::optional<QString> _export_target(const QString& path, const QString& what);
  // A BIP329 file read off the GUI thread, with a box to cancel a long read; nothing when it
  // was cancelled or could not be read (a box says why).
  std::optional<Bip329Read> _read_label_file(const QString& path);
  void _open_pending_links();
  // What the status bar shows when nothing is going on.
  QString _idle_text() const;

  std::unique_ptr<ZUTWallet> _wallet;
  AsyncBridge* _bridge = nullptr;
  // The wallet's file: its path, password, lock and every save of it, the loop's included.
  std::unique_ptr<WalletStore> _store;
  WalletFiguresModel* _figures = nullptr;

  QLabel* _network_badge = nullptr;
  QLabel* _conn = nullptr;
  QLabel* _block = nullptr;
  QStackedWidget* _stack = nullptr;
  WelcomePage* _welcome = nullptr;
  WalletPage* _page = nullptr;
  QLabel* _status = nullptr;
  QWidget* _unsaved_bar = nullptr;
  QLabel* _unsaved_label = nullptr;
  QPushButton* _save_as = nullptr;

  std::deque<QString> _pending_links;
  QTimer* _links_timer = nullptr;
  // Restarted by every balance report: one refresh after a burst.
  QTimer* _refresh_timer = nullptr;
  // The last "Synced with errors" status until a clean pass: the status bar falls back to it.
  QString _sync_error_status;
};

// What an import of labels did, for the summary box: counts, then the first lines with errors.
QString label_import_text(const Bip329Read& read, const ZUTWallet::LabelMerge& merge);

}  // namespace zut
