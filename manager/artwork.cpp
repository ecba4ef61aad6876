/*
 * Paints the program's pictures with QPainter: a shaded globe with a meridian, an equator line and
 * an orange V. The globe serves as the icon at six sizes, in front of a server cabinet in the
 * product picture, and beside the text in the logo; a small "i" badge is painted separately. Each
 * pixmap is filled transparent first, so only the painted pixels show.
 */
#include "manager/artwork.h"

#include <QFont>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace varnel {

namespace {

const QColor kDeepBlue(20, 60, 130);
const QColor kSkyBlue(80, 150, 220);
const QColor kOrange(240, 140, 30);

void PaintGlobe(QPainter& painter, const QRectF& box) {
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient fill(box.topLeft(), box.bottomRight());
  fill.setColorAt(0, kSkyBlue);
  fill.setColorAt(1, kDeepBlue);
  // Strokes scale with the box width, so every size keeps the same proportions; a 14-pixel box
  // gets an outline of 14 / 32 ≈ 0.44 pixels.
  painter.setPen(QPen(kDeepBlue, box.width() / 32));
  painter.setBrush(fill);
  painter.drawEllipse(box);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(QColor(255, 255, 255, 140), box.width() / 40));
  // Insetting 30% of the width on both sides leaves a narrow vertical ellipse as the meridian.
  painter.drawEllipse(box.adjusted(box.width() * 0.3, 0, -box.width() * 0.3, 0));
  painter.drawLine(QPointF(box.left(), box.center().y()), QPointF(box.right(), box.center().y()));
  // The "V" across the globe.
  QPainterPath v;
  v.moveTo(box.left() + box.width() * 0.22, box.top() + box.height() * 0.22);
  v.lineTo(box.center().x(), box.top() + box.height() * 0.80);
  v.lineTo(box.right() - box.width() * 0.22, box.top() + box.height() * 0.22);
  painter.setPen(QPen(kOrange, box.width() / 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPath(v);
}

QPixmap Globe(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  // The one-pixel margin keeps the outline, which is drawn centred on the ellipse's edge, inside
  // the pixmap.
  PaintGlobe(painter, QRectF(1, 1, size - 2, size - 2));
  return pixmap;
}

}  // namespace

QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128})
    icon.addPixmap(Globe(size));
  return icon;
}

QPixmap ProductPicture() {
  QPixmap pixmap(96, 96);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // A server cabinet behind the globe.
  painter.setPen(QPen(QColor(60, 60, 60), 2));
  painter.setBrush(QColor(200, 205, 215));
  painter.drawRoundedRect(QRectF(8, 4, 52, 88), 4, 4);
  for (int slot = 0; slot < 5; ++slot) {
    painter.setBrush(QColor(120, 125, 135));
    painter.drawRect(QRectF(14, 12 + slot * 15, 40, 9));
    // Indicator lights alternate between orange and green from slot to slot.
    painter.setBrush(slot % 2 ? QColor(60, 200, 80) : kOrange);
    painter.drawEllipse(QRectF(46, 14 + slot * 15, 5, 5));
  }
  // Painted last, the globe overlaps the cabinet's lower right part.
  PaintGlobe(painter, QRectF(40, 40, 54, 54));
  return pixmap;
}

QPixmap LogoPicture() {
  QFont font(QStringLiteral("Arial"));
  font.setPixelSize(26);
  font.setBold(true);
  const QString text = QStringLiteral("Varnel DNS");
  const int textWidth = QFontMetrics(font).horizontalAdvance(text);
  // The width is 46 pixels for the globe and gap, plus the measured text, plus 4 spare pixels.
  QPixmap pixmap(46 + textWidth + 4, 40);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  PaintGlobe(painter, QRectF(2, 2, 36, 36));
  painter.setFont(font);
  painter.setPen(kDeepBlue);
  painter.drawText(QRectF(46, 0, textWidth + 4, 40), Qt::AlignLeft | Qt::AlignVCenter, text);
  return pixmap;
}

QPixmap HintPicture() {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(kDeepBlue, 1));
  painter.setBrush(QColor(255, 230, 120));
  painter.drawEllipse(QRectF(1, 1, 14, 14));
  QFont font(QStringLiteral("Arial"));
  font.setPixelSize(11);
  font.setBold(true);
  painter.setFont(font);
  painter.drawText(QRectF(0, 0, 16, 16), Qt::AlignCenter, QStringLiteral("i"));
  return pixmap;
}

}  // namespace varnel
