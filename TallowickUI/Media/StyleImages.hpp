#pragma once

// The pictures of Qt's Fusion controls (the check mark of a check box, the
// arrow of a combo box or a menu item), read the way every other picture of
// a dialog is read: with the format named. Qt Quick reads a picture of the
// style by its file name alone, and Qt's image reader then loads every
// image-format plugin it has to ask each whether it reads PNG, the PDF one
// with the PDF engine's library: every dialog with such a field would map it.
//
// Behind an image provider of our own, the engine gets the same files,
// decoded by the same PNG reader, at the same size. On a screen of more than
// one pixel per point the style's URLs are left as they are: Qt Quick then
// picks a sharper file of each picture itself, which an image provider's
// picture cannot stand for.

class QQmlEngine;

namespace tallowick {

// Call on a new engine, before it loads a view.
void useStyleImages(QQmlEngine& engine);

} // namespace tallowick
