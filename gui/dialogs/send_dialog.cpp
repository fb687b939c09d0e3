/*
 * Runs the payment form from typed address or payment link to a submitted transaction. Edits of
 * address, amount, fee and coin kind refresh the hints and the estimate through a coin plan built
 * from the wallet's present state. OK validates the fields into _result; with wallet services the
 * dialog submits that itself and locks the form until the bridge reports sent, failed or
 * cancelled, and without them it just accepts and leaves the result to its owner. The fee spin box
 * holds the rate that counts, and the slider mirrors it.
 */
#include "gui/dialogs/send_dialog.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "core/crypto/uri.h"
#include "core/spend.h"
#include "gui/bridge.h"
#include "gui/format.h"
#include "gui/services.h"
#include "gui/theme.h"

namespace zut {

namespace {

// The amount text as the spend path reads it, or absent. Surrounding blanks are forgiven.
std::optional<int64_t> amount_of(const QString& text) { return parse_amount(text.trimmed().toStdString()); }

// A link's label or message as shown: its line breaks, control and direction characters
// escaped, so that it cannot pose as a line of the wallet's; long ones cut, so that the dialog
// keeps its width.
QString shown_text(const std::string& text) {
  constexpr int MAX_SHOWN = 200;
  QString out = QString::fromStdString(printable(text));
  // The cut comes after escaping, so the limit counts characters as displayed: 201 of them become
  // the first 200 and an ellipsis.
  if (out.size() > MAX_SHOWN) out = out.left(MAX_SHOWN) + "…";
  return out;
}

// The pay-from entries carry their kind by its name.
QVariant kind_data(AddressKind kind) { return QString::fromLatin1(kind_name(kind).data(), kind_name(kind).size()); }

}  // namespace

// Without explicit services the parent is tried as one, and the cast gives null when it is not.
// _services may therefore stay null, and each use of it depends on a check.
SendDialog::SendDialog(ZUTWallet* wallet_, QWidget* parent, std::optional<AddressKind> coin_type_,
                       WalletServices* services, bool by_filter)
    : QDialog(parent),
      wallet(wallet_),
      _services(services ? services : dynamic_cast<WalletServices*>(parent)),
      _preselect(std::move(coin_type_)) {
  setWindowTitle("Send ZUT");
  setMinimumWidth(480);
  if (_services) _height = std::max<int64_t>(0, _services->bridge().chain_height());

  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(10);

  bal_label = new QLabel(this);
  bal_label->setObjectName("balLabel");
  layout->addWidget(bal_label);

  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel("To address:", this), 0, 0);
  addr_edit = new QLineEdit(this);
  addr_edit->setPlaceholderText(address_start(AddressKind::p2pkh) + "... address");
  grid->addWidget(addr_edit, 0, 1, 1, 2);
  connect(addr_edit, &QLineEdit::textChanged, this, &SendDialog::_on_address_edited);
  // textChanged handles each edit, while editingFinished catches a link typed by hand, which is
  // replaced by its address only when the user presses Return or leaves the field.
  connect(addr_edit, &QLineEdit::editingFinished, this, &SendDialog::_take_link_address);
  link_info = new QLabel(this);
  link_info->setObjectName("linkInfo");
  link_info->setTextFormat(Qt::PlainText);
  link_info->setWordWrap(true);
  link_info->hide();
  grid->addWidget(link_info, 1, 1, 1, 2);
  link_warning = new QLabel(this);
  link_warning->setObjectName("linkWarning");
  link_warning->setTextFormat(Qt::PlainText);
  link_warning->setWordWrap(true);
  link_warning->setStyleSheet(QString("color: %1;").arg(palette::ORANGE));
  link_warning->hide();
  grid->addWidget(link_warning, 2, 1, 1, 2);
  grid->addWidget(new QLabel("Amount (ZUT):", this), 3, 0);
  amt_edit = new QLineEdit(this);
  amt_edit->setPlaceholderText("0.00000000");
  connect(amt_edit, &QLineEdit::textChanged, this, [this] { _update_fee_display(); });
  grid->addWidget(amt_edit, 3, 1);
  max_btn = new QPushButton("MAX", this);
  fix_size(max_btn, 50);
  connect(max_btn, &QPushButton::clicked, this, [this] { _set_max(); });
  grid->addWidget(max_btn, 3, 2);
  layout->addLayout(grid);

