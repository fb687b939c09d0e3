// The theme as the user sees it: widgets rendered offscreen with QWidget::grab, their pixels
// compared with the palette. Each case puts a widget where the cascade of the four sheet levels
// decides its look (application, main window, dialog, widget).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <memory>

#include "core/wallet.h"
#include "gui/dialogs.h"
#include "gui/receive_dialog.h"
#include "gui/send_dialog.h"
#include "gui/theme.h"
#include "gui/tx_details.h"
#include "gui/window.h"
#include "tests/support/gui_main.h"
#include "tests/support/gui_wait.h"

using namespace zut;
namespace P = zut::palette;

namespace {

const char* const PHRASE =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

int distance(const QColor& a, const QColor& b) {
  return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// What a rendered push button shows.
struct Look {
  QColor fill;    // just inside the top border, mid-width
  QColor border;  // the top border, mid-width
  QColor text;    // the glyph pixel farthest from the fill, in the right half (left of it may sit an icon)
};

QImage render(QWidget* w) {
  w->window()->show();
  test::wait_for([w] { return w->isVisible(); });
  return w->grab().toImage();
}

// What the widget shows within its window: a transparent widget shows what lies behind it.
QImage render_in_window(QWidget* w) {
  render(w);
  return w->window()->grab(QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size())).toImage();
}

Look look_of(QPushButton* b, bool hovered = false) {
  render(b);
  // The pointer moves over the button (or away to the window's corner) as a real one would.
  QTest::mouseMove(hovered ? b : b->window(), hovered ? b->rect().center() : QPoint(0, 0));
  // The pointer goes to the topmost window at that place: tests show one window at a time.
  EXPECT_TRUE(test::wait_for([&] { return b->underMouse() == hovered; }, 10000)) << "pointer never arrived";
  QImage img = b->grab().toImage();
  Look look{img.pixelColor(img.width() / 2, 2), img.pixelColor(img.width() / 2, 0), {}};
  int best = -1;
  for (int y = img.height() / 4; y < img.height() * 3 / 4; ++y)
    for (int x = img.width() / 2; x < img.width() - 4; ++x) {
      QColor c = img.pixelColor(x, y);
      if (int d = distance(c, look.fill); d > best) best = d, look.text = c;
    }
  return look;
}

// The glyph colour of a label: the pixel farthest from its background.
QColor text_of(QLabel* label, const QColor& background) {
  QImage img = render_in_window(label);
  QColor text;
  int best = -1;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (int d = distance(img.pixelColor(x, y), background); d > best) best = d, text = img.pixelColor(x, y);
  return text;
}

// Text is antialiased: its strongest pixel may miss the exact colour by a few steps.
constexpr int TEXT_TOLERANCE = 12;

#define EXPECT_COLOUR(actual, expected) \
  EXPECT_EQ(QColor(actual).name().toStdString(), QColor(expected).name().toStdString())
#define EXPECT_TEXT(actual, expected)                           \
  EXPECT_LE(distance(actual, QColor(expected)), TEXT_TOLERANCE) \
      << "text " << qPrintable(QColor(actual).name()) << ", expected " << expected

void expect_look(QPushButton* b, bool hovered, const char* fill, const char* border, const char* text) {
  SCOPED_TRACE(b->text().toStdString() + (hovered ? " (hovered)" : ""));
  Look l = look_of(b, hovered);
  EXPECT_COLOUR(l.fill, fill);
  EXPECT_COLOUR(l.border, border);
  EXPECT_TEXT(l.text, text);
}

// A main window with its theme and a wallet of a few coins on the wallet page.
class Theme : public ::testing::Test {
 protected:
  void SetUp() override { w = std::make_unique<ZUTWalletWindow>(); }
  void show_wallet() {
    auto wallet = ZUTWallet::from_mnemonic(PHRASE);
    const std::string a = wallet->get_all_addresses()[0];
    UTXO coin{std::string(64, 'a'), 0, 3 * COIN, a, {}, 100, 0, false};
    wallet->_replace_address_state(wallet->get_address_info(a)->scripthash, {3 * COIN, 0}, {coin}, std::nullopt);
    w->wallet = std::move(wallet);
    w->stack->setCurrentIndex(1);
    w->_refresh_ui();
  }
  std::unique_ptr<ZUTWalletWindow> w;
};

QPushButton* button_named(QWidget* root, const QString& text) {
  for (auto* b : root->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

}  // namespace

// Level 2 over level 1: the window's rule for btnSecondary, and the same name inside dialogs,
// where each dialog's own button rules sit nearer and win.
TEST_F(Theme, SecondaryButtonAtWindowAndInDialogs) {
  QPushButton* restore = button_named(w.get(), "↩ Restore from Seed");
  ASSERT_TRUE(restore);
  expect_look(restore, false, P::RAISED, P::OUTLINE, P::SECONDARY);
  expect_look(restore, true, P::OUTLINE, P::OUTLINE, P::TEXT);
  EXPECT_EQ(restore->font().pixelSize(), 14);
  w->hide();

  show_wallet();
  SendDialog send(w->wallet.get(), w.get());
  expect_look(send.reset_btn, false, P::OUTLINE, P::MUTED, P::SECONDARY);
  // The dialog's hover rule gives fill and border; its btnSecondary rule keeps the grey text.
  expect_look(send.reset_btn, true, P::PLAIN_HOVER, P::GOLD, P::SECONDARY);
  EXPECT_EQ(send.reset_btn->font().pixelSize(), 11);

  ReceiveDialog receive(QString::fromStdString(w->wallet->get_all_addresses()[0]), *w->wallet, w.get());
  QPushButton* close = button_named(&receive, "Close");
  ASSERT_TRUE(close);
  expect_look(close, false, P::OUTLINE, P::MUTED, P::SECONDARY);
  // Only the colour comes from the dialog; the size is still the window's rule.
  EXPECT_EQ(close->font().pixelSize(), 14);

  TxDetailsDialog details(QString(64, 'b'), {}, std::nullopt, w->wallet.get(), w.get());
  expect_look(details.explorer_btn, false, P::OUTLINE, P::MUTED, P::SECONDARY);
}

// The plain button rule of each dialog reaches the buttons of its button box, hover or not.
TEST_F(Theme, SetupDialogButtons) {
  struct Case {
    const char* name;
    std::unique_ptr<QDialog> dialog;
    const char* hover_fill;  // a dialog without a hover rule of its own keeps its plain look
    const char* hover_border;
    const char* hover_text;
  };
  Case cases[] = {
      {"new wallet", std::make_unique<NewWalletDialog>(w.get()), P::PLAIN_HOVER, P::GOLD, P::WHITE},
      {"restore", std::make_unique<RestoreWalletDialog>(w.get()), P::OUTLINE, P::MUTED, P::TEXT},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* box = c.dialog->findChild<QDialogButtonBox*>();
    ASSERT_TRUE(box);
    QPushButton* ok = box->button(QDialogButtonBox::Ok);
    QPushButton* cancel = box->button(QDialogButtonBox::Cancel);
    render(c.dialog.get());
    EXPECT_TRUE(ok->isDefault());
    for (QPushButton* b : {ok, cancel}) {
      expect_look(b, false, P::OUTLINE, P::MUTED, P::TEXT);
      expect_look(b, true, c.hover_fill, c.hover_border, c.hover_text);
    }
    c.dialog->hide();
  }
}

// Message boxes: on the window they follow its message-box rules (gold border when default); on
// a dialog, that dialog's plain button and label rules win.
TEST_F(Theme, MessageBoxButtons) {
  NewWalletDialog new_wallet(w.get());
  RestoreWalletDialog restore(w.get());
  struct Case {
    const char* name;
    QWidget* parent;
    const char* border;  // of the default OK
    const char* hover_fill;
    const char* label;
  };
  const Case cases[] = {
      {"window", w.get(), P::GOLD, P::MUTED, P::TEXT},
      {"new wallet dialog", &new_wallet, P::MUTED, P::PLAIN_HOVER, P::DIALOG_LABEL},
      // The restore dialog's plain rule is nearer than the window's message-box hover: no change.
      {"restore dialog", &restore, P::MUTED, P::OUTLINE, P::DIALOG_LABEL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QMessageBox box(QMessageBox::Warning, "Error", "Passwords do not match", QMessageBox::Ok, c.parent);
    box.setDefaultButton(QMessageBox::Ok);
    auto* ok = qobject_cast<QPushButton*>(box.button(QMessageBox::Ok));
    ASSERT_TRUE(ok);
    Look l = look_of(ok);
    EXPECT_COLOUR(l.fill, P::OUTLINE);
    EXPECT_COLOUR(l.border, c.border);
    EXPECT_TEXT(l.text, P::TEXT);
    EXPECT_COLOUR(look_of(ok, true).fill, c.hover_fill);
    auto* label = box.findChild<QLabel*>("qt_msgbox_label");
    ASSERT_TRUE(label);
    EXPECT_TEXT(text_of(label, P::BASE), c.label);
    box.hide();
  }
}

// Outside the window only the application sheet speaks: the gold default button and the
// disabled look.
TEST(ThemeApplication, DefaultAndDisabledButtons) {
  QDialog dialog;
  auto* layout = new QVBoxLayout(&dialog);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  layout->addWidget(box);
  QPushButton* ok = box->button(QDialogButtonBox::Ok);
  QPushButton* cancel = box->button(QDialogButtonBox::Cancel);
  render(&dialog);
  ASSERT_TRUE(ok->isDefault());
  expect_look(ok, false, P::GOLD, P::GOLD, P::RAISED);
  expect_look(ok, true, P::GOLD_HOVER, P::WHITE, P::RAISED);
  expect_look(cancel, false, P::OUTLINE, P::MUTED, P::TEXT);
  expect_look(cancel, true, P::PLAIN_HOVER, P::GOLD, P::WHITE);
  cancel->setEnabled(false);
  expect_look(cancel, false, P::DISABLED_BG, P::DISABLED_BORDER, P::MUTED);
}

// The explorer button, disabled after a bad txid, must not look like a live button.
TEST_F(Theme, DisabledButtonInDetailsDialog) {
  TxDetailsDialog details("not a txid", {}, std::nullopt, nullptr, w.get());
  details.explorer_btn->click();
  ASSERT_FALSE(details.explorer_btn->isEnabled());
  expect_look(details.explorer_btn, false, P::DISABLED_BG, P::DISABLED_BORDER, P::MUTED);
}

// Level 4: the filter buttons carry their own sheet.
TEST_F(Theme, FilterButtons) {
  show_wallet();
  QPushButton* all = w->_filter_btns.at(std::nullopt);
  QPushButton* legacy = w->_filter_btns.at(std::optional<AddressKind>(AddressKind::p2pkh));
  ASSERT_TRUE(all->isChecked());
  expect_look(all, false, P::OUTLINE, P::GOLD, P::GOLD);
  // Unchecked: the border is the button's own colour, turning grey on hover.
  expect_look(legacy, false, P::OUTLINE, P::OUTLINE, P::TEXT);
  expect_look(legacy, true, P::OUTLINE, P::MUTED, P::TEXT);
  legacy->click();
  expect_look(legacy, false, P::OUTLINE, P::GOLD, P::GOLD);
  expect_look(all, false, P::OUTLINE, P::OUTLINE, P::TEXT);
}

// Level 4 in the send dialog: "↑ Send" and Cancel over the dialog's own button rule; MAX fits
// its text under the dialog's padding.
TEST_F(Theme, SendDialogButtons) {
  show_wallet();
  SendDialog send(w->wallet.get(), w.get());
  QPushButton* ok = send.buttons->button(QDialogButtonBox::Ok);
  QPushButton* cancel = send.buttons->button(QDialogButtonBox::Cancel);
  expect_look(ok, false, P::PAY_BG, P::PAY_BORDER, P::PAY_TEXT);
  expect_look(ok, true, P::PAY_HOVER, P::PAY_BORDER, P::PAY_TEXT);
  expect_look(cancel, false, P::OUTLINE, P::MUTED, P::TEXT);
  expect_look(cancel, true, P::PLAIN_HOVER, P::GOLD, P::WHITE);
  expect_look(send.max_btn, false, P::OUTLINE, P::MUTED, P::TEXT);
  // Padding 10 and a 1-pixel border on each side.
  EXPECT_GE(send.max_btn->width(), send.max_btn->fontMetrics().horizontalAdvance("MAX") + 22);
  EXPECT_GE(send.max_btn->width(), 50);
}

// Level 2: the selected row of a data table, and the scroll bars on the dark surface.
TEST_F(Theme, TableSelectionAndScrollBar) {
  show_wallet();
  w->resize(1000, 720);
  QTableWidget* t = w->addr_table;
  t->selectRow(1);
  QImage img = render(t->viewport());
  auto right_of = [&](int row) {
    QRect r = t->visualItemRect(t->item(row, 0));
    return img.pixelColor(r.right() - 4, r.center().y());
  };
  EXPECT_COLOUR(right_of(1), P::SELECTED_ROW);
  EXPECT_COLOUR(right_of(2), P::BASE);
  // The selected row's text turns to the main text colour.
  QRect r = t->visualItemRect(t->item(1, 0));
  int best = -1;
  QColor text;
  for (int y = r.top() + 2; y < r.bottom() - 1; ++y)
    for (int x = r.left() + 2; x < r.right() - 4; ++x)
      if (int d = distance(img.pixelColor(x, y), P::SELECTED_ROW); d > best) best = d, text = img.pixelColor(x, y);
  EXPECT_TEXT(text, P::TEXT);

  QScrollBar* bar = t->verticalScrollBar();
  ASSERT_TRUE(bar->isVisible()) << "the wallet's addresses fill more than the table";
  bar->setValue(0);
  QImage sb = render(bar);
  EXPECT_COLOUR(sb.pixelColor(sb.width() / 2, sb.height() - 3), P::BASE);  // groove
  EXPECT_COLOUR(sb.pixelColor(sb.width() / 2, 10), P::OUTLINE);            // handle at the top
}

// Level 2: disabled entries of the "+" menu are muted; enabled ones keep the main text.
TEST_F(Theme, DisabledMenuItems) {
  QMenu menu(w.get());
  menu.addAction("+ Legacy  R...");
  menu.addAction("+ SegWit  zut1q...")->setEnabled(false);
  menu.ensurePolished();
  menu.adjustSize();
  QImage img = menu.grab().toImage();
  auto strongest = [&](QAction* a) {
    QRect r = menu.actionGeometry(a);
    QColor text;
    int best = -1;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x)
        if (int d = distance(img.pixelColor(x, y), P::RAISED); d > best) best = d, text = img.pixelColor(x, y);
    return text;
  };
  EXPECT_COLOUR(img.pixelColor(img.width() / 2, 2), P::RAISED);
  EXPECT_TEXT(strongest(menu.actions()[0]), P::TEXT);
  EXPECT_TEXT(strongest(menu.actions()[1]), P::MUTED);
}

// Labels on the balance card and in the top bar are transparent: the card and the band show
// through; the page behind them is the base colour.
TEST_F(Theme, TransparentLabelsShowTheirSurface) {
  show_wallet();
  auto background_of = [](QWidget* wd) {
    QImage img = render_in_window(wd);
    return img.pixelColor(img.width() - 1, img.height() / 2);
  };
  EXPECT_COLOUR(background_of(w->bal_label), P::RAISED);
  EXPECT_COLOUR(background_of(w->conn_label), P::BAND);
  EXPECT_COLOUR(background_of(w->wallet_page), P::BASE);
  w->_on_connected("['S', '1.4']");
  EXPECT_COLOUR(background_of(w->conn_label), P::BAND);
  EXPECT_TEXT(text_of(w->conn_label, P::BAND), P::GREEN);
  w->_on_disconnected("");
  EXPECT_TEXT(text_of(w->conn_label, P::BAND), P::RED);
}

int main(int argc, char** argv) { return zut::test::run_gui_tests(argc, argv); }
