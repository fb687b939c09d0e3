// The last look before coins leave, and the answer when they did not.
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

#include "gui/window.h"

namespace zut {

namespace {

QString plural(size_t n, const QString& one, const QString& many) {
  return QString::number(n) + " " + (n == 1 ? one : many);
}

// "100" or "100.4": base units per byte, as fee rates are usually read.
QString per_byte(int64_t fee, int64_t vsize) {
  if (vsize <= 0) return "?";
  if (fee % vsize == 0) return QString::number(fee / vsize);
  return QString::number(static_cast<double>(fee) / static_cast<double>(vsize), 'f', 1);
}

}  // namespace

QString review_text(const PaymentReview& review, const QString& label, bool from_outside) {
  QStringList kinds;
  for (const AddressKind kind : review.paying) kinds << kind_label(kind);
  const QString coins = format_coins(review.amount) + " ZUT";
  QString text;
  if (review.move)
    text = "Move " + plural(review.inputs, "coin", "coins") +
           " to a new post-quantum address of this wallet.\nIt is shown once the wallet file holds its key.\n\n"
           "Arrives: " +
           coins;
  else
    text = "Pay " + coins + " to\n" + QString::fromStdString(review.destination);
  // On its own line: a label's own characters never reorder the address. A label of an address
  // that is not the wallet's came from a file or a link, not from the wallet.
  if (!review.move && !label.isEmpty())
    text += (from_outside ? "\nLabel (from a file/link): " : "\nLabel: ") +
            QString::fromStdString(printable(label.toStdString()));
  text += "\nFee: " + format_coins(review.fee) + " ZUT (" + per_byte(review.fee, review.vsize) + " sat/byte, " +
          QString::number(review.vsize) + " bytes)";
  text += "\nTotal: " + format_coins(review.total) + " ZUT";
  text += "\nPaid from: " + kinds.join(" and ") + " coins (" + plural(review.inputs, "input", "inputs") + ")";
  if (review.change)
    text += "\nChange: " + format_coins(*review.change) + " ZUT returns to a " +
            kind_label(review.change_kind.value_or(AddressKind::p2pkh)) + " address of this wallet";
  else
    text += "\nNo change returns to this wallet.";
  return text;
}

bool confirm_payment(QWidget* parent, const PaymentReview& review, const QString& label, bool from_outside) {
  QMessageBox box(QMessageBox::Question, "Confirm payment", review_text(review, label, from_outside),
                  QMessageBox::NoButton, parent);
  box.setTextFormat(Qt::PlainText);
  QPushButton* send = box.addButton("Send", QMessageBox::AcceptRole);
  QPushButton* cancel = box.addButton("Cancel", QMessageBox::RejectRole);
  // Return alone must not spend: Cancel is the default and takes Escape.
  box.setDefaultButton(cancel);
  box.setEscapeButton(cancel);
  box.exec();
  return box.clickedButton() == send;
}

void ZUTWalletWindow::_on_review(quint64 id, const ReviewPtr& review) {
  // A cancel comes back from the bridge as its console line.
  const QString label = review && wallet ? QString::fromStdString(wallet->address_label(review->destination))
                                         : QString();
  // Only an imported file can label an address that is not the wallet's.
  const bool from_outside = review && wallet && !wallet->is_mine(review->destination);
  bridge->decide(id, review && confirm_payment(this, *review, label, from_outside));
}

void ZUTWalletWindow::_on_payment_failed(const QString& reason, bool unanswered) {
  // Without an answer to the broadcast nobody knows whether the node took it.
  show_message(this, QMessageBox::Warning, "Payment not sent",
               unanswered ? reason +
                                "\n\nThe server did not answer: the payment may still reach the network. Look for it "
                                "in the History tab before you pay again."
                          : reason);
}

}  // namespace zut
