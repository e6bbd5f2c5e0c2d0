// Whether a label or an alert shows its text as written: a text that looks
// like markup ("<b>x</b>") is rendered as rich text unless the widget's
// format says plain.
#pragma once

#include <QLabel>
#include <QMessageBox>
#include <QTextDocument>

namespace vexo::test {

inline bool showsVerbatim(Qt::TextFormat format, const QString& text) {
  return format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(text));
}
inline bool showsVerbatim(const QLabel& label) { return showsVerbatim(label.textFormat(), label.text()); }
inline bool showsVerbatim(const QMessageBox& alert) { return showsVerbatim(alert.textFormat(), alert.text()); }

// A folder name a user may well have, which Qt would take for markup.
inline constexpr const char* kTaggedFolder = "/home/u/<b>notes</b>/rime";

}  // namespace vexo::test
