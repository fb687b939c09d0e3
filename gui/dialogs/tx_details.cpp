// Transaction details: the fetch on double-click and the details dialog. GUI thread only; the
// fetch itself runs in the loop thread and comes back as tx_info_sig.
#include "gui/dialogs/tx_details.h"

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
#include <algorithm>
#include <utility>
#include <vector>

#include "core/amount.h"
#include "core/settings.h"
#include "gui/feedback.h"
#include "gui/theme.h"
#include "core/wallet/history.h"
#include "gui/bridge.h"
#include "gui/format.h"
#include "gui/services.h"

namespace zut {

namespace {

QString coins(int64_t amount) { return QString::fromStdString(coins_text(amount)); }

// First 16 characters, "..." and the last 8, counted in code points so that no character is cut.
QString shorten(const QString& s) {
  const QVector<uint> cps = s.toUcs4();
  // The short form has 16 + 3 + 8 = 27 characters, so cutting a text of 28 would save just one. A
  // 64-digit transaction ID comes out as 27 characters.
  if (cps.size() <= 28) return s;
  return QString::fromUcs4(cps.constData(), 16) + "..." + QString::fromUcs4(cps.constData() + cps.size() - 8, 8);
}

// Labels and addresses are text from outside this dialog. PlainText shows something like "<b>" as
// typed, where QLabel's default format would guess and might render it. The label has no parent
// until a layout takes it.
QLabel* plain_label(const QString& text, const char* object_name = nullptr) {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  if (object_name) label->setObjectName(object_name);
  return label;
}

// The multi-line counterpart of plain_label: setPlainText keeps markup literal, and text taller
// than max_height scrolls inside the box.
QTextEdit* plain_box(const QString& text, int max_height) {
  auto* box = new QTextEdit;
  box->setObjectName("txList");
  box->setReadOnly(true);
  box->setAcceptRichText(false);
  box->setPlainText(text);
  box->setMaximumHeight(max_height);
  return box;
}

}  // namespace

// Exactly 64 hex digits in either case. size() counts UTF-16 units, which equals characters here
// because every accepted one is ASCII. explorer_url relies on this check to keep characters such
// as "/" or "?" out of the path it builds.
bool is_txid(const QString& txid) {
  if (txid.size() != 64) return false;
  for (QChar c : txid) {
    const char16_t u = c.unicode();
    if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F'))) return false;
  }
  return true;
}

// Devnet is the one case without an explorer. The answer decides the button's state and whether
// the messages mention the explorer at all.
bool has_explorer(const NetworkParams& network) { return !is_devnet(network); }

std::optional<QUrl> explorer_url(const QString& txid, const ZUTWallet* wallet) {
  // An open wallet's own network wins over the active one, so the link points to the chain the
  // wallet is on.
  const NetworkParams& params = wallet ? wallet->network : active_network();
  if (!is_txid(txid) || !has_explorer(params)) return std::nullopt;
  QString network = QString::fromStdString(params.name);
  // The name becomes the first part of the host, so an empty one would leave a host that starts
  // with a dot.
  if (network.isEmpty()) network = "mainnet";
  QUrl url;
  url.setScheme("https");
  url.setHost(network + "." + settings::EXPLORER_DOMAIN);
  url.setPath("/tx/" + txid);
  return url;
}

// details is taken apart by the initialisers, and _setup_ui reads the resulting members, so it has
// to run after them. The wallet is only borrowed: it may be null, and otherwise must outlive the
// dialog, because the explorer button reads it on a later click.
TxDetailsDialog::TxDetailsDialog(QString txid_, TxDetails details, std::optional<UTXO> utxo_, const ZUTWallet* wallet_,
                                 QWidget* parent)
    : QDialog(parent),
      txid(std::move(txid_)),
      view(std::move(details.view)),
      status(std::move(details.status)),
      utxo(std::move(utxo_)),
      wallet(wallet_),
      explorer(has_explorer(wallet_ ? wallet_->network : active_network())) {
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
  // Setting the text leaves the cursor at its end; moving it to 0 makes a field too narrow for the
  // ID show its beginning.
  txid_edit->setCursorPosition(0);
  copy_btn = new QPushButton("Copy");
  connect(copy_btn, &QPushButton::clicked, this, [this] {
    QApplication::clipboard()->setText(txid);
    show_copied(copy_btn);
  });
  id_row->addWidget(txid_edit);
  id_row->addWidget(copy_btn);
  layout->addLayout(id_row);
  // The row appears only when the wallet holds a label for this transaction. Without a wallet the
  // label counts as empty.
  if (const std::string label = wallet ? wallet->tx_label(txid.toStdString()) : std::string(); !label.empty()) {
    // A line edit: one line however long, selectable, and never markup.
    auto* label_row = new QHBoxLayout;
    label_row->addWidget(plain_label("Label:", "fieldLabel"));
    label_edit = new QLineEdit(QString::fromStdString(label));
    label_edit->setObjectName("txLabel");
    label_edit->setReadOnly(true);
    label_edit->setCursorPosition(0);
    label_row->addWidget(label_edit, 1);
    layout->addLayout(label_row);
  }

  // A null view means the server gave no breakdown. The builders below dereference view without a
  // check, so they may be called only in this branch.
  if (view) {
    layout->addLayout(_build_summary_grid());
    layout->addWidget(_build_inputs_box());
    layout->addWidget(_build_outputs_box());
  } else {
    QLabel* note = plain_label(explorer ? "Detailed breakdown is not available from the connected server.\n"
                                          "Open this transaction in the block explorer for full details."
                                        : "Detailed breakdown is not available from the connected server.",
                               "noteLabel");
    note->setWordWrap(true);
    layout->addWidget(note);
  }

  auto* buttons = new QHBoxLayout;
  explorer_btn = new QPushButton("🌐 Open in Explorer");
  explorer_btn->setObjectName("btnSecondary");
  connect(explorer_btn, &QPushButton::clicked, this, &TxDetailsDialog::_open_explorer);
  if (!explorer) {
    explorer_btn->setEnabled(false);
    explorer_btn->setToolTip(NO_EXPLORER_TIP);
  }
  auto* close_btn = new QPushButton("Close");
  connect(close_btn, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(explorer_btn);
  buttons->addStretch();
  buttons->addWidget(close_btn);
  layout->addLayout(buttons);
}

QGridLayout* TxDetailsDialog::_build_summary_grid() {
  auto* grid = new QGridLayout;

  QLabel* status_value;
  // Zero confirmations is shown as being in the mempool, and the same test picks the value's
  // colour through status_value_qss.
  if (status.confirmations > 0) {
    status_value = plain_label(with_commas(status.confirmations) + " confirmation(s)", "fieldValue");
    status_value->setStyleSheet(status_value_qss(true));
  } else {
    status_value = plain_label("Unconfirmed (in mempool)", "fieldValue");
    status_value->setStyleSheet(status_value_qss(false));
  }

  const QString height_text = status.height ? with_commas(*status.height) : QString("—");

  // Stays "Pending" both when there is no block time and when the time given is rejected below,
  // for example one that falls in the year 10000.
  QString time_text = "Pending";
  if (status.time) {
    const QDateTime when = QDateTime::fromSecsSinceEpoch(*status.time, Qt::LocalTime);
    // A year outside 1..9999 would not fit the four-digit form: treat it as no time.
    if (when.isValid() && when.date().year() >= 1 && when.date().year() <= 9999)
      time_text = when.toString("yyyy-MM-dd HH:mm:ss");
  }

  const QString size_text = QString("%1 bytes").arg(view->size);

  std::vector<std::pair<const char*, QLabel*>> rows = {
      {"Status:", status_value},
      {"Block height:", plain_label(height_text, "fieldValue")},
      {"Time:", plain_label(time_text, "fieldValue")},
      {"Size:", plain_label(size_text, "fieldValue")},
  };
  // The fee has no placeholder: when it is unknown the row is left out and the grid ends with the
  // size.
  if (status.fee) rows.emplace_back("Fee:", plain_label(coins(*status.fee) + " ZUT", "fieldValue"));
  int r = 0;
  for (const auto& [label, value] : rows) {
    grid->addWidget(plain_label(label, "fieldLabel"), r, 0);
    grid->addWidget(value, r, 1);
    ++r;
  }
  return grid;
}

QWidget* TxDetailsDialog::_build_inputs_box() {
  QString text;
  // Tested before the inputs, so a coinbase shows this line instead of a list. The header still
  // counts whatever inputs the view holds.
  if (view->coinbase) {
    text = "⛏  Coinbase — newly generated coins (block reward)";
  } else if (!view->inputs.empty()) {
    QStringList lines;
    for (const auto& in : view->inputs)
      lines << shorten(QString::fromStdString(in.txid)) + ":" + QString::number(in.vout);
    text = lines.join('\n');
  } else {
    text = "—";
  }
  return _with_header(QString("Inputs (%1):").arg(view->inputs.size()), plain_box(text, 80));
}

QWidget* TxDetailsDialog::_build_outputs_box() {
  QStringList lines;
  int n = 0;
  for (const auto& out : view->outputs) {
    // An output without an address can be neither the wallet's own nor labelled, and without a
    // wallet no output is.
    const bool mine = wallet && out.address && wallet->is_mine(*out.address);
    const std::string label = wallet && out.address ? wallet->address_label(*out.address) : std::string();
    // The four-argument arg replaces all markers in one pass, so a "%1" inside an inserted value
    // is not replaced again. The label is appended after it for the same reason. Numbers start at
    // 0, as output indexes do: the second output is "#1".
    lines << QString("%1 #%2  %3 ZUT  →  %4")
                     .arg(mine ? "🟢" : "  ", QString::number(n++), coins(out.value),
                          out.address ? QString::fromStdString(*out.address)
                                      : QString("(non-standard / unspendable)")) +
                 (label.empty() ? QString() : "  (" + QString::fromStdString(label) + ")");
  }
  const QString text = lines.isEmpty() ? QString("—") : lines.join('\n');
  return _with_header(QString("Outputs (%1) — total %2 ZUT:").arg(view->outputs.size()).arg(coins(view->total_out)),
                      plain_box(text, 110));
}

QWidget* TxDetailsDialog::_with_header(const QString& header_text, QWidget* widget) {
  auto* container = new QWidget;
  auto* layout = new QVBoxLayout(container);
  // Zero margins keep the header and box in line with the dialog's other rows, as the container is
  // there only to group the two.
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  layout->addWidget(plain_label(header_text, "fieldLabel"));
  layout->addWidget(widget);
  return container;
}

void TxDetailsDialog::_open_explorer() {
  if (!explorer) return;
  const auto url = explorer_url(txid, wallet);
  // With an explorer present, the missing address comes from an ID that failed is_txid. A retry
  // could not change that, so the button itself carries the message and is disabled.
  if (!url) {
    explorer_btn->setText("⚠ Transaction ID is not valid");
    explorer_btn->setEnabled(false);
    return;
  }
  // _open_url, when set, takes the place of the desktop's opener. False from either one leads to
  // the dialog that shows the link for copying.
  const bool opened = _open_url ? _open_url(*url) : QDesktopServices::openUrl(*url);
  if (!opened) _show_link(*url);
}

void TxDetailsDialog::_show_link(const QUrl& url) {
  const QString link = url.toString();
  QDialog box(this);
  box.setObjectName("linkBox");
  box.setWindowTitle("Open in Explorer");
  auto* layout = new QVBoxLayout(&box);
  layout->setSpacing(10);
  layout->addWidget(plain_label("No web browser could be opened. The transaction's page is at:"));
  auto* row = new QHBoxLayout;
  // Read-only text: selectable, and never followed by a click.
  auto* link_edit = new QLineEdit(link);
  link_edit->setObjectName("monoEdit");
  link_edit->setReadOnly(true);
  // As wide as the link plus 16 pixels, up to 640: a link of 500 pixels gets 516, one of 700 gets
  // 640 and scrolls.
  link_edit->setMinimumWidth(std::min(link_edit->fontMetrics().horizontalAdvance(link) + 16, 640));
  link_edit->setCursorPosition(0);
  auto* copy = new QPushButton("Copy");
  connect(copy, &QPushButton::clicked, &box, [copy, link] {
    QApplication::clipboard()->setText(link);
    show_copied(copy);
  });
  row->addWidget(link_edit);
  row->addWidget(copy);
  layout->addLayout(row);
  auto* close = new QPushButton("Close");
  connect(close, &QPushButton::clicked, &box, &QDialog::accept);
  // Makes Enter close the box rather than press Copy.
  close->setDefault(true);
  layout->addWidget(close, 0, Qt::AlignRight);
  box.exec();
}

void TxDetailsDialog::_apply_theme() { install_sheet(this, TX_DETAILS_QSS); }

// ---- Opening the dialog ----

TxDetailsFlow::TxDetailsFlow(WalletServices& services, QWidget* parent)
    : QObject(parent), _services(services), _parent(parent) {
  // The reply is emitted from the loop thread. A queued connection runs _on_tx_info in this
  // object's thread, from the event loop, where it may open dialogs.
  connect(&services.bridge(), &AsyncBridge::tx_info_sig, this, &TxDetailsFlow::_on_tx_info, Qt::QueuedConnection);
}

void TxDetailsFlow::open(const QString& txid, const std::optional<UTXO>& coin) {
  // A cached transaction needs no request and opens at once, with just the coin the caller passed.
  if (auto it = _tx_cache.find(txid); it != _tx_cache.end()) {
    _show(txid, it->second, coin);
    return;
  }
  // One slot for all requests. A call without a coin leaves the former one in place, which is why
  // the reply compares txids before using it.
  if (coin) _pending_utxo = coin;
  _services.set_status("Loading transaction details...");
  // One request per txid at a time: a second double-click before the reply would otherwise
  // open the same dialog twice. A request the bridge drops (no loop yet) is not counted.
  if (_fetching.count(txid) || !_services.bridge().loop_ready()) return;
  _fetching.insert(txid);
  _services.bridge().fetch_tx_info(txid);
}

void TxDetailsFlow::_on_tx_info(const QString& txid, const TxViewPtr& view) {
  // Cleared first, on failure too, so that the same transaction can be requested again, even while
  // a dialog opened below is still on screen.
  _fetching.erase(txid);
  _services.idle_status();
  // Read after the warning box: replies delivered while it is open may replace it.
  auto pending = [&]() -> std::optional<UTXO> {
    // Opening A and then B with coins leaves only B's here. A's reply then gets nothing from this
    // and looks for its coin in the wallet's figures.
    if (_pending_utxo && QString::fromStdString(_pending_utxo->txid) == txid) return _pending_utxo;
    return std::nullopt;
  };
  // A failed fetch is not cached, so the next double-click asks again. After the warning the
  // dialog still opens with a null view, which leaves the ID, the label and the explorer button.
  if (!view) {
    const ZUTWallet* wallet = _services.wallet();
    show_message(
        _parent, QMessageBox::Warning, "Transaction",
        has_explorer(wallet ? wallet->network : active_network())
            ? "Could not load transaction details from the server.\nYou can still open it in the block explorer."
            : "Could not load transaction details from the server.");
    _show(txid, nullptr, pending());
    return;
  }
  _tx_cache[txid] = view;
  std::optional<UTXO> coin = pending();
  if (!coin)
    for (const UTXO& u : _services.figures().figures().coins)
      if (QString::fromStdString(u.txid) == txid) {
        coin = u;
        break;
      }
  _show(txid, view, coin);
}

// Where the transaction stands is read now, not when it was fetched: the cache holds only the
// transaction, so a later show counts the blocks since.
void TxDetailsFlow::_show(const QString& txid, const TxViewPtr& view, const std::optional<UTXO>& coin) {
  // The status keeps its defaults when there is no view, and the dialog does not read it in that
  // case.
  TxDetails details{view, {}};
  AsyncBridge& bridge = _services.bridge();
  if (view)
    details.status = tx_status(*view, bridge.session.history, bridge.chain_height(),
                               coin ? std::optional<int64_t>(coin->height) : std::nullopt);
  TxDetailsDialog dialog(txid, std::move(details), coin, _services.wallet(), _parent);
  // Runs a nested event loop until the dialog is closed, so other replies can arrive meanwhile and
  // open their own dialogs. The dialog lives on the stack and is gone on return.
  dialog.exec();
}

}  // namespace zut
