#include "gui/theme.h"

#include <QVariant>
#include <QWidget>

namespace zut {

void fix_size(QWidget* widget, int width, int height) {
  widget->setProperty("zutFixedWidth", width);
  widget->setProperty("zutFixedHeight", height);
  keep_fixed_sizes(widget);
}

void keep_fixed_sizes(QWidget* root) {
  root->ensurePolished();
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  for (QWidget* w : widgets) {
    QVariant width = w->property("zutFixedWidth");
    if (!width.isValid()) continue;
    w->ensurePolished();
    w->setFixedWidth(width.toInt());
    if (int height = w->property("zutFixedHeight").toInt(); height >= 0) w->setFixedHeight(height);
  }
}

const char* const GLOBAL_QSS = R"(
QPushButton { background: #2d3748; color: #e2e8f0; border: 1px solid #4a5568; border-radius: 6px;
  padding: 6px 18px; min-width: 72px; font-size: 13px; }
QPushButton:hover { background: #3d4f68; border-color: #f6c90e; color: #ffffff; }
QPushButton:pressed { background: #1a202c; }
QPushButton:disabled { background: #161b22; color: #4a5568; border-color: #21262d; }
QPushButton:default { background: #f6c90e; color: #1a202c; border: 1px solid #f6c90e; font-weight: bold; }
QPushButton:default:hover { background: #ffd91a; border-color: #ffffff; }
QPushButton:default:pressed { background: #d4a908; }
QDialog, QMessageBox { background: #0e1117; }
QMessageBox QLabel { color: #e2e8f0; }
)";

const char* const WINDOW_QSS = R"(
QMessageBox QPushButton { background: #2d3748; color: #e2e8f0; border: 1px solid #4a5568; border-radius: 6px;
  padding: 6px 22px; min-width: 72px; font-size: 13px; }
QMessageBox QPushButton:hover { background: #4a5568; border-color: #f6c90e; }
QMessageBox QPushButton:default { border-color: #f6c90e; }
QMainWindow, QWidget { background: #0e1117; color: #e2e8f0; font-family: 'Segoe UI', sans-serif; font-size: 13px; }
QWidget#topbar { background: #0a0d12; border-bottom: 1px solid #1a202c; }
QLabel#logo { font-size: 18px; font-weight: bold; color: #f6c90e; letter-spacing: 1px; background: transparent; }
QLabel#logoIcon { background: transparent; margin-right: 4px; }
QLabel#welcomeLogo { background: transparent; margin-bottom: 4px; }
QLabel#connRed { color: #fc8181; font-weight: bold; margin-right: 16px; background: transparent; }
QLabel#connGreen { color: #68d391; font-weight: bold; margin-right: 16px; background: transparent; }
QLabel#blockLabel { color: #718096; margin-right: 8px; background: transparent; }
QPushButton#pwToggle { background: #1a202c; border: 1px solid #2d3748; border-radius: 5px; padding: 4px 6px;
  color: #4a5568; font-size: 14px; }
QPushButton#pwToggle:checked { color: #f6c90e; border-color: #f6c90e; }
QPushButton#pwToggle:hover { color: #a0aec0; }
QPushButton#btnNewAddr { background: #1a202c; border: 1px solid #2d3748; border-radius: 5px; padding: 0px;
  color: #f6c90e; font-size: 16px; font-weight: bold; }
QPushButton#btnNewAddr:hover { background: #2d3748; border-color: #f6c90e; }
QPushButton#btnDelAddr { background: #1a202c; border: 1px solid #2d3748; border-radius: 5px; padding: 0px;
  color: #fc8181; font-size: 18px; font-weight: bold; }
QPushButton#btnDelAddr:hover { background: #2d3748; border-color: #fc8181; }
QLabel#welcomeTitle { font-size: 36px; font-weight: bold; color: #f6c90e; }
QLabel#welcomeSub { font-size: 14px; color: #718096; }
QLabel#welcomeInfo { font-size: 11px; color: #4a5568; }
QFrame#balCard { background: #1a202c; border: 1px solid #2d3748; border-radius: 10px; }
QLabel#balAmount { font-size: 28px; font-weight: bold; color: #f6c90e; background: transparent; }
QLabel#unconfLabel { color: #f6ad55; font-size: 12px; background: transparent; }
QLabel#immatureLabel { color: #718096; font-size: 11px; background: transparent; }
QPushButton#btnPrimary { background: #1a4731; border: 1px solid #276749; border-radius: 8px; padding: 10px 20px;
  color: #68d391; font-size: 14px; font-weight: bold; }
QPushButton#btnPrimary:hover { background: #276749; }
QPushButton#btnSecondary { background: #1a202c; border: 1px solid #2d3748; border-radius: 8px; padding: 10px 20px;
  color: #a0aec0; font-size: 14px; }
QPushButton#btnSecondary:hover { background: #2d3748; color: #e2e8f0; }
QPushButton#btnSend { background: #4a1a1a; border: 1px solid #742a2a; border-radius: 6px; padding: 8px 20px;
  color: #fc8181; font-weight: bold; }
QPushButton#btnSend:hover { background: #742a2a; }
QPushButton#btnRecv { background: #1a3a2a; border: 1px solid #276749; border-radius: 6px; padding: 8px 20px;
  color: #68d391; font-weight: bold; }
QPushButton#btnRecv:hover { background: #276749; }
QTabWidget#walletTabs::pane { border: 1px solid #2d3748; border-radius: 6px; background: #0e1117; }
QTabBar::tab { background: #1a202c; color: #718096; border: 1px solid #2d3748; border-bottom: none;
  padding: 6px 16px; margin-right: 2px; }
QTabBar::tab:selected { background: #0e1117; color: #f6c90e; border-bottom: 2px solid #f6c90e; }
QTableWidget#dataTable { background: #0e1117; border: none; color: #a0aec0; gridline-color: #1a202c; }
QTableWidget#dataTable::item:selected { background: #1a3040; color: #e2e8f0; }
QMenu { background: #1a202c; color: #e2e8f0; border: 1px solid #2d3748; padding: 4px; }
QMenu::item { padding: 6px 24px 6px 12px; border-radius: 4px; }
QMenu::item:selected { background: #2d3748; color: #f6c90e; }
QLabel#hintText { color: #4a5568; font-size: 11px; background: transparent; padding: 2px 4px; }
QHeaderView::section { background: #1a202c; color: #718096; border: none; padding: 6px; font-size: 11px;
  text-transform: uppercase; }
QTableCornerButton::section { background: #1a202c; border: none; }
QTextEdit#console { background: #0a0e14; border: none; color: #a0aec0; font-family: 'Consolas', monospace;
  font-size: 12px; }
QStatusBar { color: #718096; font-size: 11px; background: #0a0d12; }
)";

#define ZUT_DIALOG_BASE "QDialog { background: #0e1117; color: #e2e8f0; }\nQLabel { color: #94a3b8; }\n"
#define ZUT_FIELD "background: #1a202c; border: 1px solid #2d3748; border-radius: 5px; padding: 6px 10px; color: #e2e8f0;"
#define ZUT_PLAIN_BUTTON "background: #2d3748; border: 1px solid #4a5568; border-radius: 5px; color: #e2e8f0;"
#define ZUT_COMMON_HOVER "background: #3d4f68; border-color: #f6c90e; color: #ffffff;"

const char* const NEW_WALLET_QSS = ZUT_DIALOG_BASE
    "QLineEdit { " ZUT_FIELD " }\n"
    "QLineEdit:focus { border-color: #f6c90e; }\n"
    "QPushButton { " ZUT_PLAIN_BUTTON " padding: 6px 16px; }\n"
    "QPushButton:hover { " ZUT_COMMON_HOVER " }\n";

const char* const RESTORE_WALLET_QSS = ZUT_DIALOG_BASE
    "QTextEdit, QPlainTextEdit, QLineEdit { " ZUT_FIELD " }\n"
    "QTextEdit:focus, QPlainTextEdit:focus, QLineEdit:focus { border-color: #f6c90e; }\n"
    "QPushButton { " ZUT_PLAIN_BUTTON " padding: 6px 16px; }\n";

const char* const PASSWORD_PROMPT_QSS = ZUT_DIALOG_BASE
    "QLineEdit { background: #1a202c; border: 1px solid #2d3748; border-radius: 5px; padding: 6px; color: #e2e8f0; }\n"
    "QPushButton { " ZUT_PLAIN_BUTTON " padding: 5px 14px; }\n"
    "QPushButton#pwToggle { background: #1a202c; border: 1px solid #2d3748; border-radius: 5px; padding: 4px;"
    " color: #718096; font-size: 14px; }\n"
    "QPushButton#pwToggle:checked { color: #f6c90e; }\n";

const char* const FILTER_BUTTON_QSS =
    "QPushButton { background: #2d3748; color: #e2e8f0; border: 1px solid #2d3748; border-radius: 5px;"
    " padding: 4px 14px; font-size: 12px; }\n"
    "QPushButton:hover { border-color: #4a5568; color: #e2e8f0; }\n"
    "QPushButton:checked { background: #2d3748; color: #f6c90e; border-color: #f6c90e; font-weight: bold; }\n";

const char* const FILTER_SUMMARY_QSS = "color: #a0aec0; font-size: 12px;";

const char* const RECEIVE_DIALOG_QSS = ZUT_DIALOG_BASE
    "QLabel#qrLabel { background: #ffffff; border-radius: 8px; color: #718096; font-size: 12px; }\n"
    "QLabel#hintLabel { color: #68d391; font-weight: bold; min-height: 18px; }\n"
    "QComboBox, QLineEdit#addrEdit { background: #1a202c; border: 1px solid #2d3748; border-radius: 5px;"
    " padding: 6px 10px; color: #f6c90e; font-family: 'Consolas', monospace; font-size: 12px; }\n"
    "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 26px;"
    " border-left: 1px solid #2d3748; }\n"
    "QComboBox::down-arrow { width: 0; height: 0; border-left: 5px solid transparent;"
    " border-right: 5px solid transparent; border-top: 6px solid #f6c90e; }\n"
    "QComboBox QAbstractItemView { background: #1a202c; color: #f6c90e; border: 1px solid #2d3748;"
    " selection-background-color: #2d3748; font-family: 'Consolas', monospace; font-size: 12px; }\n"
    "QPushButton { " ZUT_PLAIN_BUTTON " padding: 6px 16px; }\n"
    "QPushButton:hover { " ZUT_COMMON_HOVER " }\n"
    "QPushButton#btnSecondary { color: #a0aec0; }\n";

const char* const TX_DETAILS_QSS = ZUT_DIALOG_BASE
    "QLabel#fieldLabel { color: #718096; font-size: 11px; text-transform: uppercase; }\n"
    "QLabel#fieldValue { color: #e2e8f0; }\n"
    "QLabel#noteLabel { color: #a0aec0; }\n"
    "QLineEdit#monoEdit { background: #1a202c; border: 1px solid #2d3748; border-radius: 5px; padding: 6px 10px;"
    " color: #f6c90e; font-family: 'Consolas', monospace; font-size: 12px; }\n"
    "QTextEdit#txList { background: #1a202c; border: 1px solid #2d3748; border-radius: 5px; padding: 6px;"
    " color: #a0aec0; font-family: 'Consolas', monospace; font-size: 12px; }\n"
    "QPushButton { " ZUT_PLAIN_BUTTON " padding: 6px 16px; }\n"
    "QPushButton:hover { " ZUT_COMMON_HOVER " }\n"
    "QPushButton#btnSecondary { color: #a0aec0; }\n";

const char* const SEND_DIALOG_QSS = ZUT_DIALOG_BASE
    "QLabel#balLabel { color: #68d391; font-size: 14px; font-weight: bold; }\n"
    "QLabel#feeValueLabel { color: #f6c90e; font-weight: bold; }\n"
    "QLabel#feeTotalLabel { color: #a0aec0; font-size: 11px; }\n"
    "QLineEdit { " ZUT_FIELD " }\n"
    "QLineEdit:focus { border-color: #f6c90e; }\n"
    "QSpinBox { background: #1a202c; border: 1px solid #2d3748; border-radius: 5px; padding: 4px 8px;"
    " color: #f6c90e; font-weight: bold; }\n"
    "QSpinBox:focus { border-color: #f6c90e; }\n"
    "QPushButton { " ZUT_PLAIN_BUTTON " padding: 5px 10px; }\n"
    "QPushButton:hover { " ZUT_COMMON_HOVER " }\n"
    "QPushButton#btnSecondary { color: #a0aec0; font-size: 11px; padding: 3px 8px; }\n"
    "QSlider::groove:horizontal { height: 4px; background: #2d3748; border-radius: 2px; }\n"
    "QSlider::handle:horizontal { background: #f6c90e; border: none; width: 14px; height: 14px; margin: -5px 0;"
    " border-radius: 7px; }\n"
    "QSlider::sub-page:horizontal { background: #f6ad55; border-radius: 2px; }\n";

const char* const SEND_HINT_QSS = "color: #a0aec0; font-size: 11px;";

const char* const SEND_OK_BUTTON_QSS =
    "QPushButton { background: #276749; color: #f0fff4; border: 1px solid #38a169; border-radius: 6px;"
    " padding: 8px 26px; font-weight: bold; font-size: 13px; }\n"
    "QPushButton:hover { background: #2f855a; }\n"
    "QPushButton:pressed { background: #22543d; }\n";

const char* const SEND_CANCEL_BUTTON_QSS =
    "QPushButton { background: #2d3748; color: #e2e8f0; border: 1px solid #4a5568; border-radius: 6px;"
    " padding: 8px 22px; font-size: 13px; }\n"
    "QPushButton:hover { " ZUT_COMMON_HOVER " }\n";

}  // namespace zut
