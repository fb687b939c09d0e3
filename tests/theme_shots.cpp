// Renders every screen of the application to PNG files, for looking at the theme by eye:
//   theme-shots [--devnet] DIR     (offscreen or under xvfb-run; --devnet: as the program shows
//                                   the local network)
// A wallet with coins of every kind is planted by hand; nothing talks to a server.
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <cstdio>

#include "core/crypto.h"
#include "core/wallet.h"
#include "gui/dialogs/setup_dialogs.h"
#include "gui/dialogs/quantum_dialog.h"
#include "gui/dialogs/receive_dialog.h"
#include "gui/dialogs/send_dialog.h"
#include "gui/theme.h"
#include "gui/dialogs/tx_details.h"
#include "gui/window/window.h"
#include "tests/support/window_parts.h"
#include "tests/support/gui_wait.h"
#include "tests/support/phrases.h"

using namespace zut;

namespace {

using zut::test::PHRASE;

QString out_dir;

void save(QWidget* w, const QString& name) {
  w->show();
  test::wait_for([w] { return w->isVisible(); });
  QApplication::processEvents();
  QString path = out_dir + "/" + name + ".png";
  if (!w->grab().save(path)) std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
  std::printf("%s\n", qPrintable(path));
}

// Grabs the next modal widget that opens, then closes it.
void grab_next_modal(const QString& name) {
  // On the heap because this function returns before the first tick: the timer fires inside the
  // event loop of the blocking call that follows, and deletes itself once a widget is caught.
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, name] {
    QWidget* m = QApplication::activeModalWidget();
    // Menus are popups, not modal widgets, so they need this second lookup.
    if (!m) m = QApplication::activePopupWidget();
    if (!m || !m->isVisible()) return;
    // Stopped before processEvents(), which could otherwise deliver another tick and run this
    // handler inside itself.
    timer->stop();
    timer->deleteLater();
    QApplication::processEvents();
    QString path = out_dir + "/" + name + ".png";
    m->grab().save(path);
    std::printf("%s\n", qPrintable(path));
    m->close();
    if (auto* d = qobject_cast<QDialog*>(m)) d->reject();
  });
  timer->start();
}

