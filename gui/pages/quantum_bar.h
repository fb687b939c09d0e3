// Quantum safety on the balance card: the line of totals under the balance with its "Move to
// quantum-safe" button. GUI thread only.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>

#include "core/wallet/quantum.h"

class QLabel;
class QPushButton;

namespace zut {

// One line: "Quantum-safe …  ·  Key hidden …  ·  Key exposed …" and the move button.
class QuantumBar : public QWidget {
  Q_OBJECT

 public:
  explicit QuantumBar(QWidget* parent = nullptr);

  void show_report(const QuantumReport& report, int64_t height, bool pq_lib_ok, size_t movable_coins);

  QLabel* safe_label = nullptr;
  QLabel* hidden_label = nullptr;
  QLabel* exposed_label = nullptr;
  QLabel* unknown_label = nullptr;  // shown only while some coins' exposure is unknown
  QPushButton* move_btn = nullptr;
};

}  // namespace zut
