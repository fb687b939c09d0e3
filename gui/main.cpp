#include <QApplication>
#include <QIcon>

#include "gui/theme.h"
#include "gui/window.h"

int main(int argc, char** argv) {
  // Before the application object exists, so Qt reads it at start.
  qputenv("QT_AUTO_SCREEN_SCALE_FACTOR", "1");
  zut::init_app_dirs();
  QApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
  QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
  QApplication app(argc, argv);
  zut::install_app_theme(app);
  QApplication::setApplicationName("ZUT Wallet");
  QIcon icon = zut::get_app_icon();
  if (!icon.isNull()) QApplication::setWindowIcon(icon);
  zut::ZUTWalletWindow window;
  window.show();
  return app.exec();
}