  auto* fee_header = new QHBoxLayout;
  fee_header->addWidget(new QLabel("Network fee:", this));
  fee_header->addStretch();
  fee_spin = new QSpinBox(this);
  fee_spin->setRange(FEE_MIN_MULTIPLIER, FEE_MAX_MULTIPLIER);
  fee_spin->setSuffix("×");
  fee_spin->setFixedWidth(90);
  fee_header->addWidget(fee_spin);
  fee_value_label = new QLabel(this);
  fee_value_label->setObjectName("feeValueLabel");
  fee_header->addWidget(fee_value_label);
  layout->addLayout(fee_header);

  fee_slider = new QSlider(Qt::Horizontal, this);
  fee_slider->setRange(FEE_MIN_MULTIPLIER, FEE_MAX_MULTIPLIER);
  fee_slider->setTickPosition(QSlider::TicksBelow);
  fee_slider->setTickInterval(20);
  layout->addWidget(fee_slider);
  // Both values are set before the signals are connected: the handlers read coin_combo and write
  // coin_hint, which are created further down.
  fee_spin->setValue(FEE_DEFAULT_MULTIPLIER);
  fee_slider->setValue(FEE_DEFAULT_MULTIPLIER);
  connect(fee_slider, &QSlider::valueChanged, this, &SendDialog::_on_fee_slider_changed);
  connect(fee_spin, qOverload<int>(&QSpinBox::valueChanged), this, &SendDialog::_on_fee_spin_changed);

  auto* scale = new QHBoxLayout;
  scale->addWidget(new QLabel("Slower / cheaper", this));
  scale->addStretch();
  fee_total_label = new QLabel(this);
  fee_total_label->setObjectName("feeTotalLabel");
  scale->addWidget(fee_total_label);
  scale->addStretch();
  scale->addWidget(new QLabel("Faster / pricier", this));
  layout->addLayout(scale);

  auto* reset_row = new QHBoxLayout;
  reset_row->addStretch();
  reset_btn = new QPushButton("↺ Reset to recommended", this);
  reset_btn->setObjectName("btnSecondary");
  connect(reset_btn, &QPushButton::clicked, this, [this] { _reset_fee(); });
  reset_row->addWidget(reset_btn);
  layout->addLayout(reset_row);

  auto* pay_row = new QHBoxLayout;
  pay_row->addWidget(new QLabel("Pay from:", this));
  coin_combo = new QComboBox(this);
  pay_row->addWidget(coin_combo, 1);
  layout->addLayout(pay_row);

  filter_note = new QLabel(this);
  filter_note->setObjectName("filterNote");
  filter_note->setWordWrap(true);
  filter_note->hide();
  layout->addWidget(filter_note);

  coin_hint = new QLabel(this);
  coin_hint->setWordWrap(true);
  layout->addWidget(coin_hint);

  progress_label = new QLabel(this);
  progress_label->setObjectName("sendProgress");
  progress_label->setWordWrap(true);
  progress_label->hide();
  layout->addWidget(progress_label);

  buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setText("↑ Send");
  layout->addWidget(buttons);

  // The first entry carries no data, which _selected_coin_type reads as no fixed kind. It must
  // stay at index 0, where _show_figures writes the automatic choice's text. The texts are empty
  // here because that method fills them all in.
  coin_combo->addItem(QString(), QVariant());
  for (const AddressKind kind : {AddressKind::p2pkh, AddressKind::p2wpkh, AddressKind::p2pq})
    coin_combo->addItem(QString(), kind_data(kind));
  if (_preselect) {
    const int index = coin_combo->findData(kind_data(*_preselect));
    // Selected before currentIndexChanged is connected, so the handler does not run for it; the
    // direct call to _on_coin_type_changed below does that work.
    if (index >= 0) coin_combo->setCurrentIndex(index);
    if (by_filter) {
      filter_note->setText("“Pay from” follows the " + kind_label(*_preselect) +
                           " address filter; choose another kind here to pay from it instead.");
      filter_note->show();
    }
  }
  _show_figures();
  connect(coin_combo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { _on_coin_type_changed(); });
  _on_coin_type_changed();

