// The send dialog and the window's send action.
#include "gui/send_dialog.h"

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
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <limits>

#include "gui/theme.h"
#include "gui/window.h"

namespace zut {

namespace {

constexpr int64_t INT64_TOP = std::numeric_limits<int64_t>::max();

// Coin values come from the server: sums saturate as the wallet's own do.
int64_t add_sat(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_TOP : std::numeric_limits<int64_t>::min();
  return r;
}

// The builder's fee rule for a transaction of `size` bytes.
int64_t fee_at_size(int64_t size, int64_t fee_rate) {
  __int128 fee = static_cast<__int128>(size) * fee_rate / 1000;
  if (fee > INT64_TOP) fee = INT64_TOP;
  return std::max<int64_t>(TxBuilder::MIN_FEE, static_cast<int64_t>(fee));
}

// Coins to base units the way the builder converts them (rounded to nearest); saturates.
int64_t coins_to_units(double coins) {
  const double units = std::nearbyint(coins * static_cast<double>(COIN));
  if (!(units < 9.2e18)) return INT64_TOP;
  return static_cast<int64_t>(units);
}

// The amount text as the builder will read it, or absent. Surrounding blanks are forgiven.
std::optional<double> amount_of(const QString& text) {
  return parse_coins_text(text.trimmed().toStdString());
}

// Input size of each kind, by its place in the spending order.
int64_t vsize_of_order(int order) {
  for (const auto& [kind, o] : ZUTWallet::_TYPE_COST_ORDER)
    if (o == order) return TxBuilder::INPUT_VSIZE(kind);
  return P2PKH_INPUT_SIZE;
}

// The coins (spending order of the kind, value) in the order the wallet's selection takes them,
// with prefix sums and the two-output fee of every prefix: every selection is one of these
// prefixes, so a selection is one binary search.
struct Prefixes {
  std::vector<int64_t> total;  // total[k]: the first k + 1 coins
  std::vector<int64_t> fee;
};

Prefixes prefixes_of(std::vector<std::pair<int, int64_t>> coins, int64_t fee_rate) {
  // Coins of one kind and value are interchangeable here, so stability does not matter.
  std::sort(coins.begin(), coins.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  });
  const int64_t vsize[3] = {vsize_of_order(0), vsize_of_order(1), vsize_of_order(2)};
  Prefixes p;
  p.total.reserve(coins.size());
  p.fee.reserve(coins.size());
  int64_t sum = 0;
  int64_t size = TX_OVERHEAD + 2 * P2PKH_OUTPUT_SIZE;
  for (const auto& [order, value] : coins) {
    sum = add_sat(sum, value);
    size = add_sat(size, order >= 0 && order < 3 ? vsize[order] : P2PKH_INPUT_SIZE);
    p.total.push_back(sum);
    p.fee.push_back(fee_at_size(size, fee_rate));
  }
  return p;
}

// The prefix the wallet selects for amount + fee, or absent. Values are never negative, so the
// totals only grow and the first prefix that reaches the target is the selection.
std::optional<size_t> select(const Prefixes& p, int64_t amount, int64_t fee) {
  auto it = std::lower_bound(p.total.begin(), p.total.end(), add_sat(amount, fee));
  if (it == p.total.end()) return std::nullopt;
  return static_cast<size_t>(it - p.total.begin());
}

// Whether build_from_wallet pays `amount` from these coins: its selection passes, then the
// funds and dust tests of build (signing aside).
bool builder_accepts(const Prefixes& p, int64_t amount, int64_t fee_rate) {
  if (amount < DUST_THRESHOLD) return false;
  int64_t fee = TxBuilder::estimate_fee(1, 2, fee_rate);
  size_t k = 0;
  for (int pass = 0; pass < 6; ++pass) {
    auto selected = select(p, amount, fee);
    if (!selected) return false;
    k = *selected;
    const bool grew = p.fee[k] > fee;
    fee = p.fee[k];
    if (!grew) break;
  }
  return p.total[k] >= add_sat(amount, fee);
}

}  // namespace

