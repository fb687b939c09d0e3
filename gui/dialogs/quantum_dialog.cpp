#include "gui/quantum_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "core/crypto.h"
#include "gui/send_dialog.h"
#include "gui/theme.h"
#include "gui/window.h"

namespace zut {

namespace {

QString coins(int64_t amount) { return format_coins(amount) + " ZUT"; }

const char* const EXPOSED_WHY =
    "Key exposed: this address has spent before, so its public key is on the chain and a quantum "
    "computer could derive its private key. Move its coins to a post-quantum address.";

const char* const UNKNOWN_WHY =
    "Some of this wallet's transactions could not be read from the server yet, so it cannot tell "
    "whether these coins' addresses have spent before. The figure updates once they are read.";

}  // namespace

QuantumBar::QuantumBar(QWidget* parent) : QWidget(parent) {
  setObjectName("quantumBar");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  safe_label = new QLabel(this);
  safe_label->setObjectName("quantumSafe");
  safe_label->setToolTip("Coins on post-quantum addresses");
  hidden_label = new QLabel(this);
  hidden_label->setObjectName("quantumHidden");
  hidden_label->setToolTip("Legacy and SegWit coins whose address never spent: its public key is not on the chain");
  exposed_label = new QLabel(this);
  exposed_label->setObjectName("quantumExposed");
  exposed_label->setToolTip(EXPOSED_WHY);
  unknown_label = new QLabel(this);
  unknown_label->setObjectName("quantumUnknown");
  unknown_label->setToolTip(UNKNOWN_WHY);
  unknown_label->hide();
  move_btn = new QPushButton("Move to quantum-safe", this);
  move_btn->setObjectName("btnMoveToPq");
  move_btn->setCursor(Qt::PointingHandCursor);
  row->addWidget(safe_label);
  row->addWidget(hidden_label);
  row->addWidget(exposed_label);
  row->addWidget(unknown_label);
  row->addWidget(move_btn);
  row->addStretch();
  show_report({}, 0, false, 0);
}

std::optional<QString> QuantumBar::blocked_reason(int64_t height, bool pq_lib_ok, size_t movable_coins) {
  if (height < PQ_HEIGHT)
    return "Post-quantum addresses unlock at block 50,000 (" + with_commas(PQ_HEIGHT - height) + " blocks remaining)";
  if (!pq_lib_ok) return QString("PQ addresses need the ML-DSA-44 signature library — install liboqs to enable them");
  if (movable_coins == 0) return QString("No confirmed legacy or SegWit coins to move");
  return std::nullopt;
}

void QuantumBar::show_report(const QuantumReport& r, int64_t height, bool pq_lib_ok, size_t movable_coins) {
  safe_label->setText("Quantum-safe " + coins(r.safe));
  hidden_label->setText("Key hidden " + coins(r.hidden));
  exposed_label->setText("Key exposed " + coins(r.exposed));
  // Red only when something is exposed; a sheet set again repaints, so only on change.
  const QString sheet = quantum_exposed_qss(r.exposed != 0);
  if (exposed_label->styleSheet() != sheet) exposed_label->setStyleSheet(sheet);
  unknown_label->setText("Exposure unknown: " + coins(r.unknown));
  unknown_label->setVisible(r.unknown != 0);
  const auto reason = blocked_reason(height, pq_lib_ok, movable_coins);
  move_btn->setEnabled(!reason);
  move_btn->setToolTip(reason.value_or("Send every confirmed legacy and SegWit coin to a new post-quantum address"));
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
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    if (sweep_plan(_chosen(), _fee_rate()).refusal) return;
    _result = MoveRequest{_chosen(), _fee_rate()};
    accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);

  connect(only_exposed, &QCheckBox::toggled, this, [this] { _update(); });
  connect(fee_spin, qOverload<int>(&QSpinBox::valueChanged), this, [this] { _update(); });
  install_sheet(this, QUANTUM_DIALOG_QSS);
  keep_fixed_sizes(this);
  _update();
}

int64_t QuantumDialog::_fee_rate() const { return int64_t{fee_spin->value()} * TxBuilder::FEE_RATE; }

const std::vector<UTXO>& QuantumDialog::_chosen() const { return only_exposed->isChecked() ? _exposed : _all; }

void QuantumDialog::_update() {
  const auto& chosen = _chosen();
  std::set<std::string> addresses;
  for (const auto& u : chosen) addresses.insert(u.address);
  coins_label->setText(QString("%1 coin(s) from %2 address(es)").arg(chosen.size()).arg(addresses.size()));
  const SweepPlan plan = sweep_plan(chosen, _fee_rate());
  total_label->setText(coins(plan.total));
  fee_label->setText(coins(plan.fee) + "  (you keep " + coins(plan.keep) + ")");
  refusal_label->setText(plan.refusal ? QString::fromStdString(*plan.refusal) : QString());
  buttons->button(QDialogButtonBox::Ok)->setEnabled(!plan.refusal);
}

void ZUTWalletWindow::_refresh_quantum(int64_t height) {
  const auto spent = bridge->session.history.spent_scripts();
  const QuantumReport report = quantum_report(*wallet, bridge->session.history);
  _exposed_addrs = std::set<std::string>(report.exposed_addresses.begin(), report.exposed_addresses.end());
  quantum_bar->show_report(report, height, _pq_lib_ok, move_candidates(*wallet, height, spent, false).size());
}

void ZUTWalletWindow::_mark_exposed(int row, const std::string& address) {
  if (!_exposed_addrs.count(address)) return;
  for (int column : {0, 1}) {
    QTableWidgetItem* cell = addr_table->item(row, column);
    if (!cell) continue;
    cell->setToolTip(EXPOSED_WHY);
    if (column == 1) cell->setText("⚠ " + cell->text());
  }
}

void ZUTWalletWindow::_move_to_pq() {
  if (!wallet) return;
  const int64_t height = bridge->chain_height();
  if (auto reason = QuantumBar::blocked_reason(height, is_pq_available(), 1)) {
    show_message(this, QMessageBox::Warning, "Move to quantum-safe", *reason);
    return;
  }
  const auto spent = bridge->session.history.spent_scripts();
  QuantumDialog dialog(move_candidates(*wallet, height, spent, false), move_candidates(*wallet, height, spent, true),
                       only_exposed_refusal(quantum_report(*wallet, bridge->session.history)), this);
  if (dialog.exec() != QDialog::Accepted) return;
  const auto result = dialog.get_result();
  if (!result) return;
  _log(QString("Moving %1 coin(s), %2 ZUT, to a new post-quantum address (fee priority: %3×)...")
           .arg(result->coins.size())
           .arg(format_coins(sweep_plan(result->coins, result->fee_rate).total))
           .arg(result->fee_rate / TxBuilder::FEE_RATE));
  bridge->move_to_pq(result->coins, result->fee_rate, true);
}

}  // namespace zut
