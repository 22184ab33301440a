/*
 * Cuts embedded XPM strips into button icons. A strip is looked up by enumerator, decoded to a
 * QImage and flattened to RGB32, then each 16-pixel half is masked into its own pixmap. Nothing is
 * cached, so each call decodes again.
 */
#include "button_pictures.h"

#include <QPixmap>

// The pictures are XPM source written by pictures/draw_pictures.py.
#include "pictures/exit.xpm"
#include "pictures/go.xpm"
#include "pictures/input_file.xpm"
#include "pictures/output_file.xpm"

namespace tarvix::app {
namespace {

constexpr int kPictureSize = 16;

const char* const* StripSource(ButtonPicture picture) {
    switch (picture) {
        case ButtonPicture::kInputFile:
            return input_file_xpm;
        case ButtonPicture::kOutputFile:
            return output_file_xpm;
        case ButtonPicture::kGo:
            return go_xpm;
        case ButtonPicture::kExit:
            return exit_xpm;
    }
    return go_xpm;
}

QPixmap WithTransparency(const QImage& strip, int left) {
    QImage half =
        strip.copy(left, 0, kPictureSize, kPictureSize).convertToFormat(QImage::Format_ARGB32);
    // Read from the whole strip, not the half, so the disabled half is masked by the normal half's
    // corner colour, at (0, 15) in a 16-pixel-high strip.
    const QRgb transparent = strip.pixel(0, strip.height() - 1);
    for (int y = 0; y < half.height(); ++y)
        for (int x = 0; x < half.width(); ++x)
            if (half.pixel(x, y) == transparent) half.setPixel(x, y, qRgba(0, 0, 0, 0));
    return QPixmap::fromImage(half);
}

}  // namespace

QImage ButtonPictureStrip(ButtonPicture picture) {
    return QImage(StripSource(picture));
}

QIcon ButtonIcon(ButtonPicture picture) {
    // RGB32 makes every pixel opaque, so the comparison in WithTransparency depends on colour
    // alone.
    const QImage strip = ButtonPictureStrip(picture).convertToFormat(QImage::Format_RGB32);
    QIcon icon;
    const QPixmap normal = WithTransparency(strip, 0);
    icon.addPixmap(normal, QIcon::Normal);
    icon.addPixmap(normal, QIcon::Active);
    icon.addPixmap(normal, QIcon::Selected);
    // Columns 16 to 31; without this pixmap Qt would derive a disabled look from the normal one.
    icon.addPixmap(WithTransparency(strip, kPictureSize), QIcon::Disabled);
    return icon;
}

}  // namespace tarvix::app
