// Payment links from a second start of the program (a click on a link in the browser) to the
// window already running: a local socket in a folder only this user can enter, one per network.
// The second process sends one link on one line; the window answers "ok" or "error: REASON".
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <set>

#include "core/crypto.h"

class QLocalServer;
class QLocalSocket;

namespace zut {

// Connections the window reads at once; one more is closed unread.
inline constexpr int MAX_HANDOFF_CONNECTIONS = 8;
// How long either end waits for the other before it gives up.
inline constexpr int HANDOFF_TIMEOUT_MS = 10'000;

// The hand-off socket's path for `network`: in $XDG_RUNTIME_DIR/zut-wallet, or without that in
// /tmp/zut-wallet-UID, the folder made (mode 0700) when missing. InvalidValue with the reason when
// the folder is a symbolic link, not a folder, not this user's, or open to others, or when a
// file in the socket's place is not this user's socket.
QString handoff_socket_path(const NetworkParams& network = active_network());

// The window's end, in the GUI thread: each link a client of this user sends goes to `on_link`,
// which says whether it was taken (false: too many wait already).
class LinkServer : public QObject {
  Q_OBJECT

 public:
  explicit LinkServer(std::function<bool(const QString&)> on_link, QObject* parent = nullptr);
  // Listens at `path`. False, with the reason, when another window listens there or it cannot.
  bool listen(const QString& path, QString* error);
  QString path() const;

 private:
  void _accept();
  void _read(QLocalSocket* socket);
  void _answer(QLocalSocket* socket, const QByteArray& answer);

  std::function<bool(const QString&)> _on_link;
  QLocalServer* _server;
  std::set<QLocalSocket*> _open;
};

enum class HandOff { delivered, no_window };

// The second process's end: hands `link` to the window listening at `path`. no_window when none
// listens; InvalidValue with the reason when the window refused the link or did not answer.
HandOff hand_off_link(const QString& path, const QString& link, int timeout_ms = HANDOFF_TIMEOUT_MS);

}  // namespace zut