  connect(buttons, &QDialogButtonBox::accepted, this, [this] { _on_ok(); });
  connect(buttons, &QDialogButtonBox::rejected, this, &SendDialog::reject);
  if (_services) {
    // A link handed over before the first synchronisation fills in once the wallet knows more.
    connect(&_services->figures(), &WalletFiguresModel::changed, this, [this] { _show_figures(); });
    // The outcome signals are queued, so one emitted from within send_tx waits for the event loop.
    // Handled at once, it would run ahead of _set_waiting(true), and the form would then stay
    // locked with no further signal to release it.
    AsyncBridge& bridge = _services->bridge();
    connect(
        &bridge, &AsyncBridge::tx_sent_sig, this,
        [this](const QString& txid) {
          // The bridge's signal is not tied to this dialog, so one that arrives while no payment
          // from here is pending must not close the form or label a transaction.
          if (!_waiting) return;
          _waiting = false;
          const QString label = link_label();
          // The link's label moves to the transaction once its id is known. It is read before
          // accept(), while the address field still tells whether the link's address was paid.
          if (!label.isEmpty()) _services->_set_label(LabelKind::tx, txid.toStdString(), label);
          accept();
        },
        Qt::QueuedConnection);
    // The window's box has said why; the form is the user's again.
    connect(
        &bridge, &AsyncBridge::payment_failed_sig, this, [this] { _set_waiting(false); }, Qt::QueuedConnection);
    connect(
        &bridge, &AsyncBridge::payment_cancelled_sig, this, [this] { _set_waiting(false); }, Qt::QueuedConnection);
  }
  // Comes after all widgets exist, since it styles coin_hint and the two buttons directly.
  _apply_theme();
  _update_fee_display();
}

void SendDialog::start(WalletServices& services, const std::optional<AddressKind>& filter, const QString& link,
                       QWidget* parent) {
  ZUTWallet* wallet = services.wallet();
  if (!wallet) return;
  SendDialog dialog(wallet, parent, filter, &services, filter.has_value());
  // Set after construction so that the connected textChanged handler parses the link. Going from
  // an empty field to a whole link counts as a paste, and the delayed swap to the bare address
  // runs inside exec()'s event loop.
  if (!link.isEmpty()) dialog.addr_edit->setText(link);
  dialog.exec();
}

// Runs on each change of the wallet's figures and of the chosen kind. Rewriting the items' texts
// leaves the current index alone, so it does not set off currentIndexChanged and call itself
// again.
void SendDialog::_show_figures() {
  if (_services) {
    const WalletFigures& f = _services->figures().figures();
    _height = f.height;
    _by_type = f.spendable;
  } else {
    _by_type = wallet->balance_by_type(_height);
  }
  // What a payment from the chosen kind may take now: coins a payment already spent are gone.
  const auto of = [this](AddressKind kind) {
    auto it = _by_type.find(kind);
    return it == _by_type.end() ? int64_t{0} : it->second;
  };
  const int64_t total = add_sat(add_sat(of(AddressKind::p2pkh), of(AddressKind::p2wpkh)), of(AddressKind::p2pq));
  const auto kind = _selected_coin_type();
  // _balance is the limit that MAX and OK work with. With 1 ZUT Legacy, 2 SegWit and 3
  // post-quantum, the automatic choice gives 6; choosing SegWit gives 2, while the first entry
  // still shows 6.
  _balance = kind ? of(*kind) : total;
  bal_label->setText("Available: " + format_coins(_balance) + " ZUT");
  coin_combo->setItemText(0, "Auto — cheapest first (" + format_coins(total, 4) + " ZUT)");
  for (const AddressKind k : {AddressKind::p2pkh, AddressKind::p2wpkh, AddressKind::p2pq}) {
    const int index = coin_combo->findData(kind_data(k));
    if (index >= 0)
      coin_combo->setItemText(index,
                              kind_label(k) + " " + address_start(k) + "…  (" + format_coins(of(k), 4) + " ZUT)");
  }
  _update_fee_display();
}