int64_t max_sendable(std::vector<UTXO> coins, int64_t fee_rate, int64_t cap) {
  std::vector<std::pair<int, int64_t>> brief;
  brief.reserve(coins.size());
  for (const auto& c : coins) {
    if (c.value < 0) return 0;  // never stored by synchronisation; nothing sensible to offer
    brief.emplace_back(ZUTWallet::_TYPE_COST_ORDER.at(ZUTWallet::utxo_type(c)), c.value);
  }
  const Prefixes p = prefixes_of(std::move(brief), fee_rate);
  if (p.total.empty()) return 0;
  const int64_t top = std::min(cap, p.total.back());
  if (top < DUST_THRESHOLD) return 0;

  // Payable amounts form one range from the dust limit up, except where the builder's six
  // passes run out; a bisection finds the range's end ...
  int64_t best = 0;
  if (builder_accepts(p, top, fee_rate)) {
    best = top;
  } else if (builder_accepts(p, DUST_THRESHOLD, fee_rate)) {
    int64_t lo = DUST_THRESHOLD, hi = top;  // lo accepted, hi refused
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      (builder_accepts(p, mid, fee_rate) ? lo : hi) = mid;
    }
    best = lo;
  }
  // ... and the amounts at which some prefix exactly pays itself catch what lies beyond a gap.
  std::vector<int64_t> ends;
  const int64_t first_guess = TxBuilder::estimate_fee(1, 2, fee_rate);
  for (size_t k = 0; k < p.total.size(); ++k)
    for (int64_t end : {p.total[k] - p.fee[k], p.total[k] - first_guess})
      if (end > best) ends.push_back(std::min(end, top));
  std::sort(ends.begin(), ends.end(), std::greater<>());
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
  for (int64_t end : ends) {
    if (end <= best) break;
    if (builder_accepts(p, end, fee_rate)) return end;
  }
  return best;
}

SendDialog::SendDialog(ZUTWallet* wallet_, QWidget* parent, std::optional<std::string> coin_type_)
    : QDialog(parent), wallet(wallet_), _preselect(std::move(coin_type_)), _builder(wallet_->network) {
  setWindowTitle("Send ZUT");
  setMinimumWidth(480);
  if (auto* window = qobject_cast<ZUTWalletWindow*>(parent); window && window->bridge)
    _height = std::max<int64_t>(0, window->bridge->chain_height());
  const auto by_type = wallet->balance_by_type(_height);
  if (_preselect) {
    auto it = by_type.find(*_preselect);
    _balance = it == by_type.end() ? 0 : it->second;
  } else {
    _balance = add_sat(wallet->balance_spendable(_height), std::min<int64_t>(0, wallet->balance_unconfirmed()));
  }

  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(10);

  bal_label = new QLabel("Available: " + format_coins(_balance) + " ZUT", this);
  bal_label->setObjectName("balLabel");
  layout->addWidget(bal_label);

  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel("To address:", this), 0, 0);
  addr_edit = new QLineEdit(this);
  addr_edit->setPlaceholderText("R... address");
  grid->addWidget(addr_edit, 0, 1, 1, 2);
  grid->addWidget(new QLabel("Amount (ZUT):", this), 1, 0);
  amt_edit = new QLineEdit(this);
  amt_edit->setPlaceholderText("0.00000000");
  connect(amt_edit, &QLineEdit::textChanged, this, [this] { _update_fee_display(); });
  grid->addWidget(amt_edit, 1, 1);
  max_btn = new QPushButton("MAX", this);
  fix_size(max_btn, 50);
  connect(max_btn, &QPushButton::clicked, this, [this] { _set_max(); });
  grid->addWidget(max_btn, 1, 2);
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

  coin_hint = new QLabel(this);
  coin_hint->setWordWrap(true);
  layout->addWidget(coin_hint);

  buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setText("↑ Send");
  layout->addWidget(buttons);

  const int64_t total = add_sat(add_sat(by_type.at("p2pkh"), by_type.at("p2wpkh")), by_type.at("p2pq"));
  coin_combo->addItem("Auto — cheapest first (" + format_coins(total, 4) + " ZUT)", QVariant());
  coin_combo->addItem("Legacy R…  (" + format_coins(by_type.at("p2pkh"), 4) + " ZUT)", QString("p2pkh"));
  coin_combo->addItem("SegWit zut1q…  (" + format_coins(by_type.at("p2wpkh"), 4) + " ZUT)", QString("p2wpkh"));
  coin_combo->addItem("PQ zut1z…  (" + format_coins(by_type.at("p2pq"), 4) + " ZUT)", QString("p2pq"));
  if (_preselect) {
    const int index = coin_combo->findData(QString::fromStdString(*_preselect));
    if (index >= 0) {
      coin_combo->setCurrentIndex(index);
      coin_combo->setEnabled(false);
    }
  }
  connect(coin_combo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { _on_coin_type_changed(); });
  _on_coin_type_changed();

  connect(buttons, &QDialogButtonBox::accepted, this, [this] { _on_ok(); });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  _apply_theme();
  _update_fee_display();
}

