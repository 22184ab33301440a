#pragma once

#include <QIcon>
#include <QImage>

namespace tarvix::app {

enum class ButtonPicture { kInputFile, kOutputFile, kGo, kExit };

// The picture's 32 x 16 strip as drawn: normal state left, disabled right.
QImage ButtonPictureStrip(ButtonPicture picture);

// The strip cut into its two states, with every pixel of the colour of the
// strip's bottom-left pixel made transparent: the left half for the normal
// (and pressed) button, the right half for the disabled one.
QIcon ButtonIcon(ButtonPicture picture);

}  // namespace tarvix::app
