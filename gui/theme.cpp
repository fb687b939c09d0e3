#include "gui/theme.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTableView>
#include <QTextEdit>
#include <QToolTip>
#include <QVariant>
#include <QWidget>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace zut {

namespace {

struct Colour {
  const char* name;
  const char* value;
};

#define ZUT_COLOUR(n) \
  { #n, palette::n }
constexpr Colour PALETTE[] = {
    ZUT_COLOUR(BASE),         ZUT_COLOUR(BAND),         ZUT_COLOUR(CONSOLE),
    ZUT_COLOUR(RAISED),       ZUT_COLOUR(DISABLED_BG),  ZUT_COLOUR(DISABLED_BORDER),
    ZUT_COLOUR(OUTLINE),      ZUT_COLOUR(PLAIN_HOVER),  ZUT_COLOUR(MUTED),
    ZUT_COLOUR(SELECTED_ROW), ZUT_COLOUR(TEXT),         ZUT_COLOUR(PLACEHOLDER),
    ZUT_COLOUR(WHITE),        ZUT_COLOUR(DIALOG_LABEL), ZUT_COLOUR(SECONDARY),
    ZUT_COLOUR(TERTIARY),     ZUT_COLOUR(GOLD),         ZUT_COLOUR(GOLD_HOVER),
    ZUT_COLOUR(GOLD_PRESSED), ZUT_COLOUR(ORANGE),       ZUT_COLOUR(GREEN),
    ZUT_COLOUR(RED),          ZUT_COLOUR(BLUE),         ZUT_COLOUR(CREATE_BG),
    ZUT_COLOUR(GREEN_EDGE),   ZUT_COLOUR(RECEIVE_BG),   ZUT_COLOUR(SEND_BG),
    ZUT_COLOUR(SEND_EDGE),    ZUT_COLOUR(PAY_BG),       ZUT_COLOUR(PAY_BORDER),
    ZUT_COLOUR(PAY_HOVER),    ZUT_COLOUR(PAY_PRESSED),  ZUT_COLOUR(PAY_TEXT),
};
#undef ZUT_COLOUR

// The sheets name their colours as $NAME, NAME being a palette constant. A name not in the
// palette is a fault of this file: it stops the program at start rather than paint a wrong colour.
QString sheet(const std::string& text) {
  std::string out;
  // A starting capacity, not a limit: $RED grows from 4 characters to the 7 of "#fc8181", while
  // longer names shrink.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '$') {
      out += text[i++];
      continue;
    }
    // The name runs over capitals and underscores, and any other character ends it: in "$GOLD;" it
    // stops at the semicolon. Taking the longest run keeps $GREEN_EDGE from being read as $GREEN
    // followed by "_EDGE". The cast is needed because isupper() is undefined for a negative char,
    // which a non-ASCII byte can be.
    size_t end = i + 1;
    while (end < text.size() && (std::isupper(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
    const std::string name = text.substr(i + 1, end - i - 1);
    auto found = std::find_if(std::begin(PALETTE), std::end(PALETTE), [&](const Colour& c) { return name == c.name; });
    // qFatal() does not return, so the line below never dereferences the end of the table. A lone
    // $ gives an empty name, which matches no entry and ends here as well.
    if (found == std::end(PALETTE)) qFatal("theme: no palette colour named '%s'", name.c_str());
    out += found->value;
    i = end;
  }
  return QString::fromStdString(out);
}

// Disabled controls: muted text, a dimmer field. Every level that colours controls carries it, as
// the nearer level wins whatever the specificity; the check box indicator is the style's.
const std::string DISABLED =
    "QWidget:disabled { color: $MUTED; }\n"
    "QLineEdit:disabled, QAbstractSpinBox:disabled, QComboBox:disabled, QTextEdit:disabled,"
    " QPlainTextEdit:disabled { background: $DISABLED_BG; border-color: $DISABLED_BORDER; }\n";

// Style sheets draw no arrow of their own: the sub-controls show the images of theme.qrc, gold,
// or muted where the control is disabled or the step is not possible.
const std::string ARROWS =
    "QAbstractSpinBox::up-button, QAbstractSpinBox::down-button { subcontrol-origin: border; width: 18px;"
    " border: none; background: transparent; }\n"
    "QAbstractSpinBox::up-button { subcontrol-position: top right; }\n"
    "QAbstractSpinBox::down-button { subcontrol-position: bottom right; }\n"
    "QAbstractSpinBox::up-arrow { image: url(:/zut/arrow-up.png); width: 10px; height: 6px; }\n"
    "QAbstractSpinBox::down-arrow { image: url(:/zut/arrow-down.png); width: 10px; height: 6px; }\n"
    "QAbstractSpinBox::up-arrow:disabled, QAbstractSpinBox::up-arrow:off {"
    " image: url(:/zut/arrow-up-muted.png); }\n"
    "QAbstractSpinBox::down-arrow:disabled, QAbstractSpinBox::down-arrow:off {"
    " image: url(:/zut/arrow-down-muted.png); }\n"
    "QComboBox::down-arrow { image: url(:/zut/arrow-down.png); width: 10px; height: 6px; }\n"
    "QComboBox::down-arrow:disabled { image: url(:/zut/arrow-down-muted.png); }\n";

// Rules that several dialog sheets share.
const std::string DIALOG_BASE = "QDialog { background: $BASE; color: $TEXT; }\nQLabel { color: $DIALOG_LABEL; }\n" +
                                DISABLED;
// Bare declarations: the sheet using them supplies the selector and the braces. These strings must
// stay above the sheets, because dynamic initialisation within one source file runs from top to
// bottom and a sheet placed earlier would read a string not yet constructed.
const std::string FIELD =
    "background: $RAISED; border: 1px solid $OUTLINE; border-radius: 5px; padding: 6px 10px; color: $TEXT;";
// Leaves the padding out, since the dialogs differ in it. Each adds its own after this text, which
// is why the closing semicolon matters.
const std::string PLAIN_BUTTON = "background: $OUTLINE; border: 1px solid $MUTED; border-radius: 5px; color: $TEXT;";
// Sets border-color alone, so the border's width and radius stay those of the button's normal
// rule.
const std::string COMMON_HOVER = "background: $PLAIN_HOVER; border-color: $GOLD; color: $WHITE;";
const std::string MONO = "font-family: 'Consolas', monospace; font-size: 12px;";

}  // namespace

// In a dialog the focused button is the default while it has focus (Qt's auto-default): bold text
// there would outgrow the button's size. The focus ring marks it instead.
const QString GLOBAL_QSS = sheet(R"(
QPushButton { background: $OUTLINE; color: $TEXT; border: 1px solid $MUTED; border-radius: 6px;
  padding: 6px 18px; min-width: 72px; font-size: 13px; }
QPushButton:hover { background: $PLAIN_HOVER; border-color: $GOLD; color: $WHITE; }
QPushButton:pressed { background: $RAISED; }
QPushButton:disabled { background: $DISABLED_BG; color: $MUTED; border-color: $DISABLED_BORDER; }
QPushButton:default { background: $GOLD; color: $RAISED; border: 1px solid $GOLD; }
QPushButton:default:!focus { font-weight: bold; }
QPushButton:default:hover { background: $GOLD_HOVER; border-color: $WHITE; }
QPushButton:default:pressed { background: $GOLD_PRESSED; }
QDialog, QMessageBox { background: $BASE; }
QMessageBox QLabel { color: $TEXT; }
)" + DISABLED + ARROWS);

const QString WINDOW_QSS = sheet(R"(
QMessageBox QPushButton { background: $OUTLINE; color: $TEXT; border: 1px solid $MUTED; border-radius: 6px;
  padding: 6px 22px; min-width: 72px; font-size: 13px; }
QMessageBox QPushButton:hover { background: $MUTED; border-color: $GOLD; }
QMessageBox QPushButton:default { border-color: $GOLD; }
QMainWindow, QWidget { background: $BASE; color: $TEXT; font-family: 'Segoe UI', sans-serif; font-size: 13px; }
QWidget#topbar { background: $BAND; border-bottom: 1px solid $RAISED; }
QLabel#logo { font-size: 18px; font-weight: bold; color: $GOLD; letter-spacing: 1px; background: transparent; }
QLabel#logoIcon { background: transparent; margin-right: 4px; }
QLabel#welcomeLogo { background: transparent; margin-bottom: 4px; }
QLabel#networkBadge { background: $ORANGE; color: $BAND; font-size: 12px; font-weight: bold; letter-spacing: 1px;
  border-radius: 4px; padding: 3px 10px; margin-right: 16px; }
QLabel#connRed { color: $RED; font-weight: bold; margin-right: 16px; background: transparent; }
QLabel#connGreen { color: $GREEN; font-weight: bold; margin-right: 16px; background: transparent; }
QLabel#blockLabel { color: $TERTIARY; margin-right: 8px; background: transparent; }
QPushButton#pwToggle { background: $RAISED; border: 1px solid $OUTLINE; border-radius: 5px; padding: 4px 6px;
  color: $MUTED; font-size: 14px; }
QPushButton#pwToggle:checked { color: $GOLD; border-color: $GOLD; }
QPushButton#pwToggle:hover { color: $SECONDARY; }
QPushButton#btnNewAddr { background: $RAISED; border: 1px solid $OUTLINE; border-radius: 5px; padding: 0px;
  color: $GOLD; font-size: 16px; font-weight: bold; }
