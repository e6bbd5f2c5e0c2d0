#include "app/QtWarmUp.h"

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QStyle>

namespace vexo::qtwarmup {

QImage trayImage() {
  QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(40, 40, 40));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(image.rect().adjusted(2, 2, -2, -2), 14, 14);
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setBold(true);
  font.setPixelSize(40);
  painter.setFont(font);
  painter.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("V"));
  return image;
}

QImage offMainThread() {
  {
    // The window's own font, and a Chinese fallback found through
    // fontconfig: the text of every interface language.
    QImage page(320, 48, QImage::Format_ARGB32_Premultiplied);
    page.fill(Qt::white);
    QPainter painter(&page);
    painter.setFont(QApplication::font());
    painter.drawText(page.rect(), Qt::AlignLeft, QStringLiteral("Input method 输入法 輸入法"));
    QFont bold = QApplication::font();
    bold.setBold(true);
    painter.setFont(bold);
    painter.drawText(page.rect(), Qt::AlignRight, QStringLiteral("Sync 同步"));
  }
  {
    // Every format plugin loaded, as the style's icons, read without
    // naming their format, load them all later.
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    QImageWriter(&out, "png").write(QImage(1, 1, QImage::Format_ARGB32));
    for (const QByteArray& format : QImageReader::supportedImageFormats()) {
      QBuffer in(&bytes);
      in.open(QIODevice::ReadOnly);
      (void)QImageReader(&in, format).canRead();
    }
  }
  return trayImage();
}

void loadStyle() { (void)QApplication::style(); }

void loadIcons() {
  QStyle* style = QApplication::style();
  // Looked up in the theme once, then served from Qt's icon cache.
  for (const char* name : {"view-refresh", "accessories-dictionary"}) (void)QIcon::fromTheme(QString::fromLatin1(name));
  for (QStyle::StandardPixmap icon : {QStyle::SP_MessageBoxWarning, QStyle::SP_FileDialogContentsView}) {
    (void)style->standardIcon(icon);
  }
}

}  // namespace vexo::qtwarmup
