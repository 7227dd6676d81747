/*
 * Holds one dialog tree's appearance state and derives its theme from it. Each setter stores its
 * value and emits only on a real change; dark and both accents also emit themeChanged, so every
 * derived colour property is read again. Theme colours are computed on each read from dark_ and
 * the accents, not stored. The accent comes from a branding's ColorSpec through setAccentColor,
 * and the scheme follows either an override or the session's AppearanceWatcher.
 */
#include "TallowickUI/Toolkit/ViewEnvironment.hpp"

#include "TallowickKit/Model/Primitives.hpp"
#include "TallowickUI/Media/SymbolTable.hpp"

namespace tallowick {
namespace {

// Colours after the desktop conventions the dialogs were designed for:
// labels are black or white at falling opacities, the window a light or dark
// grey, the card a near-opaque material (the software renderer blurs nothing).
// Text that must be read (labels, secondary texts, placeholders, errors)
// keeps at least 4.5:1 against the form, the window and the popovers in
// both schemes, and control outlines at least 3:1.
QColor gray(int value, double alpha = 1.0) {
    // All three channels are equal; for example, gray(0, 0.85) is black at 85% opacity.
    QColor c(value, value, value);
    c.setAlphaF(static_cast<float>(alpha));
    return c;
}

} // namespace

ViewEnvironment::ViewEnvironment(QObject* parent) : QObject(parent) {}

void ViewEnvironment::setDark(bool dark) {
    if (dark_ == dark)
        return;
    dark_ = dark;
    // QML bindings on dark listen to darkChanged, while every theme colour listens to
    // themeChanged, so both are needed.
    emit darkChanged();
    emit themeChanged();
}

void ViewEnvironment::setReduceMotion(bool reduceMotion) {
    if (reduceMotion_ == reduceMotion)
        return;
    reduceMotion_ = reduceMotion;
    emit reduceMotionChanged();
}

void ViewEnvironment::setSnapshot(bool snapshot) {
    if (snapshot_ == snapshot)
        return;
    snapshot_ = snapshot;
    emit snapshotChanged();
}

void ViewEnvironment::setLanguages(const QStringList& languages) {
    if (languages_ == languages)
        return;
    languages_ = languages;
    emit languagesChanged();
}

void ViewEnvironment::setAccentLight(const QColor& color) {
    if (accentLight_ == color)
        return;
    accentLight_ = color;
    // An invalid colour is an accepted value here; accent() reads it as the default.
    emit themeChanged();
}

void ViewEnvironment::setAccentDark(const QColor& color) {
    if (accentDark_ == color)
        return;
    accentDark_ = color;
    emit themeChanged();
}

void ViewEnvironment::setAccentColor(const std::optional<ColorSpec>& color) {
    // Turns one colour text into a QColor from its four floating-point components; text that
    // ColorSpec::rgba rejects gives an invalid QColor, and accent() replaces that with the
    // scheme's default.
    const auto parse = [](const std::string& text) {
        const auto rgba = ColorSpec::rgba(text);
        if (!rgba)
            return QColor();
        return QColor::fromRgbF(static_cast<float>((*rgba)[0]), static_cast<float>((*rgba)[1]),
                                static_cast<float>((*rgba)[2]), static_cast<float>((*rgba)[3]));
    };
    // With no branding both accents are cleared, so each scheme falls back to its default accent.
    if (!color) {
        setAccentLight(QColor());
        setAccentDark(QColor());
        return;
    }
    // A light text that does not parse also stays invalid, which gives the default light accent.
    setAccentLight(parse(color->light));
    if (!color->dark) {
        // The light colour serves both schemes.
        setAccentDark(QColor());
        return;
    }
    // A dark colour that does not parse gives the default dark accent, not
    // the light colour.
    const QColor dark = parse(*color->dark);
    setAccentDark(dark.isValid() ? dark : defaultAccent(true));
}

void ViewEnvironment::setAppearance(const Appearance& appearance) {
    setDark(appearance.dark);
    setReduceMotion(appearance.reduceMotion);
}

void ViewEnvironment::followSystemAppearance() {
    // With an override, the watcher is neither asked nor connected.
    if (std::optional<Appearance> chosen = Appearance::overridden()) {
        setAppearance(*chosen);
        return;
    }
    AppearanceWatcher& watcher = AppearanceWatcher::forSessionBus();
    // followsSystem_ makes the connection happen once, so repeated calls don't apply each change
    // twice; the current value is still taken on every call.
    if (!followsSystem_) {
        followsSystem_ = true;
        // The environment is the connection's context, so the connection ends when the environment
        // is destroyed.
        connect(&watcher, &AppearanceWatcher::changed, this, [this](Appearance a) { setAppearance(a); });
    }
    setAppearance(watcher.current());
}

QColor ViewEnvironment::defaultAccent(bool dark) {
    return dark ? QColor(0x0A, 0x84, 0xFF) : QColor(0x0A, 0x7A, 0xFF);
}

QColor ViewEnvironment::accent() const {
    // The dark accent is used only in the dark scheme and only when it is valid; otherwise the
    // light accent is used, and if that is invalid, the scheme's default. Example: a light accent
    // with no dark accent, in the dark scheme, gives the light accent.
    const QColor& chosen = dark_ && accentDark_.isValid() ? accentDark_ : accentLight_;
    return chosen.isValid() ? chosen : defaultAccent(dark_);
}

QColor ViewEnvironment::label() const { return dark_ ? gray(255, 0.85) : gray(0, 0.85); }
QColor ViewEnvironment::secondaryLabel() const { return dark_ ? gray(255, 0.60) : gray(0, 0.60); }
QColor ViewEnvironment::tertiaryLabel() const { return dark_ ? gray(255, 0.25) : gray(0, 0.26); }
QColor ViewEnvironment::quaternaryLabel() const { return dark_ ? gray(255, 0.10) : gray(0, 0.10); }
QColor ViewEnvironment::red() const { return dark_ ? QColor(0xFF, 0x8A, 0x80) : QColor(0xD7, 0x00, 0x15); }
QColor ViewEnvironment::windowBackground() const { return dark_ ? gray(0x32) : gray(0xEC); }
QColor ViewEnvironment::controlBackground() const { return dark_ ? gray(0x3A) : gray(0xFF); }
QColor ViewEnvironment::separator() const { return dark_ ? gray(255, 0.10) : gray(0, 0.10); }
QColor ViewEnvironment::regularMaterial() const { return dark_ ? gray(0x28, 0.92) : gray(0xF6, 0.92); }
QColor ViewEnvironment::thickMaterial() const { return dark_ ? gray(0x1E, 0.97) : gray(0xF6, 0.97); }
QColor ViewEnvironment::glass() const { return dark_ ? gray(0x2C, 0.94) : gray(0xFA, 0.94); }
QColor ViewEnvironment::glassBorder() const { return dark_ ? gray(255, 0.16) : gray(0, 0.10); }

QColor ViewEnvironment::fieldBackground() const { return dark_ ? gray(0x26) : gray(0xFF); }
QColor ViewEnvironment::controlBorder() const { return dark_ ? gray(0x8C) : gray(0x8A); }
QColor ViewEnvironment::popoverBackground() const { return dark_ ? gray(0x45) : gray(0xFF); }
QColor ViewEnvironment::popoverBorder() const { return dark_ ? gray(255, 0.30) : gray(0, 0.22); }
QColor ViewEnvironment::shadow() const { return dark_ ? gray(0, 0.45) : gray(0, 0.16); }
QColor ViewEnvironment::codeBackground() const { return dark_ ? gray(255, 0.12) : gray(0, 0.07); }

QColor ViewEnvironment::onAccent() const {
    // White on the accent unless the accent is so light that black reads better.
    const QColor a = accent();
    // Weighted sum of the colour's components. For the default light accent 0x0A,0x7A,0xFF:
    // 0.2126*0.039 + 0.7152*0.478 + 0.0722*1.0 ≈ 0.42, which is not above 0.6, so the text is
    // white.
    const double luminance = 0.2126 * a.redF() + 0.7152 * a.greenF() + 0.0722 * a.blueF();
    return luminance > 0.6 ? QColor(0, 0, 0) : QColor(255, 255, 255);
}

QFont ViewEnvironment::textStyle(int pixelSize, bool bold) {
    // The family is asked for by name; which file draws it depends on Qt's font database, where
    // pinFonts has put the pinned files.
    QFont font(QString::fromLatin1(fontFamily));
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

QString ViewEnvironment::symbolFamily() const {
    // The string_view is converted with its explicit length, since it need not end in a null
    // character.
    return QString::fromUtf8(SymbolTable::fontFamily.data(), static_cast<qsizetype>(SymbolTable::fontFamily.size()));
}

} // namespace tallowick