QPushButton#btnNewAddr:hover { background: $OUTLINE; border-color: $GOLD; }
QPushButton#btnDelAddr { background: $RAISED; border: 1px solid $OUTLINE; border-radius: 5px; padding: 0px;
  color: $RED; font-size: 18px; font-weight: bold; }
QPushButton#btnDelAddr:hover { background: $OUTLINE; border-color: $RED; }
QLabel#welcomeTitle { font-size: 36px; font-weight: bold; color: $GOLD; }
QLabel#welcomeSub { font-size: 14px; color: $TERTIARY; }
QLabel#welcomeInfo { font-size: 11px; color: $MUTED; }
QFrame#balCard { background: $RAISED; border: 1px solid $OUTLINE; border-radius: 10px; }
QLabel#balAmount { font-size: 28px; font-weight: bold; color: $GOLD; background: transparent; }
QLabel#unconfLabel { color: $ORANGE; font-size: 12px; background: transparent; }
QLabel#immatureLabel { color: $TERTIARY; font-size: 11px; background: transparent; }
QLabel#quantumSafe { color: $GREEN; font-size: 11px; background: transparent; }
QLabel#quantumHidden { color: $SECONDARY; font-size: 11px; background: transparent; }
QLabel#quantumUnknown { color: $ORANGE; font-size: 11px; background: transparent; }
QPushButton#btnMoveToPq { background: $RAISED; border: 1px solid $GOLD; border-radius: 5px; padding: 3px 10px;
  color: $GOLD; font-size: 11px; }
