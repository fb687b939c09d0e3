// Address management: "+" and "−" on the wallet page. GUI thread only.
#include <QAction>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "gui/window.h"

namespace zut {

QString kind_label(AddressKind kind) {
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
    case AddressKind::p2wpkh: return QString::fromStdString(segwit + "1q");
    case AddressKind::p2pq: return QString::fromStdString(network.pq_hrp.value_or(segwit) + "1z");
    case AddressKind::p2pkh: break;
  }
  // Under the version bytes of these networks every hash gives the same first character.
  return QString::fromStdString(base58check_encode(network.p2pkh_prefix, Bytes(20, 0)).substr(0, 1));
}

namespace {

QString locked_text(int64_t remaining) {
  return "Unlocks at block 50,000 (" + with_commas(remaining) + " blocks remaining)";
}

// ZUT Wallet brings its own module; a system liboqs serves as well.
const char* const PQ_LIB_TOOLTIP =
    "The post-quantum library (ML-DSA-44) is not installed\n"
    "Reinstall ZUT Wallet, which brings libzut_mldsa44.so, or install liboqs";
const char* const PQ_LIB_TITLE = "Post-quantum library required";
const char* const PQ_LIB_TEXT =
    "PQ addresses need the ML-DSA-44 post-quantum signature library, which could not be found.\n\n"
    "ZUT Wallet brings its own copy, libzut_mldsa44.so. Reinstall ZUT Wallet (the package puts it in "
    "/usr/lib/zut-wallet/); if you built ZUT Wallet yourself, keep libzut_mldsa44.so in the same folder "
    "as zut-wallet. liboqs 0.12 or newer works as well.\n\n"
    "Then try again; there is no need to restart.";

}  // namespace

void ZUTWalletWindow::_on_new_addr_clicked() {
  if (_addr_filter) {
    _try_new_address(*_addr_filter);
    return;
  }
  const bool unlocked = _pq_unlocked;
  const bool lib_ok = _pq_lib_ok;
  const int64_t remaining = _pq_remaining;

  QMenu menu(this);
  menu.setToolTipsVisible(true);
  struct Entry {
    QString text;
    AddressKind kind;
    bool enabled;
    QString tooltip;
  };
  const Entry entries[] = {
      {"+ Legacy  " + address_start(AddressKind::p2pkh) + "...", AddressKind::p2pkh, true,
       "Classic address — fast, lightweight transactions"},
      {"+ SegWit  " + address_start(AddressKind::p2wpkh) + "...", AddressKind::p2wpkh, unlocked,
       unlocked ? QString("SegWit address — active") : locked_text(remaining)},
      {"+ PQ  " + address_start(AddressKind::p2pq) + "...", AddressKind::p2pq, unlocked && lib_ok,
       !unlocked ? locked_text(remaining)
       : !lib_ok ? QString(PQ_LIB_TOOLTIP)
                 : QString("Post-Quantum address (ML-DSA-44) — quantum-resistant savings")},
  };
  for (const auto& e : entries) {
    QAction* action = menu.addAction(e.text);
    action->setEnabled(e.enabled);
    action->setToolTip(e.tooltip);
    connect(action, &QAction::triggered, this, [this, kind = e.kind] { _new_address(kind); });
  }
  menu.exec(btn_new_addr->mapToGlobal(btn_new_addr->rect().bottomLeft()));
}

void ZUTWalletWindow::_try_new_address(AddressKind addr_type) {
  if ((addr_type == AddressKind::p2wpkh || addr_type == AddressKind::p2pq) && !_pq_unlocked) {
    show_message(this, QMessageBox::Information, "Not yet available",
                 "SegWit and PQ addresses unlock at block 50,000\n(" + with_commas(_pq_remaining) +
                     " blocks remaining)");
    return;
  }
  if (addr_type == AddressKind::p2pq && !_pq_lib_ok) {
    show_message(this, QMessageBox::Information, PQ_LIB_TITLE, PQ_LIB_TEXT);
    return;
  }
  _new_address(addr_type);
}

void ZUTWalletWindow::_new_address(AddressKind addr_type) {
  if (!wallet) return;
  if (addr_type == AddressKind::p2pq) return _new_pq_address();
  // Legacy and SegWit keys come back from the phrase: shown at once, saved behind.
  try {
    const size_t before = wallet->address_count();
    const std::string address = wallet->new_address(addr_type, false);
    // New entries go to the end of the book; the first of a kind makes a batch of both chains.
    std::vector<std::string> made;
    const std::vector<AddressInfo> book = wallet->addresses();
    for (size_t i = before; i < book.size(); ++i) made.push_back(book[i].address);
    _log("New " + kind_label(addr_type) + " address: " + QString::fromStdString(address), palette::GREEN);
    _save_wallet_async();
    _refresh_ui();
    _check_new_addresses(made);
  } catch (const std::exception& e) {
    // Whatever was made before the failure stays in the wallet.
    show_message(this, QMessageBox::Warning, "Error", QString::fromStdString(e.what()));
  }
}

void ZUTWalletWindow::_check_new_addresses(const std::vector<std::string>& addresses) {
  if (bridge->check_addresses(addresses)) _checking_addrs.insert(addresses.begin(), addresses.end());
}