void SendDialog::_on_address_edited(const QString& text) {
  // The old length is swapped out before any return, so that it is right for the next edit even
  // when the text is not a link.
  const int before = std::exchange(_address_chars, static_cast<int>(text.size()));
  const std::string typed = text.trimmed().toStdString();
  if (!is_payment_uri(typed)) {
    // An address typed over a link's: the link's texts no longer describe it.
    link_warning->hide();
    // When the field changes from a link to its own address, this handler runs again with the bare
    // address. It equals the stored property, so the label and message stay visible; any other
    // address hides them.
    if (link_info->property("address").toString() != text.trimmed()) link_info->hide();
    return;
  }
  PaymentUri link;
  try {
    link = parse_payment_uri(typed, wallet->network);
  } catch (const InvalidValue& e) {
    link_info->hide();
    link_warning->setText("⚠ " + QString::fromStdString(e.what()));
    link_warning->show();
    return;
  }
  link_warning->hide();
  const QString address = QString::fromStdString(link.address);
  _link_address = link.address;
  // A link without a label stores an empty one, so the label of an earlier link cannot carry over
  // to this address.
  _link_label = link.label.value_or("");
  QStringList lines;
  if (link.label) lines << "Label: " + shown_text(*link.label);
  if (link.message) lines << "Message: " + shown_text(*link.message);
  link_info->setText(lines.join('\n'));
  link_info->setProperty("address", address);
  link_info->setVisible(!lines.isEmpty());
  // A link without an amount leaves what the user typed. Setting the text also refreshes the fee
  // estimate through amt_edit's signal.
  if (link.amount) amt_edit->setText(format_coins(*link.amount));
  // A pasted link gives way to its address at once; one being typed only when the typing ends,
  // or the next key would land after the address.
  if (text.size() > before + 1) _take_link_address();
}

void SendDialog::_take_link_address() {
  const std::string typed = addr_edit->text().trimmed().toStdString();
  if (!is_payment_uri(typed)) return;
  try {
    const QString address = QString::fromStdString(parse_payment_uri(typed, wallet->network).address);
    // Later: a change of the field's text from within its own signal is not seen by the editor.
    QTimer::singleShot(0, addr_edit, [this, address] {
      addr_edit->setText(address);
      // The cursor goes to the front so that a long address shows its beginning.
      addr_edit->setCursorPosition(0);
    });
  } catch (const InvalidValue&) {
    // The warning under the field says why.
  }
}

std::optional<AddressKind> SendDialog::coin_type() const { return _selected_coin_type(); }

// Gives the label only for the address it came with: after a link to A labelled "Rent", typing B
// over it gives an empty string, and typing A again brings "Rent" back. Unlike the text under the
// field, it is escaped but not cut.
QString SendDialog::link_label() const {
  // Only while the field still pays the link's address; shown and kept as text.
  if (_link_label.empty() || _link_address.empty()) return {};
  std::string address = addr_edit->text().trimmed().toStdString();
  if (is_payment_uri(address)) {
    try {
      address = parse_payment_uri(address, wallet->network).address;
    } catch (const InvalidValue&) {
      return {};
    }
  }
  if (address != _link_address) return {};
  return QString::fromStdString(printable(_link_label));
}

std::optional<AddressKind> SendDialog::_selected_coin_type() const {
  const QVariant data = coin_combo->currentData();
  if (!data.isValid() || data.isNull()) return std::nullopt;
  return parse_kind(data.toString().toStdString());
}

// The spin box value is widened to 64 bits before multiplying, so the product is not computed in
// int.
int64_t SendDialog::_fee_rate_sat_kb() const { return int64_t{fee_spin->value()} * TxBuilder::FEE_RATE; }

void SendDialog::_on_coin_type_changed() {
  _update_coin_hint();
  _show_figures();
}

