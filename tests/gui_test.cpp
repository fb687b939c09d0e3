// The desktop window driven as a user would: real widgets (offscreen), real wallet files in a
// temporary directory. Modal dialogs and boxes are answered by ModalScript (support/modal_script.h).
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTabWidget>
#include <QTimer>
#include <QToolTip>
#include <deque>
#include <functional>
#include <memory>

#include "core/crypto.h"
#include "core/wallet.h"
#include "core/wallet/history.h"
#include "gui/dialogs/setup_dialogs.h"
#include "gui/pages/history_tab.h"
#include "gui/theme.h"
#include "gui/window/window.h"
#include "tests/support/window_parts.h"
#include "tests/support/gui_main.h"
#include "tests/support/gui_wait.h"
#include "tests/support/modal_script.h"
#include "tests/support/phrases.h"

using namespace zut;

namespace {

using zut::test::answer_password;
using zut::test::Box;
using zut::test::choose_file;
using zut::test::ModalScript;
using zut::test::wait_for;

using zut::test::PHRASE;
using zut::test::PHRASE_24;

// click() runs the connected slots before it returns, so any message box has already been answered
// and the dialog is either accepted or still open when the caller's next check runs.
void click_ok(QDialogButtonBox* buttons) { buttons->button(QDialogButtonBox::Ok)->click(); }

// A step that fills the new-wallet dialog and presses OK.
std::function<void(QWidget*)> fill_new_wallet(QString password) {
  // The password is captured by value because the step runs later, when the dialog opens inside
  // the window's create flow, long after this function has returned.
  return [password](QWidget* w) {
    // A dialog of another type casts to null. The ASSERT then leaves this step alone, not the test
    // that queued it, and the failure is recorded there.
    auto* d = qobject_cast<NewWalletDialog*>(w);
    ASSERT_NE(d, nullptr);
    d->pass1->setText(password);
    d->pass2->setText(password);
    click_ok(d->buttons);
  };
}

// Hidden entries are listed too, so a lock file such as .asked.zutw.lock counts. A test that
// expects an empty list thereby checks that neither a wallet nor a lock was left behind.
QStringList wallet_files() { return QDir(WALLETS_DIR).entryList(QDir::Files | QDir::Hidden); }

// Takes the recovery phrase out of the rich text of the phrase box: the group captures what stands
// between the opening tt tag, whatever its attributes, and the next tag. Text without such a tag
// gives an empty string, not an error.
QString phrase_in(const QString& box_text) {
  QRegularExpression tt("<tt[^>]*>([^<]*)</tt>");
  return tt.match(box_text).captured(1);
}

}  // namespace

// ---- Start-up and welcome page ----

TEST(Window, WelcomePageBeforeAnyWallet) {
  ZUTWalletWindow w;
  EXPECT_EQ(w.windowTitle(), "ZUT Wallet");
  EXPECT_EQ(w.minimumSize(), QSize(900, 650));
  EXPECT_EQ(w.size(), QSize(1000, 720));
  EXPECT_EQ(w.stack()->currentIndex(), 0);
  EXPECT_EQ(w.stack()->currentWidget(), w.welcome_page());
  EXPECT_EQ(w.wallet(), nullptr);
  EXPECT_EQ(w.conn_label()->text(), "● Disconnected");
  EXPECT_EQ(w.conn_label()->objectName(), "connRed");
  EXPECT_EQ(w.block_label()->text(), "Block: —");
  EXPECT_EQ(w.status_label()->text(), "Ready");

  // Object name and expected text of one label. The type is named so that the loop can run over a
  // braced list and unpack each entry.
  struct Expect {
    const char* name;
    const char* text;
  };
  for (auto [name, text] :
       {Expect{"welcomeTitle", "ZUT Wallet"}, Expect{"welcomeSub", "Post-Quantum Cryptocurrency Wallet"},
        Expect{"welcomeInfo", "ML-DSA-44 Post-Quantum Signatures · SPV · Fulcrum"}, Expect{"logo", "ZUT Wallet"}}) {
    auto* label = w.findChild<QLabel*>(name);
    ASSERT_NE(label, nullptr) << name;
    EXPECT_EQ(label->text(), text) << name;
  }
  // Name and text are joined and the list is compared whole, which pins the order of the buttons
  // and rules out a fourth one, as well as checking the labels.
  QStringList buttons;
  for (auto* b : w.welcome_page()->findChildren<QPushButton*>()) buttons << b->objectName() + ":" + b->text();
  EXPECT_EQ(buttons, (QStringList{"btnPrimary:+ Create New Wallet", "btnSecondary:↩ Restore from Seed",
                                  "btnSecondary:📂 Open Wallet File"}));

  // The assets are found from the build tree.
  EXPECT_NE(w.findChild<QLabel*>("logoIcon"), nullptr);
  EXPECT_NE(w.findChild<QLabel*>("welcomeLogo"), nullptr);
  EXPECT_FALSE(w.windowIcon().isNull());
  EXPECT_FALSE(get_asset_path("logo.png").isEmpty());
  // An unknown asset gives an empty path rather than a path to a file that does not exist, so
  // callers can test for it.
  EXPECT_TRUE(get_asset_path("no-such-asset.png").isEmpty());
  auto logo = get_logo_pixmap(96);
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->size(), QSize(96, 96));
}

TEST(Window, AppRootAndWalletsDir) {
  // A program run from the build tree keeps its wallets in the repository root.
  EXPECT_EQ(QDir(get_app_root()).canonicalPath(), QDir(ZUT_SOURCE_ROOT).canonicalPath());
  // Starting again leaves an existing wallets directory and its files alone.
  QFile keep(QDir(WALLETS_DIR).filePath("keep.zutw"));
  ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
  keep.write("mine");
  keep.close();
  // The directory and a wallet file already exist at this call. Had the file been emptied, the
  // read below would give an empty array; had it been deleted, opening it read-only would fail.
  init_app_dirs();
  ASSERT_TRUE(keep.open(QIODevice::ReadOnly));
  EXPECT_EQ(keep.readAll(), "mine");
  keep.remove();
}

TEST(Window, InstalledCopyKeepsWalletsInTheUsersDataFolder) {
  // qgetenv gives a null array for an unset variable and an empty one for a variable set to
  // nothing. The restore at the end relies on that difference, since the environment is shared by
  // the whole process and later tests would see a change.
  const QByteArray saved = qgetenv("XDG_DATA_HOME");
  const QString home = QDir::homePath();
  // An absolute value is used as the base folder; an empty one counts as unset and falls back to
  // .local/share under the home folder. The rows run in one process, so user_wallets_dir has to
  // read the variable afresh at each call.
  const std::vector<std::pair<const char*, QString>> cases = {
      {"/srv/data", "/srv/data/zut-wallet/wallets"},
      {"", home + "/.local/share/zut-wallet/wallets"},
      {"relative/data", home + "/.local/share/zut-wallet/wallets"},  // not absolute: ignored
  };
  for (const auto& [value, expected] : cases) {
    qputenv("XDG_DATA_HOME", value);
    EXPECT_EQ(user_wallets_dir(), expected) << value;
  }
  if (saved.isNull())
    qunsetenv("XDG_DATA_HOME");
  else
    qputenv("XDG_DATA_HOME", saved);
}

