// Keyboard use of the main window: Return on push buttons, tables as one tab stop, the wallet
// page's shortcuts and a sensible focus on each page. GUI thread only.
#include <QAbstractItemView>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>

#include "gui/history_tab.h"
#include "gui/window.h"

namespace zut {

namespace {

bool is_return(const QKeyEvent* e) {
  const auto mods = e->modifiers() & ~Qt::KeypadModifier;
  return (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && mods == Qt::NoModifier;
}

// Outside dialogs Qt presses a push button only with Space; Return and Enter do it here too.
class ReturnPresses : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* button = qobject_cast<QPushButton*>(watched);
    if (!button || !is_return(static_cast<QKeyEvent*>(event))) return false;
    if (button->isEnabled()) button->click();
    return true;
  }
};

// The tables' keys: Return opens an output's details, Delete removes the selected addresses,
// F2 edits the current address's label, the menu key opens the address menu at the current row.
class TableKeys : public QObject {
 public:
  explicit TableKeys(ZUTWalletWindow* w) : QObject(w), _w(w) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The window is not touched for other events: the tables still send some (focus, hide)
    // through here while QWidget's destructor deletes them, after the window's own part is gone.
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ContextMenu) return false;
    if (watched == _w->addr_table && event->type() == QEvent::ContextMenu &&
        static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard) {
      // Qt would place a keyboard menu at the table's centre, over whichever row is there.
      const QModelIndex current = _w->addr_table->currentIndex();
      if (current.isValid()) _w->_show_addr_context_menu(_w->addr_table->visualRect(current).center());
      return true;
    }
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (watched == _w->utxo_table && is_return(key)) {
      const int row = _w->utxo_table->currentRow();
      if (row >= 0) _w->_on_utxo_double_click(row, _w->utxo_table->currentColumn());
      return true;
    }
    if (watched == _w->addr_table && key->key() == Qt::Key_F2 && key->modifiers() == Qt::NoModifier &&
        !editing_cell(_w->addr_table)) {
      _w->_edit_addr_label(_w->addr_table->currentRow());
      return true;
    }
    if (watched == _w->addr_table && key->key() == Qt::Key_Delete && key->modifiers() == Qt::NoModifier) {
      _w->btn_del_addr->click();
      return true;
    }
    return false;
  }

 private:
  ZUTWalletWindow* _w;
};

}  // namespace

void ZUTWalletWindow::_setup_keyboard() {
  auto* presses = new ReturnPresses(this);
  for (auto* button : findChildren<QPushButton*>()) button->installEventFilter(presses);

  // Tab leaves a table in one step; the arrows move inside it. The console passes Tab on too.
  auto* table_keys = new TableKeys(this);
  for (auto* view : wallet_page->findChildren<QAbstractItemView*>()) view->setTabKeyNavigation(false);
  addr_table->installEventFilter(table_keys);
  utxo_table->installEventFilter(table_keys);
  console->setTabChangesFocus(true);

  btn_new_addr->setAccessibleName("New address");
  btn_del_addr->setAccessibleName("Delete selected address");

  // The tab widget may hold more pages than the ones built here: shortcuts go by position.
  auto* tabs = wallet_page->findChild<QTabWidget*>("walletTabs");
  auto shortcut = [this](const QKeySequence& keys, auto fn) {
    auto* s = new QShortcut(keys, wallet_page);
    s->setContext(Qt::WidgetWithChildrenShortcut);
    connect(s, &QShortcut::activated, this, fn);
  };
  shortcut(QKeySequence(QStringLiteral("Ctrl+S")), [this] { send_btn->click(); });
  shortcut(QKeySequence(QStringLiteral("Ctrl+R")), [this] { recv_btn->click(); });
  shortcut(QKeySequence(QStringLiteral("Ctrl+N")), [this, tabs] {
    // The kind menu opens under "+", which must be in view.
    for (int i = 0; i < tabs->count(); ++i)
      if (tabs->widget(i)->isAncestorOf(btn_new_addr)) tabs->setCurrentIndex(i);
    btn_new_addr->click();
  });
  for (int n = 1; n <= 9; ++n) {
    shortcut(QKeySequence(QString("Ctrl+%1").arg(n)), [tabs, n] {
      if (n <= tabs->count()) tabs->setCurrentIndex(n - 1);
    });
  }
  shortcut(QKeySequence(QStringLiteral("Ctrl+L")), [this, tabs] {
    for (int i = 0; i < tabs->count(); ++i)
      if (tabs->widget(i) == console || tabs->widget(i)->isAncestorOf(console)) tabs->setCurrentIndex(i);
    console->setFocus(Qt::ShortcutFocusReason);
  });

  // Each page starts with its first action focused, so Return works before any Tab.
  auto focus_page = [this](int index) {
    QWidget* page = stack->widget(index);
    if (page == welcome_page) {
      if (auto* first = welcome_page->findChild<QPushButton*>()) first->setFocus(Qt::OtherFocusReason);
    } else if (page == wallet_page) {
      send_btn->setFocus(Qt::OtherFocusReason);
    }
  };
  connect(stack, &QStackedWidget::currentChanged, this, focus_page);
  focus_page(stack->currentIndex());
}

}  // namespace zut
