// How the window writes amounts, kinds and failures, and its plain-text message box.
#pragma once

#include <QMessageBox>
#include <QString>
#include <cstdint>
#include <exception>

#include "core/crypto.h"

class QWidget;

namespace zut {

// Coins with the given number of decimals, no unit, as the core's coins_text writes them.
QString format_coins(int64_t amount, int decimals = 8);
QString format_unconfirmed(int64_t amount);
// Thousands separated by commas: 50000 → "50,000".
QString with_commas(int64_t n);
// "Legacy", "SegWit" or "PQ".
QString kind_label(AddressKind kind);
// How the network's addresses of a kind begin, for hints: "R", "zut1q", "zut1z" on the main
// network.
QString address_start(AddressKind kind, const NetworkParams& network = active_network());
// The network's activation height as the texts write it: "50,000".
QString pq_height_text();

// The cause of a failed write in plain words: the system's for a file error, else the message.
QString failure_reason(const std::exception& e);
// Why a new wallet could not be written at `path`: the folder and the cause in plain words.
QString save_failure_text(const QString& path, const std::exception& e);

// Modal message box that shows its text as plain text (texts from files and the core are never
// markup).
void show_message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);

}  // namespace zut
