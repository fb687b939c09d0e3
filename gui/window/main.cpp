#include <QApplication>
#include <QIcon>
#include <QStringList>
#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto/uri.h"
#include "core/files.h"
#include "gui/link_handoff.h"
#include "gui/theme.h"
#include "gui/app.h"
#include "gui/window/window.h"

namespace {

int usage_error(const std::string& problem) {
  std::cerr << "zut-wallet: " << problem << "\nusage: zut-wallet [" << zut::DEVNET_OPTION << "] [zut:PAYMENT_LINK]\n";
  return 2;
}

void print_help() {
  std::cout << "usage: zut-wallet [" << zut::DEVNET_OPTION << "] [zut:PAYMENT_LINK]\n"
            << "       zut-wallet --help | --version\n\n"
            << "ZUT Wallet " ZUT_VERSION ", the desktop wallet.\n\n"
            << "  " << zut::DEVNET_OPTION << "\n      The local network (zut-devnet) instead of the main one.\n"
            << "  zut:PAYMENT_LINK\n      A payment link to pay: handed to the window already running, or opened\n"
            << "      in a new one.\n"
            << "  --help\n      This text.\n"
            << "  --version\n      The program's version.\n\n"
            << "Qt's own options (-platform, -style, ...) are taken as well.\n"
            << "Exit status: 0 done, 1 a payment link refused, 2 bad usage.\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before Qt starts: they need no display. Help wins over anything else on the line.
  const std::vector<std::string> words(argv + 1, argv + argc);
  if (std::find(words.begin(), words.end(), "--help") != words.end()) {
    print_help();
    return 0;
  }
  if (std::find(words.begin(), words.end(), "--version") != words.end()) {
    std::cout << "zut-wallet " ZUT_VERSION "\n";
    return 0;
  }
  zut::use_private_umask();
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
  // Qt has taken its own options. What is left may be one payment link (the desktop's handler
  // for zut: links); anything else is a mistake: a misspelt option must not open the main
  // network unnoticed.
  const QStringList args = QApplication::arguments().mid(1);
  if (args.size() > 1 && zut::is_payment_uri(args[0].toStdString()))
    return usage_error("one payment link at a time, not " + std::to_string(args.size()) + " arguments");
  if (!args.isEmpty() && !zut::is_payment_uri(args[0].toStdString()))
    return usage_error("unknown argument " + args[0].toStdString());
  const QString link = args.isEmpty() ? QString() : args[0];
  if (static_cast<size_t>(link.toUtf8().size()) > zut::MAX_URI_LENGTH) {
    std::cerr << "zut-wallet: the payment link is longer than " << zut::MAX_URI_LENGTH << " characters\n";
    return 1;
  }

  // A window already running takes the link, and this process is done.
  QString socket_path, socket_problem;
  try {
    socket_path = zut::handoff_socket_path();
  } catch (const zut::InvalidValue& e) {
    socket_problem = QString::fromStdString(e.what());
  }
  // Without a usable socket the link cannot reach a running window: this process opens one with
  // it, so that a click on a link never does nothing.
  if (!link.isEmpty() && !socket_path.isEmpty()) {
    try {
      if (zut::hand_off_link(socket_path, link) == zut::HandOff::delivered) return 0;
    } catch (const zut::InvalidValue& e) {
      std::cerr << "zut-wallet: " << zut::printable(e.what()) << '\n';  // the window's words, quoted
      return 1;
    }
  }

  zut::init_app_dirs();  // its folder follows the network
  zut::install_app_theme(app);
  QApplication::setApplicationName("ZUT Wallet");
  QIcon icon = zut::get_app_icon();
  if (!icon.isNull()) QApplication::setWindowIcon(icon);
  zut::ZUTWalletWindow window;
  std::unique_ptr<zut::LinkServer> links;
  if (!socket_path.isEmpty()) {
    links = std::make_unique<zut::LinkServer>([&window](const QString& l) { return window.open_payment_link(l); });
    QString problem;
    if (!links->listen(socket_path, &problem)) socket_problem = problem;
  }
  if (!socket_problem.isEmpty()) {
    const QString why = "Payment links from other programs are not taken: " + socket_problem;
    std::cerr << "zut-wallet: " << why.toStdString() << '\n';
    window._log("Error: " + why, zut::palette::RED);
  }
  window.show();
  if (!link.isEmpty()) window.open_payment_link(link);
  return app.exec();
}
