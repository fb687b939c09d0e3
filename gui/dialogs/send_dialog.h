// The send dialog: recipient, amount, fee multiplier and the kind of coins that pays. It sends
// nothing itself; the window hands its result to the bridge. GUI thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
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

  // `parent` is the main window; the chain tip is read through its bridge.
  SendDialog(ZUTWallet* wallet, QWidget* parent = nullptr, std::optional<AddressKind> coin_type = std::nullopt);

  std::optional<AddressKind> coin_type() const;
  std::optional<SendRequest> get_result() const { return _result; }

  ZUTWallet* wallet;
  std::optional<AddressKind> _preselect;
  int64_t _height = 0;
  int64_t _balance = 0;
  std::optional<SendRequest> _result;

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
  QLabel* coin_hint = nullptr;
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
  void _on_ok();
  void _apply_theme();
};

}  // namespace zut
