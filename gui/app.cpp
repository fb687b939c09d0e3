#include "gui/app.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/files.h"

namespace zut {

QString APP_ROOT;
QString WALLETS_DIR;

namespace {

QString exe_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return QDir::currentPath();
  return QString::fromStdString(exe.parent_path().string());
}

// The directory that holds the main-window unit (gui/ of the source tree).
QString gui_source_dir() { return QStringLiteral(ZUT_GUI_SOURCE_DIR); }

bool run_from_build_tree() {
  QString build = QFileInfo(QStringLiteral(ZUT_BUILD_DIR)).canonicalFilePath();
  QString exe = QFileInfo(exe_dir()).canonicalFilePath();
  return !build.isEmpty() && (exe == build || exe.startsWith(build + '/')) && QFileInfo(gui_source_dir()).isDir();
}

}  // namespace

QString get_app_root() {
  if (run_from_build_tree()) return QFileInfo(gui_source_dir() + "/..").canonicalFilePath();
  return exe_dir();
}

QString user_wallets_dir() {
  // The XDG base directory rules: a relative XDG_DATA_HOME is ignored.
  QString data = qEnvironmentVariable("XDG_DATA_HOME");
  if (data.isEmpty() || QDir::isRelativePath(data)) data = QDir::homePath() + "/.local/share";
  return data + "/zut-wallet/wallets";
}

void init_app_dirs() {
  APP_ROOT = get_app_root();
  QString override_dir = qEnvironmentVariable("ZUT_WALLETS_DIR");
  // An installed copy lives in folders the user may not write; its wallets go to the user's data.
  const QString default_dir = run_from_build_tree() ? QDir(APP_ROOT).filePath("wallets") : user_wallets_dir();
  WALLETS_DIR = override_dir.isEmpty() ? default_dir : override_dir;
  // Throw-away wallets of the local network stay out of the way of real ones.
  if (is_devnet()) WALLETS_DIR = QDir(WALLETS_DIR).filePath("devnet");
  try {
    make_private_dirs(WALLETS_DIR.toStdString());  // an existing folder is left as it is
  } catch (const std::exception&) {
    // Saving there says why; the window opens anyway.
  }
}

const NetworkParams& take_network_option(int& argc, char** argv) {
  const NetworkParams* network = &ZUT_MAINNET;
  const std::string devnet = DEVNET_OPTION;
  int kept = std::min(argc, 1);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with(devnet + "=")) throw InvalidValue(devnet + " takes no value");
    if (arg != devnet) {
      argv[kept++] = argv[i];
      continue;
    }
    if (network == &ZUT_DEVNET) throw InvalidValue(devnet + " is given twice");
    network = &ZUT_DEVNET;
  }
  argc = kept;
  argv[kept] = nullptr;
  return *network;
}

QString get_asset_path(const QString& filename) {
  // An installed program finds its assets in its share folder (or beside it, in a copied folder);
  // a build-tree run uses the source tree's copies.
  for (const QString& dir :
       {exe_dir() + "/../share/zut-wallet/assets", exe_dir() + "/assets", gui_source_dir() + "/assets"}) {
    QFileInfo fi(dir + '/' + filename);
    if (fi.exists() && fi.isFile()) return fi.absoluteFilePath();
  }
  return {};
}

std::optional<QPixmap> get_logo_pixmap(int size) {
  QString path = get_asset_path("logo.png");
  if (path.isEmpty()) return std::nullopt;
  QPixmap pm(path);
  if (pm.isNull()) return std::nullopt;
  return pm.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QIcon get_app_icon() {
  for (const char* name : {"icon.ico", "logo.png"}) {
    QString path = get_asset_path(name);
    if (!path.isEmpty()) return QIcon(path);
  }
  return {};
}

}  // namespace zut
