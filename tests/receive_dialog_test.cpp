// The receive dialog and its QR code, offscreen: which address the window's Receive button
// shows, the address combo, copying, the fall-back text, and QR images read back by an
// independent decoder (zbarimg from Debian's zbar-tools).
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QImage>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QTimerEvent>
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/crypto/uri.h"
#include "core/wallet.h"
#include "gui/dialogs/receive_dialog.h"
#include "gui/theme.h"
#include "gui/window/window.h"
#include "tests/support/window_parts.h"
#include "tests/support/gui_main.h"
#include "tests/support/gui_wait.h"
#include "tests/support/phrases.h"

using namespace zut;

void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using zut::test::PHRASE;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Runs the window's Receive action; `check` sees the modal dialog while it is open, then the
// dialog is closed with its Close button. Returns whether a dialog appeared.
bool run_receive(ZUTWalletWindow& w, const std::function<void(ReceiveDialog&)>& check) {
  bool seen = false;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible() || seen) return;
    auto* d = qobject_cast<ReceiveDialog*>(modal);
    if (!d) {
      // Answered, so that a test never hangs on a box nobody expected.
      ADD_FAILURE() << "unexpected modal: " << modal->windowTitle().toStdString();
      if (auto* other = qobject_cast<QDialog*>(modal)) other->reject();
      return;
    }
    seen = true;
    poll.stop();
    check(*d);
    for (auto* b : d->findChildren<QPushButton*>())
      if (b->text() == "Close") b->click();
  });
  poll.start();
  w.wallet_page()->_receive();
  return seen;
}

// zbarimg's reading of the image, or absent when zbarimg is not installed.
std::optional<QString> decode_qr(const QImage& image) {
  const QString zbarimg = QStandardPaths::findExecutable("zbarimg");
  if (zbarimg.isEmpty()) return std::nullopt;
  QTemporaryDir dir;
  const QString path = dir.filePath("qr.png");
  EXPECT_TRUE(image.save(path, "PNG"));
  QProcess p;
  p.start(zbarimg, {"--raw", "-q", path});
  EXPECT_TRUE(p.waitForFinished(60'000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  QString out = QString::fromUtf8(p.readAllStandardOutput());
  if (out.endsWith('\n')) out.chop(1);
  return out;
}

#define SKIP_WITHOUT_ZBARIMG()                             \
  if (QStandardPaths::findExecutable("zbarimg").isEmpty()) \
  GTEST_SKIP() << "zbarimg is not installed (Debian package zbar-tools): QR images not decoded"

QImage label_image(QLabel* label) { return label->pixmap(Qt::ReturnByValue).toImage(); }

// A shown window holding the fixed-phrase wallet: legacy receive 0-9 and change 0-2, then
// SegWit receive 10-14 and change 3-4, and with the ML-DSA-44 module post-quantum ones.
class Receive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto wallet = ZUTWallet::from_mnemonic(PHRASE);
    wallet->new_address(AddressKind::p2wpkh);
#ifdef ZUT_PQ_MODULE
    _set_oqs_candidates(std::vector<std::string>{ZUT_PQ_MODULE});
    wallet->new_address(AddressKind::p2pq);
#endif
    // On disk: post-quantum addresses are offered only once a file holds their keys.
    wallet->save(saved_dir.filePath("fixture.zutw").toStdString(), "fixture password");
    book = wallet->addresses();
    for (const auto& info : book)
      if (!info.is_change) receiving.push_back(q(info.address));
    w.set_wallet(std::move(wallet));
    w.resize(1000, 720);
    w.show();
    w._refresh_ui();
  }
  void TearDown() override {
    _set_oqs_candidates(std::nullopt);
    _set_qr_encoder_enabled(true);
  }

  const AddressInfo& first(const std::string& kind, bool change) {
    return *std::find_if(book.begin(), book.end(),
                         [&](const AddressInfo& a) { return kind_name(a.addr_type) == kind && a.is_change == change; });
  }
  int row_of(const std::string& address) { return w.wallet_page()->addresses()->model()->row_of(address); }
  void use(const AddressInfo& info, Balance balance, std::vector<HistoryEntry> history) {
    w.wallet()->_replace_address_state(info.scripthash, balance, {}, std::move(history));
  }
  // The addresses the list offers (an item's text may add a mark).
  QStringList combo_items(ReceiveDialog& d) {
    QStringList items;
    for (int i = 0; i < d.addr_combo->count(); ++i) items << d.addr_combo->itemData(i).toString();
    return items;
  }

  QTemporaryDir saved_dir;
  ZUTWalletWindow w;
  std::vector<AddressInfo> book;
  QStringList receiving;  // non-change addresses in book order
};

}  // namespace

TEST_F(Receive, NoWalletDoesNothing) {
  ZUTWalletWindow empty;
  empty.show();
  EXPECT_FALSE(run_receive(empty, [](ReceiveDialog&) {}));
}

