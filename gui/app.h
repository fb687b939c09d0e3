// The program's place on disk: its folders, its assets and its one network option.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <optional>

#include "core/crypto.h"

namespace zut {

// Start-up directories, filled by init_app_dirs().
extern QString APP_ROOT;
extern QString WALLETS_DIR;

// Run from the build tree: the repository root; installed: the directory of the executable.
QString get_app_root();
// $XDG_DATA_HOME/zut-wallet/wallets (~/.local/share/zut-wallet/wallets by default).
QString user_wallets_dir();
// Computes APP_ROOT and WALLETS_DIR and creates the wallets directory: the repository's wallets/
// when run from the build tree, else the user's data folder. The environment variable
// ZUT_WALLETS_DIR, when set, replaces the wallets directory (tests never write into the repo).
// On the local network the wallets go to a "devnet" folder inside it. Call after use_network.
void init_app_dirs();
// The window's one option.
inline constexpr const char* DEVNET_OPTION = "--devnet";
// Takes the window's one option out of argv before Qt reads the rest (argc follows; argv stays
// null-terminated): DEVNET_OPTION, the local network; none, the main one. InvalidValue for the
// option given twice or with a value.
const NetworkParams& take_network_option(int& argc, char** argv);
// Full path of an existing asset file, or empty text.
QString get_asset_path(const QString& filename);
// logo.png scaled into a size × size square, or absent.
std::optional<QPixmap> get_logo_pixmap(int size = 32);
// icon.ico, else logo.png, else a null icon.
QIcon get_app_icon();

}  // namespace zut