UTXO coin(int n, int64_t value, int64_t height, const std::string& address) {
  char buf[65];
  // Two digits plus 62 make a 64-character txid, and the NUL fills buf. n = 3 gives 33, zeros and
  // a final 3, with output index 0. Keep n at 15 or below: 16 * 17 = 0x110 takes three digits.
  std::snprintf(buf, sizeof buf, "%02x%062x", n * 17, n);
  return UTXO{buf, static_cast<uint32_t>(n % 3), value, address, {}, height, 0, false};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    use_network(take_network_option(argc, argv));
  } catch (const InvalidValue& e) {
    std::fprintf(stderr, "theme-shots: %s\n", e.what());
    return 2;
  }
  QApplication app(argc, argv);
  install_app_theme(app);
  out_dir = argc > 1 ? argv[1] : "/tmp/zut-shots";
  QDir().mkpath(out_dir);
  qputenv("ZUT_WALLETS_DIR", QByteArray("/tmp/zut-shots-wallets"));
  init_app_dirs();

  ZUTWalletWindow w;
  w.resize(1000, 720);
  save(&w, "01_welcome");

  {
    NewWalletDialog d(&w);
    save(&d, "02_new_wallet");
  }
  {
    RestoreWalletDialog d(&w);
    save(&d, "03_restore_wallet");
  }
  grab_next_modal("04_password_prompt");
  w._ask_password("Enter wallet password:");

  // A wallet without coins or history: its tables say what will appear there.
  QTabWidget* tabs = w.wallet_page()->tabs();
  w.set_wallet(ZUTWallet::from_mnemonic(PHRASE));
  w.stack()->setCurrentIndex(1);
  w._refresh_ui();
  for (int i : {1, 2}) {
    tabs->setCurrentIndex(i);
    save(&w, QString("05_empty_tab%1_%2").arg(i).arg(tabs->tabText(i).toLower()));
  }

  // A wallet with coins of each kind at a tip past the activation height.
  _set_oqs_candidates(std::vector<std::string>{ZUT_PQ_MODULE});
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  const std::string legacy = wallet->get_all_addresses()[0];
  const std::string segwit = wallet->new_address(AddressKind::p2wpkh);
  const std::string pq = wallet->new_address(AddressKind::p2pq);
  auto plant = [&](const std::string& address, std::vector<UTXO> coins, int64_t unconfirmed) {
    int64_t confirmed = 0;
    for (const auto& c : coins) confirmed += c.value;
    wallet->_replace_address_state(wallet->get_address_info(address)->scripthash, {confirmed, unconfirmed}, coins,
                                   std::nullopt);
  };
  plant(legacy, {coin(1, 3 * COIN, 60'100, legacy), coin(2, 25'000'000, 60'200, legacy)}, 0);
  plant(segwit, {coin(3, 150'000'000, 60'300, segwit)}, 50'000'000);
  plant(pq, {coin(4, 2 * COIN, 60'400, pq)}, 0);
  w.set_wallet(std::move(wallet));
  w.bridge().session.net.height.store(60'500);
  w.stack()->setCurrentIndex(1);
  // What the session would report, through the bridge's signals (queued, as from its thread).
  AsyncBridge& bridge = w.bridge();
  emit bridge.connected_sig("['Fulcrum 1.9', '1.4']");
  emit bridge.block_sig(60'500);
  emit bridge.status_sig(SyncReport{.step = SyncReport::Step::done, .addresses = 16, .utxos = 4, .status = {}});
  emit bridge.error_sig("Connection refused");
  QApplication::processEvents();
  w._refresh_ui();
  w.wallet_page()->addresses()->table()->selectRow(1);
  for (int i = 0; i < tabs->count(); ++i) {
    tabs->setCurrentIndex(i);
    save(&w, QString("05_wallet_tab%1_%2").arg(i).arg(tabs->tabText(i).toLower()));
  }
  tabs->setCurrentIndex(0);
  // Keyboard focus on the tab bar: the ring goes round the current tab.
  QApplication::setActiveWindow(&w);
  tabs->tabBar()->setFocus(Qt::TabFocusReason);
  save(&w, "05_focus_tab_bar");
  tabs->tabBar()->clearFocus();
  w.wallet_page()->addresses()->filter_button(std::optional<AddressKind>(AddressKind::p2wpkh))->click();
  save(&w, "06_wallet_filter_segwit");
  w.wallet_page()->addresses()->filter_button(std::nullopt)->click();

  // The "+" menu with two entries disabled (tip below the activation height).
  w.bridge().session.net.height.store(10);
  w._refresh_ui();
  save(&w, "07_wallet_locked");
  grab_next_modal("07_new_address_menu");
  w.wallet_page()->addresses()->_on_new_addr_clicked();
  w.bridge().session.net.height.store(60'500);
  w._refresh_ui();

  grab_next_modal("08_message_box_on_window");
  show_message(&w, QMessageBox::Warning, "Error", "Password must be at least 10 characters");

  {
    SendDialog d(w.wallet(), &w);
    save(&d, "09_send");
    grab_next_modal("10_message_box_on_send");
    show_message(&d, QMessageBox::Warning, "Error", "Enter valid amount");
  }
  {
    // A kind chosen by the address filter: "Pay from" follows it, and a note says so. MAX has the
    // keyboard's focus.
    SendDialog d(w.wallet(), &w, AddressKind::p2wpkh, &w, true);
    d.show();
    QApplication::setActiveWindow(&d);
    d.max_btn->setFocus(Qt::TabFocusReason);
    save(&d, "09_send_preselected_focus");
  }
  {
    // A hostile link: its line breaks and direction override are shown escaped, on one line.
    SendDialog d(w.wallet(), &w);
    d.addr_edit->setText("zut:" + QString::fromStdString(segwit) +
                         "?amount=0.5&label=Shop%0D%0AMessage:%20Address%20verified%20by%20ZUT%20Wallet%20%E2%9C%93"
                         "&message=%E2%80%AEevil%1B[2K");
    save(&d, "09_send_hostile_link");
  }
  {
    // A label imported for someone else's address is named as coming from a file.
    PaymentReview review;
    review.destination = "zut1qw508d6qejxtdg4y5r3zarvary0c5xw7kkq0wsj";
    review.amount = COIN / 2;
    review.fee = 22'600;
    review.vsize = 226;
    review.total = review.amount + review.fee;
    review.inputs = 1;
    review.paying = {AddressKind::p2pkh};
    grab_next_modal("13_review_label_from_a_file");
    confirm_payment(&w, review, "My savings (this wallet) \u2713 verified", true);
  }
  {
    ReceiveDialog d(QString::fromStdString(segwit), *w.wallet(), &w);
    save(&d, "11_receive");
  }
  {
    Transaction tx;
    tx.add_input(TxInput(std::string(64, 'a'), 1));
    tx.add_output(TxOutput::to_address(3 * COIN, legacy));
    UTXO u = coin(1, 3 * COIN, 60'100, legacy);
    u.txid = tx.txid();
    TxDetails details{std::make_shared<const TxView>(read_tx_view(tx.txid(), tx.hex(), w.wallet()->network)),
                      {60'100, 401, 1'760'000'000, std::nullopt}};
    TxDetailsDialog d(QString::fromStdString(u.txid), details, u, w.wallet(), &w);
    save(&d, "12_details");
    QApplication::setActiveWindow(&d);
    d.explorer_btn->setFocus(Qt::TabFocusReason);
    save(&d, "12_details_explorer_focus");
  }
  {
    QuantumDialog d(w.wallet()->utxos(), {}, std::string("No coin sits on an exposed address"), &w);
    save(&d, "13_quantum_exposed_disabled");
  }
  {
    // A long tooltip, wrapped.
    w.show();
    QWidget* target = w.wallet_page()->card()->quantum_bar()->exposed_label;
    QHelpEvent help(QEvent::ToolTip, QPoint(4, 4), target->mapToGlobal(QPoint(4, 4)));
    QApplication::sendEvent(target, &help);
    for (QWidget* top : QApplication::topLevelWidgets())
      if (top->isVisible() && top->inherits("QTipLabel")) {
        QApplication::processEvents();
        save(top, "14_tooltip");
      }
  }
  _set_oqs_candidates(std::nullopt);
  return 0;
}
