/*
 * Builds the card once; later calls only change its texts and visibility. The constructor stacks
 * the rows: balance texts beside the two main buttons, then the quantum line, the backup warning
 * and the wallet actions. show_figures fills the amounts and hands the quantum part to its bar,
 * while show_unbacked alone sets the warning, so the two can be called in either order. No button
 * is connected here.
 */
#include "gui/pages/balance_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

#include "gui/format.h"
#include "gui/pages/quantum_bar.h"

namespace zut {

BalanceCard::BalanceCard(QWidget* parent) : QFrame(parent) {
  setObjectName("balCard");
  // The quantum line runs under the balance and the buttons, across the whole card: beside the
  // buttons its four parts no longer fit once the amounts grow.
  auto* card_rows = new QVBoxLayout(this);
  card_rows->setContentsMargins(24, 16, 24, 16);
  // Made without a parent: addLayout gives it to card_rows, which then owns it.
  auto* cl = new QHBoxLayout;
  cl->setContentsMargins(0, 0, 0, 0);
  card_rows->addLayout(cl);
  auto* labels = new QVBoxLayout;
  _balance = new QLabel("0.00000000 ZUT", this);
  _balance->setObjectName("balAmount");
  _unconfirmed = new QLabel(this);
  _unconfirmed->setObjectName("unconfLabel");
  _immature = new QLabel(this);
  _immature->setObjectName("immatureLabel");
  labels->addWidget(_balance);
  labels->addWidget(_unconfirmed);
  labels->addWidget(_immature);
  _quantum = new QuantumBar(this);
  cl->addLayout(labels);
  cl->addStretch();
  auto* buttons = new QHBoxLayout;
  _send = new QPushButton("↑ Send", this);
  _send->setObjectName("btnSend");
  _receive = new QPushButton("↓ Receive", this);
  _receive->setObjectName("btnRecv");
  buttons->addWidget(_send);
  buttons->addWidget(_receive);
  cl->addLayout(buttons);
  card_rows->addWidget(_quantum);
  // Post-quantum keys live only in the file: the line stays while any is in no checked backup.
  _backup_bar = new QWidget(this);
  _backup_bar->setObjectName("backupBar");
  auto* bb = new QHBoxLayout(_backup_bar);
  bb->setContentsMargins(0, 0, 0, 0);
  _backup_label = new QLabel(_backup_bar);
  _backup_label->setObjectName("backupWarning");
  _backup_label->setTextFormat(Qt::PlainText);
  _backup_now = new QPushButton("Back up now", _backup_bar);
  _backup_now->setObjectName("btnBackupNow");
  _backup_now->setCursor(Qt::PointingHandCursor);
  bb->addWidget(_backup_label);
  bb->addWidget(_backup_now);
  bb->addStretch();
  // Stays hidden, even when the card itself is shown, until show_unbacked gets a count above zero.
  _backup_bar->hide();
  card_rows->addWidget(_backup_bar);
  auto* actions = new QHBoxLayout;
  actions->setContentsMargins(0, 0, 0, 0);
  // Each entry pairs the address of a button member with its text, and the loop stores the new
  // button through that address. The order here is the order on screen. All six share one object
  // name, so tell them apart by their accessors.
  const std::pair<QPushButton**, const char*> action_buttons[] = {
      {&_backup, "Back up wallet…"},       {&_phrase, "Show recovery phrase…"}, {&_password, "Change password…"},
      {&_labels_export, "Export labels…"}, {&_labels_import, "Import labels…"}, {&_labels_remove, "Remove labels…"}};
  for (const auto& [slot, text] : action_buttons) {
    *slot = new QPushButton(text, this);
    (*slot)->setObjectName("btnWalletAction");
    (*slot)->setCursor(Qt::PointingHandCursor);
    actions->addWidget(*slot);
  }
  actions->addStretch();
  // The tooltips must follow the loop: before it these members are still null.
  _labels_export->setToolTip("Write the labels of this wallet to a BIP329 file");
  _labels_import->setToolTip("Read labels from a BIP329 file");
  _labels_remove->setToolTip("Remove the labels that a BIP329 file lists, such as those of an import");
  card_rows->addLayout(actions);
}

void BalanceCard::show_figures(const WalletFigures& f) {
  _balance->setText(format_coins(f.available) + " ZUT");
  // A negative sum is money leaving. mid(1) cuts the first character of its text, the sign, since
  // the words already give the direction.
  if (f.unconfirmed < 0)
    _unconfirmed->setText("⏳ " + format_coins(f.unconfirmed).mid(1) +
                          " ZUT on the way — confirms with the next block (~1–2 min)");
  else if (f.unconfirmed > 0)
    _unconfirmed->setText("⏳ " + format_coins(f.unconfirmed) + " ZUT incoming — awaiting confirmation");
  else
    _unconfirmed->clear();
  // The second arg fills both %2 places: 30 blocks left reads "within 30 block(s) (~30 min)".
  if (f.immature > 0)
    // One block a minute.
    _immature->setText(QString("⛏ %1 ZUT mining rewards — unlocks within %2 block(s) (~%2 min)")
                           .arg(format_coins(f.immature))
                           .arg(f.immature_blocks_left));
  else
    _immature->clear();
  _quantum->show_report(f.quantum, f.height, f.pq_lib_ok, f.movable_coins);
}

// Zero keys hide the bar; its text is set all the same.
void BalanceCard::show_unbacked(size_t keys) {
  _backup_label->setText(QString("%1 post-quantum key(s) in no backup").arg(keys));
  _backup_bar->setVisible(keys > 0);
}

}  // namespace zut