// Called for a change of rate as well as of kind, because the post-quantum text quotes fees at the
// current rate.
void SendDialog::_update_coin_hint() {
  const auto kind = _selected_coin_type();
  if (kind == AddressKind::p2pq) {
    // The estimator's own figures at this rate: one input's bytes, and the empty-amount estimate
    // (one input, two outputs) against the same for a Legacy coin.
    const int64_t rate = _fee_rate_sat_kb();
    const int64_t per_input = fee_for_size(TxBuilder::INPUT_VSIZE(AddressKind::p2pq), rate);
    const int64_t pq = CoinPlan({}, AddressKind::p2pq, rate).fee_of(0);
    const int64_t legacy = CoinPlan({}, AddressKind::p2pkh, rate).fee_of(0);
    // Integer rounding: adding half the divisor before dividing rounds to the nearest tenth. With
    // pq 1180 and legacy 500, (23600 + 500) / 1000 gives 24, shown as "2.4"; 30 tenths would show
    // as "3".
    const int64_t tenths = (20 * pq + legacy) / (2 * legacy);  // the ratio, rounded to a tenth
    const QString ratio = QString::number(tenths / 10) + (tenths % 10 ? "." + QString::number(tenths % 10) : "");
    coin_hint->setText("⚠ Post-quantum inputs carry a ~2.4 KB signature: the fee is roughly " + ratio +
                       "× higher than for Legacy coins (≈" + format_coins(per_input) +
                       " ZUT per input). Change returns to a PQ address.");
  } else if (kind == AddressKind::p2wpkh)
    coin_hint->setText("SegWit inputs are the cheapest to spend. Change returns to a SegWit address.");
  else if (kind == AddressKind::p2pkh)
    coin_hint->setText("Legacy inputs. Change returns to a Legacy address.");
  else
    coin_hint->setText(
        "Spends cheapest coins first (Legacy → SegWit → PQ), keeping quantum-safe coins untouched when possible.");
}

void SendDialog::_on_fee_slider_changed(int value) {
  {
    // The blocker stops the two controls from calling each other in turn. As it also silences the
    // spin box's own handler, the updates are called here, after the value is set, because the
    // rate is read from the spin box.
    const QSignalBlocker block(fee_spin);
    fee_spin->setValue(value);
  }
  _update_coin_hint();
  _update_fee_display();
}

void SendDialog::_on_fee_spin_changed(int value) {
  {
    const QSignalBlocker block(fee_slider);
    fee_slider->setValue(std::min(value, FEE_MAX_MULTIPLIER));
  }
  _update_coin_hint();
  _update_fee_display();
}

// Built anew on each call, so estimate and MAX follow the height, kind and rate of that moment.
CoinPlan SendDialog::_plan() const {
  return CoinPlan::of_wallet(*wallet, _height, _selected_coin_type(), _fee_rate_sat_kb());
}

int64_t SendDialog::_estimated_fee_sat() const {
  const auto amount = amount_of(amt_edit->text());
  // An empty or unreadable amount counts as 0, so the dialog shows an estimate before anything is
  // typed.
  return _plan().fee_of(amount.value_or(0));
}

void SendDialog::_update_fee_display() {
  ++_fee_display_runs;
  const int m = fee_spin->value();
  const int64_t fee = _estimated_fee_sat();
  fee_value_label->setText(m == 1 ? "Recommended" : "Higher priority");
  fee_total_label->setText("≈ " + format_coins(fee) + " ZUT");
}

// Only the spin box is set; its signal moves the slider and refreshes the hint and the estimate.
void SendDialog::_reset_fee() { fee_spin->setValue(FEE_DEFAULT_MULTIPLIER); }

// Writes the largest amount the plan gives for the available balance, with a negative balance
// taken as 0. The result is plain text from then on: a later change of fee or kind does not
// recompute it.
void SendDialog::_set_max() { amt_edit->setText(format_coins(_plan().max_amount(std::max<int64_t>(0, _balance)))); }