std::optional<std::string> SendDialog::coin_type() const { return _selected_coin_type(); }

std::optional<std::string> SendDialog::_selected_coin_type() const {
  const QVariant data = coin_combo->currentData();
  if (!data.isValid() || data.isNull()) return std::nullopt;
  return data.toString().toStdString();
}

// The multiplier is widened to 64 bits before the product is formed. The result is always a whole
// multiple of FEE_RATE, which _send() relies on to get the multiplier back.
int64_t SendDialog::_fee_rate_sat_kb() const { return int64_t{fee_spin->value()} * TxBuilder::FEE_RATE; }

void SendDialog::_on_coin_type_changed() {
  const auto kind = _selected_coin_type();
  if (kind == "p2pq")
    coin_hint->setText(
        "⚠ Post-quantum inputs carry a ~2.4 KB signature: the fee is roughly 17× higher than for Legacy coins "
        "(≈0.011 ZUT per input). Change returns to a PQ address.");
  else if (kind == "p2wpkh")
    coin_hint->setText("SegWit inputs are the cheapest to spend. Change returns to a SegWit address.");
  else if (kind == "p2pkh")
    coin_hint->setText("Legacy inputs. Change returns to a Legacy address.");
  else
    coin_hint->setText(
        "Spends cheapest coins first (Legacy → SegWit → PQ), keeping quantum-safe coins untouched when possible.");
  _update_fee_display();
}

void SendDialog::_on_fee_slider_changed(int value) {
  {
    // Without the blocker, moving the slider to 5 would make the spin box run its own handler, and
    // the coin selection would be repeated for the same value.
    const QSignalBlocker block(fee_spin);
    fee_spin->setValue(value);
  }
  _update_fee_display();
}

void SendDialog::_on_fee_spin_changed(int value) {
  {
    // The same guard in the other direction: the slider follows silently and the fee is computed
    // once.
    const QSignalBlocker block(fee_slider);
    fee_slider->setValue(std::min(value, FEE_MAX_MULTIPLIER));
  }
  _update_fee_display();
}

std::vector<UTXO> SendDialog::_spendable_utxos(const std::optional<std::string>& ctype) const {
  std::vector<UTXO> all = wallet->utxos();
  std::vector<UTXO> out;
  out.reserve(all.size());
  for (auto& u : all) {
    if (u.height <= 0) continue;
    if (u.is_coinbase && _height > 0 && add_sat(_height - u.height, 1) < ZUTWallet::COINBASE_MATURITY) continue;
    if (ctype && ZUTWallet::utxo_type(u) != *ctype) continue;
    out.push_back(std::move(u));
  }
  return out;
}

int64_t SendDialog::_fee_for(const std::vector<UTXO>& utxos, const std::optional<std::string>& ctype,
                             int64_t n_outputs, int64_t fee_rate) const {
  if (!utxos.empty()) return TxBuilder::estimate_fee_typed(utxos, n_outputs, fee_rate);
  const std::string kind = ctype.value_or("p2pkh");  // INPUT_VSIZE treats unknown kinds as legacy
  return fee_at_size(TX_OVERHEAD + TxBuilder::INPUT_VSIZE(kind) + P2PKH_OUTPUT_SIZE * n_outputs, fee_rate);
}

