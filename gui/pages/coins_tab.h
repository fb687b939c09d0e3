// The wallet page's UTXOs tab: the unspent coins; a double-click or Return shows a coin's
// transaction. GUI thread only.
#pragma once

#include <QWidget>
#include <memory>

#include "gui/figures.h"

class QTableView;

namespace zut {

class CoinTableModel;
class TxDetailsFlow;

class CoinsTab : public QWidget {
  Q_OBJECT

 public:
  CoinsTab(TxDetailsFlow& details, QWidget* parent = nullptr);

  void show_figures(std::shared_ptr<const WalletFigures> figures);
  // Shows the details of the coin in `row`.
  void _on_utxo_double_click(int row);

  QTableView* table() const { return _table; }
  CoinTableModel* model() const { return _model; }

 private:
  TxDetailsFlow& _details;
  QTableView* _table = nullptr;
  CoinTableModel* _model = nullptr;
  uint64_t _shown_generation = 0;
};

}  // namespace zut
