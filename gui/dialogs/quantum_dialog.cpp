/*
 * Shows what sweeping the wallet's movable coins to a post-quantum address would cost, and hands
 * the confirmed choice to the bridge. start_move() checks that the move is possible, gathers the
 * coins and runs the dialog modally. Each change of the checkbox or the fee goes through
 * _update(), which recomputes the plan with sweep_plan() and enables or disables the Move button.
 * Accepting stores a MoveRequest, which start_move() logs and passes on; the payment itself is
 * built by the session and reviewed separately.
 */
#include "gui/dialogs/quantum_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "core/crypto.h"
#include "core/wallet/history.h"
#include "gui/bridge.h"
#include "gui/dialogs/send_dialog.h"
#include "gui/format.h"
#include "gui/theme.h"

namespace zut {

namespace {

QString coins(int64_t amount) { return format_coins(amount) + " ZUT"; }

}  // namespace

// The first obstacle found is the one reported: height, then library, then coins. With pq_height
// at 1,000, a height of 990 gives "10 blocks remaining", and 1,000 itself passes. Before the first
// tip the height is 0, which counts as locked wherever pq_height is above 0.
std::optional<QString> move_blocked_reason(int64_t height, bool pq_lib_ok, size_t movable_coins) {
  const int64_t unlock = active_network().pq_height;
  if (height < unlock)
    return "Post-quantum addresses unlock at block " + pq_height_text() + " (" + with_commas(unlock - height) +
           " blocks remaining)";
  if (!pq_lib_ok) return QString("PQ addresses need the ML-DSA-44 signature library — install liboqs to enable them");
  if (movable_coins == 0) return QString("No confirmed legacy or SegWit coins to move");
  return std::nullopt;
}

QuantumDialog::QuantumDialog(std::vector<UTXO> all, std::vector<UTXO> exposed,
                             std::optional<std::string> exposed_blocked, QWidget* parent)
    : QDialog(parent), _all(std::move(all)), _exposed(std::move(exposed)) {
  setWindowTitle("Move to quantum-safe");
  setMinimumWidth(460);
  auto* layout = new QVBoxLayout(this);
  auto* intro = new QLabel(
      "One payment moves the coins below, without change, to a new post-quantum address of this "
      "wallet. Its key is saved to the wallet file before anything is sent.",
      this);
  intro->setWordWrap(true);
  layout->addWidget(intro);

  only_exposed = new QCheckBox("Only coins on exposed addresses", this);
  // Off in two cases: no coin is on an exposed address, or it is not known which are. Only the
  // second has a reason to show, in the note and the tooltip.
  only_exposed->setEnabled(!_exposed.empty() && !exposed_blocked);
  layout->addWidget(only_exposed);
  exposed_note = new QLabel(QString::fromStdString(exposed_blocked.value_or("")), this);
  exposed_note->setObjectName("exposedNote");
  exposed_note->setWordWrap(true);
  exposed_note->setTextFormat(Qt::PlainText);
  exposed_note->setVisible(exposed_blocked.has_value());
  if (exposed_blocked) only_exposed->setToolTip(QString::fromStdString(*exposed_blocked));
  layout->addWidget(exposed_note);

  auto* form = new QFormLayout;
  coins_label = new QLabel(this);
  coins_label->setObjectName("moveCoins");
  total_label = new QLabel(this);
  total_label->setObjectName("moveTotal");
  fee_spin = new QSpinBox(this);
  fee_spin->setRange(SendDialog::FEE_MIN_MULTIPLIER, SendDialog::FEE_MAX_MULTIPLIER);
  fee_spin->setValue(SendDialog::FEE_DEFAULT_MULTIPLIER);
  fee_spin->setSuffix("×");
  fee_spin->setFixedWidth(90);
  fee_label = new QLabel(this);
  fee_label->setObjectName("moveFee");
  dest_label = new QLabel("A new post-quantum address of this wallet", this);
  dest_label->setObjectName("moveDest");
  form->addRow("Coins:", coins_label);
  form->addRow("Total:", total_label);
  form->addRow("Fee priority:", fee_spin);
  form->addRow("Fee:", fee_label);
  form->addRow("Destination:", dest_label);
  layout->addLayout(form);

  refusal_label = new QLabel(this);
  refusal_label->setObjectName("moveRefusal");
  refusal_label->setWordWrap(true);
  layout->addWidget(refusal_label);

  buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setText("Move");
  // The plan is computed again at the moment of accepting, so a refused plan cannot become a
  // result even if the button is triggered. _result is set nowhere else and stays absent after
  // Cancel.
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    if (sweep_plan(_chosen(), _fee_rate()).refusal) return;
    _result = MoveRequest{_chosen(), _fee_rate()};
    accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);

