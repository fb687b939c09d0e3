// The window's pages and their parts, and reading a table view's cells, for GUI tests.
#pragma once

#include <QAbstractItemModel>
#include <QString>
#include <QTableView>

#include "gui/app.h"
#include "gui/dialogs/quantum_dialog.h"
#include "gui/dialogs/review.h"
#include "gui/dialogs/tx_details.h"
#include "gui/format.h"
#include "gui/models/address_model.h"
#include "gui/models/coin_model.h"
#include "gui/pages/addresses_tab.h"
#include "gui/pages/balance_card.h"
#include "gui/pages/coins_tab.h"
#include "gui/pages/console_tab.h"
#include "gui/pages/history_tab.h"
#include "gui/pages/quantum_bar.h"
#include "gui/pages/wallet_page.h"
#include "gui/pages/welcome_page.h"
#include "gui/window/window.h"

namespace zut {

inline int row_count(const QAbstractItemView* view) { return view->model()->rowCount(); }

// What a cell shows (empty text outside the table).
inline QString cell_text(const QAbstractItemView* view, int row, int column) {
  return view->model()->index(row, column).data(Qt::DisplayRole).toString();
}

inline QString cell_tooltip(const QAbstractItemView* view, int row, int column) {
  return view->model()->index(row, column).data(Qt::ToolTipRole).toString();
}

}  // namespace zut
