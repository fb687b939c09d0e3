/*
 * Builds the row of coin totals and its move button once, then rewrites their texts, colour and
 * enabled state from each report it is given. The constructor creates every widget and later
 * reports reuse them, so nothing is rebuilt when the figures change. A click on the button is not
 * handled here: the wallet page connects it.
 */
#include "gui/pages/quantum_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "gui/dialogs/quantum_dialog.h"
#include "gui/format.h"
#include "gui/models/address_model.h"
#include "gui/theme.h"

namespace zut {

namespace {

QString coins(int64_t amount) { return format_coins(amount) + " ZUT"; }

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
  exposed_label->setToolTip(AddressTableModel::EXPOSED_WHY);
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
  // Comes last because it writes to all four labels and the button; the zeros give the row its
  // text before a first real report.
  show_report({}, 0, false, 0);
}

// The height, pq_lib_ok and movable_coins do not touch the totals: they only decide whether the
// button can be pressed.
void QuantumBar::show_report(const QuantumReport& r, int64_t height, bool pq_lib_ok, size_t movable_coins) {
  safe_label->setText("Quantum-safe " + coins(r.safe));
  hidden_label->setText("Key hidden " + coins(r.hidden));
  exposed_label->setText("Key exposed " + coins(r.exposed));
  // Red only when something is exposed; a sheet set again repaints, so only on change.
  const QString sheet = quantum_exposed_qss(r.exposed != 0);
  if (exposed_label->styleSheet() != sheet) exposed_label->setStyleSheet(sheet);
  unknown_label->setText("Exposure unknown: " + coins(r.unknown));
  // A hidden label takes no room in the row, so the button moves up beside the exposed total.
  unknown_label->setVisible(r.unknown != 0);
  // An absent reason enables the button; otherwise the reason becomes its tooltip.
  const auto reason = move_blocked_reason(height, pq_lib_ok, movable_coins);
  move_btn->setEnabled(!reason);
  move_btn->setToolTip(reason.value_or("Send every confirmed legacy and SegWit coin to a new post-quantum address"));
}

}  // namespace zut