// The theme's button min-width must not widen the buttons that have a fixed size.
TEST(Window, FixedSizesSurviveTheTheme) {
  ZUTWalletWindow w;
  w.show();
  // Widths are settled when the window is shown and its pending events have run. Read earlier,
  // they would not yet reflect the style sheet and the layout.
  QApplication::processEvents();
  for (auto* b : w.welcome_page()->findChildren<QPushButton*>()) EXPECT_EQ(b->width(), 220);
  EXPECT_EQ(w.wallet_page()->addresses()->new_button()->maximumSize(), QSize(30, 27));
  EXPECT_EQ(w.wallet_page()->addresses()->delete_button()->minimumSize(), QSize(30, 27));
  NewWalletDialog d(&w);
  d.show();
  QApplication::processEvents();
  // The dialog's plain button padding (16 on each side) reaches the toggles: they keep 34 unless
  // the eye would not fit, and never clip it.
  for (auto* toggle : d.findChildren<QPushButton*>("pwToggle")) {
    EXPECT_GE(toggle->width(), 34);
    // The text's width, 16 of padding on both sides and 2 more: a glyph 20 wide needs 20 + 32 + 2
    // = 54, which is then the stricter of the two bounds.
    EXPECT_GE(toggle->width(), toggle->fontMetrics().horizontalAdvance(toggle->text()) + 2 * 16 + 2);
  }
}

TEST(Window, PasswordRowTogglesMasking) {
  // The function hands back the field and a layout that has no parent yet. Setting the layout on
  // the holder makes the holder the parent of the widgets in it, so they are destroyed with it and
  // can be shown and focused through it.
  auto [edit, row] = make_password_row();
  QWidget holder;
  holder.setLayout(row);
  auto* toggle = qobject_cast<QPushButton*>(row->itemAt(1)->widget());
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(edit->placeholderText(), "Password");
  EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
  EXPECT_EQ(toggle->objectName(), "pwToggle");
  EXPECT_EQ(toggle->text(), "👁");
  EXPECT_EQ(toggle->toolTip(), "Show / hide password (Alt+V)");
  // Out of the Tab chain: the shortcut is the keyboard's way to it.
  EXPECT_EQ(toggle->focusPolicy(), Qt::NoFocus);
  toggle->click();
  EXPECT_EQ(edit->echoMode(), QLineEdit::Normal);
  toggle->click();
  EXPECT_EQ(edit->echoMode(), QLineEdit::Password);

  // Alt+V in the field does what the click does, and the focus stays in the field.
  holder.show();
  // A widget has keyboard focus only while its window is the active one. Without this call
  // hasFocus could stay false, and the wait below is there because activation may arrive through
  // the event loop.
  QApplication::setActiveWindow(&holder);
  edit->setFocus(Qt::OtherFocusReason);
  ASSERT_TRUE(wait_for([&] { return edit->hasFocus(); }));
  // The key goes to the field, not to the toggle, which takes no focus. The toggle's checked state
  // has to follow as well, or its next click would set the wrong mode.
  QTest::keyClick(edit, Qt::Key_V, Qt::AltModifier);
  EXPECT_EQ(edit->echoMode(), QLineEdit::Normal);
  EXPECT_TRUE(toggle->isChecked());
  QTest::keyClick(edit, Qt::Key_V, Qt::AltModifier);
  EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(edit->hasFocus());
  EXPECT_TRUE(edit->text().isEmpty());  // the key typed nothing
}

// ---- Setup dialogs ----

TEST(SetupDialogs, NewWalletChecksInOrder) {
  // One attempt at the new-wallet dialog: what goes into both password fields and the text of the
  // refusal.
  struct Case {
    QString p1, p2;
    const char* refusal;  // nullptr: accepted
  };
  // The rows fix the order of the checks: empty, mismatch, length. A row that breaks two rules
  // must get the earlier one's message: an empty first field beside a filled second one is called
  // empty, not mismatched. Length is counted in characters, so nine accented letters are refused
  // although they take 18 bytes in UTF-8.
  const Case cases[] = {
      {"", "", "Password cannot be empty"},
      {"", "anything at all", "Password cannot be empty"},
      {"short", "other", "Passwords do not match"},  // mismatch reported before the length
      {"123456789", "123456789", "Password must be at least 10 characters"},
      {"ééééééééé", "ééééééééé", "Password must be at least 10 characters"},  // 9 characters, 18 bytes
      {"1234567890", "1234567890", nullptr},
      {"ääääääääää", "ääääääääää", nullptr},  // 10 characters
      {"123456789 ", "123456789 ", nullptr},  // never trimmed: the space counts and is kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p1.toStdString() + " / " + c.p2.toStdString());
    NewWalletDialog d;
    EXPECT_EQ(d.windowTitle(), "Create New Wallet");
    d.show();
    d.pass1->setText(c.p1);
    d.pass2->setText(c.p2);
    {
      // The script must exist before OK is pressed, because the box opens inside the click and
      // blocks until something answers it. One box is expected in both outcomes: the refusal, or
      // the phrase of the wallet just made.
      ModalScript script;
      click_ok(d.buttons);
      ASSERT_EQ(script.boxes.size(), 1u);
      if (c.refusal) {
        EXPECT_EQ(script.boxes[0].icon, QMessageBox::Warning);
        EXPECT_EQ(script.boxes[0].title, "Error");
        EXPECT_EQ(script.boxes[0].text, c.refusal);
      } else {
        EXPECT_EQ(script.boxes[0].title, "Your Recovery Phrase");
        // Only the fixed beginning is compared, since the phrase that follows differs with each
        // new wallet.
        EXPECT_TRUE(script.boxes[0].text.startsWith(
            "<b>Write down these 12 words in order and store them safely.</b><br>Anyone with these words can "
            "access your funds.<br><br><tt style='font-size:14px;color:#f6c90e'>"));
      }
    }
    // The result can be asked for after a refusal too: it is then a null wallet, no phrase and an
    // empty password, which is how a caller tells that nothing was made.
    auto [wallet, phrase, password] = d.get_result();
    if (c.refusal) {
      // A refused attempt leaves the dialog open with both fields as typed, so the user can
      // correct one without entering the other again.
      EXPECT_TRUE(d.isVisible());
      EXPECT_EQ(d.pass1->text(), c.p1);
      EXPECT_EQ(d.pass2->text(), c.p2);
      EXPECT_EQ(wallet, nullptr);
      EXPECT_FALSE(phrase);
      EXPECT_TRUE(password.isEmpty());
    } else {
      EXPECT_EQ(d.result(), QDialog::Accepted);
      ASSERT_NE(wallet, nullptr);
      ASSERT_TRUE(phrase);
      EXPECT_EQ(QString::fromStdString(*phrase).split(' ').size(), 12);
      EXPECT_EQ(wallet->mnemonic(), phrase);
      // The password comes back exactly as typed. For the row that ends in a space this is the
      // check that nothing was trimmed.
      EXPECT_EQ(password, c.p1);
    }
  }
}