QPushButton#btnMoveToPq:hover { background: $OUTLINE; }
QPushButton#btnMoveToPq:disabled { background: $DISABLED_BG; border-color: $DISABLED_BORDER; color: $MUTED; }
QWidget#backupBar { background: transparent; }
QLabel#backupWarning { color: $ORANGE; font-size: 11px; background: transparent; }
QPushButton#btnBackupNow { background: $RAISED; border: 1px solid $GOLD; border-radius: 5px; padding: 3px 10px;
  color: $GOLD; font-size: 11px; }
QPushButton#btnBackupNow:hover { background: $OUTLINE; }
QPushButton#btnWalletAction { background: $RAISED; border: 1px solid $OUTLINE; border-radius: 5px; padding: 3px 10px;
  min-width: 0px; color: $SECONDARY; font-size: 11px; }
QPushButton#btnWalletAction:hover { background: $OUTLINE; border-color: $GOLD; color: $TEXT; }
QPushButton#btnPrimary { background: $CREATE_BG; border: 1px solid $GREEN_EDGE; border-radius: 8px; padding: 10px 20px;
  color: $GREEN; font-size: 14px; font-weight: bold; }
QPushButton#btnPrimary:hover { background: $GREEN_EDGE; }
QPushButton#btnSecondary { background: $RAISED; border: 1px solid $OUTLINE; border-radius: 8px; padding: 10px 20px;
  color: $SECONDARY; font-size: 14px; }
QPushButton#btnSecondary:hover { background: $OUTLINE; color: $TEXT; }
QPushButton#btnSend { background: $SEND_BG; border: 1px solid $SEND_EDGE; border-radius: 6px; padding: 8px 20px;
  color: $RED; font-weight: bold; }
QPushButton#btnSend:hover { background: $SEND_EDGE; }
QPushButton#btnRecv { background: $RECEIVE_BG; border: 1px solid $GREEN_EDGE; border-radius: 6px; padding: 8px 20px;
  color: $GREEN; font-weight: bold; }
QPushButton#btnRecv:hover { background: $GREEN_EDGE; }
QTabWidget#walletTabs::pane { border: 1px solid $OUTLINE; border-radius: 6px; background: $BASE; }
QTabBar::tab { background: $RAISED; color: $TERTIARY; border: 1px solid $OUTLINE; border-bottom: none;
  padding: 6px 16px; margin-right: 2px; }
QTabBar::tab:selected { background: $BASE; color: $GOLD; border-bottom: 2px solid $GOLD; }
QTableView#dataTable, QTableView#historyTable { background: $BASE; border: none; color: $SECONDARY; gridline-color: $RAISED; }
QTableView#dataTable::item:selected, QTableView#historyTable::item:selected { background: $SELECTED_ROW; color: $TEXT; }
QMenu { background: $RAISED; color: $TEXT; border: 1px solid $OUTLINE; padding: 4px; }
QMenu::item { padding: 6px 24px 6px 12px; border-radius: 4px; }
QMenu::item:selected { background: $OUTLINE; color: $GOLD; }
QMenu::item:disabled { color: $MUTED; background: transparent; }
QLabel#hintText { color: $MUTED; font-size: 11px; background: transparent; padding: 2px 4px; }
QHeaderView::section { background: $RAISED; color: $TERTIARY; border: none; padding: 6px; font-size: 11px;
  text-transform: uppercase; }
QTableCornerButton::section { background: $RAISED; border: none; }
QTextEdit#console { background: $CONSOLE; border: none; color: $SECONDARY; font-family: 'Consolas', monospace;
  font-size: 12px; }
QStatusBar { color: $TERTIARY; font-size: 11px; background: $BAND; }
QScrollBar:vertical { background: $BASE; width: 10px; margin: 0; border: none; }
QScrollBar:horizontal { background: $BASE; height: 10px; margin: 0; border: none; }
QScrollBar::handle { background: $OUTLINE; border-radius: 3px; margin: 2px; }
QScrollBar::handle:vertical { min-height: 24px; }
QScrollBar::handle:horizontal { min-width: 24px; }
QScrollBar::handle:hover { background: $MUTED; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QComboBox { background: $RAISED; border: 1px solid $OUTLINE; border-radius: 5px; padding: 5px 10px; color: $TEXT; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 22px; border: none; }
QComboBox QAbstractItemView { background: $RAISED; color: $TEXT; border: none; border-left: 1px solid $OUTLINE;
  border-right: 1px solid $OUTLINE; selection-background-color: $OUTLINE; }
QComboBoxPrivateScroller { background: $RAISED; }
QLabel#emptyText { color: $TERTIARY; background: transparent; font-size: 13px; }
)" + DISABLED);

// DIALOG_BASE holds whole rules, while FIELD, PLAIN_BUTTON and COMMON_HOVER need the selector and
// braces written around them. Each + has a std::string on one side; two literals side by side are
// merged by the compiler without one.
const QString NEW_WALLET_QSS = sheet(DIALOG_BASE + "QLineEdit { " + FIELD +
                                     " }\n"
                                     "QLineEdit:focus { border-color: $GOLD; }\n"
                                     "QPushButton { " +
                                     PLAIN_BUTTON +
                                     " padding: 6px 16px; }\n"
                                     "QPushButton:hover { " +
                                     COMMON_HOVER + " }\n");

