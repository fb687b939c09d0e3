// The dark theme: style sheets for the application, the main window, the dialogs and a few
// single widgets.
#pragma once

class QWidget;

namespace zut {

// A style sheet's min-width replaces a widget's minimum width whenever the sheet is applied, so
// the application-wide button min-width would widen buttons meant to have a fixed size. Widgets
// marked with fix_size() get their size back from keep_fixed_sizes(), called once the sheets of
// their window or dialog are installed.
void fix_size(QWidget* widget, int width, int height = -1);
void keep_fixed_sizes(QWidget* root);

extern const char* const GLOBAL_QSS;
extern const char* const WINDOW_QSS;
extern const char* const NEW_WALLET_QSS;
extern const char* const RESTORE_WALLET_QSS;
extern const char* const PASSWORD_PROMPT_QSS;
extern const char* const FILTER_BUTTON_QSS;
extern const char* const FILTER_SUMMARY_QSS;
extern const char* const RECEIVE_DIALOG_QSS;
// The send dialog: its own sheet, the coin hint's inline style, the "↑ Send" and Cancel buttons.
extern const char* const SEND_DIALOG_QSS;
extern const char* const SEND_HINT_QSS;
extern const char* const SEND_OK_BUTTON_QSS;
extern const char* const SEND_CANCEL_BUTTON_QSS;
extern const char* const TX_DETAILS_QSS;

}  // namespace zut