// Without a selection: the first receiving address with neither history nor balance.
TEST_F(Receive, NoSelectionShowsFirstFreshReceivingAddress) {
  use(book[0], {}, {{std::string(64, 'a'), 100, std::nullopt}});  // history, no balance
  use(book[1], {0, 5000}, {});                                    // incoming, no history yet
  const size_t count = w.wallet()->address_count();
  ASSERT_TRUE(run_receive(w, [&](ReceiveDialog& d) {
    EXPECT_EQ(d.windowTitle(), "Receive ZUT");
    EXPECT_EQ(d.minimumWidth(), 380);
    // Opened from the wallet page, over the window.
    ASSERT_NE(d.parentWidget(), nullptr);
    EXPECT_EQ(d.parentWidget()->window(), &w);
    EXPECT_EQ(combo_items(d), receiving);  // change addresses are never offered
    EXPECT_EQ(d.addr_combo->itemText(0), receiving[0] + RECEIVE_USED_MARK);
    EXPECT_EQ(d.addr_combo->currentData().toString(), q(book[2].address));
    EXPECT_EQ(d.addr_edit->text(), q(book[2].address));
    EXPECT_TRUE(d.addr_edit->isReadOnly());
    EXPECT_EQ(d.addr_edit->objectName(), "addrEdit");
    EXPECT_EQ(d.qr_label->objectName(), "qrLabel");
    EXPECT_EQ(d.hint_label->objectName(), "hintLabel");
    EXPECT_EQ(d.copy_btn->text(), "Copy");
    EXPECT_EQ(d.hint_label->text(), "");
    EXPECT_TRUE(d.qr_label->text().isEmpty());
    EXPECT_EQ(label_image(d.qr_label).size(), QSize(220, 220));
    EXPECT_EQ(d.styleSheet(), RECEIVE_DIALOG_QSS);
  }));
  EXPECT_EQ(w.wallet()->address_count(), count);  // a free address was there: nothing derived
}

// A row selected in the address table is what the dialog opens on, whatever its kind or chain.
TEST_F(Receive, SelectedRowIsShown) {
  struct Case {
    const char* name;
    std::string address;
    bool change;
  };
  std::vector<Case> cases = {
      {"legacy receiving", book[3].address, false},
      {"SegWit receiving", first("p2wpkh", false).address, false},
      {"legacy change", first("p2pkh", true).address, true},
      {"SegWit change", first("p2wpkh", true).address, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int row = row_of(c.address);
    ASSERT_GE(row, 0);
    w.wallet_page()->addresses()->table()->clearSelection();
    w.wallet_page()->addresses()->table()->selectRow(row);
    ASSERT_TRUE(run_receive(w, [&](ReceiveDialog& d) {
      EXPECT_EQ(d.addr_edit->text(), q(c.address));
      EXPECT_EQ(combo_items(d), receiving);
      if (!c.change) {
        EXPECT_EQ(d.addr_combo->currentData().toString(), q(c.address));
        return;
      }
      // A change address is not in the list: the combo stays on its first item meanwhile.
      EXPECT_EQ(d.addr_combo->currentIndex(), 0);
      const QImage shown = label_image(d.qr_label);
      EXPECT_NE(shown, make_qr_pixmap(receiving[0])->toImage());
      // Picking the item that is already current changes nothing.
      d.addr_combo->setCurrentIndex(0);
      EXPECT_EQ(d.addr_edit->text(), q(c.address));
      EXPECT_EQ(label_image(d.qr_label), shown);
      // Any other item replaces field and image, and the first one then works again.
      d.addr_combo->setCurrentIndex(2);
      EXPECT_EQ(d.addr_edit->text(), receiving[2]);
      d.addr_combo->setCurrentIndex(0);
      EXPECT_EQ(d.addr_edit->text(), receiving[0]);
      EXPECT_EQ(label_image(d.qr_label), make_qr_pixmap(receiving[0])->toImage());
    }));
  }

  // A selected row that the last table build does not cover falls back to the free address.
  w.wallet_page()->addresses()->table()->clearSelection();
  w.wallet_page()->addresses()->table()->selectRow(5);
  w.wallet_page()->addresses()->search()->setText("no such address");
  ASSERT_EQ(w.wallet_page()->addresses()->row_count(), 0);
  ASSERT_TRUE(run_receive(w, [&](ReceiveDialog& d) { EXPECT_EQ(d.addr_edit->text(), q(book[0].address)); }));
  w.wallet_page()->addresses()->search()->clear();
}

TEST_F(Receive, ComboChangeRedrawsFieldAndImage) {
  ReceiveDialog d(receiving[1], *w.wallet(), &w);
  EXPECT_EQ(d.addr_combo->currentIndex(), 1);
  EXPECT_EQ(label_image(d.qr_label), make_qr_pixmap(receiving[1])->toImage());
  const int last = d.addr_combo->count() - 1;
  d.addr_combo->setCurrentIndex(last);
  EXPECT_EQ(d.addr_edit->text(), receiving[last]);
  EXPECT_EQ(label_image(d.qr_label), make_qr_pixmap(receiving[last])->toImage());
}

// A wallet without any receiving address still shows the one it was given.
TEST_F(Receive, WalletWithoutReceivingAddresses) {
  const QString change = q(first("p2pkh", true).address);
  for (const QString& a : receiving) w.wallet()->remove_address(a.toStdString());
  ReceiveDialog d(change, *w.wallet(), &w);
  EXPECT_EQ(combo_items(d), QStringList{change});
  EXPECT_EQ(d.addr_edit->text(), change);
}

TEST_F(Receive, CopyShowsHintUntilTheFirstTimerFires) {
  auto d = std::make_unique<ReceiveDialog>(receiving[0], *w.wallet(), &w);
  d->show();
  auto timers = [&] { return d->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly); };
  const auto before = timers();

  d->copy_btn->click();
  EXPECT_EQ(QApplication::clipboard()->text(), receiving[0]);
  EXPECT_EQ(d->hint_label->text(), "✓ Address copied to clipboard");
  auto after_first = timers();
  ASSERT_EQ(after_first.size(), before.size() + 1);
  QPointer<QTimer> first_timer = after_first.back();
  EXPECT_TRUE(first_timer->isSingleShot());
  EXPECT_EQ(first_timer->interval(), 2000);
  EXPECT_TRUE(first_timer->isActive());

  // A second copy (of another address) within the 2 seconds starts a timer of its own.
  d->addr_combo->setCurrentIndex(1);
  d->copy_btn->click();
  EXPECT_EQ(QApplication::clipboard()->text(), receiving[1]);
  auto after_second = timers();
  ASSERT_EQ(after_second.size(), before.size() + 2);
  QPointer<QTimer> second_timer = after_second.back();
  EXPECT_NE(second_timer, first_timer);
  EXPECT_TRUE(second_timer->isActive());

  // The first timer firing clears the hint, though the second copy's time is not up.
  QTimerEvent fire(first_timer->timerId());
  QApplication::sendEvent(first_timer, &fire);
  EXPECT_EQ(d->hint_label->text(), "");
  EXPECT_TRUE(second_timer->isActive());
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first_timer.isNull());  // a fired timer does not pile up

  // A timer still pending when the dialog goes is gone with it: nothing fires into a dead dialog.
  d.reset();
  EXPECT_TRUE(second_timer.isNull());
}

