/*
 * Passes a payment link from one process of the user to the window already running, over a local
 * socket. Both ends use the path from handoff_socket_path(), which insists on a private folder.
 * The client, hand_off_link(), sends the link as one UTF-8 line; LinkServer collects it in
 * _read(), gives it to the callback and sends back one line before closing. Each end checks the
 * other's uid before any link is taken or sent.
 */
#include "gui/link_handoff.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/crypto/uri.h"

namespace zut {

namespace {

std::string errno_text() { return std::strerror(errno); }

// A folder of this user's alone: checked with lstat, so a link planted in its place is refused.
void check_private_dir(const std::string& dir) {
  // lstat looks at the entry itself, not at a link's target, which is what lets the next test see
  // a link at all.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw InvalidValue("Cannot use the folder " + dir + ": " + errno_text());
  if (S_ISLNK(st.st_mode)) throw InvalidValue("The folder " + dir + " is a symbolic link; payment links do not pass");
  if (!S_ISDIR(st.st_mode)) throw InvalidValue(dir + " is not a folder; payment links do not pass");
  if (st.st_uid != ::getuid())
    throw InvalidValue("The folder " + dir + " belongs to another user (uid " + std::to_string(st.st_uid) +
                       "); payment links do not pass");
  // The mask includes the setuid, setgid and sticky bits, so 2700 is refused as well as 0755.
  if ((st.st_mode & 07777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw InvalidValue("The folder " + dir + " has mode " + mode + ", not 0700; payment links do not pass");
  }
}

// The uid at the other end of a connected local socket, or -1.
long peer_uid(qintptr fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return -1;
  return static_cast<long>(cred.uid);
}

// A closed socket or unreadable credentials give -1, which matches no user, so doubt counts as a
// refusal.
bool same_user(QLocalSocket& socket) { return peer_uid(socket.socketDescriptor()) == static_cast<long>(::getuid()); }

}  // namespace

QString handoff_socket_path(const NetworkParams& network) {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  // Without XDG_RUNTIME_DIR, uid 1000 gets /tmp/zut-wallet-1000.
  const std::string dir = runtime.isEmpty() ? "/tmp/zut-wallet-" + std::to_string(::getuid())
                                            : runtime.toStdString() + "/zut-wallet";
  // A folder that already exists is no failure here; the check below decides whether it may be
  // used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw InvalidValue("Cannot make the folder " + dir + ": " + errno_text());
  check_private_dir(dir);
  const std::string path = dir + "/link-" + network.name + ".sock";
  struct stat st {};
  // A missing socket is fine: the server makes it when it listens.
  if (::lstat(path.c_str(), &st) == 0 && (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()))
    throw InvalidValue(path + " is not this user's socket; payment links do not pass");
  return QString::fromStdString(path);
}

LinkServer::LinkServer(std::function<bool(const QString&)> on_link, QObject* parent)
    : QObject(parent), _on_link(std::move(on_link)), _server(new QLocalServer(this)) {
  // Must be set before listen(), which applies the access rights when it creates the socket.
  _server->setSocketOptions(QLocalServer::UserAccessOption);
  _server->setMaxPendingConnections(MAX_HANDOFF_CONNECTIONS);
  connect(_server, &QLocalServer::newConnection, this, &LinkServer::_accept);
}

QString LinkServer::path() const { return _server->fullServerName(); }

bool LinkServer::listen(const QString& path, QString* error) {
  {
    // A socket left by a window that ended is removed; a live one belongs to another window.
    QLocalSocket probe;
    probe.connectToServer(path);
    if (probe.waitForConnected(1000)) {
      if (error) *error = "another window already takes payment links";
      return false;
    }
  }
  // Only after the probe found nobody: removing first would cut a live window off from its own
  // socket file.
  QLocalServer::removeServer(path);
  if (_server->listen(path)) return true;
  if (error) *error = _server->errorString();
  return false;
}

void LinkServer::_accept() {
  // One signal may stand for several waiting connections, so the queue is emptied.
  while (QLocalSocket* socket = _server->nextPendingConnection()) {
    // Only this user's processes may hand links over; the folder's mode says so too.
    if (_open.size() >= static_cast<size_t>(MAX_HANDOFF_CONNECTIONS) || !same_user(*socket)) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    _open.insert(socket);
    // Room for the longest link, its newline and one byte more, so a client cannot fill memory.
    socket->setReadBufferSize(static_cast<qint64>(MAX_URI_LENGTH) + 2);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { _read(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
      _open.erase(socket);
      socket->deleteLater();
    });
    // A client that sends nothing does not hold its place for ever.
    QTimer::singleShot(HANDOFF_TIMEOUT_MS, socket, [socket] { socket->abort(); });
    // Bytes may have arrived before readyRead was connected, and no signal would come for them.
    _read(socket);
  }
}

void LinkServer::_read(QLocalSocket* socket) {
  if (!_open.count(socket) || socket->property("answered").toBool()) return;
  // Peeked, not read, so the parts add up in the buffer: after "abc" the request is incomplete,
  // and when "def\n" follows, the next peek sees "abcdef\n" whole.
  const QByteArray received = socket->peek(static_cast<qint64>(MAX_URI_LENGTH) + 2);
  const HandoffRequest r = read_handoff_request(std::string_view(received.constData(), received.size()));
  switch (r.kind) {
    case HandoffRequest::Kind::incomplete: return;
    case HandoffRequest::Kind::refused: return _answer(socket, QByteArray::fromStdString(r.text));
    case HandoffRequest::Kind::link:
      return _answer(socket, _on_link(QString::fromStdString(r.text))
                                 ? QByteArray(HANDOFF_OK.data(), HANDOFF_OK.size())
                                 : "error: too many payment links are waiting in the window");
  }
}

void LinkServer::_answer(QLocalSocket* socket, const QByteArray& answer) {
  // Marked before writing, so a readyRead that comes while the socket closes brings no second
  // answer.
  socket->setProperty("answered", true);
  socket->write(answer + "\n");
  socket->flush();
  socket->disconnectFromServer();
}

HandOff hand_off_link(const QString& path, const QString& link, int timeout_ms) {
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(timeout_ms)) {
    const auto e = socket.error();
    // No socket file, or one left behind with nobody listening: both mean that no window runs.
    // Other errors throw, since a window may be there.
    if (e == QLocalSocket::ServerNotFoundError || e == QLocalSocket::ConnectionRefusedError) return HandOff::no_window;
    throw InvalidValue("Could not reach the running window: " + socket.errorString().toStdString());
  }
  // Checked before the write, so the link never reaches another user's process.
  if (!same_user(socket)) throw InvalidValue("The window at " + path.toStdString() + " is another user's");
  socket.write(link.toUtf8() + "\n");
  if (!socket.waitForBytesWritten(timeout_ms)) throw InvalidValue("The running window did not take the link");
  QByteArray answer;
  // Ends at a newline, at 1024 bytes, or when a wait fails; the timeout counts for each wait, not
  // for the whole answer. Whatever came is judged below, and delivered is returned only if that
  // check does not throw.
  while (!answer.contains('\n') && answer.size() < 1024) {
    if (!socket.bytesAvailable() && !socket.waitForReadyRead(timeout_ms)) break;
    answer += socket.read(1024 - answer.size());
  }
  check_handoff_answer(std::string_view(answer.constData(), answer.size()));
  return HandOff::delivered;
}

}  // namespace zut
