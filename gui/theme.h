// The dark theme: style sheets for the application, the main window, the dialogs and a few
// single widgets.
#pragma once

namespace zut {

extern const char* const GLOBAL_QSS;
extern const char* const WINDOW_QSS;
extern const char* const NEW_WALLET_QSS;
extern const char* const RESTORE_WALLET_QSS;
extern const char* const PASSWORD_PROMPT_QSS;
extern const char* const FILTER_BUTTON_QSS;
extern const char* const FILTER_SUMMARY_QSS;

}  // namespace zut
