// The send dialog: recipient, amount, fee multiplier and the kind of coins that pays, and the
// payment's way to the bridge. It stays open until the payment has gone, so that a cancelled
// review or a refusal returns to the filled form. GUI thread only.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/spend.h"
#include "core/wallet.h"

class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QSpinBox;

namespace zut {

class WalletServices;

// What an accepted dialog asks the bridge to do.
struct SendRequest {
  QString address;
  int64_t amount = 0;    // base units, read exactly from the text
  int64_t fee_rate = 0;  // base units per 1,000 bytes
};

class SendDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr int FEE_MIN_MULTIPLIER = 1;
  static constexpr int FEE_MAX_MULTIPLIER = 200;
  static constexpr int FEE_DEFAULT_MULTIPLIER = 1;

  // `services` (by default the parent, when it lends them) give the figures and take the
  // payment; without them the dialog reads the wallet itself and only returns its result.
  // `coin_type` preselects "Pay from"; `by_filter` says the address filter chose it.
  SendDialog(ZUTWallet* wallet, QWidget* parent = nullptr, std::optional<AddressKind> coin_type = std::nullopt,
             WalletServices* services = nullptr, bool by_filter = false);
  // The card's Send: the dialog under the address filter, filled in with `link` when given (a
  // payment link, read as the user's paste is), until the payment has gone or the user gives up.
  static void start(WalletServices& services, const std::optional<AddressKind>& filter, const QString& link,
                    QWidget* parent);

  std::optional<AddressKind> coin_type() const;
  std::optional<SendRequest> get_result() const { return _result; }

  // The payment link's label, while the address is the link's: it labels the payment.
  QString link_label() const;
  // A payment was handed to the bridge and has not ended yet.
  bool waiting() const { return _waiting; }
  void reject() override;

  ZUTWallet* wallet;
  WalletServices* _services = nullptr;
  std::optional<AddressKind> _preselect;
  int64_t _height = 0;
  int64_t _balance = 0;
  std::map<AddressKind, int64_t> _by_type;
  std::optional<SendRequest> _result;
  std::string _link_address, _link_label;
  bool _waiting = false;
  // Where the keyboard was when the payment went out; it goes back there when the form returns.
  QPointer<QWidget> _focus_before_wait;

  QLabel* bal_label = nullptr;
  QLineEdit* addr_edit = nullptr;
  // Under the address: the label and message of a payment link put into it, and why a link could
  // not be read. Plain text: they come from whoever wrote the link.
  QLabel* link_info = nullptr;
  QLabel* link_warning = nullptr;
  QLineEdit* amt_edit = nullptr;
  QPushButton* max_btn = nullptr;
  QSpinBox* fee_spin = nullptr;
  QLabel* fee_value_label = nullptr;
  QSlider* fee_slider = nullptr;
  QLabel* fee_total_label = nullptr;
  QPushButton* reset_btn = nullptr;
  QComboBox* coin_combo = nullptr;
  QLabel* filter_note = nullptr;  // shown when the address filter chose "Pay from"
  QLabel* coin_hint = nullptr;
  QLabel* progress_label = nullptr;
  QDialogButtonBox* buttons = nullptr;
  // How often the fee display has been computed (each run repeats the coin selection).
  int _fee_display_runs = 0;

  // A payment link typed or pasted into the address field fills address and amount.
  void _on_address_edited(const QString& text);
  // The field's link, when it reads, gives way to its address.
  void _take_link_address();
  int _address_chars = 0;  // the field's length at its last change
  void _on_coin_type_changed();
  // The pay-from hint, with the post-quantum figures at the current multiplier.
  void _update_coin_hint();
  void _on_fee_slider_changed(int value);
  void _on_fee_spin_changed(int value);
  int64_t _fee_rate_sat_kb() const;
  std::optional<AddressKind> _selected_coin_type() const;
  // The spend path's coin plan for the chosen kind and rate, over the wallet's coins now.
  CoinPlan _plan() const;
  int64_t _estimated_fee_sat() const;
  void _update_fee_display();
  void _reset_fee();
  void _set_max();
  // Takes the figures again: the available amount and the "Pay from" sums.
  void _show_figures();
  void _on_ok();
  // Hands the accepted request to the bridge and waits for the payment's end.
  void _submit();
  void _set_waiting(bool waiting);
  void _apply_theme();
};

}  // namespace zut