void ZUTWalletWindow::_on_addresses_checked(const QStringList& addresses) {
  for (const QString& a : addresses) _checking_addrs.erase(a.toStdString());
}

// The phrase cannot bring a post-quantum key back: the address is shown only once a write that
// holds its key has finished, and a failed write drops it again before anyone has seen it.
void ZUTWalletWindow::_new_pq_address() {
  std::string address;
  std::vector<std::string> made;  // the first one makes a batch of both chains
  try {
    const std::vector<std::string> before = wallet->unsaved_addresses(AddressKind::p2pq);
    address = wallet->new_address(AddressKind::p2pq, false);
    const std::set<std::string> known(before.begin(), before.end());
    for (auto& a : wallet->unsaved_addresses(AddressKind::p2pq))
      if (!known.count(a)) made.push_back(std::move(a));
  } catch (const std::exception& e) {
    show_message(this, QMessageBox::Warning, "Error", QString::fromStdString(e.what()));
    return;
  }
  _save_wallet_async([this, w = wallet.get(), address, made](const QString& error) {
    if (wallet.get() != w) return;
    // Another save of the same book may have written the key first.
    if (w->is_on_disk(address)) {
      _log("New PQ address: " + QString::fromStdString(address), palette::GREEN);
      _refresh_ui();
      _check_new_addresses(made);
      return;
    }
    w->discard_unsaved(made);
    _refresh_ui();
    const QString reason = error.isEmpty() ? QString("The new address was dropped before the file held it") : error;
    QMessageBox box(QMessageBox::Warning, "Error",
                    "The new post-quantum address was not kept: its key could not be written to the wallet "
                    "file, and the recovery phrase cannot bring it back.\n\nReason: " +
                        reason + "\n\nSave the wallet as a new file to keep new keys.",
                    QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    QPushButton* save_as = box.addButton("Save the wallet as…", QMessageBox::ActionRole);
    box.exec();
    if (box.clickedButton() == save_as) _save_wallet_as();
  });
}

void ZUTWalletWindow::_on_del_addr_clicked() {
  if (!wallet) return;
  const QModelIndexList selected = addr_table->selectionModel()->selectedRows();
  if (selected.isEmpty()) {
    show_message(this, QMessageBox::Information, "No selection", "Select an address in the list to delete.");
    return;
  }
  const int row = selected.first().row();
  if (row < 0 || row >= static_cast<int>(_addr_rows.size())) return;
  const std::string address = _addr_rows[row];
  const std::optional<AddressInfo> info = wallet->get_address_info(address);
  if (!info) return;

  const auto balances = wallet->balances();
  const auto record = balances.find(info->scripthash);
  const Balance balance = record == balances.end() ? Balance{} : record->second;
  bool has_outputs = false;
  for (const UTXO& u : wallet->utxos()) has_outputs = has_outputs || u.address == address;
  const bool used = !wallet->_get_history_for_sh(info->scripthash).empty();
  if (balance.confirmed != 0 || balance.unconfirmed != 0 || has_outputs || used) {
    show_message(this, QMessageBox::Warning, "Cannot delete",
                 "This address holds funds or has transaction history (" +
                     format_coins(balance.confirmed + balance.unconfirmed) +
                     " ZUT).\n\nOnly unused addresses (zero balance and no history) can be deleted, to "
                     "prevent loss of coins.");
    return;
  }

  if (!info->is_change) {
    int receiving = 0;
    for (const AddressInfo& a : wallet->addresses())
      if (!a.is_change && a.addr_type == info->addr_type) ++receiving;
    if (receiving <= 1) {
      show_message(this, QMessageBox::Warning, "Cannot delete",
                   "This is the only receiving address of its type.\n"
                   "Create another one first if you want to remove this.");
      return;
    }
  }

  // Empty balance, outputs and history mean nothing until the server has answered for the
  // address in this run; erasing a key on that guess can lose coins for good.
  if (!wallet->_is_synced(info->scripthash)) {
    show_message(this, QMessageBox::Warning, "Cannot delete",
                 _checking_addrs.count(address)
                     ? QString("Checking this address with the server…")
                     : QString("The history of this address is not known yet.\n"
                               "Connect to the network and wait for the synchronisation to finish, then try again."));
    return;
  }

  const QString label = kind_label(info->addr_type);
  QString question = "Delete this " + label + " address?\n\n" + QString::fromStdString(address);
  if (info->addr_type == AddressKind::p2pq)
    question += "\n\n⚠ The post-quantum private key will be erased permanently — it cannot be recovered from the seed.";
  QMessageBox box(QMessageBox::Question, "Delete address", question, QMessageBox::Yes | QMessageBox::No, this);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::No);
  if (box.exec() != QMessageBox::Yes) return;

  try {
    wallet->remove_address(address);
    _log("Deleted " + label + " address: " + QString::fromStdString(address), palette::ORANGE);
    _save_wallet_async();
    _refresh_ui();
  } catch (const std::exception& e) {
    show_message(this, QMessageBox::Warning, "Error", QString::fromStdString(e.what()));
  }
}

}  // namespace zut
