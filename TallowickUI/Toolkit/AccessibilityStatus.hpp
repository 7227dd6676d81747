#pragma once

// Whether the desktop wants applications to be accessible: the properties
// IsEnabled and ScreenReaderEnabled of org.a11y.Status, which the
// accessibility bus launcher (org.a11y.Bus, /org/a11y/bus) keeps on the
// session bus. A screen reader, or the desktop's accessibility settings,
// switch them on at any time, long after a program has started; the watcher
// follows them (and a launcher that comes, goes or is replaced), so the
// program can take accessibility on or off with the desktop.
//
//     auto* status = new AccessibilityStatusWatcher(QDBusConnection::sessionBus(), app);
//     QObject::connect(status, &AccessibilityStatusWatcher::changed, app, [](bool on) { ... });

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <chrono>

namespace tallowick {

class AccessibilityStatusWatcher : public QObject {
    Q_OBJECT
public:
    // Asks the launcher at once, without waiting; until it answers (and
    // without a launcher) accessibility counts as off. `answerLimit`: how
    // long each of its answers may take.
    explicit AccessibilityStatusWatcher(const QDBusConnection& bus, QObject* parent = nullptr,
                                        std::chrono::milliseconds answerLimit = std::chrono::seconds(5));

    // Whether either property is on, as last answered.
    bool enabled() const { return enabled_; }

    static constexpr const char* service = "org.a11y.Bus";
    static constexpr const char* path = "/org/a11y/bus";
    static constexpr const char* interface = "org.a11y.Status";

signals:
    // Accessibility was switched on or off.
    void changed(bool enabled);
    // An answer came in (also one that changed nothing); tests wait for it.
    void answered();

private slots:
    void propertiesChanged(const QString& interfaceName, const QVariantMap& changed, const QStringList& invalidated);
    void ownerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

private:
    // Asks for both properties again. Answers come back in the order of
    // the questions, so the last one holds.
    void read();
    void apply(bool enabled);

    QDBusConnection bus_;
    std::chrono::milliseconds answerLimit_;
    bool enabled_ = false;
};

} // namespace tallowick
