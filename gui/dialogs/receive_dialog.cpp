// The receive dialog, its QR code and the window's receive action.
#include "gui/dialogs/receive_dialog.h"

#include <qrencode.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QStringList>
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
#include "gui/format.h"
#include "gui/services.h"

namespace zut {

namespace {

constexpr int QR_BORDER = 2;      // quiet border, in modules
constexpr int QR_MODULE_PX = 10;  // each module is drawn as a 10 × 10 square

// The longest address text: a Bech32 or Bech32m address with a 20-byte program.
constexpr int ADDRESS_CHARS = 43;

const char* const USED_ADDRESS_TIP =
    "Used: this address has been paid before. A fresh one keeps your payments apart from each other.";
const char* const EXPOSED_ADDRESS_TIP =
    "Key exposed: this address has spent before, so its public key is on the chain and a quantum computer could "
    "derive its private key. Coins paid to it again are at that risk.";

std::atomic<bool> qr_encoder_enabled{true};

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

const char* const QR_UNAVAILABLE_TEXT =
    "QR code unavailable\n"
    "The QR-code encoder (libqrencode) is missing.\n"
    "Install it with: sudo apt install libqrencode4";

const char* const QR_TOO_LONG_TEXT =
    "QR code unavailable\n"
    "The payment link is too long for a QR code:\n"
    "shorten the label or the message.";

const char* const RECEIVE_USED_MARK = " · used";
const char* const RECEIVE_EXPOSED_MARK = " · exposed";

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

ReceiveDialog::ReceiveDialog(const QString& address, ZUTWallet& wallet_, QWidget* parent, std::set<std::string> exposed)
    : QDialog(parent), wallet(wallet_), _exposed(std::move(exposed)) {
  _setup_ui(address);
  _apply_theme();
}

void ReceiveDialog::_setup_ui(const QString& wanted_address) {
  setWindowTitle("Receive ZUT");
  setMinimumWidth(380);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(12);
  layout->addWidget(new QLabel("Receive address:", this));

  // Each item: the address as its data, and a mark in its text once it has history.
  struct Item {
    QString address;
    const char* mark = nullptr;
  };
  std::vector<Item> items;
  int current = -1;
  QString address = wanted_address;
  {
    // The phrase cannot bring a post-quantum key back: one that no save holds is never offered.
    const std::vector<std::string> unsaved = wallet.unsaved_addresses(AddressKind::p2pq);
    const std::set<std::string> withheld(unsaved.begin(), unsaved.end());
    const std::string wanted = address.toStdString();
    if (withheld.count(wanted)) address.clear();
    for (const AddressInfo& info : wallet.addresses()) {
      if (info.is_change || withheld.count(info.address)) continue;
      if (current < 0 && info.address == wanted) current = static_cast<int>(items.size());
      const char* mark = _exposed.count(info.address)                           ? RECEIVE_EXPOSED_MARK
                         : !wallet._get_history_for_sh(info.scripthash).empty() ? RECEIVE_USED_MARK
                                                                                : nullptr;
      items.push_back({QString::fromStdString(info.address), mark});
    }
  }
  if (items.empty() && !address.isEmpty()) {
    items.push_back({address});
    current = 0;
  } else if (address.isEmpty() && !items.empty()) {
    address = items.front().address;
    current = 0;
  }
  addr_combo = new QComboBox(this);
  // Measuring every item (for the combo's width and the list's layout) is what makes a large
  // wallet's dialog slow to open: a width in characters, that of the longest address kind and
  // mark, and the height of one item serve them all.
  const bool marked = std::any_of(items.begin(), items.end(), [](const Item& i) { return i.mark != nullptr; });
  addr_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  addr_combo->setMinimumContentsLength(ADDRESS_CHARS + (marked ? QString(RECEIVE_EXPOSED_MARK).size() : 0));
  if (auto* list = qobject_cast<QListView*>(addr_combo->view())) list->setUniformItemSizes(true);
  for (const Item& item : items) {
    addr_combo->addItem(item.mark ? item.address + item.mark : item.address, item.address);
    if (item.mark)
      addr_combo->setItemData(addr_combo->count() - 1,
                              item.mark == RECEIVE_EXPOSED_MARK ? EXPOSED_ADDRESS_TIP : USED_ADDRESS_TIP,
                              Qt::ToolTipRole);
  }
  if (current >= 0) addr_combo->setCurrentIndex(current);
  // Connected only now, so that filling and preselecting draw nothing.
  connect(addr_combo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int index) {
    if (index >= 0) _update_qr(addr_combo->itemData(index).toString());
  });
  layout->addWidget(addr_combo);

  qr_label = new QLabel(this);
  qr_label->setObjectName("qrLabel");
  qr_label->setAlignment(Qt::AlignCenter);
  qr_label->setMinimumHeight(QR_SIZE);
  qr_label->setAccessibleName("QR code of the address");
  layout->addWidget(qr_label);

  auto* row = new QHBoxLayout;
  addr_edit = new QLineEdit(this);
  addr_edit->setObjectName("addrEdit");
  addr_edit->setReadOnly(true);
  copy_btn = new QPushButton("Copy", this);
  connect(copy_btn, &QPushButton::clicked, this, &ReceiveDialog::_copy);
  row->addWidget(addr_edit);
  row->addWidget(copy_btn);
  layout->addLayout(row);

