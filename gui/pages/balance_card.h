// The wallet page's balance card: the balance and what is on its way, the quantum line, the
// backup warning, Send and Receive, and the wallet's actions. It shows the figures; what its
// buttons do belongs to whoever connects them. GUI thread only.
#pragma once

#include <QFrame>
#include <cstddef>

#include "gui/figures.h"

class QLabel;
class QPushButton;
class QWidget;

namespace zut {

class QuantumBar;

class BalanceCard : public QFrame {
  Q_OBJECT

 public:
  explicit BalanceCard(QWidget* parent = nullptr);

  void show_figures(const WalletFigures& figures);
  // The line shown while post-quantum keys are in no checked backup.
  void show_unbacked(size_t keys);

  QLabel* balance_label() const { return _balance; }
  QLabel* unconfirmed_label() const { return _unconfirmed; }
  QLabel* immature_label() const { return _immature; }
  QuantumBar* quantum_bar() const { return _quantum; }
  QWidget* backup_bar() const { return _backup_bar; }
  QLabel* backup_label() const { return _backup_label; }
  QPushButton* send_button() const { return _send; }
  QPushButton* receive_button() const { return _receive; }
  QPushButton* backup_now_button() const { return _backup_now; }
  QPushButton* backup_button() const { return _backup; }
  QPushButton* phrase_button() const { return _phrase; }
  QPushButton* password_button() const { return _password; }
  QPushButton* labels_export_button() const { return _labels_export; }
  QPushButton* labels_import_button() const { return _labels_import; }
  QPushButton* labels_remove_button() const { return _labels_remove; }

 private:
  QLabel* _balance = nullptr;
  QLabel* _unconfirmed = nullptr;
  QLabel* _immature = nullptr;
  QuantumBar* _quantum = nullptr;
  QWidget* _backup_bar = nullptr;
  QLabel* _backup_label = nullptr;
  QPushButton* _send = nullptr;
  QPushButton* _receive = nullptr;
  QPushButton* _backup_now = nullptr;
  QPushButton* _backup = nullptr;
  QPushButton* _phrase = nullptr;
  QPushButton* _password = nullptr;
  QPushButton* _labels_export = nullptr;
  QPushButton* _labels_import = nullptr;
  QPushButton* _labels_remove = nullptr;
};

}  // namespace zut
