/*
 * Lays out the logo, titles and three buttons in one centred column, and turns each button's click
 * into a signal of the page, leaving the action itself to whoever is connected.
 */
#include "gui/pages/welcome_page.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/app.h"
#include "gui/theme.h"

namespace zut {

WelcomePage::WelcomePage(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setAlignment(Qt::AlignCenter);
  layout->setSpacing(20);

  // Both helpers append to the layout at once, so the order of the calls below is the order on the
  // page.
  auto centred_label = [&](const QString& text, const char* name) {
    auto* label = new QLabel(text, this);
    label->setObjectName(name);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    return label;
  };
  // Without a logo no label is added, and the column starts with the title.
  if (auto pm = get_logo_pixmap(96)) centred_label({}, "welcomeLogo")->setPixmap(*pm);
  centred_label("ZUT Wallet", "welcomeTitle");
  centred_label("Post-Quantum Cryptocurrency Wallet", "welcomeSub");
  layout->addSpacing(30);

  auto button = [&](const QString& text, const char* name, void (WelcomePage::*signal)()) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(name);
    fix_size(b, 220);
    // Signal to signal: the page's signals take no argument, so clicked's bool is dropped.
    connect(b, &QPushButton::clicked, this, signal);
    layout->addWidget(b, 0, Qt::AlignHCenter);
    return b;
  };
  _create = button("+ Create New Wallet", "btnPrimary", &WelcomePage::create_requested);
  _restore = button("↩ Restore from Seed", "btnSecondary", &WelcomePage::restore_requested);
  _open = button("📂 Open Wallet File", "btnSecondary", &WelcomePage::open_requested);
  layout->addSpacing(20);
  centred_label("ML-DSA-44 Post-Quantum Signatures · SPV · Fulcrum", "welcomeInfo");
}

}  // namespace zut
