#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("ZUT Wallet");
  QMainWindow window;
  window.setWindowTitle("ZUT Wallet");
  window.resize(960, 640);
  window.show();
  return app.exec();
}