// The seed field is a QPlainTextEdit: the field rule names it beside QTextEdit.
const QString RESTORE_WALLET_QSS = sheet(
    DIALOG_BASE + "QTextEdit, QPlainTextEdit, QLineEdit { " + FIELD +
    " }\n"
    "QTextEdit:focus, QPlainTextEdit:focus, QLineEdit:focus { border-color: $GOLD; }\n"
    "QPushButton { " +
    PLAIN_BUTTON + " padding: 6px 16px; }\n");

// The field rule is spelled out because its padding is 6px on all sides, not FIELD's 6px 10px. The
// #pwToggle rule beats the plain button rule in this sheet through the higher specificity of its
// id.
const QString PASSWORD_PROMPT_QSS = sheet(
    DIALOG_BASE +
    "QLineEdit { background: $RAISED; border: 1px solid $OUTLINE; border-radius: 5px; padding: 6px; color: $TEXT; }\n"
    "QPushButton { " +
    PLAIN_BUTTON +
    " padding: 5px 14px; }\n"
    "QPushButton#pwToggle { background: $RAISED; border: 1px solid $OUTLINE; border-radius: 5px; padding: 4px;"
    " color: $TERTIARY; font-size: 14px; }\n"
    "QPushButton#pwToggle:checked { color: $GOLD; }\n");

// The slider's numbers depend on each other: a 4px groove plus a 5px overhang above and below
// gives the handle's 14px height, and the 7px radius is half of that, which makes it round. Change
// them together.
const QString SEND_DIALOG_QSS = sheet(
    DIALOG_BASE +
    "QLabel#balLabel { color: $GREEN; font-size: 14px; font-weight: bold; }\n"
    "QLabel#feeValueLabel { color: $GOLD; font-weight: bold; }\n"
    "QLabel#feeTotalLabel { color: $SECONDARY; font-size: 11px; }\n"
    "QLineEdit { " +
    FIELD +
    " }\n"
    "QLineEdit:focus { border-color: $GOLD; }\n"
    "QSpinBox { background: $RAISED; border: 1px solid $OUTLINE; border-radius: 5px; padding: 4px 8px;"
    " color: $GOLD; font-weight: bold; }\n"
    "QSpinBox:focus { border-color: $GOLD; }\n"
    "QPushButton { " +
    PLAIN_BUTTON +
    " padding: 5px 10px; }\n"
    "QPushButton:hover { " +
    COMMON_HOVER +
    " }\n"
    "QPushButton#btnSecondary { color: $SECONDARY; font-size: 11px; padding: 3px 8px; }\n"
    "QSlider::groove:horizontal { height: 4px; background: $OUTLINE; border-radius: 2px; }\n"
    "QSlider::handle:horizontal { background: $GOLD; border: none; width: 14px; height: 14px; margin: -5px 0;"
    " border-radius: 7px; }\n"
    "QSlider::sub-page:horizontal { background: $ORANGE; border-radius: 2px; }\n");

// The plain button rule here sits nearer to the buttons than the application's :disabled rule and
// so overrides it. The sheet therefore brings its own :disabled rule; without it a disabled button
// would look enabled.
const QString QUANTUM_DIALOG_QSS = sheet(
    DIALOG_BASE +
    "QLabel#moveCoins, QLabel#moveDest { color: $TEXT; }\n"
    "QLabel#moveTotal, QLabel#moveFee { color: $GOLD; font-weight: bold; }\n"
    "QLabel#moveRefusal { color: $RED; }\n"
    "QLabel#exposedNote { color: $ORANGE; }\n"
    "QCheckBox { color: $TEXT; }\n"
    "QSpinBox { background: $RAISED; border: 1px solid $OUTLINE; border-radius: 5px; padding: 4px 8px;"
    " color: $GOLD; font-weight: bold; }\n"
    "QSpinBox:focus { border-color: $GOLD; }\n"
    "QPushButton { " +
    PLAIN_BUTTON +
    " padding: 5px 10px; }\n"
    "QPushButton:hover { " +
    COMMON_HOVER +
    " }\n"
    "QPushButton:disabled { background: $DISABLED_BG; border-color: $DISABLED_BORDER; color: $MUTED; }\n");

const QString RECEIVE_DIALOG_QSS = sheet(
    DIALOG_BASE +
    "QLabel#qrLabel { background: $WHITE; border-radius: 8px; color: $TERTIARY; font-size: 12px; }\n"
    "QLabel#hintLabel { color: $GREEN; font-weight: bold; min-height: 18px; }\n"
    "QLabel#backupReminder { color: $ORANGE; font-size: 11px; }\n"
    "QComboBox, QLineEdit#addrEdit { background: $RAISED; border: 1px solid $OUTLINE; border-radius: 5px;"
    " padding: 6px 10px; color: $GOLD; " +
    MONO +
    " }\n"
    "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 26px;"
    " border-left: 1px solid $OUTLINE; }\n"
    "QComboBox::down-arrow { image: url(:/zut/arrow-down.png); width: 10px; height: 6px; }\n"
    "QComboBox QAbstractItemView { background: $RAISED; color: $GOLD; border: none;"
    " border-left: 1px solid $OUTLINE; border-right: 1px solid $OUTLINE; selection-background-color: $OUTLINE; " +
    MONO +
    " }\n"
    "QPushButton { " +
    PLAIN_BUTTON +
    " padding: 6px 16px; }\n"
    "QPushButton:hover { " +
    COMMON_HOVER +
    " }\n"
    "QPushButton#btnSecondary { color: $SECONDARY; }\n");