// The phrase's refusal is the core's reason, said once.
TEST(SetupDialogs, RestoreChecksPasswordBeforePhrase) {
  // One attempt at the restore dialog. The icon is part of the expectation because a password
  // refusal is a warning, while a phrase refusal is a critical error.
  struct Case {
    QString phrase, password;
    QMessageBox::Icon icon;
    const char* refusal;         // nullptr: accepted
    const char* kept = nullptr;  // accepted: the phrase the wallet keeps
  };
  const QString phrase = QString::fromStdString(PHRASE), phrase_24 = QString::fromStdString(PHRASE_24);
  // The same phrase in capitals, with each space turned into a run of blanks, a tab and a line
  // break. It must come back in lower case with single spaces, as PHRASE is written.
  const QString typed = QString(phrase).toUpper().replace(" ", " \t\n  ");
  // The first row is wrong in both fields and must get the password's message. The row with
  // ABANDON in place of the last word uses words that are all in the list, so it fails on the
  // checksum; were capitals not folded first, it would be reported as an unknown word instead.
  const Case cases[] = {
      {"not a recovery phrase", "123456789", QMessageBox::Warning, "Password must be at least 10 characters"},
      {phrase, "ääääääää9", QMessageBox::Warning, "Password must be at least 10 characters"},
      {"not a recovery phrase", "1234567890", QMessageBox::Critical,
       "Invalid mnemonic: word 1 \"not\" is not in the BIP39 word list"},
      {"", "1234567890", QMessageBox::Critical, "Invalid mnemonic: the phrase is empty"},
      {QString(phrase).replace("about", "ABANDON"), "1234567890", QMessageBox::Critical,
       "Invalid mnemonic: the checksum does not match (a word is wrong or out of order)"},
      {QString("  \n") + phrase + "\n\t ", "1234567890", QMessageBox::NoIcon, nullptr, PHRASE.c_str()},
      {typed, "1234567890", QMessageBox::NoIcon, nullptr, PHRASE.c_str()},
      // Longer phrases pass, despite the label.
      {phrase_24, "ääääääääää", QMessageBox::NoIcon, nullptr, PHRASE_24.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phrase.toStdString() + " / " + c.password.toStdString());
    RestoreWalletDialog d;
    EXPECT_EQ(d.windowTitle(), "Restore Wallet");
    d.show();
    d.seed_edit->setPlainText(c.phrase);
    d.pass_edit->setText(c.password);
    ModalScript script;
    click_ok(d.buttons);
    auto [wallet, password] = d.get_result();
    if (c.refusal) {
      ASSERT_EQ(script.boxes.size(), 1u);  // only the first failed test is reported
      EXPECT_EQ(script.boxes[0].icon, c.icon);
      EXPECT_EQ(script.boxes[0].title, "Error");
      EXPECT_EQ(script.boxes[0].text, c.refusal);
      EXPECT_TRUE(d.isVisible());
      EXPECT_EQ(d.seed_edit->toPlainText(), c.phrase);
      EXPECT_EQ(wallet, nullptr);
    } else {
      // Unlike the new-wallet dialog, a successful restore shows no box: the user already has the
      // phrase.
      EXPECT_TRUE(script.boxes.empty());
      EXPECT_EQ(d.result(), QDialog::Accepted);
      ASSERT_NE(wallet, nullptr);
      EXPECT_EQ(wallet->mnemonic(), c.kept);
      // The addresses are compared with those of a wallet made straight from the clean phrase, so
      // stray blanks or capitals in the typed text cannot have leaked into the derivation.
      EXPECT_EQ(wallet->get_all_addresses(), ZUTWallet::from_mnemonic(c.kept)->get_all_addresses());
      EXPECT_EQ(password, c.password);
    }
  }
}

// ---- The three flows ----

TEST(SetupFlows, CreateCancelledUnwritableThenSaved) {
  ZUTWalletWindow w;
  const QString password = "correct horse battery";
  QString title, preset, phrase1, phrase2;
  {
    ModalScript script;
    // Steps answer the modal dialogs in the order they open: first the new-wallet dialog, then the
    // save dialog, which an empty name cancels. The title and preset variables are declared
    // outside the block because the step writes to them while the flow runs.
    script.then(fill_new_wallet(password)).then(choose_file("", &title, &preset));
    script.answers = {QMessageBox::Yes};  // discard it
    w._create_wallet();
    ASSERT_EQ(script.boxes.size(), 2u);
    phrase1 = phrase_in(script.boxes[0].text);
    EXPECT_EQ(script.boxes[1].title, "Discard this new wallet?");
  }
  EXPECT_EQ(title, "Save Wallet");
  // The save dialog opens with a suggested name inside the wallets directory, so accepting it as
  // it stands would put the file there.
  EXPECT_EQ(preset, QDir(WALLETS_DIR).filePath("zut_wallet.zutw"));
  EXPECT_EQ(w.stack()->currentIndex(), 0);
  EXPECT_EQ(w.wallet(), nullptr);
  EXPECT_TRUE(wallet_files().isEmpty());

  // A place where no file can be written: the system's reason, the dialog again, and after its
  // Cancel nothing changes.
  {
    ModalScript script;
    // The kernel lets no program create a file in /proc, not even one run by root, so the save
    // fails whoever runs the tests. The third step cancels the save dialog that comes back after
    // the error.
    script.then(fill_new_wallet(password)).then(choose_file("/proc/zut_gui_test.zutw")).then(choose_file(""));
    script.answers = {QMessageBox::Yes};
    w._create_wallet();
    ASSERT_EQ(script.boxes.size(), 3u);  // the phrase, the error, the question
    phrase2 = phrase_in(script.boxes[0].text);
    EXPECT_EQ(script.boxes[1].icon, QMessageBox::Critical);
    EXPECT_EQ(script.boxes[1].title, "Error");
    EXPECT_FALSE(script.boxes[1].text.isEmpty());
  }
  EXPECT_EQ(phrase1.split(' ').size(), 12);
  EXPECT_NE(phrase1, phrase2);  // the dropped wallet is gone; a new create makes a new phrase
  EXPECT_EQ(w.stack()->currentIndex(), 0);
  EXPECT_EQ(w.wallet(), nullptr);
  // The path is recorded only with a save that worked: after the failed one the window still has
  // no file.
  EXPECT_FALSE(w.file_path());

  const QString path = QDir(WALLETS_DIR).filePath("created.zutw");
  {
    ModalScript script;
    script.then(fill_new_wallet(password)).then(choose_file(path));
    w._create_wallet();
  }
  EXPECT_EQ(w.stack()->currentIndex(), 1);
  ASSERT_NE(w.wallet(), nullptr);
  EXPECT_EQ(w.file_path(), path);
  EXPECT_TRUE(w.store() && w.store()->has_password(QString(password).toStdString()));
  // The bridge's session must hold the very object the window shows, not a second wallet from the
  // same phrase; otherwise what the network side learns would not reach the page.
  EXPECT_EQ(w.bridge().session.wallet(), w.wallet());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // The file begins with the nine bytes ZUTWallet as plain text, ahead of whatever follows.
  EXPECT_TRUE(f.read(9) == "ZUTWallet");
  EXPECT_TRUE(w.wallet_page()->console()->toPlainText().endsWith("Connecting to ZUT network..."));
  QFile::remove(path);
}

