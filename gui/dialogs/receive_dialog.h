// The receive dialog: one of the wallet's receiving addresses as text and as a QR code.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QString>
#include <optional>
#include <string>

#include "core/crypto/uri.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace zut {

class WalletServices;

class ZUTWallet;

inline constexpr int QR_SIZE = 220;
// How long the copy confirmation stays.
inline constexpr int COPY_HINT_MS = 2000;

// The QR code of data (UTF-8, unchanged) scaled to size × size, or absent when no image can be
// made (the encoder fails or is switched off through the seam below).
std::optional<QPixmap> make_qr_pixmap(const QString& data, int size = QR_SIZE);

// Test seam: false makes make_qr_pixmap behave as on a system without a usable encoder.
void _set_qr_encoder_enabled(bool enabled);

// Shown in place of the QR image when there is none.
extern const char* const QR_UNAVAILABLE_TEXT;
// Shown in place of the QR image of a payment link that no QR code can hold.
extern const char* const QR_TOO_LONG_TEXT;
// Room for label and message, in characters: with every character percent-encoded, a link stays
// well under MAX_URI_LENGTH.
inline constexpr int REQUEST_LABEL_CHARS = 100;
inline constexpr int REQUEST_MESSAGE_CHARS = 200;

// GUI thread only. Reads the wallet, never changes it.
class ReceiveDialog : public QDialog {
  Q_OBJECT

 public:
  ReceiveDialog(const QString& address, ZUTWallet& wallet, QWidget* parent = nullptr);
  // The card's Receive: the selected address, else the first unused one (new ones are saved).
  static void start(WalletServices& services, const std::optional<std::string>& selected, QWidget* parent);

  ZUTWallet& wallet;
  QComboBox* addr_combo = nullptr;
  QLabel* qr_label = nullptr;
  QLineEdit* addr_edit = nullptr;
  QPushButton* copy_btn = nullptr;
  QLabel* hint_label = nullptr;
  // Shown for a post-quantum address that no checked backup holds.
  QLabel* backup_reminder = nullptr;
  // The payment request: while all three are empty, the dialog shows and copies the bare address.
  QLineEdit* amount_edit = nullptr;
  QLineEdit* label_edit = nullptr;
  QLineEdit* message_edit = nullptr;
  // Why the request cannot be made into a link (an amount that does not read); hidden otherwise.
  QLabel* request_note = nullptr;

  void _setup_ui(const QString& address);
  void _apply_theme();
  void _update_qr(const QString& address);
  void _copy();
  // The request of the fields for the shown address: absent while they are all empty; the reason
  // (InvalidValue) when they do not make a link.
  std::optional<PaymentUri> _request() const;
  // The QR code, the note and Copy for the shown address and the fields as they are.
  void _redraw();
};

}  // namespace zut
