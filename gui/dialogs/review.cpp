#include "gui/dialogs/review.h"

#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

#include "gui/format.h"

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

}  // namespace zut