// The object names used here are set in gui/tx_details.cpp and must match it.
// #btnSecondary:disabled stands beside the plain :disabled because the id rule for $SECONDARY text
// has the higher specificity and would keep that colour on a disabled button.
const QString TX_DETAILS_QSS = sheet(
    DIALOG_BASE +
    "QLabel#fieldLabel { color: $TERTIARY; font-size: 11px; text-transform: uppercase; }\n"
    "QLabel#fieldValue { color: $TEXT; }\n"
    "QLabel#noteLabel { color: $SECONDARY; }\n"
    "QLineEdit#monoEdit { background: $RAISED; border: 1px solid $OUTLINE; border-radius: 5px; padding: 6px 10px;"
    " color: $GOLD; " +
    MONO +
    " }\n"
    "QTextEdit#txList { background: $RAISED; border: 1px solid $OUTLINE; border-radius: 5px; padding: 6px;"
    " color: $SECONDARY; " +
    MONO +
    " }\n"
    "QPushButton { " +
    PLAIN_BUTTON +
    " padding: 6px 16px; }\n"
    "QPushButton:hover { " +
    COMMON_HOVER +
    " }\n"
    "QPushButton#btnSecondary { color: $SECONDARY; }\n"
    // The explorer button goes disabled on a bad txid; the rules above would hide that.
    "QPushButton:disabled, QPushButton#btnSecondary:disabled { background: $DISABLED_BG; color: $MUTED;"
    " border-color: $DISABLED_BORDER; }\n");

// The border is there even when it has the background's colour, so hovering or checking recolours
// it without changing its width. :checked comes after :hover, so a checked button stays gold under
// the mouse.
const QString FILTER_BUTTON_QSS = sheet(
    "QPushButton { background: $OUTLINE; color: $TEXT; border: 1px solid $OUTLINE; border-radius: 5px;"
    " padding: 4px 14px; font-size: 12px; }\n"
    "QPushButton:hover { border-color: $MUTED; color: $TEXT; }\n"
    "QPushButton:checked { background: $OUTLINE; color: $GOLD; border-color: $GOLD; font-weight: bold; }\n");

// Without a selector the declarations apply to the widget the sheet is set on and to its children.
// Such a text cannot be joined with a sheet made of rules.
const QString FILTER_SUMMARY_QSS = sheet("color: $SECONDARY; font-size: 12px;");

const QString SEND_HINT_QSS = sheet("color: $SECONDARY; font-size: 11px;");

const QString SAVE_AS_BUTTON_QSS = sheet("QPushButton { padding: 2px 10px; font-size: 11px; color: $TEXT; }");

const QString SEND_OK_BUTTON_QSS = sheet(
    "QPushButton { background: $PAY_BG; color: $PAY_TEXT; border: 1px solid $PAY_BORDER; border-radius: 6px;"
    " padding: 8px 26px; font-weight: bold; font-size: 13px; }\n"
    "QPushButton:hover { background: $PAY_HOVER; }\n"
    "QPushButton:pressed { background: $PAY_PRESSED; }\n"
    // While a payment is under way the form is off: so is the look of its buttons.
    "QPushButton:disabled { background: $DISABLED_BG; color: $MUTED; border-color: $DISABLED_BORDER; }\n");

const QString SEND_CANCEL_BUTTON_QSS = sheet(
    "QPushButton { background: $OUTLINE; color: $TEXT; border: 1px solid $MUTED; border-radius: 6px;"
    " padding: 8px 22px; font-size: 13px; }\n"
    "QPushButton:hover { " +
    COMMON_HOVER +
    " }\n"
    "QPushButton:disabled { background: $DISABLED_BG; color: $MUTED; border-color: $DISABLED_BORDER; }\n");

const QString TOOLTIP_QSS = sheet(
    "QToolTip { background: $RAISED; color: $TEXT; border: 1px solid $OUTLINE; padding: 4px 6px; margin: 0px;"
    " font-family: 'Segoe UI', sans-serif; font-size: 12px; font-weight: normal; }");

const QString CONNECTED_QSS = sheet("color: $GREEN; font-weight: bold; background: transparent;");
const QString DISCONNECTED_QSS = sheet("color: $RED; background: transparent;");

// Expanded at each call, not at start: a misspelt colour name in one of the two texts would stop
// the program only when that branch is first taken.
QString quantum_exposed_qss(bool alert) {
  return sheet(alert ? "color: $RED; font-size: 11px; font-weight: bold; background: transparent;"
                     : "color: $SECONDARY; font-size: 11px; background: transparent;");
}

// The colour is inserted as it stands and does not pass through sheet(), so it must be a finished
// value: "#68d391" gives "color: #68d391; background: transparent;", whereas "$GREEN" would stay
// unexpanded.
QString hint_qss(const QString& color) { return QString("color: %1; background: transparent;").arg(color); }

QString status_value_qss(bool confirmed) {
  return QString("color: %1; font-weight: bold; background: transparent;")
      .arg(confirmed ? palette::GREEN : palette::ORANGE);
}

// The phrase goes in as markup, so the caller must have escaped it for HTML. Passing both values
// to one arg() call fills them in a single pass, so a "%1" inside the phrase would be left alone.
QString phrase_html(const QString& escaped_phrase) {
  return QString("<tt style='font-size:14px;color:%1'>%2</tt>").arg(palette::GOLD, escaped_phrase);
}

void install_sheet(QWidget* target, const QString& sheet_text) {
  target->setStyleSheet(sheet_text);
  for (QWidget* w : target->findChildren<QWidget*>()) {
    // A widget not polished yet picks up the new sheet at its first polish, so only those already
    // polished need the round of unpolish and polish.
    if (!w->testAttribute(Qt::WA_WState_Polished)) continue;
    w->style()->unpolish(w);
    w->style()->polish(w);
  }
  // Must come last: the polishing above applies the sheets' min-width again and would undo sizes
  // set before it.
  keep_fixed_sizes(target);
}

