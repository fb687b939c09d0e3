// Renders logo.svg's geometry into logo.png (256 x 256), icon.ico and the desktop menu's icons
// (hicolor/NxN/apps/zut-wallet.png) with QPainter, so the project needs no SVG renderer; and the
// theme's arrows (arrow-{up,down}[-muted][@2x].png, embedded by theme.qrc).
// Usage: make_logo <output dir>.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include "gui/theme.h"

using zut::palette::GOLD;
using zut::palette::MUTED;
using zut::palette::OUTLINE;
using zut::palette::RAISED;

static QImage render(int size) {
  QImage img(size, size, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 256.0, size / 256.0);
  p.setPen(QPen(QColor(OUTLINE), 4));
  p.setBrush(QColor(RAISED));
  p.drawRoundedRect(QRectF(8, 8, 240, 240), 48, 48);
  p.setPen(QPen(QColor(GOLD), 14));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QPointF(128, 128), 92, 92);
  QPolygonF z;
  for (auto [x, y] : {std::pair{80, 74},
                      {176, 74},
                      {176, 100},
                      {114, 156},
                      {176, 156},
                      {176, 182},
                      {80, 182},
                      {80, 156},
                      {142, 100},
                      {80, 100}})
    z << QPointF(x, y);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(GOLD));
  p.drawPolygon(z);
  return img;
}

// A 10 x 6 triangle at `scale`, in the theme's gold (palette::GOLD) or muted grey (palette::MUTED).
static QImage render_arrow(bool up, bool muted, int scale) {
  QImage img(10 * scale, 6 * scale, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(scale, scale);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(muted ? MUTED : GOLD));
  QPolygonF tip;
  if (up)
    tip << QPointF(0.5, 5.5) << QPointF(5, 0.5) << QPointF(9.5, 5.5);
  else
    tip << QPointF(0.5, 0.5) << QPointF(5, 5.5) << QPointF(9.5, 0.5);
  p.drawPolygon(tip);
  return img;
}

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc < 2) return 2;
  QString dir = argv[1];
  if (!render(256).save(dir + "/logo.png")) return 1;
  // Each size drawn on its own: sharper than scaling one image down.
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    const QString sub = QString("%1/hicolor/%2x%2/apps").arg(dir).arg(size);
    if (!QDir().mkpath(sub) || !render(size).save(sub + "/zut-wallet.png")) return 1;
  }
  for (bool up : {true, false})
    for (bool muted : {false, true})
      for (int scale : {1, 2}) {
        const QString name =
            QString("%1/arrow-%2%3%4.png").arg(dir, up ? "up" : "down", muted ? "-muted" : "", scale == 2 ? "@2x" : "");
        if (!render_arrow(up, muted, scale).save(name)) return 1;
      }
  // The ico writer stores one uncompressed image: 128 x 128 keeps the file small and sharp enough.
  QImageWriter ico(dir + "/icon.ico", "ico");
  return ico.write(render(128)) ? 0 : 1;
}
