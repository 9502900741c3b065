// DrawPixmaps: draws the desktop's pictures (icons, state pictures, banner) with QPainter and
// writes them as PNG files into the given folder (desktop/resources/pixmaps). Run it again after
// changing a drawing:  QT_QPA_PLATFORM=offscreen DrawPixmaps desktop/resources/pixmaps
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cstdio>
#include <functional>

namespace {

const QColor kNavy(0x0A, 0x24, 0x6A);

// Premultiplied ARGB filled with transparent, so every pixel a drawing does not paint stays clear
// in the PNG.
QImage Canvas(int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

void Ball(QPainter& p, const QRectF& r, const QColor& colour) {
  // The light spot sits up and to the left of the centre. For the 42 by 42 ball at (3,3), the
  // centre (24,24) moves by 7.56 and 9.24 to about (16.4,14.8), and the radius is 29.4.
  QRadialGradient g(r.center() - QPointF(r.width() * 0.18, r.height() * 0.22), r.width() * 0.7);
  g.setColorAt(0, colour.lighter(170));
  g.setColorAt(0.6, colour);
  g.setColorAt(1, colour.darker(150));
  // The outline is darker than the gradient's own dark edge (darker(180) against darker(150)), so
  // the ball keeps a visible rim.
  p.setPen(QPen(colour.darker(180), 1.5));
  p.setBrush(g);
  p.drawEllipse(r);
}

// The program picture: a ledger book with a "Q" on a cloud-blue ground.
QImage Program(int size) {
  QImage image = Canvas(size, size);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // Drawing coordinates below are in a 96-unit square: size 96 draws at scale 1, and size 48 at
  // scale 0.5.
  p.scale(size / 96.0, size / 96.0);
  QLinearGradient sky(0, 0, 0, 96);
  sky.setColorAt(0, QColor(0x4A, 0x8F, 0xE0));
  sky.setColorAt(1, kNavy);
  p.setPen(Qt::NoPen);
  p.setBrush(sky);
  p.drawRoundedRect(QRectF(2, 2, 92, 92), 16, 16);
  // the book
  p.setBrush(QColor(0xF4, 0xF1, 0xE6));
  p.setPen(QPen(QColor(0x30, 0x30, 0x30), 1.5));
  p.drawRoundedRect(QRectF(18, 22, 60, 54), 4, 4);
  p.setPen(QPen(QColor(0x9A, 0xA8, 0xC0), 1.2));
  // Draws ruled lines at y 34, 42, 50, 58 and 66; the next step, 74, is past 68 and stops the
  // loop.
  for (int y = 34; y <= 68; y += 8) p.drawLine(QPointF(24, y), QPointF(72, y));
  p.setPen(QPen(QColor(0xC0, 0x30, 0x30), 1.5));
  p.drawLine(QPointF(34, 26), QPointF(34, 72));
  // the letter
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setBold(true);
  f.setPixelSize(40);
  p.setFont(f);
  p.setPen(kNavy);
  // The letter's box starts at x 30, to the right of the vertical line at x 34's left side, and
  // spans the rest of the book.
  p.drawText(QRectF(30, 24, 48, 50), Qt::AlignCenter, QStringLiteral("Q"));
  return image;
}

QImage Exit() {
  QImage image = Canvas(24, 24);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x40, 0x40, 0x40), 1.2));
  p.setBrush(QColor(0x9C, 0x6B, 0x3C));
  p.drawRect(QRectF(3, 2, 11, 20));  // the door
  p.setBrush(QColor(0xFF, 0xD0, 0x40));
  p.drawEllipse(QPointF(11.5, 12), 1.2, 1.2);
  QPainterPath arrow;
  arrow.moveTo(12, 10.5);
  arrow.lineTo(17, 10.5);
  arrow.lineTo(17, 7);
  arrow.lineTo(23, 12);
  arrow.lineTo(17, 17);
  arrow.lineTo(17, 13.5);
  arrow.lineTo(12, 13.5);
  // The seven points form a shaft from x 12 to 17 and a head reaching x 23. closeSubpath joins the
  // last point back to the first, so the shape fills as one arrow.
  arrow.closeSubpath();
  p.setPen(QPen(QColor(0x80, 0x10, 0x10), 1));
  p.setBrush(QColor(0xE0, 0x30, 0x30));
  p.drawPath(arrow);
  return image;
}

// Before calling symbol, the pen is set to none and the brush to white, so a symbol that only
// draws shapes gets white shapes with no outline. The "?" symbol sets its own white pen because
// text is drawn with the pen.
QImage State(const QColor& colour, const std::function<void(QPainter&)>& symbol) {
  QImage image = Canvas(48, 48);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  Ball(p, QRectF(3, 3, 42, 42), colour);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  symbol(p);
  return image;
}

