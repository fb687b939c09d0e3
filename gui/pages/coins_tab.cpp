/*
 * Shows the wallet's coins in a table and opens the transaction behind one of them. A double-click
 * and the Return key, caught by an event filter on the table, both end in _on_utxo_double_click,
 * which asks the model for the coin and passes it to the details flow. New figures reach the model
 * only when their generation differs from the one last shown.
 */
#include "gui/pages/coins_tab.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QTableView>
#include <QVBoxLayout>

#include "gui/dialogs/tx_details.h"
#include "gui/keyboard.h"
#include "gui/models/coin_model.h"
#include "gui/theme.h"

namespace zut {

namespace {

// Return opens the current coin's details.
class CoinKeys : public QObject {
 public:
  explicit CoinKeys(CoinsTab* tab) : QObject(tab), _tab(tab) {}

 protected:
  // Returning true consumes the key, so the table does not handle Return as well; other events
  // pass through.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    if (!is_return_key(static_cast<QKeyEvent*>(event))) return false;
    _tab->_on_utxo_double_click(_tab->table()->currentIndex().row());
    return true;
  }

 private:
  CoinsTab* _tab;
};

}  // namespace

CoinsTab::CoinsTab(TxDetailsFlow& details, QWidget* parent) : QWidget(parent), _details(details) {
  auto* ul = new QVBoxLayout(this);
  _model = new CoinTableModel(this);
  _table = make_data_table(_model, this);
  _table->horizontalHeader()->setSectionResizeMode(CoinTableModel::TXID, QHeaderView::Stretch);
  _table->horizontalHeader()->setSectionResizeMode(CoinTableModel::LABEL, QHeaderView::Stretch);
  connect(_table, &QTableView::doubleClicked, this,
          [this](const QModelIndex& index) { _on_utxo_double_click(index.row()); });
  _table->installEventFilter(new CoinKeys(this));
  set_empty_text(_table, "No coins yet — Receive shows an address to pay");
  ul->addWidget(_table);
  auto* hint = new QLabel("💡 Double-click a row to view transaction details", this);
  hint->setObjectName("hintText");
  ul->addWidget(hint);
}

void CoinsTab::show_figures(std::shared_ptr<const WalletFigures> figures) {
  if (figures->generation == _shown_generation) return;
  // Read before the move below, which leaves the pointer null.
  _shown_generation = figures->generation;
  _model->show(std::move(figures));
}

void CoinsTab::_on_utxo_double_click(int row) {
  const auto coin = _model->coin_at(row);
  // A row without a coin opens nothing.
  if (!coin) return;
  _details.open(QString::fromStdString(coin->txid), coin);
}

}  // namespace zut
