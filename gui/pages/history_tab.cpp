/*
 * Turns the wallet's history into table rows and reports what the user wants done with them.
 * refresh pulls rows into the model when the history or the tip has changed, and the model makes
 * cell texts from them on demand. Labels come separately through set_labels and are matched to
 * rows by txid. Edits and requests for details or an export leave as signals; nothing here writes
 * to the wallet. Replacing the rows resets the view, so refresh waits for an open editor and
 * restores the selection.
 */
#include "gui/pages/history_tab.h"

#include <QApplication>
#include <QBrush>
#include <QClipboard>
#include <QColor>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/feedback.h"
#include "gui/format.h"
#include "gui/theme.h"

namespace zut {

namespace {

// Pending is tested first, so a pending row never shows a time. A row that is not pending but has
// no time gets a dash; otherwise the time is shown in the local zone.
QString time_text(const HistoryRow& r) {
  if (r.pending()) return "Pending";
  if (!r.time) return "—";
  return QDateTime::fromSecsSinceEpoch(*r.time).toString("yyyy-MM-dd HH:mm:ss");
}

}  // namespace

// A missing amount is kept apart from zero: the first reads "unknown", the second is a plain
// formatted 0. For a negative one the value is negated before formatting, so the typographic minus
// put in front is the only sign.
QString history_amount_text(const std::optional<int64_t>& net) {
  if (!net) return "unknown";
  if (*net > 0) return "+" + format_coins(*net);
  if (*net < 0) return QString::fromUtf8("\u2212") + format_coins(-*net);
  return format_coins(0);
}

// A txid of 64 digits becomes 16 + 3 + 8 = 27 characters. Texts of up to 28 stay whole, since
// cutting them would save at most one character.
QString short_txid(const std::string& txid) {
  if (txid.size() <= 28) return QString::fromStdString(txid);
  return QString::fromStdString(txid.substr(0, 16) + "..." + txid.substr(txid.size() - 8));
}

// The reset makes attached views drop their selection and any open editor; HistoryTab::refresh
// guards against both.
void HistoryModel::set_rows(std::vector<HistoryRow> rows) {
  beginResetModel();
  _rows = std::move(rows);
  endResetModel();
}

int HistoryModel::rowCount(const QModelIndex& parent) const {
  // A valid parent means a cell, and cells of a flat table have no children.
  return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

int HistoryModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMNS; }

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case DATE: return "Date";
    case AMOUNT: return "Amount";
    case FEE: return "Fee";
    case CONFIRMATIONS: return "Confirmations";
    case TXID: return "TXID";
    case LABEL: return "Label";
  }
  return {};
}

// Reports only the label column as changed instead of resetting, so the selection stays. With no
// rows there is no last index to report.
void HistoryModel::set_labels(std::unordered_map<std::string, std::string> labels) {
  _labels = std::move(labels);
  if (!_rows.empty()) emit dataChanged(index(0, LABEL), index(static_cast<int>(_rows.size()) - 1, LABEL));
}

QString HistoryModel::label_of(const std::string& txid) const {
  auto it = _labels.find(txid);
  return it == _labels.end() ? QString() : QString::fromStdString(it->second);
}

Qt::ItemFlags HistoryModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  if (index.isValid() && index.column() == LABEL) f |= Qt::ItemIsEditable;
  return f;
}

// Stores nothing: the new text goes out as label_edited, and the cell keeps showing the old label
// until set_labels brings the new one. An unchanged text returns false without a signal, so
// closing the editor untouched causes no write.
bool HistoryModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole || !index.isValid() || index.column() != LABEL ||
      index.row() >= static_cast<int>(_rows.size()))
    return false;
  const std::string& txid = _rows[index.row()].txid;
  const QString label = value.toString();
  if (label == label_of(txid)) return false;
  emit label_edited(QString::fromStdString(txid), label);
  return true;
}

// Texts are made when a cell is painted, so filling the table costs nothing per row.
QVariant HistoryModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(_rows.size())) return {};
  const HistoryRow& r = _rows[index.row()];
  const int col = index.column();
  if (role == Qt::DisplayRole) {
    switch (col) {
      case DATE: return time_text(r);
      case AMOUNT: return history_amount_text(r.net);
      case FEE:
        // Until the transaction is fetched its fee is "unknown"; once fetched, a dash means that
        // there is no fee to show.
        if (!r.fetched) return "unknown";
        return r.fee ? format_coins(*r.fee) : QString("—");
      case CONFIRMATIONS: return r.pending() ? QString("Pending") : with_commas(r.confirmations);
      case TXID: return short_txid(r.txid);
      case LABEL: return label_of(r.txid);
    }
  } else if (role == Qt::EditRole && col == LABEL) {
    // Fills the editor with the present label when it opens.
    return label_of(r.txid);
  } else if (role == Qt::ToolTipRole && col == TXID) {
    return QString::fromStdString(r.txid);
  } else if (role == Qt::ForegroundRole) {
    // Zero and unknown amounts keep the default colour.
    if (col == AMOUNT && r.net && *r.net > 0) return QBrush(QColor(palette::GREEN));
    if (col == AMOUNT && r.net && *r.net < 0) return QBrush(QColor(palette::RED));
    if (col == CONFIRMATIONS && r.pending()) return QBrush(QColor(palette::ORANGE));
  } else if (role == Qt::TextAlignmentRole && (col == AMOUNT || col == FEE || col == CONFIRMATIONS)) {
    return int(Qt::AlignRight | Qt::AlignVCenter);
  }
  return {};
}