QImage Banner() {
  // Not started from Canvas: the gradient fill below covers every pixel, so no transparent ground
  // is needed.
  QImage image(507, 48, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 507, 0);
  g.setColorAt(0, QColor(0x2E, 0x6B, 0xC6));
  g.setColorAt(1, kNavy);
  p.fillRect(image.rect(), g);
  // The program picture is drawn at 96 pixels and scaled down into a 40 by 40 square, 4 pixels
  // from the top and bottom of the 48-pixel-high banner.
  p.drawImage(QRectF(8, 4, 40, 40), Program(96));
  QFont title(QStringLiteral("DejaVu Sans"));
  title.setBold(true);
  title.setPixelSize(18);
  p.setFont(title);
  p.setPen(Qt::white);
  p.drawText(QRectF(58, 4, 440, 24), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Quorvane Cloud Server"));
  QFont sub(QStringLiteral("DejaVu Sans"));
  sub.setPixelSize(11);
  p.setFont(sub);
  p.setPen(QColor(0xDD, 0xE6, 0xF5));
  p.drawText(QRectF(58, 27, 440, 16), Qt::AlignLeft | Qt::AlignVCenter,
             QStringLiteral("Service control and status"));
  return image;
}

// Small decorations of the service tab's group boxes.
QImage GroupStatus() {
  QImage image = Canvas(32, 32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x40, 0x40, 0x40), 1.2));
  p.setBrush(QColor(0xD8, 0xDE, 0xEA));
  p.drawRoundedRect(QRectF(3, 4, 26, 18), 2, 2);  // a monitor
  p.setBrush(QColor(0x1C, 0x3C, 0x7C));
  p.drawRect(QRectF(6, 7, 20, 12));
  p.setPen(QPen(QColor(0x60, 0xE0, 0x60), 1.5));
  p.drawPolyline(QPolygonF({QPointF(7, 15), QPointF(11, 15), QPointF(13, 10), QPointF(16, 18), QPointF(18, 13),
                            QPointF(25, 13)}));
  p.setPen(QPen(QColor(0x40, 0x40, 0x40), 1.2));
  p.setBrush(QColor(0xB0, 0xB8, 0xC8));
  p.drawRect(QRectF(12, 22, 8, 3));
  p.drawRect(QRectF(8, 25, 16, 3));
  return image;
}

QImage GroupUsers() {
  QImage image = Canvas(32, 32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const auto person = [&](qreal x, const QColor& c) {
    p.setPen(QPen(c.darker(160), 1));
    p.setBrush(c);
    p.drawEllipse(QPointF(x, 10), 4.5, 4.5);
    // Qt measures angles in sixteenths of a degree: 0 to 180*16 is the upper half of a 16 by 22
    // ellipse, which gives the shoulders below the head.
    p.drawChord(QRectF(x - 8, 16, 16, 22), 0, 180 * 16);
  };
  person(11, QColor(0x6A, 0x9A, 0xD8));
  person(21, QColor(0x3E, 0x78, 0xC8));
  return image;
}

QImage GroupManagement() {
  QImage image = Canvas(32, 32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // The origin moves to the centre, so each tooth drawn at y -14 to -8 and rotated by i times 45
  // degrees lands on the rim. The body of radius 10 then covers the inner ends of the teeth.
  p.translate(16, 16);
  p.setPen(QPen(QColor(0x40, 0x40, 0x40), 1));
  p.setBrush(QColor(0x90, 0x98, 0xA8));
  QPainterPath gear;
  for (int i = 0; i < 8; ++i) {
    p.save();
    p.rotate(i * 45);
    p.drawRect(QRectF(-2.5, -14, 5, 6));
    p.restore();
  }
  p.drawEllipse(QPointF(0, 0), 10, 10);
  p.setBrush(Qt::white);
  p.drawEllipse(QPointF(0, 0), 4, 4);
  return image;
}

bool Save(const QImage& image, const QDir& dir, const char* name) {
  const QString path = dir.filePath(QString::fromLatin1(name));
  // The format is given explicitly rather than taken from the file name's suffix.
  if (!image.save(path, "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A QGuiApplication must exist before fonts are used in QPainter text.
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const QDir dir(QString::fromLocal8Bit(argv[1]));
  bool ok = true;
  // &= does not short-circuit, so every picture is still written after one fails, and any failure
  // turns the exit code into 1.
  ok &= Save(Program(96), dir, "program.png");
  ok &= Save(Exit(), dir, "exit.png");
  ok &= Save(Banner(), dir, "service_banner.png");
  ok &= Save(State(QColor(0x90, 0x90, 0x90),
                   [](QPainter& p) {
                     QFont f(QStringLiteral("DejaVu Sans"));
                     f.setBold(true);
                     f.setPixelSize(28);
                     p.setFont(f);
                     p.setPen(Qt::white);
                     p.drawText(QRectF(3, 3, 42, 42), Qt::AlignCenter, QStringLiteral("?"));
                   }),
             dir, "status_unknown.png");
  ok &= Save(State(QColor(0x20, 0xA0, 0x30),
                   [](QPainter& p) { p.drawPolygon(QPolygonF({QPointF(19, 13), QPointF(35, 24), QPointF(19, 35)})); }),
             dir, "status_running.png");
  // The 16 by 16 square from 16 to 32 is centred on 24.
  ok &= Save(State(QColor(0xD0, 0x20, 0x20), [](QPainter& p) { p.drawRect(QRectF(16, 16, 16, 16)); }), dir,
             "status_stopped.png");
  ok &= Save(State(QColor(0xE0, 0xA0, 0x10),
                   [](QPainter& p) {
                     // Two bars 6 wide with a gap of 4 between them, spanning x 16 to 32 around
                     // the centre.
                     p.drawRect(QRectF(16, 14, 6, 20));
                     p.drawRect(QRectF(26, 14, 6, 20));
                   }),
             dir, "status_paused.png");
  ok &= Save(GroupStatus(), dir, "group_status.png");
  ok &= Save(GroupUsers(), dir, "group_users.png");
  ok &= Save(GroupManagement(), dir, "group_management.png");
  return ok ? 0 : 1;
}
