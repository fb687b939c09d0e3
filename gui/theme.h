// The dark theme: the palette and every style sheet of the application, at four levels.
//   1. application: GLOBAL_QSS, installed by install_app_theme with what no sheet can do

//   2. main window: WINDOW_QSS, reaching every widget, dialog and message box of the window
//   3. dialog: one sheet per dialog, installed on the dialog itself
//   4. widget: a few single widgets, and the colours set at run time
// Qt lets the nearer level win whatever the selectors' specificity, so each rule lives at the
// level whose reach it needs and no nearer.
#pragma once

#include <QString>

class QAbstractItemModel;
class QAbstractItemView;
class QTableView;
class QApplication;
class QLabel;
class QStyle;
class QWidget;

namespace zut {

namespace palette {
inline constexpr const char* BASE = "#0e1117";             // window, pages, dialogs, tables, tab pane
inline constexpr const char* BAND = "#0a0d12";             // top bar and status bar
inline constexpr const char* CONSOLE = "#0a0e14";          // console background
inline constexpr const char* RAISED = "#1a202c";           // card, fields, tabs, headers, menus
inline constexpr const char* DISABLED_BG = "#161b22";      // disabled button
inline constexpr const char* DISABLED_BORDER = "#21262d";  // disabled button
inline constexpr const char* OUTLINE = "#2d3748";          // outlines; plain button; selected menu item
inline constexpr const char* PLAIN_HOVER = "#3d4f68";      // hovered plain button
inline constexpr const char* MUTED = "#4a5568";            // plain button border; hints; disabled text
inline constexpr const char* SELECTED_ROW = "#1a3040";     // selected table row
inline constexpr const char* TEXT = "#e2e8f0";             // main text
inline constexpr const char* PLACEHOLDER = "#64748b";      // placeholder of an empty field
inline constexpr const char* WHITE = "#ffffff";            // hovered plain button text; QR background
inline constexpr const char* DIALOG_LABEL = "#94a3b8";     // label text in dialogs
inline constexpr const char* SECONDARY = "#a0aec0";        // tables, console, secondary buttons, notes
inline constexpr const char* TERTIARY = "#718096";         // tabs, headers, status bar, captions, empty tables
inline constexpr const char* GOLD = "#f6c90e";             // accent: amounts, focus ring, selection, default
inline constexpr const char* GOLD_HOVER = "#ffd91a";       // hovered default button
inline constexpr const char* GOLD_PRESSED = "#d4a908";     // pressed default button
inline constexpr const char* ORANGE = "#f6ad55";           // unconfirmed; filled part of the fee slider
inline constexpr const char* GREEN = "#68d391";            // connected, receive, success
inline constexpr const char* RED = "#fc8181";              // disconnected, send, delete
inline constexpr const char* BLUE = "#63b3ed";             // SegWit kind in the address table
inline constexpr const char* CREATE_BG = "#1a4731";        // create-wallet button
inline constexpr const char* GREEN_EDGE = "#276749";       // create/receive border and hover
inline constexpr const char* RECEIVE_BG = "#1a3a2a";       // receive button
inline constexpr const char* SEND_BG = "#4a1a1a";          // send button
inline constexpr const char* SEND_EDGE = "#742a2a";        // send button border and hover
// The send dialog's "↑ Send" button.
inline constexpr const char* PAY_BG = "#276749";
inline constexpr const char* PAY_BORDER = "#38a169";
inline constexpr const char* PAY_HOVER = "#2f855a";
inline constexpr const char* PAY_PRESSED = "#22543d";
inline constexpr const char* PAY_TEXT = "#f0fff4";
}  // namespace palette

// Level 1.
extern const QString GLOBAL_QSS;
// The application's look beyond the sheets, installed once right after the QApplication exists:
// the theme's style over the platform's, the palette (placeholders, tooltips), GLOBAL_QSS, and an
// event filter for every widget that draws the focus ring, keeps placeholders muted (a sheet's
// `color` would recolour them) and gives every tooltip TOOLTIP_QSS and at most TOOLTIP_WIDTH.
void install_app_theme(QApplication& app);
// The theme's style over `base` (the platform's style when null): no icons on dialog buttons, a
// check box indicator that shows on the dark surfaces, enabled or not, no faint focus rectangle
// (the ring replaces it, item views keep theirs) and no header that turns bold on selection.
// install_app_theme installs it; the caller owns it otherwise.
QStyle* make_theme_style(QStyle* base = nullptr);
// Tooltips wider than this wrap; their text stays as the widget holds it.
inline constexpr int TOOLTIP_WIDTH = 420;
// Level 2.
extern const QString WINDOW_QSS;
// Level 3.
extern const QString NEW_WALLET_QSS;
extern const QString RESTORE_WALLET_QSS;
extern const QString PASSWORD_PROMPT_QSS;
extern const QString SEND_DIALOG_QSS;
extern const QString RECEIVE_DIALOG_QSS;
extern const QString TX_DETAILS_QSS;
extern const QString QUANTUM_DIALOG_QSS;
// Level 4: static sheets of single widgets.
extern const QString FILTER_BUTTON_QSS;
extern const QString FILTER_SUMMARY_QSS;
extern const QString SEND_HINT_QSS;
extern const QString SEND_OK_BUTTON_QSS;
extern const QString SEND_CANCEL_BUTTON_QSS;
extern const QString SAVE_AS_BUTTON_QSS;  // the status bar's way out of a failing save
// A tooltip's own sheet, the nearest level: no sheet of the widget under it leaks in.
extern const QString TOOLTIP_QSS;
// Level 4: inline styles set at run time.
extern const QString CONNECTED_QSS;
extern const QString DISCONNECTED_QSS;
QString quantum_exposed_qss(bool alert);             // "Key exposed" figure: red when not zero
QString hint_qss(const QString& color);              // activation hint: colour on a transparent background
QString status_value_qss(bool confirmed);            // status value of the details dialog
QString phrase_html(const QString& escaped_phrase);  // the recovery phrase in the create flow

// Shows `text` centred in the view's viewport, muted, while the view's model has no rows: an empty
// table says what will appear there. Call once the model is set; the label belongs to the view.
QLabel* set_empty_text(QAbstractItemView* view, const QString& text);
// The wallet page's tables ("dataTable"): whole rows selected, no edit trigger, no wrapping.
QTableView* make_data_table(QAbstractItemModel* model, QWidget* parent);
// Whether an editor of one of the view's cells is open.
bool editing_cell(const QAbstractItemView* view);

// Installs a window's or dialog's own sheet (levels 2 and 3). Set after the children exist, a
// sheet does not reach children already polished (fixed-size buttons, the buttons of a
// QDialogButtonBox): they keep the rules they were polished with until polished again.
void install_sheet(QWidget* target, const QString& sheet);

// A style sheet's min-width replaces a widget's minimum width whenever the sheet is applied, so
// the application-wide button min-width would widen buttons meant to have a fixed size. Widgets
// marked with fix_size() get their size back from keep_fixed_sizes(), called once the sheets of
// their window or dialog are installed. A push button is never made narrower than its text with
// the padding and border its sheets give it.
void fix_size(QWidget* widget, int width, int height = -1);
void keep_fixed_sizes(QWidget* root);

}  // namespace zut