// Cancelling the save dialog of a wallet just made or restored asks first: No, or Escape, brings
// the dialog back with the same wallet; Yes drops it and the welcome page stays.
TEST(SetupFlows, CancelledSaveAsksBeforeTheNewWalletGoes) {
  const QString password = "correct horse battery";
  // One cancelled save: which flow made the wallet and how the question is answered.
  struct Case {
    const char* name;
    bool restore;
    QMessageBox::StandardButton answer;
  };
  // Both flows are run with an answer that keeps the wallet and with one that drops it. NoButton
  // stands for closing the question with Escape, which has to count as No.
  const Case cases[] = {{"create, No", false, QMessageBox::No},
                        {"restore, Escape", true, QMessageBox::NoButton},
                        {"create, Yes", false, QMessageBox::Yes},
                        {"restore, Yes", true, QMessageBox::Yes}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool kept = c.answer != QMessageBox::Yes;
    const QString path = QDir(WALLETS_DIR).filePath("asked.zutw");
    // The window is held by pointer so that it can be destroyed inside the loop body, before the
    // check that its lock file has gone.
    auto window = std::make_unique<ZUTWalletWindow>();
    ZUTWalletWindow& w = *window;
    QString second_title;
    {
      ModalScript script;
      if (c.restore)
        script.then([&](QWidget* wd) {
          auto* d = qobject_cast<RestoreWalletDialog*>(wd);
          ASSERT_NE(d, nullptr);
          d->seed_edit->setPlainText(QString::fromStdString(PHRASE));
          d->pass_edit->setText(password);
          click_ok(d->buttons);
        });
      else
        script.then(fill_new_wallet(password));
      script.then(choose_file(""));
      // A second save dialog is scripted only where the question is expected to bring it back.
      // After Yes the flow ends, and the step would have no dialog to answer.
      if (kept) script.then(choose_file(path, &second_title));
      script.answers = {c.answer};
      c.restore ? w._restore_wallet() : w._create_wallet();

      ASSERT_EQ(script.boxes.size(), c.restore ? 1u : 2u);  // the create flow shows its phrase first
      const Box& question = script.boxes.back();
      EXPECT_EQ(question.icon, QMessageBox::Question);
      EXPECT_EQ(question.title, "Discard this new wallet?");
      EXPECT_TRUE(question.text.contains("recovery phrase")) << question.text.toStdString();
      EXPECT_TRUE(question.text.endsWith("Discard it?")) << question.text.toStdString();
      // No is the default button, so pressing Enter without reading the question keeps the wallet.
      EXPECT_EQ(question.buttons, QMessageBox::Yes | QMessageBox::No);
      EXPECT_EQ(question.default_button, QMessageBox::No);
      if (kept && !c.restore) {
        // The wallet saved is the one whose phrase was shown.
        ASSERT_NE(w.wallet(), nullptr);
        EXPECT_EQ(QString::fromStdString(w.wallet()->mnemonic().value_or("")), phrase_in(script.boxes[0].text));
      }
    }
    if (kept) {
      EXPECT_EQ(second_title, "Save Wallet");
      EXPECT_EQ(w.stack()->currentIndex(), 1);
      ASSERT_NE(w.wallet(), nullptr);
      EXPECT_EQ(w.file_path(), path);
      ASSERT_TRUE(QFile::exists(path));
      // The file is read back from disk with the same password, so the check covers what was
      // written and not just what the window holds in memory.
      EXPECT_EQ(ZUTWallet::load(path.toStdString(), password.toStdString())->mnemonic(), w.wallet()->mnemonic());
      if (c.restore) {
        EXPECT_EQ(w.wallet()->mnemonic(), std::string(PHRASE));
      }
    } else {
      EXPECT_EQ(w.stack()->currentIndex(), 0);
      EXPECT_EQ(w.wallet(), nullptr);
      EXPECT_FALSE(w.file_path());
      EXPECT_TRUE(wallet_files().isEmpty());
    }
    // The file's lock goes with the window: its loop ends, then its store.
    window.reset();
    // The lock's name is the wallet's name with a dot in front and .lock behind: asked.zutw gives
    // .asked.zutw.lock. It is looked for after the window's destruction, since an open window goes
    // on holding its file.
    EXPECT_FALSE(QFile::exists(QDir(WALLETS_DIR).filePath(".asked.zutw.lock")));
    QFile::remove(path);
  }
}

TEST(SetupFlows, RestoreSavesAndShowsWallet) {
  ZUTWalletWindow w;
  const QString path = QDir(WALLETS_DIR).filePath("restored.zutw");
  {
    ModalScript script;
    script
        .then([](QWidget* wd) {
          auto* d = qobject_cast<RestoreWalletDialog*>(wd);
          ASSERT_NE(d, nullptr);
          d->seed_edit->setPlainText(QString::fromStdString(PHRASE));
          d->pass_edit->setText("1234567890");
          click_ok(d->buttons);
        })
        .then(choose_file(path));
    w._restore_wallet();
    // Restoring asks and tells nothing when it goes well: no phrase box, no question, no error.
    EXPECT_TRUE(script.boxes.empty());
  }
  EXPECT_EQ(w.stack()->currentIndex(), 1);
  ASSERT_NE(w.wallet(), nullptr);
  EXPECT_EQ(w.wallet()->mnemonic(), std::string(PHRASE));
  EXPECT_EQ(w.file_path(), path);
  EXPECT_TRUE(QFile::exists(path));
  QFile::remove(path);
}

