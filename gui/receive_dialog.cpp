// The receive dialog, its QR code and the window's receive action.
#include "gui/receive_dialog.h"

#include <qrencode.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHBoxLayout>
#include <QImage>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QStringList>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "core/wallet.h"
#include "gui/feedback.h"
#include "gui/theme.h"
#include "gui/window.h"

namespace zut {

namespace {

constexpr int QR_BORDER = 2;      // quiet border, in modules
constexpr int QR_MODULE_PX = 10;  // each module is drawn as a 10 × 10 square

// The longest address text: a Bech32 or Bech32m address with a 20-byte program.
constexpr int ADDRESS_CHARS = 43;

std::atomic<bool> qr_encoder_enabled{true};

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

const char* const QR_UNAVAILABLE_TEXT =
    "QR code unavailable\n"
    "The QR-code encoder (libqrencode) is missing.\n"
    "Install it with: sudo apt install libqrencode4";

void _set_qr_encoder_enabled(bool enabled) { qr_encoder_enabled = enabled; }

std::optional<QPixmap> make_qr_pixmap(const QString& data, int size) {
  if (!qr_encoder_enabled || size <= 0) return std::nullopt;
  try {
    const QByteArray text = data.toUtf8();
    // Version 0 lets the encoder pick the smallest symbol that holds the text.
    std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString(text.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    if (!code || code->width <= 0) return std::nullopt;

    const int modules = code->width;
    const int side = (modules + 2 * QR_BORDER) * QR_MODULE_PX;
    const int stride = side * 3;
    std::vector<uint8_t> rgb(static_cast<size_t>(stride) * side, 0xff);
    for (int y = 0; y < modules; ++y) {
      for (int x = 0; x < modules; ++x) {
        if (!(code->data[y * modules + x] & 1)) continue;  // bit 0 set: a dark module
        const int px = (x + QR_BORDER) * QR_MODULE_PX;
        const int py = (y + QR_BORDER) * QR_MODULE_PX;
        for (int dy = 0; dy < QR_MODULE_PX; ++dy) {
          uint8_t* row = rgb.data() + static_cast<size_t>(py + dy) * stride + px * 3;
          std::fill(row, row + QR_MODULE_PX * 3, uint8_t{0});
        }
      }
    }
    // copy(): the image must own its pixels, the buffer goes away with this function.
    QImage image = QImage(rgb.data(), side, side, stride, QImage::Format_RGB888).copy();
    if (image.isNull()) return std::nullopt;
    QPixmap pixmap = QPixmap::fromImage(image);
    if (pixmap.isNull()) return std::nullopt;
    QPixmap scaled = pixmap.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (scaled.isNull()) return std::nullopt;
    return scaled;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

ReceiveDialog::ReceiveDialog(const QString& address, ZUTWallet& wallet_, QWidget* parent)
    : QDialog(parent), wallet(wallet_) {
  _setup_ui(address);
  _apply_theme();
}

void ReceiveDialog::_setup_ui(const QString& wanted_address) {
  setWindowTitle("Receive ZUT");
  setMinimumWidth(380);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(12);
  layout->addWidget(new QLabel("Receive address:", this));

  QStringList items;
  int current = -1;
  QString address = wanted_address;
  {
    // The phrase cannot bring a post-quantum key back: one that no save holds is never offered.
    const std::vector<std::string> unsaved = wallet.unsaved_addresses(AddressKind::p2pq);
    const std::set<std::string> withheld(unsaved.begin(), unsaved.end());
    const std::string wanted = address.toStdString();
    if (withheld.count(wanted)) address.clear();
    const std::vector<std::string> receiving = wallet.get_all_addresses();
    items.reserve(static_cast<int>(receiving.size()));
    for (const std::string& a : receiving) {
      if (withheld.count(a)) continue;
      if (current < 0 && a == wanted) current = items.size();
      items << QString::fromStdString(a);
    }
  }
  if (items.isEmpty() && !address.isEmpty()) {
    items << address;
    current = 0;
  } else if (address.isEmpty() && !items.isEmpty()) {
    address = items.front();
    current = 0;
  }
  addr_combo = new QComboBox(this);
  // Measuring every item (for the combo's width and the list's layout) is what makes a large
  // wallet's dialog slow to open: a width in characters, that of the longest address kind, and
  // the height of one item serve them all.
  addr_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  addr_combo->setMinimumContentsLength(ADDRESS_CHARS);
  if (auto* list = qobject_cast<QListView*>(addr_combo->view())) list->setUniformItemSizes(true);
  addr_combo->addItems(items);
  if (current >= 0) addr_combo->setCurrentIndex(current);
  // Connected only now, so that filling and preselecting draw nothing.
  connect(addr_combo, &QComboBox::currentTextChanged, this, &ReceiveDialog::_update_qr);
  layout->addWidget(addr_combo);

  qr_label = new QLabel(this);
  qr_label->setObjectName("qrLabel");
  qr_label->setAlignment(Qt::AlignCenter);
  qr_label->setMinimumHeight(QR_SIZE);
  qr_label->setAccessibleName("QR code of the address");
  layout->addWidget(qr_label);

  auto* row = new QHBoxLayout;
  addr_edit = new QLineEdit(address, this);
  addr_edit->setObjectName("addrEdit");
  addr_edit->setReadOnly(true);
  copy_btn = new QPushButton("Copy", this);
  connect(copy_btn, &QPushButton::clicked, this, &ReceiveDialog::_copy);
  row->addWidget(addr_edit);
  row->addWidget(copy_btn);
  layout->addLayout(row);

  hint_label = new QLabel(this);
  hint_label->setObjectName("hintLabel");
  hint_label->setAlignment(Qt::AlignCenter);
  layout->addWidget(hint_label);

  // The phrase cannot bring such a key back: until a backup holds it, this file is its only copy.
  backup_reminder = new QLabel("This post-quantum key is in no backup yet: back up the wallet file", this);
  backup_reminder->setObjectName("backupReminder");
  backup_reminder->setAlignment(Qt::AlignCenter);
  backup_reminder->setTextFormat(Qt::PlainText);
  // Its line stays when hidden, so the dialog keeps its size from one address to the next.
  QSizePolicy keep = backup_reminder->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  backup_reminder->setSizePolicy(keep);
  layout->addWidget(backup_reminder);

  auto* close_btn = new QPushButton("Close", this);
  close_btn->setObjectName("btnSecondary");
  connect(close_btn, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(close_btn);

  _update_qr(address);
}

void ReceiveDialog::_apply_theme() {
  install_sheet(this, RECEIVE_DIALOG_QSS);
  // Wide enough for a whole address in the sheet's font, so the payer's copy can be compared by eye.
  addr_edit->ensurePolished();
  addr_edit->setMinimumWidth(addr_edit->fontMetrics().horizontalAdvance(QString(ADDRESS_CHARS, '0')) + 26);
}

void ReceiveDialog::_update_qr(const QString& address) {
  const auto info = wallet.get_address_info(address.toStdString());
  backup_reminder->setVisible(info && info->addr_type == AddressKind::p2pq &&
                              !wallet.is_backed_up(address.toStdString()));
  addr_edit->setText(address);
  addr_edit->setCursorPosition(0);  // show the address from its start
  if (auto pixmap = make_qr_pixmap(address, QR_SIZE)) {
    qr_label->setText({});
    qr_label->setPixmap(*pixmap);
  } else {
    qr_label->setPixmap({});
    qr_label->setText(QR_UNAVAILABLE_TEXT);
  }
}

void ReceiveDialog::_copy() {
  QApplication::clipboard()->setText(addr_edit->text());
  show_copied(copy_btn);
  hint_label->setText("✓ Address copied to clipboard");
  // A child of the dialog: when the dialog goes first, the timer goes with it. Each copy has
  // its own timer, and the first to fire clears the hint.
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  connect(timer, &QTimer::timeout, hint_label, &QLabel::clear);
  connect(timer, &QTimer::timeout, timer, &QObject::deleteLater);
  timer->start(COPY_HINT_MS);
}

void ZUTWalletWindow::_receive() {
  if (!wallet) return;
  std::optional<QString> address;
  const QModelIndexList selected = addr_table->selectionModel()->selectedRows();
  if (!selected.isEmpty()) {
    const int row = selected.first().row();
    if (row >= 0 && row < static_cast<int>(_addr_rows.size())) address = QString::fromStdString(_addr_rows[row]);
  }
  if (!address) {
    const uint32_t index_before = wallet->receive_index();
    address = QString::fromStdString(wallet->get_receive_address());
    // New addresses were derived: write them now, or an address shown to a payer could be
    // missing from the file after a restart.
    if (wallet->receive_index() != index_before) {
      _save_wallet_async();
      _refresh_ui();
    }
  }
  ReceiveDialog dialog(*address, *wallet, this);
  dialog.exec();
}

}  // namespace zut