  // Connected after the spin box got its default value, so _update() does not run before the
  // labels and buttons it writes to exist. The call at the end of the constructor fills them in
  // for the first time.
  connect(only_exposed, &QCheckBox::toggled, this, [this] { _update(); });
  connect(fee_spin, qOverload<int>(&QSpinBox::valueChanged), this, [this] { _update(); });
  install_sheet(this, QUANTUM_DIALOG_QSS);
  keep_fixed_sizes(this);
  _update();
}

// The spin box holds a multiple of the base rate: 3 means three times FEE_RATE. Widening to 64
// bits comes before the multiplication, so the product is not computed in int.
int64_t QuantumDialog::_fee_rate() const { return int64_t{fee_spin->value()} * TxBuilder::FEE_RATE; }

// Returns a reference into the dialog, valid only as long as the dialog lives; MoveRequest
// therefore takes a copy.
const std::vector<UTXO>& QuantumDialog::_chosen() const { return only_exposed->isChecked() ? _exposed : _all; }

void QuantumDialog::_update() {
  const auto& chosen = _chosen();
  // A set, so that an address holding several coins counts once: three coins, two of them on the
  // same address, read "3 coin(s) from 2 address(es)".
  std::set<std::string> addresses;
  for (const auto& u : chosen) addresses.insert(u.address);
  coins_label->setText(QString("%1 coin(s) from %2 address(es)").arg(chosen.size()).arg(addresses.size()));
  const SweepPlan plan = sweep_plan(chosen, _fee_rate());
  total_label->setText(coins(plan.total));
  fee_label->setText(coins(plan.fee) + "  (you keep " + coins(plan.keep) + ")");
  refusal_label->setText(plan.refusal ? QString::fromStdString(*plan.refusal) : QString());
  buttons->button(QDialogButtonBox::Ok)->setEnabled(!plan.refusal);
}

void QuantumDialog::start_move(WalletServices& services, QWidget* parent) {
  ZUTWallet* wallet = services.wallet();
  if (!wallet) return;
  AsyncBridge& bridge = services.bridge();
  const int64_t height = bridge.chain_height();
  // The coin count is passed as 1, so only the height and the library can stop the move at this
  // point; the coins are gathered further down.
  if (auto reason = move_blocked_reason(height, is_pq_available(), 1)) {
    show_message(parent, QMessageBox::Warning, "Move to quantum-safe", *reason);
    return;
  }
  // Read once and used for both lists, so that they are drawn from the same history and height.
  const auto spent = bridge.session.history.spent_scripts();
  QuantumDialog dialog(move_candidates(*wallet, height, spent, false), move_candidates(*wallet, height, spent, true),
                       only_exposed_refusal(quantum_report(*wallet, bridge.session.history)), parent);
  // exec() runs its own event loop, so blocks and synchronisations are still handled while the
  // dialog is open. Its lists are not refreshed: the request names coins as they stood when it
  // opened.
  if (dialog.exec() != QDialog::Accepted) return;
  const auto result = dialog.get_result();
  if (!result) return;
  // The division gives back the multiplier exactly, because _fee_rate() made the rate a whole
  // multiple of FEE_RATE.
  services._log(QString("Moving %1 coin(s), %2 ZUT, to a new post-quantum address (fee priority: %3×)...")
                    .arg(result->coins.size())
                    .arg(format_coins(sweep_plan(result->coins, result->fee_rate).total))
                    .arg(result->fee_rate / TxBuilder::FEE_RATE),
                palette::SECONDARY);
  // The last argument asks for a review: accepting this dialog does not send yet, the signed
  // payment still waits for decide().
  bridge.move_to_pq(result->coins, result->fee_rate, true);
}

}  // namespace zut
