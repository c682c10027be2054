// Draws the application's symbol icons as 64×64 PNGs and writes the resource list that bundles them.
// Run at build time: icon-gen <output folder>. Shapes only (no text), so no font or display is needed.
#include "PelApp/Views/SymbolNames.hpp"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <fmt/core.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace {

// Every drawing below is laid out in this square with its centre at (32, 32), and main creates
// each image at this size, so changing it without rescaling the coordinates would crop or shrink
// the shapes.
constexpr int kSize = 64;
// All shapes use this one opaque colour; the only other pixels are the transparent background and
// the holes cut by punch.
const QColor kInk(0, 0, 0);

using Draw = std::function<void(QPainter&)>;

// Round caps and joins round off line ends and corners, and drawPoint with this pen gives a round
// dot as wide as the pen, which is how the question, info and exclamation glyphs get their dots.
QPen strokePen(qreal width = 5) {
    return QPen(kInk, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// The style stays on the painter until the next outline, filled or setPen call, so the order of
// calls inside each drawing decides which style a shape gets.
void outline(QPainter& p, qreal width = 5) {
    p.setPen(strokePen(width));
    p.setBrush(Qt::NoBrush);
}

void filled(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(kInk);
}

// Punches a shape out of what is already drawn (the "fill" symbols carry their glyph as a hole).
void punch(QPainter& p, const std::function<void(QPainter&)>& draw) {
    // save/restore brings back the composition mode, pen and brush, so anything drawn after punch
    // paints normally again; without the restore, later shapes would erase as well. Under Clear
    // the covered pixels become transparent whatever colour the pen or brush has, so callers only
    // choose the shape and stroke width.
    p.save();
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    draw(p);
    p.restore();
}

void arrowHead(QPainter& p, QPointF tip, qreal angleDeg, qreal len = 14) {
    // The angle is in degrees in image coordinates, where y grows downward, so 0 points right and
    // 90 points down. Each barb ends len back from the tip, turned 0.6 rad to either side. Example
    // from downArrow: tip (32, 46), 90°, len 13 gives barbs ending near (24.7, 35.3) and (39.3,
    // 35.3).
    const qreal a = angleDeg * M_PI / 180.0;
    const qreal spread = 0.6;
    QPointF left(tip.x() - len * std::cos(a - spread), tip.y() - len * std::sin(a - spread));
    QPointF right(tip.x() - len * std::cos(a + spread), tip.y() - len * std::sin(a + spread));
    p.drawLine(tip, left);
    p.drawLine(tip, right);
}

void downArrow(QPainter& p, qreal cx, qreal top, qreal bottom) {
    // Uses whatever pen the caller set; the fill variants set it inside punch, so the whole arrow
    // becomes a hole.
    p.drawLine(QPointF(cx, top), QPointF(cx, bottom));
    arrowHead(p, QPointF(cx, bottom), 90, 13);
}

void checkmark(QPainter& p, qreal scale = 1.0) {
    QPainterPath path;
    // Each point is pulled toward the centre as x' = 32 + scale·(x − 32). With scale 0.9 the start
    // (20, 33) becomes (21.2, 32.9), so the smaller tick in the seal stays centred.
    path.moveTo(20 * scale + 32 * (1 - scale), 33 * scale + 32 * (1 - scale));
    path.lineTo(28 * scale + 32 * (1 - scale), 41 * scale + 32 * (1 - scale));
    path.lineTo(44 * scale + 32 * (1 - scale), 24 * scale + 32 * (1 - scale));
    p.drawPath(path);
}

void questionMark(QPainter& p) {
    QPainterPath path;
    // Hook and stem end at y 38; the dot is drawn separately at y 47, leaving a gap under the
    // stem.
    path.moveTo(24, 25);
    path.cubicTo(24, 14, 40, 14, 40, 24);
    path.cubicTo(40, 31, 32, 31, 32, 38);
    p.drawPath(path);
    p.drawPoint(QPointF(32, 47));
}

void infoGlyph(QPainter& p) {
    // Stem in the lower half, dot above it, which reads as a lowercase i.
    p.drawLine(QPointF(32, 29), QPointF(32, 46));
    p.drawPoint(QPointF(32, 19));
}

void exclamation(QPainter& p, qreal top, qreal bottom, qreal dot) {
    p.drawLine(QPointF(32, top), QPointF(32, bottom));
    p.drawPoint(QPointF(32, dot));
}

// r is half the side of the square the X spans; cross(q, 11) runs from 21 to 43 on both axes.
void cross(QPainter& p, qreal r) {
    p.drawLine(QPointF(32 - r, 32 - r), QPointF(32 + r, 32 + r));
    p.drawLine(QPointF(32 + r, 32 - r), QPointF(32 - r, 32 + r));
}

void fullCircle(QPainter& p) {
    filled(p);
    // Radius 28 leaves a 4-unit margin on every side of the 64-unit image.
    p.drawEllipse(QPointF(32, 32), 28, 28);
}

void shieldPath(QPainterPath& path) {
    // Closed outline, symmetric about x = 32: top point, right shoulder, a curve down to the
    // bottom point (32, 58), a mirrored curve up to the left shoulder (10, 14), then closed.
    path.moveTo(32, 6);
    path.lineTo(54, 14);
    path.cubicTo(54, 38, 46, 50, 32, 58);
    path.cubicTo(18, 50, 10, 38, 10, 14);
    path.closeSubpath();
}

void padlock(QPainter& p, qreal cx, qreal cy, qreal w) {
    // Shackle, then body.
    outline(p, w / 6);
    p.drawArc(QRectF(cx - w / 3, cy - w * 0.75, w * 2 / 3, w * 0.8), 0, 180 * 16);
    p.drawLine(QPointF(cx - w / 3, cy - w * 0.35), QPointF(cx - w / 3, cy));
    p.drawLine(QPointF(cx + w / 3, cy - w * 0.35), QPointF(cx + w / 3, cy));
    filled(p);
    p.drawRoundedRect(QRectF(cx - w / 2, cy - w * 0.05, w, w * 0.7), 3, 3);
}

const std::map<std::string, Draw, std::less<>>& drawings() {
    // Allocated once on the first call and never deleted, so the returned reference stays valid
    // until the program exits. The transparent std::less<> lets main look up a string_view without
    // building a std::string. Only entries whose names appear in pelapp::kSymbolNames are ever
    // drawn.
    static const auto* table = new std::map<std::string, Draw, std::less<>>{
        {"arrow.clockwise",
         [](QPainter& p) {
             outline(p);
             // The arc starts at 100° and runs 290° counter-clockwise, leaving a 70° gap; the head
             // near the top marks the direction of turn.
             p.drawArc(QRectF(10, 10, 44, 44), 100 * 16, 290 * 16);
             arrowHead(p, QPointF(40, 11), 10, 12);
         }},
        {"arrow.down.circle",
         [](QPainter& p) {
             outline(p, 4);
             p.drawEllipse(QPointF(32, 32), 27, 27);
             downArrow(p, 32, 16, 46);
         }},
        {"arrow.down.circle.fill",
         [](QPainter& p) {
             fullCircle(p);
             // Same pattern as every ".fill" symbol: a solid disc, then the glyph stroked inside
             // punch so it shows as a transparent cut-out.
             punch(p, [](QPainter& q) {
                 q.setPen(strokePen(5));
                 downArrow(q, 32, 15, 46);
             });
         }},
        {"arrow.right",
         [](QPainter& p) {
             outline(p);
             p.drawLine(QPointF(10, 32), QPointF(54, 32));
             arrowHead(p, QPointF(54, 32), 0, 18);
         }},
        {"arrow.triangle.branch",
         [](QPainter& p) {
             outline(p);
             // Stem up to the fork at (32, 34), then two branches. The head angles match the
             // branch directions: from the fork to (14, 12) is about −129° and to (50, 12) about
             // −51°.
             p.drawLine(QPointF(32, 58), QPointF(32, 34));
             p.drawLine(QPointF(32, 34), QPointF(14, 12));
             p.drawLine(QPointF(32, 34), QPointF(50, 12));
             arrowHead(p, QPointF(14, 12), -130, 12);
             arrowHead(p, QPointF(50, 12), -50, 12);
         }},
        {"arrow.up.forward.app",
         [](QPainter& p) {
             outline(p, 4);
             p.drawRoundedRect(QRectF(8, 8, 48, 48), 12, 12);
             // A diagonal plus two legs meeting at (42, 22) form an open arrowhead at the box's
             // upper right.
             p.drawLine(QPointF(22, 42), QPointF(42, 22));
             p.drawLine(QPointF(42, 22), QPointF(28, 22));
             p.drawLine(QPointF(42, 22), QPointF(42, 36));
         }},
        {"checkmark.circle.fill",
         [](QPainter& p) {
             fullCircle(p);
             punch(p, [](QPainter& q) {
                 q.setPen(strokePen(6));
                 checkmark(q);
             });
         }},
        {"checkmark.seal.fill",
         [](QPainter& p) {
             filled(p);
             QPainterPath seal;
             // 24 vertices 15° apart alternate between radius 29 and 24, giving a 12-pointed seal
             // edge.
             for (int i = 0; i < 24; ++i) {
                 const qreal a = i * M_PI / 12;
                 const qreal r = (i % 2 == 0) ? 29 : 24;
                 QPointF pt(32 + r * std::cos(a), 32 + r * std::sin(a));
                 if (i == 0)
                     seal.moveTo(pt);
                 else
                     seal.lineTo(pt);
             }
             seal.closeSubpath();
             p.drawPath(seal);
             punch(p, [](QPainter& q) {
                 q.setPen(strokePen(5));
                 checkmark(q, 0.9);
             });
         }},
        {"exclamationmark.octagon.fill",
         [](QPainter& p) {
             filled(p);
             QPolygonF octagon;
             for (int i = 0; i < 8; ++i) {
                 // The first vertex sits at 22.5°, so with 45° steps the eight edges lie
                 // horizontal, vertical and diagonal rather than having a point at the top.
                 const qreal a = M_PI / 8 + i * M_PI / 4;
                 octagon << QPointF(32 + 29 * std::cos(a), 32 + 29 * std::sin(a));
             }
             p.drawPolygon(octagon);
             punch(p, [](QPainter& q) {
                 q.setPen(strokePen(6));
                 exclamation(q, 16, 36, 47);
             });
         }},
        {"eye.slash",
         [](QPainter& p) {
             outline(p, 4);
             QPainterPath eye;
             eye.moveTo(6, 32);
             eye.cubicTo(20, 12, 44, 12, 58, 32);
             eye.cubicTo(44, 52, 20, 52, 6, 32);
             p.drawPath(eye);
             p.drawEllipse(QPointF(32, 32), 8, 8);
             // The slash gets a thicker pen than the 4-unit eye outline so it stands out across
             // it.
             p.setPen(strokePen(5));
             p.drawLine(QPointF(12, 10), QPointF(52, 54));
         }},
        {"gear",
         [](QPainter& p) {
             filled(p);
             // Each tooth spans 29 to 15 units from the centre and the body has radius 19, so
             // every tooth overlaps the body by 4 units and its tip reaches 29.
             for (int i = 0; i < 8; ++i) {
                 p.save();
                 p.translate(32, 32);
                 p.rotate(i * 45);
                 p.drawRoundedRect(QRectF(-5, -29, 10, 14), 2, 2);
                 p.restore();
             }
             p.drawEllipse(QPointF(32, 32), 19, 19);
             punch(p, [](QPainter& q) {
                 q.setPen(Qt::NoPen);
                 // The brush colour does not matter under Clear; what matters is a brush with no
                 // pen, so the hole is a filled disc of radius 8.
                 q.setBrush(Qt::black);
                 q.drawEllipse(QPointF(32, 32), 8, 8);
             });
         }},
        {"info.circle",
         [](QPainter& p) {
             outline(p, 4);
             p.drawEllipse(QPointF(32, 32), 27, 27);
             p.setPen(strokePen(6));
             infoGlyph(p);
         }},
        {"info.circle.fill",
         [](QPainter& p) {
             fullCircle(p);
             punch(p, [](QPainter& q) {
                 q.setPen(strokePen(6));
                 infoGlyph(q);
             });
         }},
        {"lock.shield",
         [](QPainter& p) {
             outline(p, 4);
             QPainterPath shield;
             shieldPath(shield);
             p.drawPath(shield);
             padlock(p, 32, 34, 18);
         }},
        {"lock.trianglebadge.exclamationmark.fill",
         [](QPainter& p) {
             // The badge's exclamation is drawn inline with its own coordinates to fit the
             // triangle, rather than through exclamation(), which is fixed at x = 32.
             padlock(p, 24, 30, 30);
             filled(p);
             QPolygonF triangle;
             triangle << QPointF(46, 28) << QPointF(62, 60) << QPointF(30, 60);
             p.drawPolygon(triangle);
             punch(p, [](QPainter& q) {
                 q.setPen(strokePen(4));
                 q.drawLine(QPointF(46, 38), QPointF(46, 49));
                 q.drawPoint(QPointF(46, 55));
             });
         }},
        {"moon.zzz",
         [](QPainter& p) {
             filled(p);
             QPainterPath moon;
             moon.addEllipse(QPointF(26, 38), 22, 22);
             QPainterPath bite;
             bite.addEllipse(QPointF(40, 28), 18, 18);
             // subtracted keeps the part of the large disc outside the smaller, offset one, which
             // leaves a crescent.
             p.drawPath(moon.subtracted(bite));
             outline(p, 3.5);
             // Captures p by reference; each Z is a top bar, a diagonal and a bottom bar within an
             // s × s square.
             auto zed = [&](qreal x, qreal y, qreal s) {
                 QPainterPath z;
                 z.moveTo(x, y);
                 z.lineTo(x + s, y);
                 z.lineTo(x, y + s);
                 z.lineTo(x + s, y + s);
                 p.drawPath(z);
             };
             zed(38, 6, 10);
             zed(50, 20, 8);
         }},
        {"questionmark.circle.fill",
         [](QPainter& p) {
             fullCircle(p);
             punch(p, [](QPainter& q) {
                 q.setPen(strokePen(6));
                 questionMark(q);
             });
         }},
        {"sidebar.right",
         [](QPainter& p) {
             outline(p, 4);
             p.drawRoundedRect(QRectF(6, 12, 52, 40), 7, 7);
             p.drawLine(QPointF(40, 12), QPointF(40, 52));
             p.setPen(strokePen(3));
             p.drawLine(QPointF(45, 21), QPointF(52, 21));
             p.drawLine(QPointF(45, 28), QPointF(52, 28));
         }},
        {"square.arrow.down",
         [](QPainter& p) {
             outline(p, 4);
             QPainterPath box;
             // The top edge is left open between x 22 and 42, where the arrow drawn from y 4
             // enters the box.
             box.moveTo(22, 22);
             box.lineTo(10, 22);
             box.lineTo(10, 58);
             box.lineTo(54, 58);
             box.lineTo(54, 22);
             box.lineTo(42, 22);
             p.drawPath(box);
             p.setPen(strokePen(5));
             downArrow(p, 32, 4, 42);
         }},
        {"square.grid.2x2",
         [](QPainter& p) {
             outline(p, 4);
             // Four 20-unit squares with an 8-unit gap and an 8-unit margin.
             for (qreal x : {8.0, 36.0}) {
                 for (qreal y : {8.0, 36.0})
                     p.drawRoundedRect(QRectF(x, y, 20, 20), 4, 4);
             }
         }},
        {"terminal",
         [](QPainter& p) {
             outline(p, 4);
             p.drawRoundedRect(QRectF(6, 10, 52, 44), 7, 7);
             p.drawLine(QPointF(16, 24), QPointF(26, 32));
             p.drawLine(QPointF(26, 32), QPointF(16, 40));
             p.drawLine(QPointF(30, 42), QPointF(44, 42));
         }},
        {"wrench",
         [](QPainter& p) {
             outline(p, 8);
             p.drawLine(QPointF(14, 50), QPointF(38, 26));
             outline(p, 5);
             // The thick handle comes first, then a thinner ring: the arc starts at −60° and spans
             // 300°, leaving a 60° opening at the bottom.
             p.drawArc(QRectF(32, 8, 24, 24), -60 * 16, 300 * 16);
         }},
        {"xmark.circle.fill",
         [](QPainter& p) {
             fullCircle(p);
             punch(p, [](QPainter& q) {
                 q.setPen(strokePen(6));
                 cross(q, 11);
             });
         }},
    };
    return *table;
}

} // namespace

int main(int argc, char** argv) {
    // Exit code 2 means wrong arguments; every other failure below returns 1.
    if (argc != 2) {
        fmt::print(stderr, "usage: icon-gen <output folder>\n");
        return 2;
    }
    // Decoded with the local 8-bit encoding, the encoding the command line uses for paths.
    const QString out = QString::fromLocal8Bit(argv[1]);
    // Collects a Qt resource list while images are written; with the /symbols prefix, each file
    // becomes :/symbols/<name>.png.
    QString qrc = "<RCC>\n  <qresource prefix=\"/symbols\">\n";
    // Names are processed in kSymbolNames order. A name with no drawing stops the run with exit 1,
    // leaving earlier PNGs on disk but no symbols.qrc.
    for (std::string_view name : pelapp::kSymbolNames) {
        auto it = drawings().find(name);
        if (it == drawings().end()) {
            fmt::print(stderr, "icon-gen: no drawing for {}\n", name);
            return 1;
        }
        QImage image(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
        // Starts fully transparent so untouched pixels and punched holes stay clear in the PNG.
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            it->second(painter);
        }
        // The file is the symbol name plus ".png", for example "gear" becomes "gear.png", both on
        // disk and in the resource list, which names files relative to its own folder.
        const QString file = QString::fromUtf8(name.data(), qsizetype(name.size())) + ".png";
        if (!image.save(out + "/" + file, "PNG")) {
            fmt::print(stderr, "icon-gen: cannot write {}\n", file.toStdString());
            return 1;
        }
        qrc += "    <file>" + file + "</file>\n";
    }
    qrc += "  </qresource>\n</RCC>\n";
    QFile list(out + "/symbols.qrc");
    // Truncate replaces any earlier list; a failed open or write returns 1.
    if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate) || list.write(qrc.toUtf8()) < 0) {
        fmt::print(stderr, "icon-gen: cannot write symbols.qrc\n");
        return 1;
    }
    return 0;
}
