// The details dialog of a transaction, from the bytes the wallet read and checked itself and
// from the wallet's own records. GUI thread only.
#pragma once

#include <QDialog>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "core/wallet.h"
#include "core/wallet/tx_view.h"
#include "gui/bridge.h"

class QGridLayout;
class QLineEdit;
class QPushButton;

namespace zut {

class WalletServices;

// A transaction id fit for an address: exactly 64 hex digits (either case).
bool is_txid(const QString& txid);

// Whether the network's transactions have pages in the public block explorer. The local
// network's exist only on this machine: their txids must not go out to a public site.
bool has_explorer(const NetworkParams& network);
// Why "Open in Explorer" is disabled on such a network.
inline constexpr const char* NO_EXPLORER_TIP =
    "The local network (devnet) has no block explorer: its transactions exist only on this machine, "
    "and their ids are not sent to the public one.";

// The transaction's page in the block explorer, on the wallet network's host (without a wallet,
// the active network's; "mainnet" for a nameless one); absent unless the txid passes is_txid, so
// a server cannot hand the browser an address of its choosing, and absent on a network without
// an explorer.
std::optional<QUrl> explorer_url(const QString& txid, const ZUTWallet* wallet);

// What the dialog shows of a transaction: the checked reading (null when it could not be loaded:
// the dialog shows a note instead) and where the wallet's records place it.
struct TxDetails {
  std::shared_ptr<const TxView> view;
  TxStatus status;
};

// Every text is shown as plain text: labels never guess rich text here.
class TxDetailsDialog : public QDialog {
  Q_OBJECT

 public:
  TxDetailsDialog(QString txid, TxDetails details, std::optional<UTXO> utxo, const ZUTWallet* wallet,
                  QWidget* parent = nullptr);

  QString txid;
  std::shared_ptr<const TxView> view;  // null when the transaction could not be loaded
  TxStatus status;
  std::optional<UTXO> utxo;
  const ZUTWallet* wallet = nullptr;  // not owned; may be null
  // The wallet's network (the active one without a wallet) has a public explorer.
  bool explorer = true;
  QLineEdit* txid_edit = nullptr;
  QLineEdit* label_edit = nullptr;  // only when the transaction has a label
  QPushButton* copy_btn = nullptr;
  QPushButton* explorer_btn = nullptr;

  // Test seam: opens a link in the system's browser, false when none could be opened (null:
  // QDesktopServices::openUrl).
  static inline std::function<bool(const QUrl&)> _open_url;

  void _setup_ui();
  QGridLayout* _build_summary_grid();
  QWidget* _build_inputs_box();
  QWidget* _build_outputs_box();
  QWidget* _with_header(const QString& header_text, QWidget* widget);
  void _open_explorer();
  // Without a browser: a small box with the link to select or copy.
  void _show_link(const QUrl& url);
  void _apply_theme();
};

// From a double-click to the dialog: the transaction is fetched and checked once per run, and
// where it stands is worked out at each show.
class TxDetailsFlow : public QObject {
  Q_OBJECT

 public:
  TxDetailsFlow(WalletServices& services, QWidget* parent);

  // Shows the transaction's details, fetching it first when it was not read yet. `coin`, when
  // given, is the wallet's coin of it that was chosen.
  void open(const QString& txid, const std::optional<UTXO>& coin = std::nullopt);
  // Checked transactions by txid, and the fetches under way.
  const std::map<QString, TxViewPtr>& cache() const { return _tx_cache; }
  const std::set<QString>& fetching() const { return _fetching; }
  // The coin chosen for the fetch under way, if any.
  const std::optional<UTXO>& pending() const { return _pending_utxo; }
  // A fetch came back (null: it or its check failed).
  void _on_tx_info(const QString& txid, const TxViewPtr& view);

 private:
  void _show(const QString& txid, const TxViewPtr& view, const std::optional<UTXO>& coin);

  WalletServices& _services;
  QWidget* _parent;
  std::map<QString, TxViewPtr> _tx_cache;
  std::set<QString> _fetching;
  std::optional<UTXO> _pending_utxo;
};

}  // namespace zut