// Stops at the first check that fails, with one message, and leaves the form open. _result is
// written only after all of them pass, and the address in it is always a bare one, never a link.
void SendDialog::_on_ok() {
  auto refuse = [this](const QString& text) { show_message(this, QMessageBox::Warning, "Error", text); };
  QString address = addr_edit->text().trimmed();
  if (address.isEmpty()) return refuse("Enter recipient address");
  if (is_payment_uri(address.toStdString())) {
    // A link still in the field pays its address; one that did not read gives its reason, not
    // "Unknown address format".
    try {
      address = QString::fromStdString(parse_payment_uri(address.toStdString(), wallet->network).address);
    } catch (const InvalidValue& e) {
      return refuse(QString::fromStdString(e.what()));
    }
  }
  // The builder's own reading, so an address it would refuse never leaves the dialog.
  try {
    // Called only for its exception; the script itself is not kept.
    payment_script(address.toStdString(), wallet->network);
  } catch (const InvalidValue& e) {
    return refuse(QString::fromStdString(e.what()));
  }
  // Only plain decimals with at most 8 places, read exactly into base units.
  const auto amount = amount_of(amt_edit->text());
  if (!amount || *amount <= 0) return refuse("Enter valid amount");
  // The builder's own floor, said here rather than after the dialog has gone.
  if (*amount < DUST_THRESHOLD)
    return refuse("Amount too small: network minimum is " + format_coins(DUST_THRESHOLD, 2) + " ZUT (dust limit)");
  // The limit is that of the chosen kind, not the whole wallet: with 2 ZUT in SegWit and 6 in all,
  // 3 is refused while SegWit is chosen. The fee is not part of this comparison.
  if (*amount > _balance) return refuse("Insufficient balance");
  _result = SendRequest{address, *amount, _fee_rate_sat_kb()};
  if (!_services) return accept();
  _submit();
}

// Needs _result filled and _services present, which _on_ok ensures. Dividing the rate by the base
// rate gives back the spin box's multiplier for the log line.
void SendDialog::_submit() {
  const int64_t multiplier = _result->fee_rate / TxBuilder::FEE_RATE;
  // One arg() call: an address holding "%1" must not be expanded again.
  _services->_log(QString("Sending %1 ZUT to %2 (fee priority: %3×)...")
                      .arg(format_coins(_result->amount), _result->address, QString::number(multiplier)),
                  palette::SECONDARY);
  // A false return means nothing was submitted and no outcome signal is awaited, so the form is
  // left enabled rather than put into waiting.
  if (!_services->bridge().send_tx(_result->address, _result->amount, _result->fee_rate, coin_type(), true,
                                   link_label())) {
    show_message(this, QMessageBox::Warning, "Error",
                 "The wallet is not connected to a server yet: nothing was sent. Try again once it is.");
    return;
  }
  _set_waiting(true);
}

// Locks the form while a payment is pending and frees it afterwards. The focused widget is
// remembered before the loop, because disabling it moves the focus. The whole button box is
// disabled, so Send cannot submit twice.
void SendDialog::_set_waiting(bool waiting) {
  if (waiting) _focus_before_wait = focusWidget();
  _waiting = waiting;
  for (QWidget* w : std::initializer_list<QWidget*>{addr_edit, amt_edit, max_btn, fee_spin, fee_slider, reset_btn,
                                                    coin_combo, buttons})
    w->setEnabled(!waiting);
  // Disabling took the focus away from the field.
  if (!waiting && _focus_before_wait && _focus_before_wait->isEnabled())
    _focus_before_wait->setFocus(Qt::OtherFocusReason);
  progress_label->setText(waiting ? QString("Building and signing the payment…") : QString());
  progress_label->setVisible(waiting);
}

// Cancel, Escape and the window's close button all arrive here, and skipping the base call keeps
// the dialog open. accept() does not pass through here, so a sent payment can still close it.
void SendDialog::reject() {
  // The payment is under way: its review or its refusal comes back to this form.
  if (_waiting) return;
  QDialog::reject();
}

void SendDialog::_apply_theme() {
  install_sheet(this, SEND_DIALOG_QSS);
  // A widget's own sheet wins over the one inherited from the dialog, so the hint and the two
  // buttons keep their particular look.
  coin_hint->setStyleSheet(SEND_HINT_QSS);
  buttons->button(QDialogButtonBox::Ok)->setStyleSheet(SEND_OK_BUTTON_QSS);
  buttons->button(QDialogButtonBox::Cancel)->setStyleSheet(SEND_CANCEL_BUTTON_QSS);
  keep_fixed_sizes(this);
}

}  // namespace zut