HistoryTab::HistoryTab(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  model = new HistoryModel(this);
  view = new QTableView(this);
  view->setObjectName("historyTable");
  view->setModel(model);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  // The view opens no editor by itself; editing starts through edit_label, so a double-click
  // elsewhere is free to ask for details.
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setWordWrap(false);
  view->verticalHeader()->setVisible(false);
  // Fixed row heights and column widths: nothing is measured cell by cell on large histories.
  view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 10);
  QHeaderView* h = view->horizontalHeader();
  // This sets all sections at once, so it must come before the stretch for the label column. The
  // model is already set, as the calls for single sections need existing columns.
  h->setSectionResizeMode(QHeaderView::Interactive);
  h->setSectionResizeMode(HistoryModel::LABEL, QHeaderView::Stretch);
  const int digit = view->fontMetrics().horizontalAdvance('0');
  // The date text has 19 characters, so 21 digit widths leave some room; the shortened txid has 27
  // and gets 30.
  h->resizeSection(HistoryModel::DATE, digit * 21);
  h->resizeSection(HistoryModel::AMOUNT, digit * 17);
  h->resizeSection(HistoryModel::FEE, digit * 13);
  h->resizeSection(HistoryModel::CONFIRMATIONS, digit * 14);
  h->resizeSection(HistoryModel::TXID, digit * 30);
  connect(model, &HistoryModel::label_edited, this, &HistoryTab::label_edited);
  view->installEventFilter(this);
  view->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(view, &QWidget::customContextMenuRequested, this, &HistoryTab::_show_context_menu);
  connect(view, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
    if (index.column() == HistoryModel::LABEL) return edit_label(index.row());
    const QString txid = txid_at(index.row());
    if (!txid.isEmpty()) emit details_requested(txid);
  });
  set_empty_text(view,
                 "No transactions yet — payments to and from this wallet appear here once the server reports them");
  layout->addWidget(view);
  auto* foot = new QHBoxLayout;
  auto* hint = new QLabel("💡 Double-click a row to view transaction details", this);
  hint->setObjectName("hintText");
  foot->addWidget(hint, 1);
  export_button = new QPushButton("Export…", this);
  export_button->setObjectName("historyExport");
  export_button->setToolTip("Write the history as a CSV file for a spreadsheet");
  connect(export_button, &QPushButton::clicked, this, &HistoryTab::export_requested);
  foot->addWidget(export_button);
  layout->addLayout(foot);
}

// The pair of history generation and tip decides: a new block with an unchanged history still
// takes the rows again, because confirmations depend on the tip.
bool HistoryTab::refresh(const WalletHistory& history, int64_t tip) {
  const std::pair<uint64_t, int64_t> fp{history.generation(), tip};
  if (_fp && *_fp == fp) return false;
  // A reset would drop the label being typed: the next refresh after the edit does it.
  if (editing_cell(view)) return false;
  // Stored only after the editing check, so a refresh put off by an open editor is not taken for
  // done and the next call tries again.
  _fp = fp;
  // Keep the selected transaction selected across the reset.
  const QString selected = view->selectionModel()->hasSelection()
                               ? txid_at(view->selectionModel()->selectedRows().value(0).row())
                               : QString();
  model->set_rows(history.rows(tip));
  if (!selected.isEmpty()) {
    const auto& rows = model->rows();
    for (size_t i = 0; i < rows.size(); ++i)
      if (QString::fromStdString(rows[i].txid) == selected) {
        view->selectRow(static_cast<int>(i));
        break;
      }
  }
  return true;
}

QString HistoryTab::txid_at(int row) const {
  if (row < 0 || row >= static_cast<int>(model->rows().size())) return {};
  return QString::fromStdString(model->rows()[row].txid);
}

void HistoryTab::_show_context_menu(const QPoint& pos) {
  const int row = view->indexAt(pos).row();
  const QString txid = txid_at(row);
  // Below the last row indexAt gives row -1, whose txid is empty, so no menu opens.
  if (txid.isEmpty()) return;
  view->selectRow(row);
  QMenu menu(this);
  QAction* copy = menu.addAction("📋  Copy TXID");
  QAction* edit = menu.addAction("✎  Edit label");
  // Shows the key beside the entry; pressing F2 in the table is handled by eventFilter.
  edit->setShortcut(QKeySequence(Qt::Key_F2));
  const QPoint at = view->viewport()->mapToGlobal(pos);
  QAction* chosen = menu.exec(at);
  if (chosen == edit) return edit_label(row);
  // A dismissed menu returns null and also ends here.
  if (chosen != copy) return;
  _copy_txid(txid);
  show_copied(at, view->viewport());
}

void HistoryTab::edit_label(int row) {
  // Row -1, which eventFilter passes when no cell is current, is ignored here.
  if (row < 0 || row >= model->rowCount()) return;
  const QModelIndex cell = model->index(row, HistoryModel::LABEL);
  view->setCurrentIndex(cell);
  view->edit(cell);
}

void HistoryTab::set_labels(uint64_t generation, std::unordered_map<std::string, std::string> labels) {
  // Only kept for labels_generation(); the labels are replaced whatever the number.
  _labels_gen = generation;
  model->set_labels(std::move(labels));
}

// F2 edits the label of the selected row, whichever cell is current.
bool HistoryTab::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // While a cell is being edited, F2 is left alone so that the editor is not opened again.
    if (key->key() == Qt::Key_F2 && key->modifiers() == Qt::NoModifier && !editing_cell(view)) {
      edit_label(view->currentIndex().isValid() ? view->currentIndex().row() : -1);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// The status text lets the page report the copy, whichever way it was started.
void HistoryTab::_copy_txid(const QString& txid) {
  QApplication::clipboard()->setText(txid);
  emit status_text("Copied: " + txid);
}

}  // namespace zut