// The button itself confirms the copy, at its own size, until its text comes back; a second
// copy meanwhile keeps the confirmation.
TEST_F(Receive, CopyButtonSaysCopied) {
  ReceiveDialog d(receiving[0], *w.wallet(), &w);
  d.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&d, 120000));
  const QSize size = d.copy_btn->size();
  for (int i : {0, 1}) {
    d.addr_combo->setCurrentIndex(i);
    d.copy_btn->click();
    EXPECT_EQ(QApplication::clipboard()->text(), receiving[i]);
    EXPECT_EQ(d.copy_btn->text(), "Copied ✓");
    QApplication::processEvents();  // the layout has had its say
    EXPECT_EQ(d.copy_btn->size(), size);
  }
  ASSERT_TRUE(zut::test::wait_for([&] { return d.copy_btn->text() == "Copy"; }));
  QApplication::processEvents();
  EXPECT_EQ(d.copy_btn->size(), size);
}

TEST_F(Receive, FallbackTextWithoutEncoder) {
  _set_qr_encoder_enabled(false);
  EXPECT_FALSE(make_qr_pixmap(receiving[0]));
  ASSERT_TRUE(run_receive(w, [&](ReceiveDialog& d) {
    const QString text = d.qr_label->text();
    EXPECT_EQ(text, QR_UNAVAILABLE_TEXT);
    EXPECT_EQ(text.count('\n'), 2);  // three lines
    EXPECT_TRUE(text.contains("unavailable"));
    EXPECT_TRUE(text.contains("apt install libqrencode4"));
    EXPECT_EQ(label_image(d.qr_label), QImage());
    // The field and Copy work as usual, on the QR area's white background.
    EXPECT_EQ(d.addr_edit->text(), q(book[0].address));
    d.copy_btn->click();
    EXPECT_EQ(QApplication::clipboard()->text(), q(book[0].address));
    const QImage area = d.qr_label->grab().toImage();
    EXPECT_EQ(area.pixelColor(area.width() / 2, 4), QColor("#ffffff"));
    // Switching items keeps the text, and the image returns once the encoder does.
    d.addr_combo->setCurrentIndex(1);
    EXPECT_EQ(d.qr_label->text(), QR_UNAVAILABLE_TEXT);
    _set_qr_encoder_enabled(true);
    d.addr_combo->setCurrentIndex(2);
    EXPECT_TRUE(d.qr_label->text().isEmpty());
    EXPECT_EQ(label_image(d.qr_label).size(), QSize(220, 220));
  }));
}