int64_t SendDialog::_estimated_fee_sat() const {
  const int64_t rate = _fee_rate_sat_kb();
  const auto kind = _selected_coin_type();
  int64_t amount = 0;
  if (auto coins = amount_of(amt_edit->text()); coins && *coins > 0) {
    const double units = *coins * static_cast<double>(COIN);  // truncated: only an estimate
    amount = units < 9.2e18 ? static_cast<int64_t>(units) : INT64_TOP;
  }
  const int64_t one_input = _fee_for({}, kind, 2, rate);
  int64_t fee = one_input;
  if (amount > 0) {
    // The wallet's selection for each pass, from one light copy of its current coins: copying
    // the selected records on every keystroke is too slow for large wallets.
    auto coins = wallet->selection_candidates(_height, kind);
    for (const auto& [order, value] : coins)
      if (value < 0) return fee;  // never stored by synchronisation
    const Prefixes p = prefixes_of(std::move(coins), rate);
    for (int pass = 0; pass < 4; ++pass) {
      const auto selected = select(p, amount, fee);
      const int64_t new_fee = selected ? p.fee[*selected] : one_input;
      if (new_fee == fee) break;
      fee = new_fee;
    }
  }
  return fee;
}

void SendDialog::_update_fee_display() {
  ++_fee_display_runs;
  const int m = fee_spin->value();
  const int64_t fee = _estimated_fee_sat();
  fee_value_label->setText(m == 1 ? "Recommended" : "Higher priority");
  fee_total_label->setText("≈ " + format_coins(fee) + " ZUT");
}

// Setting the spin box is enough: its signal moves the slider and refreshes the fee. At the
// default already, nothing changes and no signal is sent.
void SendDialog::_reset_fee() { fee_spin->setValue(FEE_DEFAULT_MULTIPLIER); }

void SendDialog::_set_max() {
  const int64_t rate = _fee_rate_sat_kb();
  const auto kind = _selected_coin_type();
  amt_edit->setText(format_coins(max_sendable(_spendable_utxos(kind), rate, std::max<int64_t>(0, _balance))));
}

void SendDialog::_on_ok() {
  auto refuse = [this](const QString& text) { show_message(this, QMessageBox::Warning, "Error", text); };
  const QString address = addr_edit->text().trimmed();
  if (address.isEmpty()) return refuse("Enter recipient address");
  // Only plain decimals with at most 8 places: "nan", "inf" and "1e400" would pass every
  // comparison below or overflow on the way to base units.
  const auto amount = amount_of(amt_edit->text());
  if (!amount || *amount <= 0) return refuse("Enter valid amount");
  // Compared in whole base units, as the builder will count them, so that typing exactly the
  // available figure is never refused for a rounding error.
  if (coins_to_units(*amount) > _balance) return refuse("Insufficient balance");
  _result = SendRequest{address, *amount, _fee_rate_sat_kb()};
  accept();
}

// Needs the hint label and the buttons to exist, so the constructor calls it after building them.
void SendDialog::_apply_theme() {
  install_sheet(this, SEND_DIALOG_QSS);
  coin_hint->setStyleSheet(SEND_HINT_QSS);
  buttons->button(QDialogButtonBox::Ok)->setStyleSheet(SEND_OK_BUTTON_QSS);
  buttons->button(QDialogButtonBox::Cancel)->setStyleSheet(SEND_CANCEL_BUTTON_QSS);
  keep_fixed_sizes(this);
}

void ZUTWalletWindow::_send() {
  if (!wallet) return;
  SendDialog dialog(wallet.get(), this, _addr_filter);
  if (dialog.exec() != QDialog::Accepted) return;
  const auto result = dialog.get_result();
  if (!result) return;
  const auto kind = dialog.coin_type();
  const int64_t multiplier = result->fee_rate / TxBuilder::FEE_RATE;
  // One arg() call: an address holding "%1" must not be expanded again.
  _log(QString("Sending %1 ZUT to %2 (fee priority: %3×)...")
           .arg(format_coins(coins_to_units(result->amount)), result->address, QString::number(multiplier)));
  bridge->send_tx(result->address, result->amount, result->fee_rate, kind);
}

}  // namespace zut
