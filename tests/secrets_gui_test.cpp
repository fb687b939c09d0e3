// The wallet page's backup, phrase and password actions, driven as a user would: real widgets
// (offscreen), real wallet files in a temporary folder, modal dialogs answered by ModalScript.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDate>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include "gui/dialogs/receive_dialog.h"
#include "gui/dialogs/secrets.h"
#include "gui/window/window.h"
#include "tests/support/window_parts.h"
#include "tests/support/gui_main.h"
#include "tests/support/modal_script.h"
#include "tests/support/phrases.h"

using namespace zut;

namespace {

using zut::test::answer_password;
using zut::test::choose_file;
using zut::test::ModalScript;

using zut::test::PHRASE;
const QString PASSWORD = "correct horse battery";

// A window showing the fixed-phrase wallet with one post-quantum key, opened from its file.
class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    _set_oqs_candidates(std::vector<std::string>{ZUT_PQ_MODULE});
    file = QDir(WALLETS_DIR).filePath("alice.zutw");
    QFile::remove(file);
    auto wallet = ZUTWallet::from_mnemonic(PHRASE);
    wallet->new_address(AddressKind::p2pq);
    wallet->save(file.toStdString(), PASSWORD.toStdString());
    w.set_wallet(std::move(wallet));
    w.use_file(file, PASSWORD, WalletLock::acquire(file.toStdString()));
    w.resize(1000, 720);
    w.show();
    w._show_wallet();
  }
  void TearDown() override {
    w.wait_for_saves();
    for (const QString& name : QDir(WALLETS_DIR).entryList(QDir::Files | QDir::Hidden))
      QFile::remove(QDir(WALLETS_DIR).filePath(name));
    _set_oqs_candidates(std::nullopt);
  }
  std::string shown_count() const {
    return w.wallet_page()->card()->backup_bar()->isVisibleTo(&w)
               ? w.wallet_page()->card()->backup_label()->text().toStdString()
               : std::string();
  }
  static std::string count_text(size_t n) { return std::to_string(n) + " post-quantum key(s) in no backup"; }

  QString file;
  ZUTWalletWindow w;
};

}  // namespace

// The line counts the post-quantum keys in no backup, grows with a new one, and goes once a
// checked backup holds them all; the wallet file and an existing file are never written over
// unasked, and the file then remembers the backup.
TEST_F(Secrets, BackupFromTheWalletPage) {
  const size_t base = w.wallet()->pq_not_backed_up().size();
  ASSERT_GE(base, 1u);
  EXPECT_EQ(shown_count(), count_text(base));
  // A new address and a payment's change both enter the book, and the count.
  w.wallet()->new_address(AddressKind::p2pq);
  w.wallet()->new_address(AddressKind::p2pq, true);
  w._refresh_ui();
  const size_t all = base + 2;
  EXPECT_EQ(shown_count(), count_text(all));
  for (QPushButton* b : {w.wallet_page()->card()->backup_now_button(), w.wallet_page()->card()->backup_button(),
                         w.wallet_page()->card()->phrase_button(), w.wallet_page()->card()->password_button()})
    EXPECT_EQ(b->focusPolicy() & Qt::TabFocus, Qt::TabFocus) << b->text().toStdString();

  const QString backup = QDir(WALLETS_DIR).filePath("usb.zutw");
  QFile other(backup);
  ASSERT_TRUE(other.open(QIODevice::WriteOnly));
  other.write("keep me");
  other.close();
  QString title, preset;
  {
    // The wallet file itself, then an existing file kept (No), then cancelled.
    ModalScript script;
    script.then(choose_file(file, &title, &preset)).then(choose_file(backup)).then(choose_file(""));
    script.answers = {QMessageBox::No};
    w.wallet_page()->card()->backup_now_button()->click();
    ASSERT_EQ(script.boxes.size(), 2u);
    EXPECT_EQ(script.boxes[0].text.toStdString(), "A backup cannot be written over the wallet file itself");
    EXPECT_EQ(script.boxes[1].title.toStdString(), "Replace the file?");
    EXPECT_EQ(script.boxes[1].default_button, QMessageBox::No);
  }
  EXPECT_EQ(title.toStdString(), "Back up the wallet");
  EXPECT_EQ(QFileInfo(preset).fileName().toStdString(),
            ("alice-" + QDate::currentDate().toString("yyyy-MM-dd") + ".zutw").toStdString());
  ASSERT_TRUE(other.open(QIODevice::ReadOnly));
  EXPECT_EQ(other.readAll(), "keep me");
  other.close();
  EXPECT_EQ(shown_count(), count_text(all));

  {
    ModalScript script;
    script.then(choose_file(backup));
    script.answers = {QMessageBox::Yes};
    w.wallet_page()->card()->backup_button()->click();
    ASSERT_EQ(script.boxes.size(), 2u);
    EXPECT_EQ(script.boxes[1].title.toStdString(), "Backup done");
    EXPECT_TRUE(script.boxes[1].text.contains(QString("holds %1 post-quantum key(s)").arg(all)))
        << script.boxes[1].text.toStdString();
  }
  EXPECT_EQ(shown_count(), "");
  auto copy = ZUTWallet::load(backup.toStdString(), PASSWORD.toStdString());
  EXPECT_EQ(copy->addresses().size(), w.wallet()->addresses().size());
  w.wait_for_saves();
  EXPECT_TRUE(ZUTWallet::load(file.toStdString(), PASSWORD.toStdString())->pq_not_backed_up().empty());

  // A key made after the backup is in none; the Receive dialog says so on it alone.
  const std::string fresh = w.wallet()->new_address(AddressKind::p2pq);
  w._refresh_ui();
  EXPECT_EQ(shown_count(), count_text(1));
  w.wallet()->save(file.toStdString(), PASSWORD.toStdString());  // the dialog offers saved keys only
  ReceiveDialog dialog(QString::fromStdString(fresh), *w.wallet(), &w);
  EXPECT_TRUE(dialog.backup_reminder->isVisibleTo(&dialog));
  EXPECT_EQ(dialog.backup_reminder->text().toStdString(),
            "This post-quantum key is in no backup yet: back up the wallet file");
  dialog._update_qr(QString::fromStdString(copy->addresses().back().address));
  EXPECT_FALSE(dialog.backup_reminder->isVisibleTo(&dialog));
  dialog._update_qr(QString::fromStdString(w.wallet()->addresses().front().address));  // a legacy one
  EXPECT_FALSE(dialog.backup_reminder->isVisibleTo(&dialog));
}

