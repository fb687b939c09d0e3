// Labels in the window: set and saved, BIP329 export and import from the wallet page. GUI thread
// only; every change is saved through the window's ordinary background save, which writes a
// whole snapshot of the wallet (newest wins).
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QEventLoop>
#include <QProgressDialog>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>

#include "gui/format.h"
#include "gui/pages/wallet_page.h"
#include "gui/window/window.h"

namespace zut {

namespace {

// Caps the error lines listed in the import result so that the box stays readable; the full count
// is still printed above them.
constexpr int ERRORS_SHOWN = 20;

}  // namespace

// Joins two results: read says what the file held, merge what the wallet did with it. The first
// six counts are printed even when zero, while the refused, truncated and error parts appear only
// when they apply.
QString label_import_text(const Bip329Read& read, const ZUTWallet::LabelMerge& merge) {
  QString text = QString(
                     "Imported: %1\nReplaced: %2\nKept (the wallet's label differs): %3\nAlready the same: %4\n"
                     "Skipped (other types, no label): %5\nRepeated refs (the last line wins): %6")
                     .arg(merge.imported)
                     .arg(merge.replaced)
                     .arg(merge.kept)
                     .arg(merge.unchanged)
                     .arg(read.skipped)
                     .arg(read.duplicates);
  if (merge.refused > 0) text += QString("\nNot kept (the wallet holds too many labels): %1").arg(merge.refused);
  if (read.truncated) text += QString("\nOnly the first %1 lines were read.").arg(MAX_BIP329_LINES);
  if (read.error_count > 0) {
    text += QString("\n\nLines with errors: %1").arg(read.error_count);
    int shown = 0;
    for (const auto& [line, reason] : read.errors) {
      // The old value of shown is compared, so with 25 errors listed the values 0 to 19 print a
      // line each and the 21st pass breaks out.
      if (shown++ == ERRORS_SHOWN) break;
      text += QString("\nline %1: %2").arg(line).arg(QString::fromStdString(reason));
    }
    // The rest is counted from error_count, not from the list: 25 errors give "… and 5 more". The
    // test also keeps the unsigned subtraction from wrapping below zero.
    if (read.error_count > static_cast<size_t>(ERRORS_SHOWN))
      text += QString("\n… and %1 more").arg(read.error_count - ERRORS_SHOWN);
  }
  return text;
}

// Returns true only when the wallet took the label. A refusal arrives as an exception, is shown to
// the user with its own text, and neither saves nor flashes a status. An empty label is reported
// as a removal.
bool ZUTWalletWindow::_set_label(LabelKind kind, const std::string& ref, const QString& label) {
  if (!_wallet) return false;
  try {
    _wallet->set_label(kind, ref, label.toStdString());
  } catch (const std::exception& e) {
    show_message(this, QMessageBox::Warning, "Label not kept", QString::fromStdString(e.what()));
    return false;
  }
  // Queued only after the wallet in memory has changed, since the save writes a snapshot of it. It
  // runs in the background, so a true result does not mean the file is written yet.
  _save_wallet_async();
  flash_status(label.isEmpty() ? "Label removed" : "Label saved");
  return true;
}

void ZUTWalletWindow::_export_labels() {
  if (!_wallet || !file_path()) return;
  const QString own_path = *file_path();
  const QFileInfo own(own_path);
  const QString suggested = own.absoluteDir().filePath(own.completeBaseName() + "-labels.jsonl");
  const QString chosen = QFileDialog::getSaveFileName(this, "Export labels", suggested,
                                                      "BIP329 labels (*.jsonl);;All files (*)", nullptr,
                                                      QFileDialog::DontConfirmOverwrite);
  if (chosen.isEmpty()) return;
  // The wallet file itself is refused before any question about replacing it.
  if (same_file(chosen.toStdString(), own_path.toStdString())) {
    show_message(this, QMessageBox::Critical, "Error",
                 QString("The labels could not be written to %1\n\nReason: Labels cannot be written over the wallet "
                         "file itself")
                     .arg(QDir::toNativeSeparators(chosen)));
    return;
  }
  // Gives the path with links resolved, after asking about replacing an existing file. An empty
  // result means the user declined or has already seen the error, so nothing more is said here.
  // Unlike the history export, a failure ends the attempt instead of reopening the file dialog.
  const std::optional<QString> target = _export_target(chosen, "The labels");
  if (!target) return;
  const QString path = *target;
  // Taken once, after the dialogs: the file, the log line and the final message all speak of the
  // same set of records.
  const std::vector<LabelRecord> records = _wallet->labels();
  try {
    write_bip329_file(path.toStdString(), records, own_path.toStdString());
  } catch (const std::exception& e) {
    show_message(this, QMessageBox::Critical, "Error",
                 QString("The labels could not be written to %1\n\nReason: %2")
                     .arg(QDir::toNativeSeparators(path), failure_reason(e)));
    return;
  }
  _log(QString("Labels exported (%1): %2").arg(records.size()).arg(QDir::toNativeSeparators(path)), palette::GREEN);
  show_message(this, QMessageBox::Information, "Labels exported",
               QString("%1 label(s) written to\n%2").arg(records.size()).arg(QDir::toNativeSeparators(path)));
}

namespace {

// A read quicker than this shows no progress box.
constexpr int LABEL_READ_PATIENCE_MS = 400;

}  // namespace

// Looks synchronous to its callers but runs a nested event loop while the thread reads. An empty
// result covers both a cancel, which is logged, and a failure, which is shown, so callers simply
// return.
std::optional<Bip329Read> ZUTWalletWindow::_read_label_file(const QString& path) {
  // Read on a thread of its own: the window keeps answering (links, the server) meanwhile, and a
  // read that takes long can be given up. What it read is used on the GUI thread.
  struct Reading {
    // Set last by the reader and tested first by the GUI thread. That order makes the plain fields
    // below complete and visible once it is true; before that the GUI thread must not touch them.
    std::atomic<bool> done{false};
    Bip329Read read;
    std::optional<QString> failure;
  };
  // Shared because a cancelled read outlives this function: the thread's own reference keeps the
  // result alive until it has finished writing.
  auto reading = std::make_shared<Reading>();
  const NetworkParams* network = &_wallet->network;
  QThread* reader = QThread::create([reading, file = path.toStdString(), network] {
    try {
      reading->read = read_bip329_file(file, *network);
    } catch (const std::exception& e) {
      // An exception must not leave the thread's function, as that would end the program. Only its
      // text is kept, because message boxes belong to the GUI thread.
      reading->failure = failure_reason(e);
    }
    reading->done = true;
  });
  QEventLoop waiting;
  // The signal comes from the other thread, so quit is queued to this one. A read that ends before
  // the loop starts is therefore still noticed once it runs.
  connect(reader, &QThread::finished, &waiting, &QEventLoop::quit);
  // Nobody waits for the thread after a cancel; it is deleted through its own finished signal
  // whichever way this function returns.
  connect(reader, &QThread::finished, reader, &QObject::deleteLater);
  QProgressDialog progress("Reading labels from " + QDir::toNativeSeparators(path) + "…", "Cancel", 0, 0, this);
  progress.setWindowTitle("Labels");
  progress.setWindowModality(Qt::WindowModal);
  progress.setMinimumDuration(0);
  // Stops the dialog's own timer too, which leaves the single shot below to decide when it
  // appears.
  progress.reset();  // shown only when the read takes a while
  connect(&progress, &QProgressDialog::canceled, &waiting, &QEventLoop::quit);
  // With the dialog as context, the shot is dropped when the dialog is destroyed, so the captured
  // reference cannot dangle. A read of 150 ms returns with no box seen; one of 2 s shows it after
  // about 400 ms.
  QTimer::singleShot(LABEL_READ_PATIENCE_MS, &progress, [&progress] { progress.show(); });
  reader->start();
  waiting.exec();
  // Either a finished read or Cancel ends the loop. Cancel wins even if the read completed in the
  // meantime. The thread is not stopped by it: it reads to the end and its result is discarded.
  if (!reading->done || progress.wasCanceled()) {
    _log("Reading labels cancelled: " + QDir::toNativeSeparators(path), palette::ORANGE);
    return std::nullopt;
  }
  progress.hide();
  if (reading->failure) {
    show_message(this, QMessageBox::Critical, "Error",
                 "The file could not be read:\n" + QDir::toNativeSeparators(path) + "\n\nReason: " + *reading->failure);
    return std::nullopt;
  }
  // The move is spelled out because a member reached through a pointer would otherwise be copied.
  // The reader has finished with it by now.
  return std::move(reading->read);
}

void ZUTWalletWindow::_import_labels() {
  if (!_wallet) return;
  const QString start = file_path() ? QFileInfo(*file_path()).absolutePath() : QString();
  const QString path = QFileDialog::getOpenFileName(this, "Import labels", start,
                                                    "BIP329 labels (*.jsonl *.json *.txt);;All files (*)");
  if (path.isEmpty()) return;
  const std::optional<Bip329Read> got = _read_label_file(path);
  if (!got) return;
  const Bip329Read& read = *got;
  // Counted before anything changes, so the question comes only when the answer matters. It is
  // asked once and holds for the whole file.
  const size_t conflicts = _wallet->label_conflicts(read.records);
  bool replace = false;
  if (conflicts > 0) {
    QMessageBox box(QMessageBox::Question, "Labels differ",
                    QString("%1 imported label(s) differ from this wallet's label for the same address, "
                            "transaction or output.\n\nReplace the wallet's labels with the imported ones, or keep "
                            "the wallet's?")
                        .arg(conflicts),
                    QMessageBox::NoButton, this);
    box.setTextFormat(Qt::PlainText);
    QPushButton* replace_btn = box.addButton("Replace all", QMessageBox::AcceptRole);
    QPushButton* keep_btn = box.addButton("Keep the wallet's", QMessageBox::RejectRole);
    // Enter and closing the box both keep the wallet's labels. Neither answer abandons the import:
    // the merge below runs in both cases.
    box.setDefaultButton(keep_btn);
    box.setEscapeButton(keep_btn);
    box.exec();
    replace = box.clickedButton() == replace_btn;
  }
  const ZUTWallet::LabelMerge merge = _wallet->merge_labels(read.records, replace);
  // Labels kept or already the same change nothing, so they cause no save and no redraw. The
  // result box follows either way.
  if (merge.imported + merge.replaced > 0) {
    _save_wallet_async();
    _page->_refresh_history();
    _refresh_ui();
  }
  _log(QString("Labels imported from %1: %2 new, %3 replaced, %4 line(s) with errors")
           .arg(QDir::toNativeSeparators(path))
           .arg(merge.imported)
           .arg(merge.replaced)
           .arg(read.error_count),
       read.error_count ? palette::ORANGE : palette::GREEN);
  show_message(this, read.error_count ? QMessageBox::Warning : QMessageBox::Information, "Labels imported",
               label_import_text(read, merge));
}

void ZUTWalletWindow::_remove_labels() {
  if (!_wallet) return;
  const QString start = file_path() ? QFileInfo(*file_path()).absolutePath() : QString();
  const QString path = QFileDialog::getOpenFileName(this, "Remove the labels a file lists", start,
                                                    "BIP329 labels (*.jsonl *.json *.txt);;All files (*)");
  if (path.isEmpty()) return;
  const std::optional<Bip329Read> read = _read_label_file(path);
  if (!read) return;
  // A count made without changing anything, so that the question can name a number and a file that
  // matches nothing ends here.
  const size_t same = _wallet->labels_listed(read->records);
  if (same == 0) {
    show_message(this, QMessageBox::Information, "Labels",
                 "None of the wallet's labels is one that this file lists:\n" + QDir::toNativeSeparators(path));
    return;
  }
  QMessageBox box(QMessageBox::Question, "Remove labels?",
                  QString("Remove %1 label(s) of this wallet that the file lists?\n\n%2\n\nLabels edited since they "
                          "were imported stay.")
                      .arg(same)
                      .arg(QDir::toNativeSeparators(path)),
                  QMessageBox::Yes | QMessageBox::No, this);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  if (box.exec() != QMessageBox::Yes) return;
  // The log and the message report the number this call returns, not the one counted before the
  // question.
  const size_t removed = _wallet->remove_labels(read->records);
  if (removed > 0) {
    _save_wallet_async();
    _page->_refresh_history();
    _refresh_ui();
  }
  _log(QString("Labels removed (%1) as listed in %2").arg(removed).arg(QDir::toNativeSeparators(path)), palette::GREEN);
  show_message(this, QMessageBox::Information, "Labels removed", QString("%1 label(s) removed.").arg(removed));
}

}  // namespace zut