// Keeps the wanted size on the widget itself, where it survives any later sheet, and applies it at
// once. A negative height, the default, leaves the height free: fix_size(button, 30) fixes the
// width alone.
void fix_size(QWidget* widget, int width, int height) {
  widget->setProperty("zutFixedWidth", width);
  widget->setProperty("zutFixedHeight", height);
  keep_fixed_sizes(widget);
}

namespace {

// Text width plus what the button's sheets add around it (padding, border, margin).
int text_fit_width(QPushButton* button) {
  QStyleOptionButton opt;
  opt.initFrom(button);
  opt.text = button->text();
  const QFontMetrics fm = button->fontMetrics();
  // A probe wider than any min-width, so that only the additions remain.
  constexpr int PROBE = 10'000;
  // With 18px padding and a 1px border on both sides the style answers 10038 for the probe, so
  // around is 38 and a text 50px wide needs 88. Measuring the real text instead could return a
  // width already raised by min-width. Only the width of the answer is used.
  const int around =
      button->style()->sizeFromContents(QStyle::CT_PushButton, &opt, QSize(PROBE, fm.height()), button).width() - PROBE;
  return fm.horizontalAdvance(button->text()) + around;
}

}  // namespace

// Can be called any number of times, because it starts from the stored properties and not from the
// current sizes. findChildren() searches all levels below root but leaves out root itself, hence
// the prepend.
void keep_fixed_sizes(QWidget* root) {
  root->ensurePolished();
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  for (QWidget* w : widgets) {
    QVariant width = w->property("zutFixedWidth");
    // The width property doubles as the mark left by fix_size(); widgets without it keep whatever
    // size their sheets and layouts give them.
    if (!width.isValid()) continue;
    // Polishing has to come before the size is set, or a later first polish would put the sheet's
    // min-width over it. text_fit_width() also needs the font and padding that polishing brings.
    w->ensurePolished();
    int fixed = width.toInt();
    // For a button the stored width is a lower bound: 30 becomes 88 when the text needs 88. Other
    // widgets get exactly the stored width.
    if (auto* button = qobject_cast<QPushButton*>(w)) fixed = std::max(fixed, text_fit_width(button));
    w->setFixedWidth(fixed);
    // fix_size() sets both properties together. With the width alone, the absent height would read
    // as 0 here and flatten the widget.
    if (int height = w->property("zutFixedHeight").toInt(); height >= 0) w->setFixedHeight(height);
  }
}

namespace {

QColor colour(const char* name) { return QColor(name); }

const QColor PLACEHOLDER_COLOUR(palette::PLACEHOLDER);

// The platform's style with the theme's changes where a sheet cannot reach.
class ThemeStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;

  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* ret) const override {
    // The buttons' words say it all; the platform's stock icons do not belong to the theme.
    if (hint == SH_DialogButtonBox_ButtonsHaveIcons) return 0;
    return QProxyStyle::styleHint(hint, option, widget, ret);
  }

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    if (element == PE_IndicatorCheckBox) return draw_check_box(option, painter);
    // The focus ring marks the focused control; only an item view's current cell keeps its frame.
    if (element == PE_FrameFocusRect && !qobject_cast<const QAbstractItemView*>(widget)) return;
    // Qt lets no sheet reach a combo box's popup frame; the platform's panel would show light
    // bands above and below the list.
    if (element == PE_PanelMenu && widget && widget->inherits("QComboBoxPrivateContainer")) {
      painter->fillRect(option->rect, colour(palette::RAISED));
      painter->setPen(colour(palette::OUTLINE));
      painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
      return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
  }

  using QProxyStyle::polish;
  void polish(QWidget* widget) override {
    QProxyStyle::polish(widget);
    // A header drawn bold over a selected row changes width and reads as a change of its own.
    if (auto* header = qobject_cast<QHeaderView*>(widget)) header->setHighlightSections(false);
  }

 private:
  // The platform's indicator takes its edge from the window colour, which the dark sheets make
  // near black: drawn here, it shows on every surface, dimmer but visible when disabled.
  static void draw_check_box(const QStyleOption* option, QPainter* p) {
    const bool enabled = option->state & State_Enabled;
    const bool on = option->state & State_On;
    const bool partly = option->state & State_NoChange;
    const QRect& r = option->rect;
    const int side = std::min(r.width(), r.height());
    // The pen's centre on half pixels: straight edges fill whole pixels.
    const QRectF box = QRectF(r.x() + (r.width() - side) / 2, r.y() + (r.height() - side) / 2, side, side)
                           .adjusted(0.5, 0.5, -0.5, -0.5);
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const bool filled = enabled && (on || partly);
    p->setPen(colour(!enabled ? palette::MUTED : filled ? palette::GOLD : palette::TERTIARY));
    p->setBrush(colour(!enabled ? palette::DISABLED_BG : filled ? palette::GOLD : palette::RAISED));
    p->drawRoundedRect(box, 3, 3);
    if (on || partly) {
      QPen mark(colour(enabled ? palette::BASE : palette::MUTED), std::max(1.5, side / 7.0));
      mark.setCapStyle(Qt::RoundCap);
      mark.setJoinStyle(Qt::RoundJoin);
      p->setPen(mark);
      p->setBrush(Qt::NoBrush);
      auto at = [&](qreal x, qreal y) { return QPointF(box.left() + x * box.width(), box.top() + y * box.height()); };
      if (partly) {
        p->drawLine(at(0.25, 0.5), at(0.75, 0.5));
      } else {
        QPainterPath tick(at(0.24, 0.52));
        tick.lineTo(at(0.43, 0.71));
        tick.lineTo(at(0.77, 0.31));
        p->drawPath(tick);
      }
    }
    p->restore();
  }
};

