// What Qt loads and reads on first use, asked for ahead of the window so
// that building and painting it hold the main thread for less: the font
// libraries, fontconfig's configuration and the font files, the image
// format plugins, the style and the theme's icons.
#pragma once

#include <QImage>

namespace vexo::qtwarmup {

// Any thread (Qt paints QImages and reads images on any thread): paints
// Latin and Chinese text in the application's font, as the window and the
// tray item will, and reads an image through the format plugins. Returns
// the tray item's picture, painted on the way.
QImage offMainThread();

// The tray item's picture (the application has no image files of its
// own); any thread.
QImage trayImage();

// Main thread: the style the window is drawn with.
void loadStyle();

// Main thread: the theme icons the window asks for, into Qt's own caches.
void loadIcons();

}  // namespace vexo::qtwarmup
