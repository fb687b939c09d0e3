// The receive dialog: one of the wallet's receiving addresses as text and as a QR code.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QString>
#include <optional>
#include <set>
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

// Marks of the address list's items: an address with history, one whose key is on the chain.
extern const char* const RECEIVE_USED_MARK;
extern const char* const RECEIVE_EXPOSED_MARK;

// GUI thread only. Reads the wallet, never changes it: the caller keeps what the user typed.
class ReceiveDialog : public QDialog {
  Q_OBJECT

 public:
  // The card's Receive: the selected address, else the first unused one (new ones are saved);
  // a label typed for the request labels the address once the dialog closes.
  static void start(WalletServices& services, const std::optional<std::string>& selected, QWidget* parent);
  // `exposed`: the wallet's addresses that revealed their key, marked in the list.
  ReceiveDialog(const QString& address, ZUTWallet& wallet, QWidget* parent = nullptr,
                std::set<std::string> exposed = {});

  // The address the dialog is for, whatever the field beside Copy shows.
  QString shown_address() const { return _address; }
  // The label typed for the request, without surrounding spaces; empty when none.
  QString request_label() const;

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
  // Shows `address`: the field, the QR code and the backup reminder.
  void _update_qr(const QString& address);
  void _copy();
  // The request of the fields for the shown address: absent while they are all empty; the reason
  // (InvalidValue) when they do not make a link.
  std::optional<PaymentUri> _request() const;
  // What Copy puts on the clipboard: the payment link, or the bare address without a request;
  // absent while the request does not make a link.
  std::optional<QString> _copy_text() const;
  // The field, the QR code, the note and Copy for the shown address and the fields as they are.
  void _redraw();

  QString _address;
  const std::set<std::string> _exposed;
};

}  // namespace zut