// Data no symbol can hold, and sizes no image can have, give no image rather than a broken one.
TEST(QrPixmap, NoImageForImpossibleInput) {
  EXPECT_FALSE(make_qr_pixmap(QString(3000, 'a')));  // beyond version 40 at level M
  EXPECT_FALSE(make_qr_pixmap("zut1qexample", 0));
  EXPECT_FALSE(make_qr_pixmap("zut1qexample", -5));
  EXPECT_TRUE(make_qr_pixmap(QString(2000, 'a'), 300));
}

// The unscaled geometry: 2 white modules of border, 10 × 10-pixel modules, the smallest version
// at level M. At level M a 43-character address needs version 4 (33 modules) and a
// 34-character one version 3 (29 modules); level L would give 29 for both, Q and H 33 or more.
TEST(QrPixmap, BorderModulesAndVersion) {
  const std::string legacy = ZUTWallet::from_mnemonic(PHRASE)->get_receive_address();
  ASSERT_EQ(legacy.size(), 34u);
  const std::string segwit = ZUTWallet::from_mnemonic(PHRASE)->new_address(AddressKind::p2wpkh);
  ASSERT_EQ(segwit.size(), 43u);
  for (auto [address, modules] : {std::pair{legacy, 29}, std::pair{segwit, 33}}) {
    SCOPED_TRACE(address);
    const int side = (modules + 4) * 10;
    auto pm = make_qr_pixmap(q(address), side);
    ASSERT_TRUE(pm);
    const QImage img = pm->toImage().convertToFormat(QImage::Format_RGB888);
    ASSERT_EQ(img.size(), QSize(side, side));
    auto black = [&](int x, int y) { return img.pixelColor(x, y) == QColor(Qt::black); };
    auto white = [&](int x, int y) { return img.pixelColor(x, y) == QColor(Qt::white); };
    // Only pure black and white.
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) ASSERT_TRUE(black(x, y) || white(x, y)) << x << "," << y;
    // Border: 20 white pixels on every side.
    for (int i = 0; i < side; ++i) {
      for (int b = 0; b < 20; ++b) {
        ASSERT_TRUE(white(i, b) && white(i, side - 1 - b) && white(b, i) && white(side - 1 - b, i));
      }
    }
    // Finder patterns: 7 modules of 10 pixels, a black ring, a white ring, a 3-module core.
    const int far = side - 20 - 70;
    for (auto [ox, oy] : {std::pair{20, 20}, std::pair{far, 20}, std::pair{20, far}}) {
      EXPECT_TRUE(black(ox, oy) && black(ox + 69, oy + 69) && black(ox + 35, oy + 5));
      EXPECT_TRUE(white(ox + 15, oy + 15) && white(ox + 54, oy + 54));
      EXPECT_TRUE(black(ox + 20, oy + 20) && black(ox + 49, oy + 49));
      EXPECT_TRUE(white(ox + 75, oy + 75));  // the separator outside the pattern
    }
  }
}

// The image in the dialog reads back as exactly the address shown, for every kind.
TEST_F(Receive, QrImageDecodesToTheAddressOfEachKind) {
  SKIP_WITHOUT_ZBARIMG();
  std::vector<std::string> kinds = {"p2pkh", "p2wpkh"};
#ifdef ZUT_PQ_MODULE
  kinds.push_back("p2pq");
#endif
  ReceiveDialog d(receiving[0], *w.wallet(), &w);
  for (const std::string& kind : kinds) {
    SCOPED_TRACE(kind);
    const QString address = q(first(kind, false).address);
    d.addr_combo->setCurrentIndex(receiving.indexOf(address));
    ASSERT_EQ(d.addr_edit->text(), address);
    EXPECT_EQ(decode_qr(label_image(d.qr_label)), address);
  }
  // Change addresses are shown through the table's selection; they read back as well.
  const QString change = q(first("p2wpkh", true).address);
  ReceiveDialog c(change, *w.wallet(), &w);
  EXPECT_EQ(decode_qr(label_image(c.qr_label)), change);
#ifndef ZUT_PQ_MODULE
  GTEST_SKIP() << "no ML-DSA-44 module in this build: post-quantum addresses not checked";
#endif
}

