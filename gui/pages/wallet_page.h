// The wallet page: the balance card over the Addresses, UTXOs, History and Console tabs. It
// draws every figure from the window's one reading of the wallet and redraws when it changes;
// Send, Receive and the move start here. GUI thread only.
#pragma once

#include <QString>
#include <QWidget>

class QTabWidget;

namespace zut {

class AddressesTab;
class BalanceCard;
class CoinsTab;
class ConsoleTab;
class HistoryTab;
class TxDetailsFlow;
class WalletServices;

class WalletPage : public QWidget {
  Q_OBJECT

 public:
  explicit WalletPage(WalletServices& services, QWidget* parent = nullptr);

  BalanceCard* card() const { return _card; }
  AddressesTab* addresses() const { return _addresses; }
  CoinsTab* coins() const { return _coins; }
  HistoryTab* history() const { return _history; }
  ConsoleTab* console() const { return _console; }
  QTabWidget* tabs() const { return _tabs; }
  TxDetailsFlow* details() const { return _details; }

  // Redraws every part from the current figures.
  void show_figures();
  // New rows when the history or the tip changed, and the transactions' labels.
  void _refresh_history();
  // Send, filled in with `link` when one is given (a payment link, read as the user's paste is).
  void _send(const QString& link = {});
  void _receive();
  void _move_to_pq();
  // The first action in focus, so Return works before any Tab.
  void focus_first();

 private:
  void _setup_keyboard();

  WalletServices& _services;
  BalanceCard* _card = nullptr;
  QTabWidget* _tabs = nullptr;
  AddressesTab* _addresses = nullptr;
  CoinsTab* _coins = nullptr;
  HistoryTab* _history = nullptr;
  ConsoleTab* _console = nullptr;
  TxDetailsFlow* _details = nullptr;
};

}  // namespace zut
