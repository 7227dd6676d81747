#pragma once

// What every view of one dialog tree reads besides the dialog: light or dark,
// reduced motion, the accent colour, whether the tree is drawn offscreen for
// a snapshot, the preferred languages, and the theme derived from them
// (colours of the hierarchical styles, materials, the named text styles in
// pixels). Each presentation or snapshot owns its own environment, so a dark
// snapshot and a light window can exist side by side.

#include "TallowickUI/Toolkit/Appearance.hpp"

#include <QColor>
#include <QFont>
#include <QObject>
#include <QStringList>

#include <optional>

namespace tallowick {

struct ColorSpec;

class ViewEnvironment : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)
    Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
    Q_PROPERTY(bool snapshot READ snapshot WRITE setSnapshot NOTIFY snapshotChanged)
    Q_PROPERTY(QStringList languages READ languages WRITE setLanguages NOTIFY languagesChanged)
    Q_PROPERTY(QColor accentLight READ accentLight WRITE setAccentLight NOTIFY themeChanged)
    Q_PROPERTY(QColor accentDark READ accentDark WRITE setAccentDark NOTIFY themeChanged)

    // The theme, derived from the values above.
    Q_PROPERTY(QColor accent READ accent NOTIFY themeChanged)
    Q_PROPERTY(QColor label READ label NOTIFY themeChanged)
    Q_PROPERTY(QColor secondaryLabel READ secondaryLabel NOTIFY themeChanged)
    Q_PROPERTY(QColor tertiaryLabel READ tertiaryLabel NOTIFY themeChanged)
    Q_PROPERTY(QColor quaternaryLabel READ quaternaryLabel NOTIFY themeChanged)
    Q_PROPERTY(QColor red READ red NOTIFY themeChanged)
    Q_PROPERTY(QColor windowBackground READ windowBackground NOTIFY themeChanged)
    Q_PROPERTY(QColor controlBackground READ controlBackground NOTIFY themeChanged)
    Q_PROPERTY(QColor separator READ separator NOTIFY themeChanged)
    Q_PROPERTY(QColor regularMaterial READ regularMaterial NOTIFY themeChanged)
    Q_PROPERTY(QColor thickMaterial READ thickMaterial NOTIFY themeChanged)
    Q_PROPERTY(QColor glass READ glass NOTIFY themeChanged)
    Q_PROPERTY(QColor glassBorder READ glassBorder NOTIFY themeChanged)
    Q_PROPERTY(QColor onAccent READ onAccent NOTIFY themeChanged)
    Q_PROPERTY(QColor fieldBackground READ fieldBackground NOTIFY themeChanged)
    Q_PROPERTY(QColor controlBorder READ controlBorder NOTIFY themeChanged)
    Q_PROPERTY(QColor popoverBackground READ popoverBackground NOTIFY themeChanged)
    Q_PROPERTY(QColor popoverBorder READ popoverBorder NOTIFY themeChanged)
    Q_PROPERTY(QColor shadow READ shadow NOTIFY themeChanged)
    Q_PROPERTY(QColor codeBackground READ codeBackground NOTIFY themeChanged)

    Q_PROPERTY(QFont largeTitle READ largeTitle CONSTANT)
    Q_PROPERTY(QFont title2 READ title2 CONSTANT)
    Q_PROPERTY(QFont title2Bold READ title2Bold CONSTANT)
    Q_PROPERTY(QFont title3 READ title3 CONSTANT)
    Q_PROPERTY(QFont title3Bold READ title3Bold CONSTANT)
    Q_PROPERTY(QFont headline READ headline CONSTANT)
    Q_PROPERTY(QFont body READ body CONSTANT)
    Q_PROPERTY(QFont callout READ callout CONSTANT)
    Q_PROPERTY(QFont caption READ caption CONSTANT)
    Q_PROPERTY(QString symbolFamily READ symbolFamily CONSTANT)

public:
    explicit ViewEnvironment(QObject* parent = nullptr);

    bool dark() const { return dark_; }
    void setDark(bool dark);
    bool reduceMotion() const { return reduceMotion_; }
    void setReduceMotion(bool reduceMotion);
    bool snapshot() const { return snapshot_; }
    void setSnapshot(bool snapshot);
    QStringList languages() const { return languages_; }
    void setLanguages(const QStringList& languages);

    // The accent for each scheme; an invalid colour means the default blue.
    QColor accentLight() const { return accentLight_; }
    void setAccentLight(const QColor& color);
    QColor accentDark() const { return accentDark_; }
    void setAccentDark(const QColor& color);

    // The accent of a branding: its dark colour in the dark scheme when it
    // has one, else its light colour; a colour that does not parse, or no
    // colour at all, leaves the default accent of that scheme.
    void setAccentColor(const std::optional<ColorSpec>& color);

    void setAppearance(const Appearance& appearance);

    // Takes the desktop's appearance now (as far as the portal has told;
    // asking it never waits) and follows its changes, unless
    // TALLOWICK_APPEARANCE decides.
    void followSystemAppearance();

    QColor accent() const;
    QColor label() const;
    QColor secondaryLabel() const;
    QColor tertiaryLabel() const;
    QColor quaternaryLabel() const;
    QColor red() const;
    QColor windowBackground() const;
    QColor controlBackground() const;
    QColor separator() const;
    QColor regularMaterial() const;
    QColor thickMaterial() const;
    QColor glass() const;
    QColor glassBorder() const;
    QColor onAccent() const;
    // Inside text fields, pickers and unticked boxes.
    QColor fieldBackground() const;
    // The outline of a control, at least 3:1 against the form and the field.
    QColor controlBorder() const;
    // Popovers stand off what they cover by their colour, a border and a shadow.
    QColor popoverBackground() const;
    QColor popoverBorder() const;
    QColor shadow() const;
    // Behind code spans of Markdown.
    QColor codeBackground() const;

    // The named text styles, in pixels, in the pinned family.
    static QFont textStyle(int pixelSize, bool bold = false);
    QFont largeTitle() const { return textStyle(26); }
    QFont title2() const { return textStyle(17); }
    QFont title2Bold() const { return textStyle(17, true); }
    QFont title3() const { return textStyle(15); }
    QFont title3Bold() const { return textStyle(15, true); }
    QFont headline() const { return textStyle(14, true); }
    QFont body() const { return textStyle(13); }
    QFont callout() const { return textStyle(12); }
    QFont caption() const { return textStyle(11); }
    QString symbolFamily() const;

    static constexpr const char* fontFamily = "DejaVu Sans";

    static QColor defaultAccent(bool dark);

signals:
    void darkChanged();
    void reduceMotionChanged();
    void snapshotChanged();
    void languagesChanged();
    void themeChanged();

private:
    bool dark_ = false;
    bool reduceMotion_ = false;
    bool snapshot_ = false;
    QStringList languages_;
    QColor accentLight_;
    QColor accentDark_;
    bool followsSystem_ = false;
};

} // namespace tallowick