// Amount, label or message make the QR code and Copy carry a payment link that reads back as
// typed: in the QR code the scheme and a Bech32 address are in upper case (the encoder's compact
// alphanumeric mode), on the clipboard in lower case. Emptied again, the dialog is as before.
TEST_F(Receive, RequestFieldsMakeALink) {
  SKIP_WITHOUT_ZBARIMG();
  const QString segwit = q(first("p2wpkh", false).address), legacy = receiving[0];
  ReceiveDialog d(segwit, *w.wallet(), &w);
  EXPECT_FALSE(d.request_note->isVisible());
  d.amount_edit->setText("1.5");
  d.label_edit->setText("Café <b>bold</b> & 100%");
  d.message_edit->setText("Order 42?&=");
  const QString in_qr = *decode_qr(label_image(d.qr_label));
  EXPECT_EQ(in_qr, "ZUT:" + segwit.toUpper() +
                       "?amount=1.5&label=Caf%C3%A9%20%3Cb%3Ebold%3C%2Fb%3E%20%26%20100%25"
                       "&message=Order%2042%3F%26%3D");
  const PaymentUri read = parse_payment_uri(in_qr.toStdString());
  EXPECT_EQ(q(read.address), segwit);
  EXPECT_EQ(read.amount, 150'000'000);
  EXPECT_EQ(read.label, "Café <b>bold</b> & 100%");
  EXPECT_EQ(read.message, "Order 42?&=");
  d.copy_btn->click();
  EXPECT_EQ(QApplication::clipboard()->text(), "zut:" + segwit + in_qr.mid(4 + segwit.size()));
  EXPECT_EQ(d.hint_label->text(), "✓ Payment link copied to clipboard");
  // The field shows what Copy copied; the dialog is still for the same address.
  EXPECT_EQ(d.addr_edit->text(), QApplication::clipboard()->text());
  EXPECT_EQ(d.shown_address(), segwit);

  // Another address keeps the request; a legacy address keeps its letter case.
  d.addr_combo->setCurrentIndex(0);
  d.label_edit->clear();
  d.message_edit->clear();
  EXPECT_EQ(decode_qr(label_image(d.qr_label)), "ZUT:" + legacy + "?amount=1.5");

  d.amount_edit->clear();
  EXPECT_EQ(label_image(d.qr_label), make_qr_pixmap(legacy)->toImage());
  d.copy_btn->click();
  EXPECT_EQ(QApplication::clipboard()->text(), legacy);
  EXPECT_EQ(d.hint_label->text(), "✓ Address copied to clipboard");
}

// An amount that does not make a link says why; no QR code and no Copy until it does.
TEST_F(Receive, RequestAmountThatDoesNotRead) {
  ReceiveDialog d(receiving[0], *w.wallet(), &w);
  d.show();
  const struct {
    const char* amount;
    const char* note;
  } cases[] = {
      {"1e3", "Amount: a number of coins with at most 8 decimals, such as 0.5"},
      {"-1", "Amount: a number of coins with at most 8 decimals, such as 0.5"},
      {"0.000000001", "Amount: a number of coins with at most 8 decimals, such as 0.5"},
      {"0", "Payment link: amount must be above 0"},
      {"21000001", "Payment link: amount is above the supply of 21000000 ZUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount);
    d.amount_edit->setText(c.amount);
    EXPECT_TRUE(d.request_note->isVisible());
    EXPECT_EQ(d.request_note->text(), c.note);
    EXPECT_EQ(d.request_note->textFormat(), Qt::PlainText);
    EXPECT_EQ(label_image(d.qr_label), QImage());
    EXPECT_FALSE(d.copy_btn->isEnabled());
  }
  d.amount_edit->setText(" 2 ");
  EXPECT_FALSE(d.request_note->isVisible());
  EXPECT_TRUE(d.copy_btn->isEnabled());
  EXPECT_EQ(label_image(d.qr_label), make_qr_pixmap("ZUT:" + receiving[0] + "?amount=2")->toImage());
  // Label and message are bounded so that every link the dialog makes fits a QR code, even with
  // characters that take 9 once percent-encoded, between letters that break the encoder's runs.
  EXPECT_EQ(d.label_edit->maxLength(), REQUEST_LABEL_CHARS);
  EXPECT_EQ(d.message_edit->maxLength(), REQUEST_MESSAGE_CHARS);
  d.label_edit->setText(QString(REQUEST_LABEL_CHARS * 2, QChar(0x20AC)));
  d.message_edit->setText(QString("a€").repeated(REQUEST_MESSAGE_CHARS));
  EXPECT_EQ(d.label_edit->text().size(), REQUEST_LABEL_CHARS);
  EXPECT_EQ(d.qr_label->text(), "");
  EXPECT_EQ(label_image(d.qr_label).size(), QSize(220, 220));
  d.copy_btn->click();
  EXPECT_LE(static_cast<size_t>(QApplication::clipboard()->text().size()), MAX_URI_LENGTH);
  EXPECT_NO_THROW(parse_payment_uri(QApplication::clipboard()->text().toStdString()));
}

// With every receiving address used, opening the dialog derives five more; they are written to
// the wallet file at once and listed in the address table.
TEST_F(Receive, AllReceivingUsedDerivesSavesAndLists) {
  QTemporaryDir dir;
  const QString path = dir.filePath("w.zutw");
  const QString password = "correct horse battery";
  w.wallet()->save(path.toStdString(), password.toStdString());
  w.use_file(path, password);
  for (const auto& info : book)
    if (!info.is_change) use(info, {}, {{std::string(64, 'b'), 7, std::nullopt}});
  w._show_wallet();
  const size_t count = w.wallet()->address_count();

  QString shown;
  ASSERT_TRUE(run_receive(w, [&](ReceiveDialog& d) {
    shown = d.addr_edit->text();
    EXPECT_EQ(d.addr_combo->currentData().toString(), shown);
    EXPECT_EQ(d.addr_combo->count(), receiving.size() + 5);
  }));
  ASSERT_EQ(w.wallet()->address_count(), count + 5);
  auto info = w.wallet()->get_address_info(shown.toStdString());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->addr_type, AddressKind::p2pkh);
  EXPECT_FALSE(info->is_change);
  EXPECT_EQ(info->index, 15u);  // the first of the new batch

  EXPECT_GE(row_of(shown.toStdString()), 0);  // the page was refreshed
  w.wait_for_saves();
  auto saved = ZUTWallet::load(path.toStdString(), password.toStdString());
  EXPECT_EQ(saved->address_count(), count + 5);
  EXPECT_TRUE(saved->is_mine(shown.toStdString()));

  // Opening again before any synchronisation shows the same address and derives nothing.
  ASSERT_TRUE(run_receive(w, [&](ReceiveDialog& d) { EXPECT_EQ(d.addr_edit->text(), shown); }));
  EXPECT_EQ(w.wallet()->address_count(), count + 5);
}

