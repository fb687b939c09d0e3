// The move to quantum-safe: its dialog, and the flow from the card's button to the bridge.
// GUI thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/wallet.h"
#include "core/spend.h"
#include "core/wallet/quantum.h"
#include "gui/services.h"

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace zut {

// Why the move cannot run now, or absent when it can.
std::optional<QString> move_blocked_reason(int64_t height, bool pq_lib_ok, size_t movable_coins);

// What an accepted dialog asks the bridge to do: exactly these coins at this rate.
struct MoveRequest {
  std::vector<UTXO> coins;
  int64_t fee_rate = 0;  // base units per 1,000 bytes
};

class QuantumDialog : public QDialog {
  Q_OBJECT

 public:
  // `all` are every coin the move may take, `exposed` those of them on exposed addresses.
  // With `exposed_blocked`, which coins are exposed is not known: "only exposed" stays off and
  // says why.
  QuantumDialog(std::vector<UTXO> all, std::vector<UTXO> exposed, std::optional<std::string> exposed_blocked = {},
                QWidget* parent = nullptr);

  // The card's "Move to quantum-safe": the checks, the dialog, then the request to the bridge.
  static void start_move(WalletServices& services, QWidget* parent);

  std::optional<MoveRequest> get_result() const { return _result; }
  int64_t _fee_rate() const;
  const std::vector<UTXO>& _chosen() const;
  void _update();

  std::vector<UTXO> _all, _exposed;
  std::optional<MoveRequest> _result;

  QCheckBox* only_exposed = nullptr;
  QLabel* exposed_note = nullptr;  // why "only exposed" is off, when it is
  QSpinBox* fee_spin = nullptr;
  QLabel* coins_label = nullptr;
  QLabel* total_label = nullptr;
  QLabel* fee_label = nullptr;
  QLabel* dest_label = nullptr;
  QLabel* refusal_label = nullptr;
  QDialogButtonBox* buttons = nullptr;
};

}  // namespace zut
