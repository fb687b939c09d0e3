/*
 * Turns amounts, address kinds and exceptions into the window's texts, leaving the digits to the
 * core's coins_text and thousands_text. The failure texts build on each other: save_failure_text()
 * names the folder and takes the cause from failure_reason().
 */
#include "gui/format.h"

#include <QDir>
#include <QFileInfo>
#include <filesystem>
#include <string>

#include "core/amount.h"

namespace zut {

QString format_coins(int64_t amount, int decimals) { return QString::fromStdString(coins_text(amount, decimals)); }

QString with_commas(int64_t n) { return QString::fromStdString(thousands_text(n)); }

QString format_unconfirmed(int64_t amount) {
  if (amount == 0) return {};
  QString digits = format_coins(amount);
  if (amount < 0) return digits + " unconfirmed";  // already carries the minus sign
  return "+" + digits + " unconfirmed";
}

void show_message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
  QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

QString kind_label(AddressKind kind) {
  // No default branch, so the compiler can warn when a kind is added; p2pkh leaves the switch for
  // the return below.
  switch (kind) {
    case AddressKind::p2wpkh: return "SegWit";
    case AddressKind::p2pq: return "PQ";
    case AddressKind::p2pkh: break;
  }
  return "Legacy";
}

QString address_start(AddressKind kind, const NetworkParams& network) {
  const std::string segwit = network.segwit_hrp.value_or("zut");
  switch (kind) {
    // In bech32 the "1" ends the prefix and the next character is the witness version: "q" is 0,
    // "z" is 2. A network with neither prefix set gives "zut1q" and "zut1z".
    case AddressKind::p2wpkh: return QString::fromStdString(segwit + "1q");
    case AddressKind::p2pq: return QString::fromStdString(network.pq_hrp.value_or(segwit) + "1z");
    case AddressKind::p2pkh: break;
  }
  // Under the version bytes of these networks every hash gives the same first character.
  return QString::fromStdString(base58check_encode(network.p2pkh_prefix, Bytes(20, 0)).substr(0, 1));
}

QString pq_height_text() { return with_commas(active_network().pq_height); }

QString failure_reason(const std::exception& e) {
  // The system's words for the cause ("Permission denied", "Read-only file system", ...).
  if (const auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e))
    return QString::fromStdString(fe->code().message());
  return QString::fromStdString(e.what());
}

QString save_failure_text(const QString& path, const std::exception& e) {
  const QString folder = QDir::toNativeSeparators(QFileInfo(path).absolutePath());
  // Both values go into one arg() call: chained calls would also replace a "%2" that is part of
  // the folder's name.
  return QString("The wallet could not be saved in the folder %1\n\nReason: %2\n\nChoose another location.")
      .arg(folder, failure_reason(e));
}

}  // namespace zut