// A transparent child over the focused control, drawing a two-pixel ring on its outer edge: focus
// changes neither size nor padding, whatever the control's sheets say. Over a scroll area it is a
// sibling above the area instead: the area's own scroll bars would cover its edge.
class FocusRing : public QWidget {
 public:
  explicit FocusRing(QWidget* target) : QWidget(host_of(target)), _target(target) {
    setObjectName("focusRing");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    if (auto* bar = qobject_cast<QTabBar*>(target)) connect(bar, &QTabBar::currentChanged, this, &FocusRing::follow);
  }

  QWidget* target() const { return _target; }

  void follow() {
    if (!_target) return;
    QRect r = _target->rect();
    if (auto* bar = qobject_cast<QTabBar*>(_target.data())) {
      r = bar->tabRect(bar->currentIndex());
    } else if (qobject_cast<QCheckBox*>(_target) || qobject_cast<QRadioButton*>(_target)) {
      r.setWidth(std::min(r.width(), _target->sizeHint().width()));  // the box and its text, not the row
    }
    if (parentWidget() != _target) r.translate(_target->pos());
    setGeometry(r);
    raise();
  }

 private:
  static QWidget* host_of(QWidget* target) {
    if (qobject_cast<QAbstractScrollArea*>(target) && target->parentWidget() && !target->isWindow())
      return target->parentWidget();
    return target;
  }

  QPointer<QWidget> _target;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour(palette::GOLD), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5, 5);
  }
};

// A sheet's `color` becomes the placeholder's too, over whatever the widget's palette says, so an
// empty field would look filled in. Put back after every palette change the sheets make.
void keep_placeholder(QObject* object) {
  auto* w = qobject_cast<QWidget*>(object);
  if (!w || !(qobject_cast<QLineEdit*>(w) || qobject_cast<QTextEdit*>(w) || qobject_cast<QPlainTextEdit*>(w) ||
              qobject_cast<QComboBox*>(w)))
    return;
  QPalette own = w->palette();
  if (own.placeholderText().color() == PLACEHOLDER_COLOUR) return;
  own.setColor(QPalette::PlaceholderText, PLACEHOLDER_COLOUR);
  w->setPalette(own);
}

bool takes_text(const QWidget* w) {
  if (auto* e = qobject_cast<const QLineEdit*>(w)) return !e->isReadOnly();
  if (auto* e = qobject_cast<const QAbstractSpinBox*>(w)) return !e->isReadOnly();
  if (auto* e = qobject_cast<const QTextEdit*>(w)) return !e->isReadOnly();
  if (auto* e = qobject_cast<const QPlainTextEdit*>(w)) return !e->isReadOnly();
  if (auto* c = qobject_cast<const QComboBox*>(w)) return c->isEditable();
  return false;
}

// The focus ring, the tooltips and the placeholders, for every widget of the application. GUI thread.
class ThemeFilter : public QObject {
 public:
  explicit ThemeFilter(QObject* parent) : QObject(parent) { setObjectName("zutThemeFilter"); }

  bool eventFilter(QObject* object, QEvent* event) override {
    switch (event->type()) {
      case QEvent::ToolTip: return show_tooltip(object, static_cast<QHelpEvent*>(event));
      case QEvent::PaletteChange: keep_placeholder(object); break;
      case QEvent::FocusIn: focus_in(object, static_cast<QFocusEvent*>(event)->reason()); break;
      case QEvent::FocusOut:
        // A popup (a combo box's list) keeps the ring on its control; another window takes it.
        if (static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason && _ring &&
            _ring->target() == ring_target(object))
          _ring->hide();
        break;
      case QEvent::KeyPress:
        // Focus given by a click shows its ring once the keyboard is used.
        _keyboard = true;
        if (_ring && _ring->isHidden() && _ring->target() && _ring->target()->hasFocus()) _ring->show();
        break;
      case QEvent::MouseButtonPress: _keyboard = false; break;
      case QEvent::Resize:
      case QEvent::Move:
        if (_ring && object == _ring->target()) _ring->follow();
        break;
      default: break;
    }
    return false;
  }

 private:
  // The control that shows focus for `object`: the spin box or combo box whose line edit has it.
  // (A tab widget passes focus to its tab bar, which keeps the ring: it goes round the tab.)
  static QWidget* ring_target(QObject* object) {
    auto* w = qobject_cast<QWidget*>(object);
    if (!w) return nullptr;
    if (QWidget* owner = w->parentWidget(); owner && owner->focusProxy() == w &&
                                            (qobject_cast<QAbstractSpinBox*>(owner) || qobject_cast<QComboBox*>(owner)))
      w = owner;
    // Windows, menus and popup lists show their focus by themselves.
    if (w->isWindow() || w->window()->windowType() == Qt::Popup) return nullptr;
    return w;
  }