// A failed save is reported in the console like every other save; the dialog still opens.
TEST_F(Receive, FailedSaveOfNewAddressesIsReported) {
  QTemporaryDir dir;
  // A file where the folder should be: no save can succeed, not even as root.
  QFile blocker(dir.filePath("not-a-folder"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  w.use_file(dir.filePath("not-a-folder/w.zutw"), "correct horse battery");
  for (const auto& info : book)
    if (!info.is_change) use(info, {}, {{std::string(64, 'b'), 7, std::nullopt}});
  w._show_wallet();
  ASSERT_TRUE(run_receive(w, [](ReceiveDialog&) {}));
  w.wait_for_saves();
  QApplication::processEvents();  // the error arrives as a queued signal
  EXPECT_TRUE(w.wallet_page()->console()->toPlainText().contains("Error: Could not save the wallet file: "))
      << w.wallet_page()->console()->toPlainText().toStdString();
}

// The field beside Copy shows exactly what Copy puts on the clipboard, whatever the request
// holds, and follows the address list; while the request makes no link, it shows the address.
TEST_F(Receive, FieldShowsWhatCopyCopies) {
  ReceiveDialog d(receiving[0], *w.wallet(), &w);
  d.show();
  const struct {
    const char* name;
    const char* amount;
    QString label;
    const char* message;
  } cases[] = {
      {"no request", "", "", ""},
      {"amount", " 0.25 ", "", ""},
      {"label with markup and a link's own characters", "", "<b>Rent</b> & co?=#%", ""},
      {"message only", "", "", "März 2025"},
      {"everything", "3", "Bob", "thanks"},
      {"a label of spaces", "", "   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.amount_edit->setText(c.amount);
    d.label_edit->setText(c.label);
    d.message_edit->setText(c.message);
    for (int item : {1, 0}) {  // another address, and back
      d.addr_combo->setCurrentIndex(item);
      ASSERT_TRUE(d.copy_btn->isEnabled());
      QApplication::clipboard()->clear();
      d.copy_btn->click();
      const QString field = d.addr_edit->text();
      EXPECT_EQ(field, QApplication::clipboard()->text());
      EXPECT_EQ(d.addr_edit->cursorPosition(), 0);
      EXPECT_EQ(d.shown_address(), receiving[item]);
      if (field == receiving[item]) {
        EXPECT_STREQ(c.name, "no request");
        continue;
      }
      const PaymentUri read = parse_payment_uri(field.toStdString());
      EXPECT_EQ(q(read.address), receiving[item]);
      EXPECT_EQ(q(read.label.value_or("")), c.label);
    }
  }
  // A request that makes no link: nothing to copy, and the field shows the address it is for.
  d.amount_edit->setText("1e3");
  EXPECT_FALSE(d.copy_btn->isEnabled());
  EXPECT_EQ(d.addr_edit->text(), receiving[0]);
  d.amount_edit->setText("1");
  EXPECT_TRUE(d.addr_edit->text().startsWith("zut:" + receiving[0] + "?amount=1"));
}

// Addresses paid before are marked in the list, those whose key the chain holds as exposed;
// they stay selectable, and the field, the QR code and Copy show the bare address.
TEST_F(Receive, UsedAndExposedAddressesAreMarked) {
  use(book[0], {}, {{std::string(64, 'a'), 100, std::nullopt}});
  use(book[1], {}, {{std::string(64, 'b'), 100, std::nullopt}});
  // Exposed: one used address and, whatever a caller passes, names the list does not hold.
  const std::set<std::string> exposed = {book[1].address, first("p2pkh", true).address, "not an address"};
  ReceiveDialog d(receiving[3], *w.wallet(), &w, exposed);
  EXPECT_EQ(combo_items(d), receiving);
  const struct {
    int item;
    QString text;
  } cases[] = {
      {0, receiving[0] + " · used"},
      {1, receiving[1] + " · exposed"},
      {2, receiving[2]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(d.addr_combo->itemText(c.item), c.text);
    const auto flags = d.addr_combo->model()->flags(d.addr_combo->model()->index(c.item, 0));
    EXPECT_TRUE(flags & Qt::ItemIsEnabled && flags & Qt::ItemIsSelectable);
    d.addr_combo->setCurrentIndex(c.item);
    EXPECT_EQ(d.shown_address(), receiving[c.item]);
    EXPECT_EQ(d.addr_edit->text(), receiving[c.item]);
    EXPECT_EQ(label_image(d.qr_label), make_qr_pixmap(receiving[c.item])->toImage());
    d.copy_btn->click();
    EXPECT_EQ(QApplication::clipboard()->text(), receiving[c.item]);
  }
  const QString used_tip = d.addr_combo->itemData(0, Qt::ToolTipRole).toString();
  const QString exposed_tip = d.addr_combo->itemData(1, Qt::ToolTipRole).toString();
  EXPECT_TRUE(used_tip.startsWith("Used")) << used_tip.toStdString();
  EXPECT_TRUE(exposed_tip.startsWith("Key exposed")) << exposed_tip.toStdString();
  EXPECT_TRUE(d.addr_combo->itemData(2, Qt::ToolTipRole).isNull());

  // Opened from the window, the list marks what the wallet knows: exposure comes from the
  // checked history, which this wallet has none of.
  ASSERT_TRUE(run_receive(w, [&](ReceiveDialog& r) {
    EXPECT_EQ(r.addr_combo->itemText(2), receiving[2]);
    EXPECT_EQ(r.addr_combo->itemText(0), receiving[0] + " · used");
  }));
}

// A label typed for a request labels its address in the wallet when the dialog closes, and the
// file is saved; nothing typed, or the label the address has, changes nothing.
TEST_F(Receive, RequestLabelLabelsTheAddress) {
  QTemporaryDir dir;
  const QString path = dir.filePath("w.zutw");
  const QString password = "correct horse battery";
  w.wallet()->save(path.toStdString(), password.toStdString());
  w.use_file(path, password);
  w._show_wallet();
  const std::string fresh = w.wallet()->get_receive_address();
  const struct {
    const char* name;
    std::string before;  // the address's label when the dialog opens
    QString typed;
    int item;           // picked in the list after typing; -1 keeps the one shown
    std::string after;  // the label of the address shown at the end
    bool replaced;      // the old label is kept in the console
  } cases[] = {
      {"a new label", "", "Rent from Bob", -1, "Rent from Bob", false},
      {"spaces around", "", "  Shop  ", -1, "Shop", false},
      {"nothing typed", "Kept", "", -1, "Kept", false},
      {"only spaces", "Kept", "   ", -1, "Kept", false},
      {"the same label", "Same", "Same", -1, "Same", false},
      {"another label", "Old one", "New one", -1, "New one", true},
      {"the address picked last", "", "Picked", 4, "Picked", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(w._set_label(LabelKind::addr, fresh, q(c.before)));
    w._refresh_ui();
    w.wallet_page()->console()->clear();
    std::string shown;
    ASSERT_TRUE(run_receive(w, [&](ReceiveDialog& d) {
      // The wallet's own label is never put into a link for a payer.
      EXPECT_TRUE(d.label_edit->text().isEmpty());
      d.label_edit->setText(c.typed);
      if (c.item >= 0) d.addr_combo->setCurrentIndex(c.item);
      shown = d.shown_address().toStdString();
    }));
    EXPECT_EQ(shown, c.item >= 0 ? receiving[c.item].toStdString() : fresh);
    EXPECT_EQ(w.wallet()->address_label(shown), c.after);
    if (shown != fresh) {
      EXPECT_EQ(w.wallet()->address_label(fresh), c.before);
    }
    EXPECT_EQ(w.wallet_page()->console()->toPlainText().contains("replaced; it was: " + q(c.before)), c.replaced)
        << w.wallet_page()->console()->toPlainText().toStdString();
    w.wait_for_saves();
    EXPECT_EQ(ZUTWallet::load(path.toStdString(), password.toStdString())->address_label(shown), c.after);
    const int row = row_of(shown);
    ASSERT_GE(row, 0);
    EXPECT_EQ(cell_text(w.wallet_page()->addresses()->table(), row, AddressTableModel::LABEL), q(c.after));
    ASSERT_TRUE(w._set_label(LabelKind::addr, shown, ""));
  }
  w.wait_for_saves();  // before the folder goes
}

// A label the wallet cannot keep is refused with its reason, and the address keeps its own.
TEST_F(Receive, RequestLabelTheWalletRefuses) {
  const std::string fresh = w.wallet()->get_receive_address();
  w.wallet()->set_label(LabelKind::addr, fresh, "Savings");
  QString refusal;
  zut::test::answer_next_box(&refusal);
  ASSERT_TRUE(run_receive(w, [&](ReceiveDialog& d) { d.label_edit->setText(QString("evil\u202Egnp.exe")); }));
  ASSERT_TRUE(zut::test::wait_for([&] { return !refusal.isEmpty(); }));
  EXPECT_TRUE(refusal.contains("control character")) << refusal.toStdString();
  EXPECT_EQ(w.wallet()->address_label(fresh), "Savings");
}

// The address list as it opens over the dark dialog, long enough to scroll: its frame, the
// bands above and below the items and the scroll arrows are the theme's, with no light band.
TEST_F(Receive, AddressPopupIsDarkThroughout) {
  w.wallet()->_generate_addresses(80);
  ReceiveDialog d(receiving[0], *w.wallet(), &w);
  d.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&d, 120000));
  for (int current : {0, d.addr_combo->count() - 1}) {  // the arrow below, then the arrow above
    SCOPED_TRACE(current);
    d.addr_combo->setCurrentIndex(current);
    d.addr_combo->showPopup();
    QWidget* popup = d.addr_combo->view()->window();
    ASSERT_TRUE(zut::test::wait_for([&] { return popup->isVisible(); }));
    QApplication::sendPostedEvents();  // the popup's layout places the scroll arrows
    const QImage img = popup->grab().toImage();
    if (const QByteArray shots = qgetenv("ZUT_TEST_SHOTS"); !shots.isEmpty())
      img.save(QString("%1/receive-popup-%2.png").arg(QString::fromUtf8(shots)).arg(current));
    const QRect list = d.addr_combo->view()->geometry();
    std::vector<QRect> arrows;
    for (auto* child : popup->findChildren<QWidget*>())
      if (child->inherits("QComboBoxPrivateScroller") && child->isVisible()) arrows.push_back(child->geometry());
    ASSERT_EQ(arrows.size(), 1u);
    const QColor raised(palette::RAISED), outline(palette::OUTLINE);
    // Outside the items: the frame's outline (the arrow's strip covers its sides) and the raised
    // surface, but for the arrow's glyph.
    const QRect& arrow = arrows[0];
    const QRect glyph(arrow.center().x() - arrow.height(), arrow.top(), 2 * arrow.height(), arrow.height());
    int other = 0;
    for (int y = 0; y < img.height(); ++y) {
      if (y >= list.top() && y <= list.bottom()) continue;
      for (int x = 0; x < img.width(); ++x) {
        const bool edge = y == 0 || y == img.height() - 1 ||
                          ((x == 0 || x == img.width() - 1) && !arrow.contains(x, y));
        if (!glyph.contains(x, y) && img.pixelColor(x, y) != (edge ? outline : raised)) ++other;
      }
    }
    EXPECT_EQ(other, 0);
    // The list's own edges continue the frame.
    EXPECT_EQ(img.pixelColor(0, list.center().y()), outline);
    EXPECT_EQ(img.pixelColor(img.width() - 1, list.center().y()), outline);
    d.addr_combo->hidePopup();
    ASSERT_TRUE(zut::test::wait_for([&] { return !popup->isVisible(); }));
  }
}

#ifdef ZUT_PQ_MODULE
// A post-quantum key that no save holds yet is offered nowhere: not in the table, not in the
// dialog's list, not as the fresh receiving address, not even when asked for by name.
TEST_F(Receive, UnsavedPostQuantumKeyIsNeverOffered) {
  const std::string unsaved = w.wallet()->new_address(AddressKind::p2pq);  // in memory only
  ASSERT_FALSE(w.wallet()->is_on_disk(unsaved));
  w._refresh_ui();
  EXPECT_EQ(row_of(unsaved), -1);
  EXPECT_GE(row_of(first("p2pq", false).address), 0);  // the saved ones stay listed
  EXPECT_GE(row_of(first("p2pq", true).address), 0);

  // Every saved receiving address used: the unsaved key would be the first fresh one.
  for (const auto& info : book)
    if (!info.is_change) use(info, {}, {{std::string(64, 'b'), 7, std::nullopt}});
  ASSERT_TRUE(run_receive(w, [&](ReceiveDialog& d) {
    EXPECT_NE(d.addr_edit->text(), q(unsaved));
    EXPECT_EQ(w.wallet()->get_address_info(d.addr_edit->text().toStdString())->addr_type, AddressKind::p2pkh);
    EXPECT_FALSE(combo_items(d).contains(q(unsaved)));
    EXPECT_EQ(combo_items(d).size(), receiving.size() + 5);  // the new legacy batch
  }));

  ReceiveDialog d(q(unsaved), *w.wallet(), &w);
  EXPECT_NE(d.addr_edit->text(), q(unsaved));
  EXPECT_EQ(d.addr_edit->text(), d.addr_combo->currentData().toString());
  EXPECT_FALSE(combo_items(d).contains(q(unsaved)));
}
#endif

int main(int argc, char** argv) {
  // Opened wallets start their bridge: keep it on this machine, at a port where nobody listens.
  zut::AsyncBridge::initial_servers = {{"127.0.0.1", 1, false}};
  return zut::test::run_gui_tests(argc, argv);
}