  // The request, under the address it is for.
  auto* request = new QFormLayout;
  auto field = [&](const char* name, int max_chars) {
    auto* edit = new QLineEdit(this);
    edit->setObjectName(name);
    edit->setPlaceholderText("optional");
    if (max_chars > 0) edit->setMaxLength(max_chars);
    connect(edit, &QLineEdit::textChanged, this, [this] { _redraw(); });
    return edit;
  };
  amount_edit = field("amountEdit", 0);
  amount_edit->setPlaceholderText("optional, e.g. 0.5");
  label_edit = field("labelEdit", REQUEST_LABEL_CHARS);
  message_edit = field("messageEdit", REQUEST_MESSAGE_CHARS);
  request->addRow("Amount (ZUT):", amount_edit);
  request->addRow("Label:", label_edit);
  request->addRow("Message:", message_edit);
  layout->addLayout(request);
  request_note = new QLabel(this);
  request_note->setObjectName("requestNote");
  request_note->setTextFormat(Qt::PlainText);
  request_note->setWordWrap(true);
  request_note->hide();
  layout->addWidget(request_note);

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

QString ReceiveDialog::request_label() const { return label_edit->text().trimmed(); }

void ReceiveDialog::_update_qr(const QString& address) {
  _address = address;
  const auto info = wallet.get_address_info(address.toStdString());
  backup_reminder->setVisible(info && info->addr_type == AddressKind::p2pq &&
                              !wallet.is_backed_up(address.toStdString()));
  _redraw();
}

std::optional<PaymentUri> ReceiveDialog::_request() const {
  const QString amount = amount_edit->text().trimmed(), label = label_edit->text(), message = message_edit->text();
  if (amount.isEmpty() && label.isEmpty() && message.isEmpty()) return std::nullopt;
  PaymentUri uri{_address.toStdString(), std::nullopt, std::nullopt, std::nullopt};
  if (!amount.isEmpty()) {
    uri.amount = parse_amount(amount.toStdString());
    if (!uri.amount) throw InvalidValue("Amount: a number of coins with at most 8 decimals, such as 0.5");
  }
  if (!label.isEmpty()) uri.label = label.toStdString();
  if (!message.isEmpty()) uri.message = message.toStdString();
  // Read back by the rules every payer's wallet applies: an amount of 0 or above the supply.
  parse_payment_uri(make_payment_uri(uri), wallet.network);
  return uri;
}

std::optional<QString> ReceiveDialog::_copy_text() const {
  try {
    const auto request = _request();
    return request ? QString::fromStdString(make_payment_uri(*request)) : _address;
  } catch (const InvalidValue&) {
    return std::nullopt;
  }
}

void ReceiveDialog::_redraw() {
  const QString& address = _address;
  std::optional<PaymentUri> request;
  QString problem;
  try {
    request = _request();
  } catch (const InvalidValue& e) {
    problem = QString::fromStdString(e.what());
  }
  request_note->setText(problem);
  request_note->setVisible(!problem.isEmpty());
  copy_btn->setEnabled(problem.isEmpty());
  // The field shows what Copy copies; while the request makes no link, the address it is for.
  addr_edit->setText(_copy_text().value_or(address));
  addr_edit->setCursorPosition(0);  // from its start: the address comes first
  if (!problem.isEmpty()) {
    // No image of a link that says something else than was typed.
    qr_label->setPixmap({});
    qr_label->setText("No QR code until the request\nbelow is corrected");
    return;
  }
  const QString shown = request ? QString::fromStdString(make_payment_uri(*request, true)) : address;
  if (auto pixmap = make_qr_pixmap(shown, QR_SIZE)) {
    qr_label->setText({});
    qr_label->setPixmap(*pixmap);
  } else {
    qr_label->setPixmap({});
    qr_label->setText(request && make_qr_pixmap(address, QR_SIZE) ? QR_TOO_LONG_TEXT : QR_UNAVAILABLE_TEXT);
  }
}

void ReceiveDialog::_copy() {
  const std::optional<QString> text = _copy_text();
  if (!text) return;  // Copy is off meanwhile; the note says why
  QApplication::clipboard()->setText(*text);
  show_copied(copy_btn);
  hint_label->setText(*text != _address ? "✓ Payment link copied to clipboard" : "✓ Address copied to clipboard");
  // A child of the dialog: when the dialog goes first, the timer goes with it. Each copy has
  // its own timer, and the first to fire clears the hint.
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  connect(timer, &QTimer::timeout, hint_label, &QLabel::clear);
  connect(timer, &QTimer::timeout, timer, &QObject::deleteLater);
  timer->start(COPY_HINT_MS);
}

void ReceiveDialog::start(WalletServices& services, const std::optional<std::string>& selected, QWidget* parent) {
  ZUTWallet* wallet = services.wallet();
  if (!wallet) return;
  std::optional<QString> address;
  if (selected) address = QString::fromStdString(*selected);
  if (!address) {
    const uint32_t index_before = wallet->receive_index();
    address = QString::fromStdString(wallet->get_receive_address());
    // New addresses were derived: write them now, or an address shown to a payer could be
    // missing from the file after a restart.
    if (wallet->receive_index() != index_before) {
      services._save_wallet_async();
      services._refresh_ui();
    }
  }
  std::set<std::string> exposed;
  for (const AddressRow& row : services.figures().figures().addresses)
    if (row.exposed) exposed.insert(row.address);
  ReceiveDialog dialog(*address, *wallet, parent, std::move(exposed));
  dialog.exec();
  // The label the user typed for the request names the address in the wallet as well.
  const QString label = dialog.request_label();
  const std::string shown = dialog.shown_address().toStdString();
  const std::string before = wallet->address_label(shown);
  if (label.isEmpty() || label.toStdString() == before) return;
  if (!services._set_label(LabelKind::addr, shown, label)) return;
  if (!before.empty())
    services._log(QString::fromStdString("Label of " + shown + " replaced; it was: " + before), palette::SECONDARY);
  services._refresh_ui();
}

}  // namespace zut