// A wrong password asks again for the same file, until the prompt is cancelled; any other
// failure ends the attempt.
TEST(SetupFlows, OpenReportsEachFailureAndKeepsWelcomePage) {
  // Declared before the window, so it is destroyed after it: the window lets go of the wallet file
  // it has open before the directory is deleted.
  QTemporaryDir dir;
  const QString good = dir.filePath("good.zutw");
  const QString foreign = dir.filePath("notes.zutw");
  const QString vanishing = dir.filePath("vanishing.zutw");
  const QString devnet = dir.filePath("devnet.zutw");
  auto original = ZUTWallet::from_mnemonic(PHRASE);
  original->save(good.toStdString(), "right password");
  // The phrase and password match the good file's, so the network is the one thing that can get
  // this file refused.
  ZUTWallet::from_mnemonic(PHRASE, ZUT_DEVNET)->save(devnet.toStdString(), "right password");
  QFile f(foreign);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("just some notes, not a wallet");
  f.close();
  // This copy is there when it is chosen and is deleted while the password prompt is open, which
  // puts the failure between the choice of a file and its reading.
  ASSERT_TRUE(QFile::copy(good, vanishing));

  ZUTWalletWindow w;
  // One attempt to open a file, with the dialogs it should go through and the box it should end
  // in.
  struct Case {
    const char* name;
    QString file;  // empty: the file dialog is cancelled
    QString password;
    bool accept_prompt;
    bool prompt_shown;
    const char* error;         // expected critical box text; nullptr: no box
    bool asked_again = false;  // the prompt comes back after the box (and is cancelled)
  };
  // The foreign file's row expects the prompt as well: what a file contains is judged once a
  // password has been given. An empty password is treated like any wrong one and gets no message
  // of its own.
  const Case cases[] = {
      {"file dialog cancelled", "", "", false, false, nullptr},
      {"prompt cancelled", good, "right password", false, true, nullptr},
      {"wrong password", good, "wrong password", true, true, "Wrong password", true},
      {"empty password", good, "", true, true, "Wrong password", true},
      {"foreign file", foreign, "right password", true, true, "Not a valid ZUT wallet file"},
      {"file gone before reading", vanishing, "right password", true, true, "No such file or directory"},
      {"local network's file", devnet, "right password", true, true,
       "This wallet file is for devnet: open it with --devnet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QString title;
    ModalScript script;
    script.then(choose_file(c.file, &title));
    if (c.prompt_shown)
      script.then(answer_password(c.password, c.accept_prompt, [&] {
        if (c.file == vanishing) QFile::remove(vanishing);
      }));
    // The prompt that comes back is cancelled although the right password is typed into it, so the
    // welcome page checked below shows that Cancel wins over the field's content.
    if (c.asked_again) script.then(answer_password("right password", false));
    w._open_wallet();
    EXPECT_EQ(title, "Open Wallet");
    if (c.error) {
      ASSERT_EQ(script.boxes.size(), 1u);
      EXPECT_EQ(script.boxes[0].icon, QMessageBox::Critical);
      EXPECT_EQ(script.boxes[0].title, "Error");
      // A part of the message is enough here, because the text may carry more around the reason,
      // such as the system's own wording.
      EXPECT_TRUE(script.boxes[0].text.contains(c.error)) << script.boxes[0].text.toStdString();
    } else {
      EXPECT_TRUE(script.boxes.empty());
    }
    EXPECT_EQ(w.stack()->currentIndex(), 0);
    EXPECT_EQ(w.wallet(), nullptr);
    EXPECT_FALSE(w.file_path());
    // No store may be left over. The same good file is chosen in several cases and again after the
    // loop, which works only if a failed or cancelled attempt gives the file up.
    EXPECT_FALSE(w.store());
  }

  // A wrong password, then the right one at the prompt that comes back.
  {
    ModalScript script;
    script.then(choose_file(good))
        .then(answer_password("wrong password", true))
        .then(answer_password("right password", true));
    w._open_wallet();
    // Two prompts were answered but a single box appeared: the accepted password ends the attempt
    // without a message.
    ASSERT_EQ(script.boxes.size(), 1u);
    EXPECT_EQ(script.boxes[0].text, "Wrong password");
  }
  EXPECT_EQ(w.stack()->currentIndex(), 1);
  ASSERT_NE(w.wallet(), nullptr);
  EXPECT_EQ(w.wallet()->get_all_addresses(), original->get_all_addresses());
  EXPECT_EQ(w.file_path(), good);
  EXPECT_TRUE(w.store() && w.store()->has_password(QString("right password").toStdString()));
}

// ---- Wallet page ----

namespace {

// Makes an output whose id is the first character of the seed repeated 64 times. Different letters
// give different ids, and the shortened form in the table is easy to predict: seed b shows as
// twenty b's and three dots.
UTXO utxo(const std::string& txid_seed, uint32_t vout, int64_t value, int64_t height, bool coinbase = false) {
  UTXO u;
  u.txid = std::string(64, txid_seed[0]);
  u.vout = vout;
  u.value = value;
  u.height = height;
  u.is_coinbase = coinbase;
  return u;
}

// A menu's copy says "Copied" in a tooltip where the menu was opened.
void expect_copied_tip(const QPoint& opened_at) {
  ASSERT_TRUE(wait_for([] { return QToolTip::isVisible(); }));
  EXPECT_EQ(QToolTip::text(), "Copied");
  QWidget* tip = nullptr;
  // Qt offers no public way to reach the tooltip's widget, so it is looked up among the top-level
  // widgets by its internal class name. An old tooltip may still exist hidden, hence the check for
  // visibility.
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->inherits("QTipLabel") && top->isVisible()) tip = top;
  ASSERT_NE(tip, nullptr);
  // Qt sets a tooltip just below and right of its point.
  EXPECT_LE((tip->pos() - opened_at).manhattanLength(), 40) << tip->x() << "," << tip->y();
}

// A window showing the fixed-phrase wallet: 10 legacy and 3 legacy change addresses, then one
// SegWit receiving and one SegWit change address. Funds are planted per test.
class WalletPageView : public ::testing::Test {
 protected:
  // Builds a fresh wallet and window for each test. The address list is copied before the wallet
  // moves into the window, because the local pointer is empty afterwards; tests then name
  // addresses by their position in that copy.
  void SetUp() override {
    auto wallet = ZUTWallet::from_mnemonic(PHRASE);
    wallet->_generate_segwit_addresses(1, false);
    wallet->_generate_segwit_addresses(1, true);
    book = wallet->addresses();
    w.set_wallet(std::move(wallet));
    w.resize(1000, 720);
    w.show();
  }
  // Drops the list of library paths that the activation test sets. It is not part of the fixture,
  // so without this a path to a missing library would still be in force in the next test.
  void TearDown() override { _set_oqs_candidates(std::nullopt); }

  // Writes an address's balance and outputs straight into the wallet, as no server is there to
  // report them. Nothing on screen changes until the test calls _show_wallet or _refresh_ui.
  void plant(size_t index, Balance balance, std::vector<UTXO> outputs) {
    w.wallet()->_replace_address_state(book[index].scripthash, balance, outputs, std::nullopt);
  }
  AddressesTab* addresses() const { return w.wallet_page()->addresses(); }
  CoinsTab* coins() const { return w.wallet_page()->coins(); }
  BalanceCard* card() const { return w.wallet_page()->card(); }
  const WalletFigures& figures() { return w.figures().figures(); }
  // Finds an address's row by its text, so tests do not depend on how the table orders its rows.
  // It gives -1 when the address is not shown, for instance because a filter hides it.
  int row_of(const std::string& address) {
    QTableView* table = addresses()->table();
    for (int r = 0; r < row_count(table); ++r)
      if (cell_text(table, r, AddressTableModel::ADDRESS) == QString::fromStdString(address)) return r;
    return -1;
  }
  // A cell's text colour, empty text when it has none of its own.
  static QString color(const QAbstractItemView* view, int r, int c) {
    // A model can express no colour of its own in two ways, with no value at all or with a brush
    // of no style, and both are reported as empty text.
    const QVariant v = view->model()->index(r, c).data(Qt::ForegroundRole);
    if (!v.isValid()) return {};
    const QBrush b = v.value<QBrush>();
    return b.style() == Qt::NoBrush ? QString() : b.color().name();
  }
  static QString header(const QAbstractItemView* view, int c) {
    return view->model()->headerData(c, Qt::Horizontal).toString();
  }

  ZUTWalletWindow w;
  std::vector<AddressInfo> book;
  // Positions in the copied list: the ten legacy and three legacy change addresses take 0 to 12,
  // so the two SegWit ones follow at 13 and 14.
  static constexpr size_t SEGWIT = 13, SEGWIT_CHANGE = 14;
};

}  // namespace

TEST_F(WalletPageView, BalanceLabelAndUnconfirmedNote) {
  struct Case {
    int64_t unconfirmed;
    const char* balance;
    const char* note;
  };
  // Money going out is taken off at once and money coming in is not added yet: 10 confirmed with
  // -1.5 pending shows 8.5, while 10 with +2 pending still shows 10. Amounts are in units of which
  // COIN makes one ZUT, so 150'000'000 is 1.5.
  const Case cases[] = {
      {-150'000'000, "8.50000000 ZUT", "⏳ 1.50000000 ZUT on the way — confirms with the next block (~1–2 min)"},
      {200'000'000, "10.00000000 ZUT", "⏳ 2.00000000 ZUT incoming — awaiting confirmation"},
      {0, "10.00000000 ZUT", ""},
  };
  w._show_wallet();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unconfirmed);
    plant(0, {10 * COIN, c.unconfirmed}, {utxo("a", 0, 10 * COIN, 100)});
    w._refresh_ui();
    EXPECT_EQ(card()->balance_label()->text(), c.balance);
    EXPECT_EQ(card()->unconfirmed_label()->text(), c.note);
  }
}

TEST_F(WalletPageView, MaturingNoteCountsTheYoungestReward) {
  // At tip 1000 a reward at height 981 has 1000 - 981 + 1 = 20 confirmations and one at 996 has 5.
  // The note adds up both amounts but waits for the younger, 25 blocks away, and until then
  // neither counts in the balance.
  w.bridge().session.net.height.store(1000);
  // Coinbase outputs with 20 and 5 confirmations.
  plant(0, {3 * COIN, 0}, {utxo("c", 0, COIN, 981, true), utxo("d", 0, 2 * COIN, 996, true)});
  w._show_wallet();
  EXPECT_EQ(card()->immature_label()->text(), "⛏ 3.00000000 ZUT mining rewards — unlocks within 25 block(s) (~25 min)");
  EXPECT_EQ(card()->balance_label()->text(), "0.00000000 ZUT");
  // Once matured the note goes away.
  w.bridge().session.net.height.store(1100);
  // The planted coins are the same as before; the new tip alone is enough to move the 3 ZUT from
  // the note to the balance.
  w._refresh_ui();
  EXPECT_EQ(card()->immature_label()->text(), "");
  EXPECT_EQ(card()->balance_label()->text(), "3.00000000 ZUT");
}

