// The page shown while no wallet is open: create, restore or open one. GUI thread only.
#pragma once

#include <QWidget>

class QPushButton;

namespace zut {

class WelcomePage : public QWidget {
  Q_OBJECT

 public:
  explicit WelcomePage(QWidget* parent = nullptr);

  QPushButton* create_button() const { return _create; }
  QPushButton* restore_button() const { return _restore; }
  QPushButton* open_button() const { return _open; }

 signals:
  void create_requested();
  void restore_requested();
  void open_requested();

 private:
  QPushButton* _create = nullptr;
  QPushButton* _restore = nullptr;
  QPushButton* _open = nullptr;
};

}  // namespace zut
