// The theme as the user sees it: widgets rendered offscreen with QWidget::grab, their pixels
// compared with the palette. Each case puts a widget where the cascade of the four sheet levels
// decides its look (application, main window, dialog, widget), or where the theme's style and
// event filter do what no sheet can (placeholders, focus ring, tooltips, empty tables).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>
#include <functional>
#include <memory>

#include "core/wallet.h"
#include "gui/dialogs/setup_dialogs.h"
#include "gui/pages/history_tab.h"
#include "gui/dialogs/quantum_dialog.h"
#include "gui/dialogs/receive_dialog.h"
#include "gui/dialogs/send_dialog.h"
#include "gui/theme.h"
#include "gui/dialogs/tx_details.h"
#include "gui/window/window.h"
#include "tests/support/window_parts.h"
#include "tests/support/gui_main.h"
#include "tests/support/gui_wait.h"
#include "tests/support/phrases.h"

using namespace zut;
namespace P = zut::palette;

namespace {

using zut::test::PHRASE;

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
  EXPECT_TRUE(test::wait_for([&] { return b->underMouse() == hovered; })) << "pointer never arrived";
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

// The pixel of `area` farthest from `background`: the core of the glyphs drawn there.
QColor strongest(const QImage& img, const QRect& area, const QColor& background) {
  QColor found;
  int best = -1;
  const QRect r = area.intersected(img.rect());
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if (int d = distance(img.pixelColor(x, y), background); d > best) best = d, found = img.pixelColor(x, y);
  return found;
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
  void _show_wallet() {
    auto wallet = ZUTWallet::from_mnemonic(PHRASE);
    const std::string a = wallet->get_all_addresses()[0];
    UTXO coin{std::string(64, 'a'), 0, 3 * COIN, a, {}, 100, 0, false};
    wallet->_replace_address_state(wallet->get_address_info(a)->scripthash, {3 * COIN, 0}, {coin}, std::nullopt);
    w->set_wallet(std::move(wallet));
    w->stack()->setCurrentIndex(1);
    w->_refresh_ui();
  }
  WalletPage* page() const { return w->wallet_page(); }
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

  _show_wallet();
  SendDialog send(w->wallet(), w.get());
  expect_look(send.reset_btn, false, P::OUTLINE, P::MUTED, P::SECONDARY);
  // The dialog's hover rule gives fill and border; its btnSecondary rule keeps the grey text.
  expect_look(send.reset_btn, true, P::PLAIN_HOVER, P::GOLD, P::SECONDARY);
  EXPECT_EQ(send.reset_btn->font().pixelSize(), 11);

  ReceiveDialog receive(QString::fromStdString(w->wallet()->get_all_addresses()[0]), *w->wallet(), w.get());
  QPushButton* close = button_named(&receive, "Close");
  ASSERT_TRUE(close);
  expect_look(close, false, P::OUTLINE, P::MUTED, P::SECONDARY);
  // Only the colour comes from the dialog; the size is still the window's rule.
  EXPECT_EQ(close->font().pixelSize(), 14);

  TxDetailsDialog details(QString(64, 'b'), {}, std::nullopt, w->wallet(), w.get());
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
  _show_wallet();
  QPushButton* all = page()->addresses()->filter_button(std::nullopt);
  QPushButton* legacy = page()->addresses()->filter_button(std::optional<AddressKind>(AddressKind::p2pkh));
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
  _show_wallet();
  SendDialog send(w->wallet(), w.get());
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
  _show_wallet();
  w->resize(1000, 720);
  QTableView* t = page()->addresses()->table();
  t->selectRow(1);
  QImage img = render(t->viewport());
  auto cell_rect = [&](int row) { return t->visualRect(t->model()->index(row, 0)); };
  auto right_of = [&](int row) {
    QRect r = cell_rect(row);
    return img.pixelColor(r.right() - 4, r.center().y());
  };
  EXPECT_COLOUR(right_of(1), P::SELECTED_ROW);
  EXPECT_COLOUR(right_of(2), P::BASE);
  // The selected row's text turns to the main text colour.
  QRect r = cell_rect(1);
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
  _show_wallet();
  auto background_of = [](QWidget* wd) {
    QImage img = render_in_window(wd);
    return img.pixelColor(img.width() - 1, img.height() / 2);
  };
  EXPECT_COLOUR(background_of(page()->card()->balance_label()), P::RAISED);
  EXPECT_COLOUR(background_of(w->conn_label()), P::BAND);
  EXPECT_COLOUR(background_of(page()), P::BASE);
  // The bridge's reports reach the window queued, as from the network thread.
  emit w->bridge().connected_sig("['S', '1.4']");
  QApplication::processEvents();
  EXPECT_COLOUR(background_of(w->conn_label()), P::BAND);
  EXPECT_TEXT(text_of(w->conn_label(), P::BAND), P::GREEN);
  emit w->bridge().disconnected_sig("");
  QApplication::processEvents();
  EXPECT_TEXT(text_of(w->conn_label(), P::BAND), P::RED);
}

// Placeholders are muted, whatever colour the field's sheet gives typed text.
TEST_F(Theme, PlaceholdersAreMuted) {
  _show_wallet();
  SendDialog send(w->wallet(), w.get());
  NewWalletDialog new_wallet(w.get());
  RestoreWalletDialog restore(w.get());
  struct Case {
    const char* name;
    QWidget* field;
    std::function<void(const QString&)> type;
  };
  const Case cases[] = {
      {"amount", send.amt_edit, [&](const QString& t) { send.amt_edit->setText(t); }},
      {"password", new_wallet.pass1, [&](const QString& t) { new_wallet.pass1->setText(t); }},
      {"seed", restore.seed_edit, [&](const QString& t) { restore.seed_edit->setPlainText(t); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    render(c.field);
    c.field->clearFocus();  // no caret among the glyphs
    auto glyphs = [&] {
      QImage img = c.field->grab().toImage();
      return strongest(img, img.rect().adjusted(4, 4, -4, -4), P::RAISED);
    };
    EXPECT_TEXT(glyphs(), P::PLACEHOLDER);
    c.type("12");
    EXPECT_TEXT(glyphs(), P::TEXT);
    c.field->window()->hide();
  }
}

// Focus draws a two-pixel accent ring on the control's edge and changes nothing else: no size, no
// padding, no bolder text (the explorer button turns default when focused and was clipped).
// Focus from a click shows no ring, except on a field that takes text.
TEST_F(Theme, FocusRingOnTheEdgeOnly) {
  _show_wallet();
  TxDetailsDialog details(QString(64, 'b'), {}, std::nullopt, nullptr, w.get());
  SendDialog send(w->wallet(), w.get());
  struct Case {
    QWidget* control;
    Qt::FocusReason reason;
    bool ring;
  };
  const Case cases[] = {
      {details.explorer_btn, Qt::TabFocusReason, true},
      {details.explorer_btn, Qt::MouseFocusReason, false},
      {send.max_btn, Qt::BacktabFocusReason, true},
      {send.amt_edit, Qt::MouseFocusReason, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control->objectName().toStdString() + " " + std::to_string(c.reason));
    QWidget* dialog = c.control->window();
    render(dialog);
    QApplication::setActiveWindow(dialog);
    ASSERT_TRUE(test::wait_for([&] { return dialog->isActiveWindow(); }));
    c.control->clearFocus();
    const QSize size = c.control->size();
    const QImage before = c.control->grab().toImage();
    c.control->setFocus(c.reason);
    ASSERT_TRUE(test::wait_for([&] { return c.control->hasFocus(); }));
    const QImage after = c.control->grab().toImage();
    EXPECT_EQ(c.control->size(), size);
    const int wd = after.width(), ht = after.height();
    for (QPoint edge : {QPoint(wd / 2, 0), QPoint(wd / 2, 1), QPoint(0, ht / 2), QPoint(1, ht / 2),
                        QPoint(wd - 1, ht / 2), QPoint(wd - 2, ht / 2), QPoint(wd / 2, ht - 2)}) {
      SCOPED_TRACE(std::to_string(edge.x()) + "," + std::to_string(edge.y()));
      EXPECT_EQ(after.pixelColor(edge) == QColor(P::GOLD), c.ring);
      EXPECT_NE(before.pixelColor(edge), QColor(P::GOLD));
    }
    if (qobject_cast<QPushButton*>(c.control)) {
      const QRect inside = after.rect().adjusted(6, 3, -6, -3);  // clear of the ring's rounded corners
      auto face = [&](const QImage& img) { return img.copy(inside).convertToFormat(QImage::Format_RGB32); };
      EXPECT_EQ(face(before), face(after)) << "focus changed the button's face";
    }
    dialog->hide();
  }
}

// Disabled controls are muted and dimmer, and the check box still shows its box.
TEST_F(Theme, DisabledControlsLookDisabled) {
  _show_wallet();
  // The form is disabled while a payment is on its way.
  SendDialog send(w->wallet(), w.get(), AddressKind::p2pkh);
  send._set_waiting(true);
  QComboBox* combo = send.coin_combo;
  ASSERT_FALSE(combo->isEnabled());
  QImage img = render(combo);
  EXPECT_COLOUR(img.pixelColor(img.width() / 2, 0), P::DISABLED_BORDER);
  EXPECT_COLOUR(img.pixelColor(img.width() / 2, 2), P::DISABLED_BG);
  EXPECT_TEXT(strongest(img, QRect(4, 4, img.width() * 2 / 3, img.height() - 8), P::DISABLED_BG), P::MUTED);
  send.hide();

  for (bool checked : {false, true}) {
    SCOPED_TRACE(checked ? "checked" : "unchecked");
    QuantumDialog quantum(w->wallet()->utxos(), {}, std::string("No coin sits on an exposed address"), w.get());
    QCheckBox* box = quantum.only_exposed;
    ASSERT_FALSE(box->isEnabled());
    box->setChecked(checked);
    img = render_in_window(box);
    QStyleOptionButton opt;
    opt.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, box);
    EXPECT_TEXT(strongest(img, QRect(indicator.right() + 4, 0, img.width(), img.height()), P::BASE), P::MUTED);
    // Its outline on the dark page, its dim fill, and the tick when checked.
    const int row = indicator.center().y();
    EXPECT_COLOUR(img.pixelColor(indicator.left(), row), P::MUTED);
    EXPECT_COLOUR(img.pixelColor(indicator.left() + 2, indicator.top() + 2), P::DISABLED_BG);
    const char* tick = checked ? P::MUTED : P::DISABLED_BG;
    EXPECT_TEXT(strongest(img, indicator.adjusted(2, 2, -2, -2), P::DISABLED_BG), tick);
  }
}

// Spin boxes show their arrows: gold, or muted where the step is not possible.
TEST_F(Theme, SpinBoxArrows) {
  _show_wallet();
  SendDialog send(w->wallet(), w.get());
  QSpinBox* spin = send.fee_spin;
  struct Case {
    int value;
    const char* up;
    const char* down;
  };
  const Case cases[] = {{spin->minimum(), P::GOLD, P::MUTED},
                        {(spin->minimum() + spin->maximum()) / 2, P::GOLD, P::GOLD},
                        {spin->maximum(), P::MUTED, P::GOLD}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    spin->setValue(c.value);
    QImage img = render(spin);
    // The buttons are the right 18 pixels inside the border, one above the other.
    auto pixels_of = [&](int top, int bottom, const char* colour) {
      int n = 0;
      for (int y = top; y < bottom; ++y)
        for (int x = img.width() - 18; x < img.width() - 1; ++x) n += distance(img.pixelColor(x, y), colour) <= 8;
      return n;
    };
    const int mid = img.height() / 2;
    EXPECT_GE(pixels_of(1, mid, c.up), 12);
    EXPECT_GE(pixels_of(mid, img.height() - 1, c.down), 12);
  }
}

// An empty table says what will appear there, centred and muted, until its first row.
TEST_F(Theme, EmptyTablesSayWhatWillAppear) {
  w->set_wallet(ZUTWallet::from_mnemonic(PHRASE));
  w->stack()->setCurrentIndex(1);
  w->_refresh_ui();
  w->resize(1000, 720);
  auto* tabs = w->findChild<QTabWidget*>("walletTabs");
  ZUTWallet* wallet = w->wallet();
  const std::string address = wallet->get_all_addresses()[0];
  auto coins = [&, hash = wallet->get_address_info(address)->scripthash](int64_t value) {
    std::vector<UTXO> held;
    if (value) held.push_back(UTXO{std::string(64, 'a'), 0, value, address, {}, 100, 0, false});
    wallet->_replace_address_state(hash, {value, 0}, held, std::nullopt);
    w->_refresh_ui();
  };
  auto history = [&](int rows) {
    HistoryRow r;
    r.txid = std::string(64, 'c');
    page()->history()->model->set_rows(std::vector<HistoryRow>(rows, r));
  };
  struct Case {
    int tab;
    QAbstractItemView* view;
    const char* text;
    std::function<void()> fill, empty;
  };
  const Case cases[] = {
      {1, page()->coins()->table(), "No coins yet — Receive shows an address to pay", [&] { coins(COIN); },
       [&] { coins(0); }},
      {2, page()->history()->view, "No transactions yet", [&] { history(2); }, [&] { history(0); }},
      {0, page()->addresses()->table(), "No addresses of this kind yet",
       [&] { page()->addresses()->_set_addr_filter(std::nullopt); },
       [&] { page()->addresses()->_set_addr_filter(AddressKind::p2pq); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    tabs->setCurrentIndex(c.tab);
    c.empty();
    auto* label = c.view->findChild<QLabel*>("emptyText");
    ASSERT_TRUE(label);
    render(c.view);
    EXPECT_TRUE(label->isVisible());
    EXPECT_TRUE(label->text().startsWith(c.text)) << label->text().toStdString();
    EXPECT_EQ(label->geometry(), c.view->viewport()->geometry());
    EXPECT_EQ(label->alignment(), Qt::AlignCenter);
    EXPECT_TEXT(text_of(label, P::BASE), P::TERTIARY);
    c.fill();
    EXPECT_FALSE(label->isVisible());
    c.empty();
    EXPECT_TRUE(label->isVisible());
  }
}

// A header keeps its weight when a row is selected.
TEST_F(Theme, HeadersDoNotTurnBoldOnSelection) {
  _show_wallet();
  w->resize(1000, 720);
  HistoryRow r;
  r.txid = std::string(64, 'c');
  page()->history()->model->set_rows({r, r});
  auto* tabs = w->findChild<QTabWidget*>("walletTabs");
  struct Case {
    int tab;
    QTableView* table;
    QHeaderView* header;
  };
  const Case cases[] = {{2, page()->history()->view, page()->history()->view->horizontalHeader()},
                        {0, page()->addresses()->table(), page()->addresses()->table()->verticalHeader()}};
  for (const auto& c : cases) {
    tabs->setCurrentIndex(c.tab);
    c.table->clearSelection();
    const QImage before = render(c.header);
    c.table->selectRow(1);
    EXPECT_EQ(c.header->grab().toImage(), before);
  }
}

// Tooltips: one look whatever sheet the widget under them has, and long ones wrap to a readable
// width with their text unchanged; a word too long to wrap (a txid) is never cut.
TEST_F(Theme, TooltipsShareOneLookAndWrap) {
  _show_wallet();
  HistoryRow row;
  for (int i = 0; i < 4; ++i) row.txid += "9f8e7d6c5b4a3210";
  page()->history()->model->set_rows({row});
  QTableView* history = page()->history()->view;
  auto* tabs = w->findChild<QTabWidget*>("walletTabs");
  struct Case {
    int tab;
    QWidget* widget;  // the exposed figure's own sheet is red on transparent
    QPoint at;
    QString text;
    bool wraps;
  };
  const QRect txid_cell = history->visualRect(history->model()->index(0, HistoryModel::TXID));
  QLabel* exposed = page()->card()->quantum_bar()->exposed_label;
  QPushButton* remove = page()->addresses()->delete_button();
  const Case cases[] = {
      {0, exposed, {2, 2}, exposed->toolTip(), true},
      {0, remove, {2, 2}, remove->toolTip(), false},
      {2, history->viewport(), txid_cell.center(), QString::fromStdString(row.txid), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    tabs->setCurrentIndex(c.tab);
    render(w.get());
    QHelpEvent help(QEvent::ToolTip, c.at, c.widget->mapToGlobal(c.at));
    QApplication::sendEvent(c.widget, &help);
    QPointer<QLabel> tip;  // Qt deletes a hidden tip
    for (QWidget* top : QApplication::topLevelWidgets())
      if (top->isVisible() && top->inherits("QTipLabel")) tip = static_cast<QLabel*>(top);
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->text(), c.text);
    EXPECT_EQ(tip->height() > 3 * tip->fontMetrics().height(), c.wraps) << tip->height();
    if (c.wraps) {
      EXPECT_LE(tip->width(), TOOLTIP_WIDTH);
    }
    int widest = 0;
    for (const QString& word : c.text.split(' ')) widest = std::max(widest, tip->fontMetrics().horizontalAdvance(word));
    EXPECT_GE(tip->contentsRect().width(), widest) << "a word is cut";
    const QImage img = tip->grab().toImage();
    EXPECT_COLOUR(img.pixelColor(img.width() / 2, 0), P::OUTLINE);
    EXPECT_COLOUR(img.pixelColor(img.width() / 2, 2), P::RAISED);
    EXPECT_TEXT(strongest(img, img.rect().adjusted(2, 2, -2, -2), P::RAISED), P::TEXT);
    QToolTip::hideText();
    test::wait_for([&] { return !tip || !tip->isVisible(); });
  }
  EXPECT_EQ(page()->card()->quantum_bar()->exposed_label->toolTip(), cases[0].text);
}

// Dialog buttons carry no stock icons, even where the platform's style would give them.
TEST(ThemeApplication, DialogButtonsHaveNoIcons) {
  class Icons : public QProxyStyle {
   public:
    int styleHint(StyleHint hint, const QStyleOption* o, const QWidget* w, QStyleHintReturn* r) const override {
      return hint == SH_DialogButtonBox_ButtonsHaveIcons ? 1 : QProxyStyle::styleHint(hint, o, w, r);
    }
  };
  const std::unique_ptr<QStyle> platform(new Icons), themed(make_theme_style(new Icons));
  struct Case {
    QStyle* style;  // null: the application's
    bool icons;
  };
  const Case cases[] = {{platform.get(), true}, {themed.get(), false}, {nullptr, false}};
  for (const auto& c : cases) {
    QDialogButtonBox box;
    if (c.style) box.setStyle(c.style);
    box.setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    for (auto which : {QDialogButtonBox::Ok, QDialogButtonBox::Cancel})
      EXPECT_EQ(!box.button(which)->icon().isNull(), c.icons) << (c.style ? "set" : "application");
  }
}

namespace {

// The tests see the application as main makes it.
class ThemeEnvironment : public ::testing::Environment {
  void SetUp() override { install_app_theme(*qApp); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::AddGlobalTestEnvironment(new ThemeEnvironment);
  return zut::test::run_gui_tests(argc, argv);
}