TEST_F(WalletPageView, ActivationHintByTip) {
  // A chain height, whether the signature library can be loaded, and what the page should then
  // say.
  struct Case {
    int64_t tip;
    bool lib;
    bool unlocked;
    int64_t remaining;
    const char* hint;
    const char* color;
    const char* tooltip_start;
  };
  // The blocks remaining are 50,000 less the tip: 49,999 leaves 1 and 50,000 leaves 0, the first
  // height that counts as unlocked. A missing library does not undo the unlocking, it only changes
  // the hint. That row has to stay last, because the check after the loop reads the hint it
  // leaves.
  const Case cases[] = {
      {0, true, false, 50'000, "🔒 SegWit and PQ addresses unlock at block 50,000  (50,000 blocks remaining)", "#4a5568",
       "Create new address\n(SegWit/PQ unlock at block 50,000 — 50,000 blocks remaining)"},
      {49'999, true, false, 1, "🔒 SegWit and PQ addresses unlock at block 50,000  (1 blocks remaining)", "#4a5568",
       "Create new address\n(SegWit/PQ unlock at block 50,000 — 1 blocks remaining)"},
      {50'000, true, true, 0, "✅ All address types are active", "#68d391", "Create new address"},
      {50'000, false, true, 0, "⚠️", "#f6ad55", "Create new address\n("},
  };
  w._show_wallet();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tip);
    // Points the search for the library at the built module or at a path that does not exist, so
    // the result does not depend on what is installed on the machine.
    _set_oqs_candidates(c.lib ? std::vector<std::string>{ZUT_PQ_MODULE}
                              : std::vector<std::string>{"/nonexistent/libzut-missing.so"});
    // The tip is set directly in the session, standing in for what a server would report.
    w.bridge().session.net.height.store(c.tip);
    w._refresh_ui();
    EXPECT_EQ(figures().pq_unlocked(), c.unlocked);
    EXPECT_EQ(figures().pq_lib_ok, c.lib);
    EXPECT_EQ(figures().pq_remaining(), c.remaining);
    EXPECT_TRUE(addresses()->hint()->text().startsWith(c.hint)) << addresses()->hint()->text().toStdString();
    EXPECT_TRUE(addresses()->hint()->styleSheet().contains(c.color));
    EXPECT_TRUE(addresses()->hint()->styleSheet().contains("transparent"));
    // With the chain unlocked and the library found, the tooltip must be the bare sentence with
    // nothing after it. In the other rows a reason in brackets follows, of which the beginning is
    // compared.
    if (c.tip >= 50'000 && c.lib)
      EXPECT_EQ(addresses()->new_button()->toolTip(), c.tooltip_start);
    else
      EXPECT_TRUE(addresses()->new_button()->toolTip().startsWith(c.tooltip_start))
          << addresses()->new_button()->toolTip().toStdString();
  }
  // Without the library the hint says which library is needed.
  EXPECT_TRUE(addresses()->hint()->text().contains("ML-DSA-44"));
}

TEST_F(WalletPageView, TablesFilterSummaryAndColours) {
  plant(0, {10 * COIN, 0}, {utxo("a", 0, 10 * COIN, 100)});
  // The address has two outputs of half a ZUT but a confirmed balance of one half. The coins table
  // lists both outputs, while the address row and the sums go by the balance and show 0.5.
  plant(SEGWIT, {COIN / 2, 0}, {utxo("b", 1, COIN / 2, 0), utxo("e", 3, COIN / 2, 120)});
  plant(2, {0, 0}, {});  // a record with confirmed 0
  w._show_wallet();

  QTableView* table = addresses()->table();
  EXPECT_EQ(row_count(table), 15);
  EXPECT_EQ(addresses()->row_count(), 15);
  EXPECT_EQ(header(table, AddressTableModel::BALANCE), "Balance");
  // The sums for all kinds are shortened to four decimals; with one kind selected, the summary
  // gives eight decimals and the number of addresses.
  EXPECT_EQ(addresses()->filter_sums()->text(), "Legacy 10.0000  ·  SegWit 0.5000  ·  PQ 0.0000");

  int funded = row_of(book[0].address);
  EXPECT_EQ(cell_text(table, funded, AddressTableModel::WALLET), "Legacy");
  EXPECT_EQ(color(table, funded, AddressTableModel::WALLET), "#a0aec0");
  EXPECT_EQ(cell_text(table, funded, AddressTableModel::BALANCE), "10.00000000");
  EXPECT_EQ(color(table, funded, AddressTableModel::BALANCE), "#f6c90e");
  for (size_t i : {size_t(1), size_t(2)}) {  // no record, and confirmed 0
    int r = row_of(book[i].address);
    EXPECT_EQ(cell_text(table, r, AddressTableModel::BALANCE), "0");
    EXPECT_EQ(color(table, r, AddressTableModel::BALANCE), "");
  }
  // A change address carries a mark after its kind and keeps the kind's colour.
  int chg = row_of(book[SEGWIT_CHANGE].address);
  EXPECT_EQ(cell_text(table, chg, AddressTableModel::WALLET), "SegWit ·chg");
  EXPECT_EQ(color(table, chg, AddressTableModel::WALLET), "#63b3ed");

  QTableView* utxos = coins()->table();
  ASSERT_EQ(row_count(utxos), 3);
  EXPECT_EQ(header(utxos, CoinTableModel::TXID), "TXID");
  // Row 1 is the first SegWit output: rows follow the order of the addresses in the wallet and,
  // within one address, the order in which its outputs were planted.
  EXPECT_EQ(cell_text(utxos, 1, CoinTableModel::TXID), QString(20, 'b') + "...");
  EXPECT_EQ(cell_text(utxos, 1, CoinTableModel::VOUT), "1");
  EXPECT_EQ(cell_text(utxos, 1, CoinTableModel::AMOUNT), "0.50000000");
  EXPECT_EQ(cell_text(utxos, 1, CoinTableModel::HEIGHT), "0");
  EXPECT_EQ(figures().coins.size(), 3u);

  // A filter button, and the rows and summary expected after clicking it. No tag means the button
  // that shows everything.
  struct Filter {
    std::optional<std::string> tag;
    const char* button;
    int rows;
    const char* summary;
  };
  const Filter filters[] = {
      {"p2wpkh", "SegWit", 2, "SegWit: 0.50000000 ZUT  ·  2 address(es)"},
      {"p2pq", "PQ", 0, "PQ: 0.00000000 ZUT  ·  0 address(es)"},
      {"p2pkh", "Legacy", 13, "Legacy: 10.00000000 ZUT  ·  13 address(es)"},
      {"p2pkh", "Legacy", 13, "Legacy: 10.00000000 ZUT  ·  13 address(es)"},  // clicking the checked one again
      {std::nullopt, "All", 15, "Legacy 10.0000  ·  SegWit 0.5000  ·  PQ 0.0000"},
  };
  const std::optional<AddressKind> kinds[] = {std::nullopt, AddressKind::p2pkh, AddressKind::p2wpkh, AddressKind::p2pq};
  for (const auto& f : filters) {
    SCOPED_TRACE(f.button);
    const std::optional<AddressKind> tag = f.tag ? parse_kind(*f.tag) : std::nullopt;
    QPushButton* b = addresses()->filter_button(tag);
    EXPECT_EQ(b->text(), f.button);
    // A real mouse click is used so that the button's own checked state takes part. Clicking the
    // button that is already checked must leave it checked and the rows as they are, which the
    // repeated row covers.
    QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(addresses()->filter(), tag);
    // All four buttons are looked at after each click, so a previous filter that stayed checked
    // would be noticed.
    for (const auto& kind : kinds) {
      QPushButton* button = addresses()->filter_button(kind);
      EXPECT_EQ(button->isChecked(), kind == tag) << button->text().toStdString();
    }
    EXPECT_EQ(row_count(table), f.rows);
    EXPECT_EQ(addresses()->row_count(), f.rows);
    EXPECT_EQ(addresses()->filter_sums()->text(), f.summary);
    EXPECT_EQ(row_count(utxos), 3);  // every output whatever the filter
  }
}

// A refresh that finds what the reading comes from unchanged keeps the reading, and the tables
// are not rebuilt; any change to it (the tip, a coin) reads the wallet again and redraws.
TEST_F(WalletPageView, UnchangedWalletKeepsTheReading) {
  plant(0, {10 * COIN, 0}, {utxo("a", 0, 10 * COIN, 100)});
  w._show_wallet();
  QTableView* table = addresses()->table();
  QTableView* utxos = coins()->table();
  // The generation number goes up with each new reading of the wallet, so an equal number means
  // the old reading was kept.
  const uint64_t generation = figures().generation;
  const QString summary = addresses()->filter_sums()->text();
  EXPECT_TRUE(addresses()->hint()->text().startsWith("🔒"));
  // The spies are attached after the first drawing, so their counts start at zero and cover just
  // the refreshes made below.
  QSignalSpy address_resets(addresses()->model(), &QAbstractItemModel::modelReset);
  QSignalSpy coin_resets(coins()->model(), &QAbstractItemModel::modelReset);
  QSignalSpy readings(&w.figures(), &WalletFiguresModel::changed);

  // Coins move between two wallet addresses: same counts and totals, same tip.
  plant(0, {0, 0}, {});
  plant(3, {10 * COIN, 0}, {utxo("f", 0, 10 * COIN, 100)});
  w._refresh_ui();
  // The comparison goes by counts, totals and tip and not by address, so a move of 10 ZUT from one
  // address to another at the same tip is not seen. The stale rows checked next are the expected
  // outcome of that.
  EXPECT_EQ(figures().generation, generation);
  EXPECT_EQ(readings.count(), 0);
  EXPECT_EQ(address_resets.count(), 0);
  EXPECT_EQ(coin_resets.count(), 0);
  // The old rows stay.
  EXPECT_EQ(cell_text(table, row_of(book[0].address), AddressTableModel::BALANCE), "10.00000000");
  EXPECT_EQ(cell_text(table, row_of(book[3].address), AddressTableModel::BALANCE), "0");
  EXPECT_EQ(cell_text(utxos, 0, CoinTableModel::TXID), QString(20, 'a') + "...");
  EXPECT_EQ(addresses()->filter_sums()->text(), summary);

  // A new tip is a change: a new reading, and every part drawn from it.
  w.bridge().session.net.height.store(50'000);
  w._refresh_ui();
  EXPECT_GT(figures().generation, generation);
  // One reading leads to one reset of each table: a second signal would mean the page is drawn
  // twice for a single change.
  EXPECT_EQ(readings.count(), 1);
  EXPECT_EQ(address_resets.count(), 1);
  EXPECT_EQ(coin_resets.count(), 1);
  EXPECT_FALSE(addresses()->hint()->text().startsWith("🔒"));
  // The move made before the tip changed appears now: a new reading takes in the whole wallet, not
  // just the item that triggered it.
  EXPECT_EQ(cell_text(table, row_of(book[0].address), AddressTableModel::BALANCE), "0");
  EXPECT_EQ(cell_text(table, row_of(book[3].address), AddressTableModel::BALANCE), "10.00000000");
  EXPECT_EQ(cell_text(utxos, 0, CoinTableModel::TXID), QString(20, 'f') + "...");

  // So is a new coin.
  plant(4, {COIN, 0}, {utxo("g", 0, COIN, 101)});
  w._refresh_ui();
  // The tip is the same as before. What differs is the number of coins, from one to two, and the
  // total, from 10 to 11 ZUT.
  EXPECT_EQ(readings.count(), 2);
  EXPECT_EQ(cell_text(table, row_of(book[4].address), AddressTableModel::BALANCE), "1.00000000");
  EXPECT_EQ(row_count(utxos), 2);
  EXPECT_EQ(addresses()->filter_sums()->text(), "Legacy 11.0000  ·  SegWit 0.0000  ·  PQ 0.0000");

  // And nothing further to read: nothing redrawn.
  w._refresh_ui();
  EXPECT_EQ(readings.count(), 2);
  EXPECT_EQ(address_resets.count(), 2);
  EXPECT_EQ(coin_resets.count(), 2);
}

TEST_F(WalletPageView, ContextMenuOnlyOnRowsAndCopy) {
  w._show_wallet();
  // The filter leaves a short table, so there is room under the last row for a right click that
  // hits no address.
  addresses()->_set_addr_filter(AddressKind::p2wpkh);  // two rows, empty space below them
  QApplication::processEvents();
  const int last = row_count(addresses()->table()) - 1;
  const QPoint below(10, addresses()->table()->rowViewportPosition(last) + addresses()->table()->rowHeight(last) + 20);
  // Were this point outside the visible area, the check that no menu opens would prove nothing.
  ASSERT_LT(below.y(), addresses()->table()->viewport()->height());

  int popups = 0;
  QStringList actions;
  bool row_selected_at_open = false;
  QTimer watcher;
  watcher.setInterval(5);
  // The menu runs its own event loop and blocks the call that opened it, so a timer has to answer
  // it from within. On each tick it looks for an open popup, notes its entries and the selection,
  // and presses Return on the first action, which closes the menu and lets the call return.
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu || !menu->isVisible()) return;
    ++popups;
    actions.clear();
    for (auto* a : menu->actions()) actions << a->text();
    // The selection is noted while the menu is open, since the point is that the user sees which
    // row the menu belongs to before choosing.
    row_selected_at_open = addresses()->table()->selectionModel()->isRowSelected(1, {});
    menu->setActiveAction(menu->actions().first());
    QTest::keyClick(menu, Qt::Key_Return);
  });
  watcher.start();

  addresses()->_show_addr_context_menu(below);
  EXPECT_EQ(popups, 0);
  EXPECT_TRUE(addresses()->table()->selectionModel()->selectedRows().isEmpty());

  // The second row is used, so a handler that took the first row regardless of the point would
  // copy the wrong address and fail below.
  QPoint on_row = addresses()->table()->visualRect(addresses()->table()->model()->index(1, 0)).center();
  QElapsedTimer t;  // started before the copy, so a pause on this thread cannot shorten the wait
  t.start();
  addresses()->_show_addr_context_menu(on_row);
  watcher.stop();
  EXPECT_EQ(popups, 1);
  EXPECT_EQ(actions, (QStringList{"📋  Copy Address", "✎  Edit label"}));
  EXPECT_TRUE(row_selected_at_open);
  // The row number counts the rows left by the filter, so this is the second SegWit address and
  // not the second address of the wallet.
  const QString address = QString::fromStdString(addresses()->address_at(1));
  EXPECT_EQ(QApplication::clipboard()->text(), address);
  EXPECT_EQ(w.status_label()->text(), "Copied: " + address);
  expect_copied_tip(addresses()->table()->viewport()->mapToGlobal(on_row));

  // "Ready" returns 2.5 s later whatever was shown meanwhile.
  w.status_label()->setText("Something else");
  while (w.status_label()->text() != "Ready" && t.elapsed() < 60000) QTest::qWait(20);
  EXPECT_EQ(w.status_label()->text(), "Ready");
  // The delay is 2500 ms, and 5% less is 2375.
  EXPECT_GE(t.elapsed(), 2375);  // a coarse timer may fire up to 5% early
}

