// The details dialog of the transaction behind an unspent output, as the server decodes it.
// GUI thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <optional>

#include "core/wallet.h"

class QGridLayout;
class QLineEdit;
class QPushButton;

namespace zut {

// A transaction id fit for an address: exactly 64 hex digits (either case).
bool is_txid(const QString& txid);

// The transaction's page in the block explorer, on the wallet network's host (or "mainnet"
// without a wallet); absent unless the txid passes is_txid, so a server cannot hand the browser
// an address of its choosing.
std::optional<QUrl> explorer_url(const QString& txid, const ZUTWallet* wallet);

// Every text the server sent is shown as plain text: labels never guess rich text here.
class TxDetailsDialog : public QDialog {
  Q_OBJECT

 public:
  TxDetailsDialog(QString txid, QVariantMap info, std::optional<UTXO> utxo, const ZUTWallet* wallet,
                  QWidget* parent = nullptr);

  QString txid;
  QVariantMap info;  // empty when the server gave no details
  std::optional<UTXO> utxo;
  const ZUTWallet* wallet = nullptr;  // not owned; may be null
  QLineEdit* txid_edit = nullptr;
  QPushButton* explorer_btn = nullptr;

  void _setup_ui();
  QGridLayout* _build_summary_grid();
  QWidget* _build_inputs_box();
  QWidget* _build_outputs_box();
  QWidget* _with_header(const QString& header_text, QWidget* widget);
  void _open_explorer();
  void _apply_theme();
};

}  // namespace zut
