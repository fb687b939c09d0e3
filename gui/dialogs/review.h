// The last look before coins leave: the "Confirm payment" box. GUI thread only.
#pragma once

#include <QString>

#include "core/spend.h"

class QWidget;

namespace zut {

// What the "Confirm payment" box says of a signed payment or move; `label`, the user's label of
// the destination (or the payment link's), gets a line of its own when there is one.
// `from_outside`: the label came from a file or a link and says nothing the wallet checked.
QString review_text(const PaymentReview& review, const QString& label = {}, bool from_outside = false);
// The "Confirm payment" box: true when the user chose Send (Cancel is the default).
bool confirm_payment(QWidget* parent, const PaymentReview& review, const QString& label = {},
                     bool from_outside = false);

}  // namespace zut