TEST_F(WalletPageView, HistoryCopyIsConfirmedWhereTheMenuOpened) {
  w._show_wallet();
  WalletHistory history;
  const std::string txid(64, 'a');
  history._set_entries({{txid, 10}}, {});
  // The tab is filled by hand with a single entry, which makes row 0 the only possible target of
  // the menu.
  w.wallet_page()->history()->refresh(history, 20);
  auto* tabs = w.wallet_page()->findChild<QTabWidget*>("walletTabs");
  ASSERT_NE(tabs, nullptr);
  // The history tab has to be in front and laid out before the row's rectangle is asked for, or
  // the point derived from it would not lie on a row.
  tabs->setCurrentWidget(w.wallet_page()->history());
  QApplication::processEvents();

  QTimer watcher;
  watcher.setInterval(5);
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu || !menu->isVisible()) return;
    menu->setActiveAction(menu->actions().first());
    QTest::keyClick(menu, Qt::Key_Return);
  });
  watcher.start();
  const QPoint on_row =
      w.wallet_page()->history()->view->visualRect(w.wallet_page()->history()->model->index(0, 0)).center();
  // Returns once the timer above has chosen the first entry, so the clipboard can be read straight
  // away.
  w.wallet_page()->history()->_show_context_menu(on_row);
  watcher.stop();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), txid);
  expect_copied_tip(w.wallet_page()->history()->view->viewport()->mapToGlobal(on_row));
}

