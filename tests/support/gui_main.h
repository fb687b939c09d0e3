// The main of a GUI test binary: offscreen unless a platform is asked for, wallets in a
// temporary folder, the application's own sheet, and the network the binary runs on, chosen as
// the program's --devnet does.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

#include "gui/theme.h"
#include "gui/app.h"
#include "gui/window/window.h"

namespace zut::test {

inline int run_gui_tests(int argc, char** argv, const NetworkParams& network = ZUT_MAINNET) {
  ::testing::InitGoogleTest(&argc, argv);
  use_network(network);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir wallets;
  qputenv("ZUT_WALLETS_DIR", wallets.path().toUtf8());
  QApplication app(argc, argv);
  install_app_theme(app);
  init_app_dirs();
  return RUN_ALL_TESTS();
}

}  // namespace zut::test
