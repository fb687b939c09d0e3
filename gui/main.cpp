#include <QApplication>
#include <QIcon>
#include <iostream>

#include "gui/theme.h"
#include "gui/window.h"

namespace {

int usage_error(const std::string& problem) {
  std::cerr << "zut-wallet: " << problem << "\nusage: zut-wallet [" << zut::DEVNET_OPTION << "]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    zut::use_network(zut::take_network_option(argc, argv));
  } catch (const zut::InvalidValue& e) {
    return usage_error(e.what());
  }
  // Before the application object exists, so Qt reads it at start.
  qputenv("QT_AUTO_SCREEN_SCALE_FACTOR", "1");
  QApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
  QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
  QApplication app(argc, argv);
  // Qt has taken its own options. Anything left is a mistake: a misspelt option must not open the
  // main network unnoticed.
  if (QApplication::arguments().size() > 1)
    return usage_error("unknown argument " + QApplication::arguments()[1].toStdString());
  zut::init_app_dirs();  // its folder follows the network
  zut::install_app_theme(app);
  QApplication::setApplicationName("ZUT Wallet");
  QIcon icon = zut::get_app_icon();
  if (!icon.isNull()) QApplication::setWindowIcon(icon);
  zut::ZUTWalletWindow window;
  window.show();
  return app.exec();
}
