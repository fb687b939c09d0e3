// Transaction details: the fetch on double-click and the details dialog. GUI thread only; the
// fetch itself runs in the loop thread and comes back as tx_info_sig.
#include "gui/tx_details.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>
#include <cmath>
#include <limits>
#include <utility>

#include "core/settings.h"
#include "gui/theme.h"
#include "gui/window.h"

namespace zut {

namespace {

// The decoded transaction is untrusted: every member is checked for its type where it is read,
// and a member of the wrong type counts as missing.
bool is_map(const QVariant& v) { return v.userType() == QMetaType::QVariantMap; }
bool is_list(const QVariant& v) { return v.userType() == QMetaType::QVariantList; }
bool is_text(const QVariant& v) { return v.userType() == QMetaType::QString; }

std::optional<double> as_number(const QVariant& v) {
  switch (v.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double: return v.toDouble();
    default: return std::nullopt;
  }
}

// Whole numbers only; one that arrived as a double (2500.0) counts.
std::optional<int64_t> as_int(const QVariant& v) {
  switch (v.userType()) {
    case QMetaType::Int:
    case QMetaType::LongLong: return v.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      // An unsigned value above the int64_t maximum would turn negative in the cast below, so it
      // counts as not a number.
      if (v.toULongLong() > static_cast<qulonglong>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(v.toULongLong());
    case QMetaType::Double: {
      const double d = v.toDouble();
      // The bound lies just under 2^63 (about 9.223e18), because casting a double outside the
      // int64_t range is undefined. So 2500.0 passes, while 2500.5, 1e19, infinity and NaN do not.
      if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    default: return std::nullopt;
  }
}

// A number as the server gave it: integers in plain digits, fractions as they came.
QString number_text(const QVariant& v) {
  // The integer path comes first because the 'g' format switches to an exponent for large values:
  // 1e15 prints as 1000000000000000 here, but would be "1e+15" below. Callers check for a number
  // beforehand, since anything else would print as 0.
  if (auto i = as_int(v)) return QString::number(*i);
  return QString::number(v.toDouble(), 'g', 15);
}

QString coins_text(double coins) { return QString::number(coins, 'f', 8); }

// First 16 characters, "..." and the last 8, counted in code points so that no character is cut.
QString shorten(const QString& s) {
  const QVector<uint> cps = s.toUcs4();
  // A shortened text has 16 + 3 + 8 = 27 characters, so cutting starts at 29, where it first saves
  // something. A 64-character txid comes out as 27.
  if (cps.size() <= 28) return s;
  return QString::fromUcs4(cps.constData(), 16) + "..." + QString::fromUcs4(cps.constData() + cps.size() - 8, 8);
}

QLabel* plain_label(const QString& text, const char* object_name = nullptr) {
  auto* label = new QLabel;
  // The format is set before the text because a QLabel otherwise detects rich text by itself, and
  // markup in a server's string would be rendered.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  if (object_name) label->setObjectName(object_name);
  return label;
}

QTextEdit* plain_box(const QString& text, int max_height) {
  auto* box = new QTextEdit;
  box->setObjectName("txList");
  box->setReadOnly(true);
  box->setAcceptRichText(false);
  box->setPlainText(text);
  box->setMaximumHeight(max_height);
  return box;
}

// A missing or mistyped "vin" becomes an empty list, so callers can loop over it and count it
// without a check of their own.
QVariantList vin_of(const QVariantMap& info) {
  const QVariant v = info.value("vin");
  return is_list(v) ? v.toList() : QVariantList{};
}

QVariantList vout_of(const QVariantMap& info) {
  const QVariant v = info.value("vout");
  return is_list(v) ? v.toList() : QVariantList{};
}

// The output's addresses: the "addresses" array when it holds any text, else the one "address".
QStringList output_addresses(const QVariantMap& output) {
  const QVariant spk_v = output.value("scriptPubKey");
  const QVariantMap spk = is_map(spk_v) ? spk_v.toMap() : QVariantMap{};
  QStringList addresses;
  if (const QVariant list = spk.value("addresses"); is_list(list))
    for (const QVariant& a : list.toList())
      if (is_text(a)) addresses << a.toString();
  // The single "address" is read only when the array gave nothing, so an output carrying both
  // members does not list its address twice.
  if (addresses.isEmpty())
    if (const QVariant one = spk.value("address"); is_text(one) && !one.toString().isEmpty())
      addresses << one.toString();
  return addresses;
}

// The first of the members that is a non-zero integer.
std::optional<int64_t> first_nonzero(const QVariantMap& info, std::initializer_list<const char*> keys) {
  // The order of the keys is the order of preference, and zero counts as absent: a "blocktime" of
  // 0 with a "time" of 1700000000 yields the latter.
  for (const char* key : keys)
    if (auto v = as_int(info.value(key)); v && *v != 0) return v;
  return std::nullopt;
}

}  // namespace

// Exactly 64 ASCII hex digits in either case. The ranges are spelled out because QChar::isDigit
// would also accept digits of other scripts. explorer_url relies on this check before it puts the
// txid into a path.
bool is_txid(const QString& txid) {
  if (txid.size() != 64) return false;
  for (QChar c : txid) {
    const char16_t u = c.unicode();
    if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F'))) return false;
  }
  return true;
}

std::optional<QUrl> explorer_url(const QString& txid, const ZUTWallet* wallet) {
  if (!is_txid(txid)) return std::nullopt;
  // The network name becomes the first label of the host. Without a wallet, or with an unnamed
  // network, the mainnet explorer is used.
  QString network = wallet ? QString::fromStdString(wallet->network.name) : QString();
  if (network.isEmpty()) network = "mainnet";
  QUrl url;
  url.setScheme("https");
  url.setHost(network + "." + settings::EXPLORER_DOMAIN);
  url.setPath("/tx/" + txid);
  return url;
}

// The wallet may be null: no output is then marked as own and the explorer link falls back to
// mainnet. It is a borrowed pointer that is read again when the explorer button is clicked, so it
// has to outlive the dialog.
TxDetailsDialog::TxDetailsDialog(QString txid_, QVariantMap info_, std::optional<UTXO> utxo_, const ZUTWallet* wallet_,
                                 QWidget* parent)
    : QDialog(parent), txid(std::move(txid_)), info(std::move(info_)), utxo(std::move(utxo_)), wallet(wallet_) {
  setWindowTitle("Transaction Details");
  setMinimumWidth(540);
  _setup_ui();
  _apply_theme();
}

void TxDetailsDialog::_setup_ui() {
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(10);
  layout->addWidget(plain_label("Transaction ID:"));

  auto* id_row = new QHBoxLayout;
  txid_edit = new QLineEdit(txid);
  txid_edit->setObjectName("monoEdit");
  txid_edit->setReadOnly(true);
  // Shows the start of the txid when the field is too narrow for all 64 characters.
  txid_edit->setCursorPosition(0);
  auto* copy_btn = new QPushButton("Copy");
  connect(copy_btn, &QPushButton::clicked, this, [this] { QApplication::clipboard()->setText(txid); });
  id_row->addWidget(txid_edit);
  id_row->addWidget(copy_btn);
  layout->addLayout(id_row);

  // The outputs decide whether there is a breakdown to show. The empty map passed after a failed
  // fetch takes the other branch, which leaves the txid and the explorer button usable.
  if (!vout_of(info).isEmpty()) {
    layout->addLayout(_build_summary_grid());
    layout->addWidget(_build_inputs_box());
    layout->addWidget(_build_outputs_box());
  } else {
    QLabel* note = plain_label(
        "Detailed breakdown is not available from the connected server.\n"
        "Open this transaction in the block explorer for full details.",
        "noteLabel");
    note->setWordWrap(true);
    layout->addWidget(note);
  }

  auto* buttons = new QHBoxLayout;
  explorer_btn = new QPushButton("🌐 Open in Explorer");
  explorer_btn->setObjectName("btnSecondary");
  connect(explorer_btn, &QPushButton::clicked, this, &TxDetailsDialog::_open_explorer);
  auto* close_btn = new QPushButton("Close");
  connect(close_btn, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(explorer_btn);
  buttons->addStretch();
  buttons->addWidget(close_btn);
  layout->addLayout(buttons);
}

QGridLayout* TxDetailsDialog::_build_summary_grid() {
  auto* grid = new QGridLayout;

  QLabel* status;
  // A missing, mistyped or negative count falls into the unconfirmed branch, just like 0.
  const int64_t c = as_int(info.value("confirmations")).value_or(0);
  if (c > 0) {
    status = plain_label(with_commas(c) + " confirmation(s)", "fieldValue");
    status->setStyleSheet(status_value_qss(true));
  } else {
    status = plain_label("Unconfirmed (in mempool)", "fieldValue");
    status->setStyleSheet(status_value_qss(false));
  }

  // The output's own height first; a height of 0 or less means none (unconfirmed).
  std::optional<int64_t> height;
  // A wallet output that is still at height 0 does not hide a height the server reports: with 0
  // here and 1500 in the reply, 1500 is shown.
  if (utxo && utxo->height > 0)
    height = utxo->height;
  else
    height = as_int(info.value("height"));
  const QString height_text = height && *height > 0 ? with_commas(*height) : QString("—");

  QString time_text = "Pending";
  if (auto t = first_nonzero(info, {"blocktime", "time"})) {
    const QDateTime when = QDateTime::fromSecsSinceEpoch(*t, Qt::LocalTime);
    // A year outside 1..9999 would not fit the four-digit form: treat it as no time.
    if (when.isValid() && when.date().year() >= 1 && when.date().year() <= 9999)
      time_text = when.toString("yyyy-MM-dd HH:mm:ss");
  }

  QString size_text = "—";
  // "size" is preferred. "vsize" is tried only when "size" is missing, not a number or zero, and
  // the dash stays when neither helps.
  for (const char* key : {"size", "vsize"}) {
    const QVariant v = info.value(key);
    if (auto n = as_number(v); n && *n != 0) {
      size_text = number_text(v) + " bytes";
      break;
    }
  }

  const std::pair<const char*, QLabel*> rows[] = {
      {"Status:", status},
      {"Block height:", plain_label(height_text, "fieldValue")},
      {"Time:", plain_label(time_text, "fieldValue")},
      {"Size:", plain_label(size_text, "fieldValue")},
  };
  int r = 0;
  for (const auto& [label, value] : rows) {
    grid->addWidget(plain_label(label, "fieldLabel"), r, 0);
    grid->addWidget(value, r, 1);
    ++r;
  }
  return grid;
}

QWidget* TxDetailsDialog::_build_inputs_box() {
  const QVariantList vin = vin_of(info);
  QString text;
  // A coinbase input spends no earlier output, so it has no txid and index to list. Looking at the
  // first input is enough, as a coinbase transaction has just that one.
  if (!vin.isEmpty() && is_map(vin.front()) && vin.front().toMap().contains("coinbase")) {
    text = "⛏  Coinbase — newly generated coins (block reward)";
  } else if (!vin.isEmpty()) {
    QStringList lines;
    for (const QVariant& item : vin) {
      // An entry that is not a map still gets its line, "?:?", so the number of lines agrees with
      // the count in the header.
      const QVariantMap input = is_map(item) ? item.toMap() : QVariantMap{};
      const QVariant id = input.value("txid");
      const auto index = as_int(input.value("vout"));
      lines << (is_text(id) ? shorten(id.toString()) : QString("?")) + ":" +
                   (index ? QString::number(*index) : QString("?"));
    }
    text = lines.join('\n');
  } else {
    text = "—";
  }
  return _with_header(QString("Inputs (%1):").arg(vin.size()), plain_box(text, 80));
}

QWidget* TxDetailsDialog::_build_outputs_box() {
  const QVariantList vout = vout_of(info);
  double total = 0;
  QStringList lines;
  for (const QVariant& item : vout) {
    const QVariantMap output = is_map(item) ? item.toMap() : QVariantMap{};
    // An output without a usable value is listed with 0.00000000 and adds nothing to the total.
    const double value = as_number(output.value("value")).value_or(0);
    total += value;
    const QStringList addresses = output_addresses(output);
    // One own address is enough to mark the output, and once it is found is_mine is not called for
    // the rest.
    bool mine = false;
    if (wallet)
      for (const QString& a : addresses) mine = mine || wallet->is_mine(a.toStdString());
    const auto n = as_int(output.value("n"));
    // All four texts go into a single arg() call, which replaces the markers in one pass. With
    // chained calls, a "%4" inside a server-supplied address would be taken for a marker and
    // filled in.
    lines << QString("%1 #%2  %3 ZUT  →  %4")
                 .arg(mine ? "🟢" : "  ", n ? QString::number(*n) : QString("?"), coins_text(value),
                      addresses.isEmpty() ? QString("(non-standard / unspendable)") : addresses.join(", "));
  }
  const QString text = lines.isEmpty() ? QString("—") : lines.join('\n');
  // Chaining is fine here, since both arguments are formatted numbers and cannot contain a marker.
  return _with_header(QString("Outputs (%1) — total %2 ZUT:").arg(vout.size()).arg(coins_text(total)),
                      plain_box(text, 110));
}

QWidget* TxDetailsDialog::_with_header(const QString& header_text, QWidget* widget) {
  auto* container = new QWidget;
  auto* layout = new QVBoxLayout(container);
  // No margins of its own, so the header and box line up with the dialog's other rows.
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  layout->addWidget(plain_label(header_text, "fieldLabel"));
  layout->addWidget(widget);
  return container;
}

void TxDetailsDialog::_open_explorer() {
  const auto url = explorer_url(txid, wallet);
  // A txid that fails the check opens nothing. The button itself carries the message and stays
  // disabled, as another click would end the same way.
  if (!url) {
    explorer_btn->setText("⚠ Transaction ID is not valid");
    explorer_btn->setEnabled(false);
    return;
  }
  QDesktopServices::openUrl(*url);
}

void TxDetailsDialog::_apply_theme() { install_sheet(this, TX_DETAILS_QSS); }

// ---- The window's side ----

void ZUTWalletWindow::_on_utxo_double_click(int row, int) {
  if (row < 0 || static_cast<size_t>(row) >= _utxo_rows.size()) return;
  // A copy, not a reference: the details dialog runs its own event loop, and _utxo_rows may change
  // while it is open.
  const UTXO utxo = _utxo_rows[row];
  const QString txid = QString::fromStdString(utxo.txid);
  // Only non-empty replies enter the cache, so after a failed fetch the next double-click asks the
  // server again.
  if (auto it = _tx_cache.find(txid); it != _tx_cache.end()) {
    _show_tx_details(txid, it->second, utxo);
    return;
  }
  // Set even when a request for this txid is already running, so that the reply opens with the
  // output clicked last. It holds one output only; a reply for another txid falls back to the row
  // search in _on_tx_info.
  _pending_utxo = utxo;
  status_label->setText("Loading transaction details...");
  // One request per txid at a time: a second double-click before the reply would otherwise
  // open the same dialog twice. A request the bridge drops (no loop yet) is not counted.
  if (_tx_fetching.count(txid) || !bridge->loop_ready()) return;
  _tx_fetching.insert(txid);
  bridge->fetch_tx_info(txid);
}

void ZUTWalletWindow::_on_tx_info(const QString& txid, const QVariantMap& tx) {
  // Cleared before any box or dialog opens and for failed replies too, otherwise this txid could
  // not be requested again.
  _tx_fetching.erase(txid);
  status_label->setText(_idle_status());
  // Read after the warning box: replies delivered while it is open may replace it.
  auto pending = [&]() -> std::optional<UTXO> {
    if (_pending_utxo && QString::fromStdString(_pending_utxo->txid) == txid) return _pending_utxo;
    return std::nullopt;
  };
  if (tx.isEmpty()) {
    show_message(this, QMessageBox::Warning, "Transaction",
                 "Could not load transaction details from the server.\nYou can still open it in the block explorer.");
    _show_tx_details(txid, {}, pending());
    return;
  }
  _tx_cache[txid] = tx;
  std::optional<UTXO> utxo = pending();
  // The first row with this txid is taken, so when a transaction has several outputs in the table,
  // the topmost one supplies the height.
  if (!utxo)
    for (const UTXO& u : _utxo_rows)
      if (QString::fromStdString(u.txid) == txid) {
        utxo = u;
        break;
      }
  _show_tx_details(txid, tx, utxo);
}

void ZUTWalletWindow::_show_tx_details(const QString& txid, const QVariantMap& tx, const std::optional<UTXO>& utxo) {
  // The dialog lives on the stack and exec() returns only once it is closed, so callers continue
  // after the user is done with it.
  TxDetailsDialog dialog(txid, tx, utxo, wallet.get(), this);
  dialog.exec();
}

}  // namespace zut