TEST_F(WalletPageView, ConsoleLinesAreTimestampedAndEscaped) {
  w._show_wallet();
  // The text is full of markup on purpose. Taken as HTML, the tags would vanish from the plain
  // text and the ampersand could be misread; escaped, the line reads back exactly as it was passed
  // in.
  w._log("<b>Server</b> says <a href='x'>hi</a> & bye", "#fc8181");
  QStringList lines = w.wallet_page()->console()->toPlainText().split('\n');
  // The first line comes from _show_wallet, which logs that it is connecting, and the second is
  // the one logged here.
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(
      QRegularExpression("^\\[\\d\\d:\\d\\d:\\d\\d\\] Connecting to ZUT network\\.\\.\\.$").match(lines[0]).hasMatch());
  EXPECT_TRUE(lines[1].endsWith("] <b>Server</b> says <a href='x'>hi</a> & bye")) << lines[1].toStdString();
  EXPECT_TRUE(w.wallet_page()->console()->toHtml().contains("#fc8181"));
}

// Tab walks the wallet page from top to bottom: the card's buttons, the tab bar, then the
// Addresses tab's row of buttons, its table and the search under it.
TEST_F(WalletPageView, TabFollowsThePageFromTopToBottom) {
  w._show_wallet();
  w.activateWindow();
  // The walk starts from the send button, which should get the focus by itself when the wallet
  // page opens. Activation may take a few events, hence the wait.
  ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == card()->send_button(); }));
  // The widgets in the order Tab should reach them. An entry that is disabled is allowed and is
  // stepped over in the loop.
  const QWidget* expected[] = {card()->send_button(),
                               card()->receive_button(),
                               card()->quantum_bar()->move_btn,
                               card()->backup_button(),
                               card()->phrase_button(),
                               card()->password_button(),
                               card()->labels_export_button(),
                               card()->labels_import_button(),
                               card()->labels_remove_button(),
                               w.wallet_page()->tabs()->tabBar(),
                               addresses()->new_button(),
                               addresses()->delete_button(),
                               addresses()->filter_button(std::nullopt),
                               addresses()->filter_button(AddressKind::p2pkh),
                               addresses()->filter_button(AddressKind::p2wpkh),
                               addresses()->filter_button(AddressKind::p2pq),
                               addresses()->table(),
                               addresses()->search()};
  QStringList walked;
  // The focus is compared first and Tab pressed afterwards. For a disabled widget no key is sent,
  // because the previous Tab has already landed on the one after it. The names gathered on the way
  // go into the failure message, to show where the walk left the expected path.
  for (const QWidget* want : expected) {
    const QWidget* at = QApplication::focusWidget();
    walked << (at ? at->objectName() + "/" + at->metaObject()->className() : "none");
    // The move button is off until the chain allows a move: Tab passes it by.
    if (!want->isEnabled()) continue;
    EXPECT_EQ(at, want) << walked.join(" → ").toStdString();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
}

// A wallet file held by another program is refused with an "Error" box before the password is
// asked, and nothing changes; an open window holds its file for as long as it lives.
TEST(SetupFlows, WalletFileInUseIsRefused) {
  QTemporaryDir dir;
  const QString file = dir.filePath("held.zutw");
  ZUTWallet::from_mnemonic(PHRASE)->save(file.toStdString(), "pw");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray before = f.readAll();
  f.close();
  const QString fresh = dir.filePath("fresh.zutw");  // held before it exists
  {
    // Both locks last until the end of this block and are then released by their destructors, so
    // that a window further down can open the same file. A lock can be taken for a path where no
    // file exists yet.
    auto held = WalletLock::acquire(file.toStdString());
    auto held_fresh = WalletLock::acquire(fresh.toStdString());
    ZUTWalletWindow w;
    for (bool create : {false, true}) {
      SCOPED_TRACE(create ? "create" : "open");
      ModalScript script;
      if (create) {
        // The save dialog comes back after the refusal; Cancel ends the flow.
        script.then(fill_new_wallet("correct horse battery")).then(choose_file(fresh)).then(choose_file(""));
        script.answers = {QMessageBox::Yes};
        w._create_wallet();
      } else {
        // No password step is scripted: the refusal has to come right after the file is chosen.
        script.then(choose_file(file));
        w._open_wallet();
      }
      // Create: the phrase, the error, the question before the wallet goes.
      ASSERT_EQ(script.boxes.size(), create ? 3u : 1u);
      // In the create flow the phrase box comes first, which puts the error at index 1; when
      // opening, the error is the only box.
      const Box& error = script.boxes[create ? 1 : 0];
      EXPECT_EQ(error.icon, QMessageBox::Critical);
      EXPECT_EQ(error.title, "Error");
      if (create)
        EXPECT_TRUE(error.text.contains("Wallet file is in use by another program"));
      else
        EXPECT_EQ(error.text, "Wallet file is in use by another program");
      EXPECT_EQ(w.wallet(), nullptr);
      EXPECT_EQ(w.stack()->currentIndex(), 0);
    }
  }
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // Compared byte for byte with the content read before the attempts, so a rewrite with the same
  // meaning would be noticed as well.
  EXPECT_EQ(f.readAll(), before);
  f.close();
  EXPECT_FALSE(QFile::exists(fresh));

  // This window is made after the locks are gone. It stays alive to the end of the test, so the
  // attempt to take the lock below meets a file that is in use.
  ZUTWalletWindow w;
  {
    ModalScript script;
    script.then(choose_file(file)).then(answer_password("pw", true));
    w._open_wallet();
    EXPECT_TRUE(script.boxes.empty());
  }
  ASSERT_NE(w.wallet(), nullptr);
  // A second lock is refused even within the same process, with an InvalidValue exception and
  // without waiting for the holder to finish.
  EXPECT_THROW(WalletLock::acquire(file.toStdString()), InvalidValue);
}

// The server list is replaced before the tests run and therefore before the first window exists,
// since a window that shows a wallet starts connecting.
int main(int argc, char** argv) {
  // Opened wallets start their bridge: keep it on this machine, at a port where nobody listens.
  zut::AsyncBridge::initial_servers = {{"127.0.0.1", 1, false}};
  return zut::test::run_gui_tests(argc, argv);
}