// A wrong password shows no phrase; the right one shows it as at creation, never selectable, and
// the dialog clears it as it closes.
TEST_F(Secrets, PhraseAfterWrongThenRightPassword) {
  QApplication::clipboard()->setText("before");
  {
    ModalScript script;
    script.then(answer_password("not the password", true));
    w.wallet_page()->card()->phrase_button()->click();
    ASSERT_EQ(script.boxes.size(), 1u);
    EXPECT_EQ(script.boxes[0].text.toStdString(), "Wrong password");
  }
  QString shown, flags_note;
  bool cleared = false, selectable = true;
  {
    ModalScript script;
    script.then(answer_password(PASSWORD, true)).then([&](QWidget* d) {
      auto* dialog = qobject_cast<PhraseDialog*>(d);
      ASSERT_NE(dialog, nullptr);
      shown = dialog->phrase_label->text();
      selectable = dialog->phrase_label->textInteractionFlags() != Qt::NoTextInteraction;
      flags_note = dialog->findChild<QLabel*>("phraseNote")->text();
      dialog->reject();
      cleared = dialog->phrase_label->text().isEmpty();
    });
    w.wallet_page()->card()->phrase_button()->click();
    EXPECT_TRUE(script.boxes.empty());
  }
  EXPECT_EQ(shown.toStdString(), phrase_html(QString::fromStdString(PHRASE)).toStdString());
  EXPECT_FALSE(selectable);
  EXPECT_TRUE(flags_note.contains("does not bring back post-quantum keys"));
  EXPECT_TRUE(cleared);
  EXPECT_EQ(QApplication::clipboard()->text(), "before");
  EXPECT_FALSE(w.wallet_page()->console()->toPlainText().contains("abandon"));
}

// The new password follows the rules of creation and the current one must open the file; after
// the change the file and every later save use the new one.
TEST_F(Secrets, ChangePasswordChecksThenReencrypts) {
  const QString next = "a new password";
  std::vector<std::string> refusals;
  {
    ModalScript script;
    script.then([&](QWidget* d) {
      auto* dialog = qobject_cast<ChangePasswordDialog*>(d);
      ASSERT_NE(dialog, nullptr);
      struct Try {
        QString current, first, second;
      };
      for (const Try& t : {Try{PASSWORD, "", ""}, Try{PASSWORD, next, next + "!"}, Try{PASSWORD, "short", "short"},
                           Try{"not the password", next, next}, Try{PASSWORD, next, next}}) {
        dialog->current_edit->setText(t.current);
        dialog->new_edit->setText(t.first);
        dialog->confirm_edit->setText(t.second);
        dialog->buttons->button(QDialogButtonBox::Ok)->click();
      }
    });
    w.wallet_page()->card()->password_button()->click();
    for (const auto& b : script.boxes) refusals.push_back(b.text.toStdString());
    // The change ends with a box of its own, naming the file.
    ASSERT_FALSE(script.boxes.empty());
    EXPECT_EQ(script.boxes.back().title, "Password changed");
    EXPECT_EQ(script.boxes.back().icon, QMessageBox::Information);
    EXPECT_TRUE(script.boxes.back().text.contains(file)) << script.boxes.back().text.toStdString();
    refusals.pop_back();
  }
  EXPECT_EQ(refusals, (std::vector<std::string>{"Password cannot be empty", "Passwords do not match",
                                                "Password must be at least 10 characters", "Wrong password"}));
  EXPECT_TRUE(w.store()->has_password(next.toStdString()));
  EXPECT_THROW(ZUTWallet::check_password(file.toStdString(), PASSWORD.toStdString()), InvalidValue);
  w.wallet()->new_address(AddressKind::p2pkh);
  w._save_wallet_async();
  w.wait_for_saves();
  EXPECT_EQ(ZUTWallet::load(file.toStdString(), next.toStdString())->addresses().size(),
            w.wallet()->addresses().size());
}

int main(int argc, char** argv) {
  zut::AsyncBridge::initial_servers = {{"127.0.0.1", 1, false}};
  return zut::test::run_gui_tests(argc, argv);
}
