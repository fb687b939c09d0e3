/*
 * Expands style sheet templates into finished Qt sheets and puts them on widgets. Each sheet
 * constant is built once, during static initialisation, by sheet(), which replaces every $NAME
 * with its value from PALETTE; the shared fragments keep their $NAMEs and are expanded together
 * with the sheet they are joined to. install_sheet() sets a sheet, polishes the children again and
 * ends with keep_fixed_sizes(), which restores the sizes that fix_size() stored on the widgets as
 * dynamic properties. Those two properties are the link between fix_size() and keep_fixed_sizes(),
 * so their names must match in both.
 */
#include "gui/theme.h"

#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVariant>
#include <QWidget>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace zut {

namespace {

// One palette entry: the name as a sheet writes it after the $, and the text put in its place.
// Both pointers refer to string literals, so nothing here is owned or freed.
struct Colour {
  const char* name;
  const char* value;
};

// Makes both halves of an entry from one token, so that name and constant cannot drift apart:
// ZUT_COLOUR(GOLD) becomes { "GOLD", palette::GOLD }, that is "GOLD" with "#f6c90e".
#define ZUT_COLOUR(n) \
  { #n, palette::n }
// A compile-time constant, hence ready before the sheets below are built at start. A new palette
// constant can be written as $NAME in a sheet only once it is listed here too.
constexpr Colour PALETTE[] = {
    ZUT_COLOUR(BASE),         ZUT_COLOUR(BAND),        ZUT_COLOUR(CONSOLE),
    ZUT_COLOUR(RAISED),       ZUT_COLOUR(DISABLED_BG), ZUT_COLOUR(DISABLED_BORDER),
    ZUT_COLOUR(OUTLINE),      ZUT_COLOUR(PLAIN_HOVER), ZUT_COLOUR(MUTED),
    ZUT_COLOUR(SELECTED_ROW), ZUT_COLOUR(TEXT),        ZUT_COLOUR(WHITE),
    ZUT_COLOUR(DIALOG_LABEL), ZUT_COLOUR(SECONDARY),   ZUT_COLOUR(TERTIARY),
    ZUT_COLOUR(GOLD),         ZUT_COLOUR(GOLD_HOVER),  ZUT_COLOUR(GOLD_PRESSED),
    ZUT_COLOUR(ORANGE),       ZUT_COLOUR(GREEN),       ZUT_COLOUR(RED),
    ZUT_COLOUR(BLUE),         ZUT_COLOUR(CREATE_BG),   ZUT_COLOUR(GREEN_EDGE),
    ZUT_COLOUR(RECEIVE_BG),   ZUT_COLOUR(SEND_BG),     ZUT_COLOUR(SEND_EDGE),
    ZUT_COLOUR(PAY_BG),       ZUT_COLOUR(PAY_BORDER),  ZUT_COLOUR(PAY_HOVER),
    ZUT_COLOUR(PAY_PRESSED),  ZUT_COLOUR(PAY_TEXT),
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

// Rules that several dialog sheets share.
const std::string DIALOG_BASE = "QDialog { background: $BASE; color: $TEXT; }\nQLabel { color: $DIALOG_LABEL; }\n";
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

// The state rules set only what changes and take the rest from the plain QPushButton rule. At
// equal specificity the later rule wins, so :default beats :hover and :pressed; the :default:hover
// and :default:pressed rules are there so that a default button still reacts to the mouse.
const QString GLOBAL_QSS = sheet(R"(
QPushButton { background: $OUTLINE; color: $TEXT; border: 1px solid $MUTED; border-radius: 6px;
  padding: 6px 18px; min-width: 72px; font-size: 13px; }
QPushButton:hover { background: $PLAIN_HOVER; border-color: $GOLD; color: $WHITE; }
QPushButton:pressed { background: $RAISED; }
QPushButton:disabled { background: $DISABLED_BG; color: $MUTED; border-color: $DISABLED_BORDER; }
QPushButton:default { background: $GOLD; color: $RAISED; border: 1px solid $GOLD; font-weight: bold; }
QPushButton:default:hover { background: $GOLD_HOVER; border-color: $WHITE; }
QPushButton:default:pressed { background: $GOLD_PRESSED; }
QDialog, QMessageBox { background: $BASE; }
QMessageBox QLabel { color: $TEXT; }
)");

// The QWidget rule reaches every widget of the window and gives it a $BASE background. Labels with
// "background: transparent" need it, or they would paint a $BASE rectangle over a parent of
// another colour. The #name selectors match a widget's objectName, so renaming an object silently
// drops its rules.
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
QTableWidget#dataTable, QTableView#historyTable { background: $BASE; border: none; color: $SECONDARY; gridline-color: $RAISED; }
QTableWidget#dataTable::item:selected, QTableView#historyTable::item:selected { background: $SELECTED_ROW; color: $TEXT; }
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
)");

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

// The popup list of a combo box is a view of its own, so it gets its own colours and MONO again to
// match the closed box. The line edit rule names #addrEdit and leaves any other line edit to the
// outer sheets.
const QString RECEIVE_DIALOG_QSS = sheet(
    DIALOG_BASE +
    "QLabel#qrLabel { background: $WHITE; border-radius: 8px; color: $TERTIARY; font-size: 12px; }\n"
    "QLabel#hintLabel { color: $GREEN; font-weight: bold; min-height: 18px; }\n"
    "QComboBox, QLineEdit#addrEdit { background: $RAISED; border: 1px solid $OUTLINE; border-radius: 5px;"
    " padding: 6px 10px; color: $GOLD; " +
    MONO +
    " }\n"
    "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 26px;"
    " border-left: 1px solid $OUTLINE; }\n"
    "QComboBox::down-arrow { width: 0; height: 0; border-left: 5px solid transparent;"
    " border-right: 5px solid transparent; border-top: 6px solid $GOLD; }\n"
    "QComboBox QAbstractItemView { background: $RAISED; color: $GOLD; border: 1px solid $OUTLINE;"
    " selection-background-color: $OUTLINE; " +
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

// A button being pressed is also hovered, so :pressed must stay after :hover to show.
const QString SEND_OK_BUTTON_QSS = sheet(
    "QPushButton { background: $PAY_BG; color: $PAY_TEXT; border: 1px solid $PAY_BORDER; border-radius: 6px;"
    " padding: 8px 26px; font-weight: bold; font-size: 13px; }\n"
    "QPushButton:hover { background: $PAY_HOVER; }\n"
    "QPushButton:pressed { background: $PAY_PRESSED; }\n");

const QString SEND_CANCEL_BUTTON_QSS = sheet(
    "QPushButton { background: $OUTLINE; color: $TEXT; border: 1px solid $MUTED; border-radius: 6px;"
    " padding: 8px 22px; font-size: 13px; }\n"
    "QPushButton:hover { " +
    COMMON_HOVER + " }\n");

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

}  // namespace zut
