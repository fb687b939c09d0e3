// What the window lends the pages and dialogs of an open wallet: the wallet, the session's
// bridge, the figures, the saves of the file, the console and the status bar. GUI thread only.
#pragma once

#include <QString>
#include <functional>
#include <string>

#include "core/wallet.h"
#include "gui/figures.h"

namespace zut {

class AsyncBridge;

class WalletServices {
 public:
  // The open wallet, or null before one is open.
  virtual ZUTWallet* wallet() const = 0;
  virtual AsyncBridge& bridge() const = 0;
  virtual WalletFiguresModel& figures() = 0;
  // Reads the figures again now (the pages redraw from changed()).
  virtual void _refresh_ui() = 0;
  // Saves the wallet file in a saver thread; a failure becomes a console line and the status
  // bar's warning. `done`, when given, runs in the GUI thread once the save has ended, with the
  // save's error text (empty on success).
  virtual void _save_wallet_async(std::function<void(const QString& error)> done = {}) = 0;
  // Asks for a new file, writes the wallet there and makes it the wallet's file.
  virtual void _save_wallet_as() = 0;
  virtual void _log(const QString& message, const QString& color) = 0;
  // The status bar: a text that stays until the next, or one that gives way to the idle text.
  virtual void set_status(const QString& text) = 0;
  virtual void flash_status(const QString& text) = 0;
  virtual void idle_status() = 0;
  // Sets a label and saves; false (after saying why) when the wallet refuses it.
  virtual bool _set_label(LabelKind kind, const std::string& ref, const QString& label) = 0;

 protected:
  ~WalletServices() = default;
};

}  // namespace zut