  // As a browser's focus-visible: a ring for the keyboard, and on text fields however they got focus.
  bool ring_shown(QWidget* target, Qt::FocusReason reason) const {
    if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason)
      return true;
    if (takes_text(target)) return true;
    return reason != Qt::MouseFocusReason && _keyboard;
  }

  void focus_in(QObject* object, Qt::FocusReason reason) {
    QWidget* target = ring_target(object);
    if (!target) return;
    if (!_ring || _ring->target() != target) {
      delete _ring.data();
      _ring = new FocusRing(target);
    }
    _ring->follow();
    _ring->setVisible(ring_shown(target, reason));
  }

  // The widget and its parents show their tooltip as Qt would; the tip is then given the theme's
  // sheet and wrapped. Its text stays as the widget holds it.
  bool show_tooltip(QObject* object, QHelpEvent* event) {
    if (_in_tooltip) return false;
    _in_tooltip = true;
    QCoreApplication::sendEvent(object, event);
    _in_tooltip = false;
    for (QWidget* top : QApplication::topLevelWidgets())
      if (top->isVisible() && top->inherits("QTipLabel")) shape_tip(static_cast<QLabel*>(top), event->globalPos());
    return true;
  }

  static void shape_tip(QLabel* tip, const QPoint& pos) {
    if (tip->styleSheet() != TOOLTIP_QSS) tip->setStyleSheet(TOOLTIP_QSS);
    tip->setWordWrap(false);
    QSize size = tip->sizeHint();
    if (size.width() > TOOLTIP_WIDTH) {
      tip->setWordWrap(true);
      // Never narrower than its longest word (a txid): wrapping does not break words.
      const int width = std::max(TOOLTIP_WIDTH, tip->minimumSizeHint().width());
      size = QSize(width, tip->heightForWidth(width));
    }
    if (size == tip->size()) return;
    tip->resize(size);
    // Placed as Qt places a tip: below right of the pointer, kept on its screen.
    QScreen* screen = QGuiApplication::screenAt(pos);
    const QRect area = (screen ? screen : QGuiApplication::primaryScreen())->geometry();
    QPoint p = pos + QPoint(2, 16);
    if (p.x() + size.width() > area.right() + 1) p.rx() -= 4 + size.width();
    if (p.y() + size.height() > area.bottom() + 1) p.ry() -= 24 + size.height();
    p.setX(std::clamp(p.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
    p.setY(std::clamp(p.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
    tip->move(p);
  }

  QPointer<FocusRing> _ring;
  bool _keyboard = false;  // the last input was a key rather than a click
  bool _in_tooltip = false;
};

// Keeps an empty table's text over its viewport, shown while the model has no rows.
class EmptyText : public QObject {
 public:
  EmptyText(QAbstractItemView* view, QLabel* label)
      : QObject(label), _viewport(view->viewport()), _model(view->model()), _label(label) {
    _viewport->installEventFilter(this);
    connect(_model, &QAbstractItemModel::rowsInserted, this, &EmptyText::update);
    connect(_model, &QAbstractItemModel::rowsRemoved, this, &EmptyText::update);
    connect(_model, &QAbstractItemModel::modelReset, this, &EmptyText::update);
    connect(_model, &QAbstractItemModel::layoutChanged, this, &EmptyText::update);
    update();
  }

  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize || event->type() == QEvent::Move) place();
    return false;
  }

 private:
  // On the view, not in its viewport: a viewport's children scroll with it. Only the viewport and
  // the model are touched: the view's children (the model among them) are deleted after the view
  // itself is no longer whole, and a model being deleted still says it was reset.
  void place() {
    if (!_viewport) return;
    _label->setGeometry(_viewport->geometry());
    _label->raise();
  }
  void update() {
    place();
    if (_model) _label->setVisible(_model->rowCount() == 0);
  }

  QPointer<QWidget> _viewport;
  QPointer<QAbstractItemModel> _model;
  QLabel* _label;
};

}  // namespace

QStyle* make_theme_style(QStyle* base) { return new ThemeStyle(base); }

bool editing_cell(const QAbstractItemView* view) {
  // Editors live on the viewport; a closed one is hidden before it goes.
  for (const QLineEdit* e : view->viewport()->findChildren<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly))
    if (!e->isHidden()) return true;
  return false;
}

QTableView* make_data_table(QAbstractItemModel* model, QWidget* parent) {
  auto* table = new QTableView(parent);
  table->setObjectName("dataTable");
  table->setModel(model);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setWordWrap(false);
  return table;
}

QLabel* set_empty_text(QAbstractItemView* view, const QString& text) {
  auto* label = new QLabel(text, view);
  label->setObjectName("emptyText");
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  label->setMargin(24);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  new EmptyText(view, label);
  return label;
}

}  // namespace zut

// The arrow images of the sheets; a static library's resources are registered by hand.
static void init_theme_resources() { Q_INIT_RESOURCE(theme); }

namespace zut {

void install_app_theme(QApplication& app) {
  init_theme_resources();
  app.setStyle(make_theme_style());
  // Set after the style, which brings its own palette. No sheet colours placeholders or tooltips.
  QPalette colours = QApplication::palette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    colours.setColor(group, QPalette::PlaceholderText, colour(palette::PLACEHOLDER));
    colours.setColor(group, QPalette::ToolTipBase, colour(palette::RAISED));
    colours.setColor(group, QPalette::ToolTipText, colour(palette::TEXT));
  }
  QApplication::setPalette(colours);
  QToolTip::setPalette(colours);
  app.setStyleSheet(GLOBAL_QSS);
  if (!app.findChild<QObject*>("zutThemeFilter", Qt::FindDirectChildrenOnly))
    app.installEventFilter(new ThemeFilter(&app));
}

}  // namespace zut
