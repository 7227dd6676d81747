#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

namespace tallowick {

// The form controls' conversions for QML (see FieldValues).
class FieldSupport : public QObject {
    Q_OBJECT
public:
    explicit FieldSupport(QObject* parent = nullptr);

    // { year, month (1-12), day, stored }: the day a stored text names, or
    // today with stored false when it names none.
    Q_INVOKABLE QVariantMap day(const QString& text) const;

    // "yyyy-MM-dd" of a calendar day.
    Q_INVOKABLE QString dayText(int year, int month, int day) const;

    // The day and the month as the user's locale writes them.
    Q_INVOKABLE QString dayLabel(int year, int month, int day) const;
    // The day in words, as a screen reader says it: weekday, day, month
    // and year in the user's locale ("Sunday, March 15, 2026" in American
    // English), never digits alone ("3/15/26").
    Q_INVOKABLE QString spokenDay(int year, int month, int day) const;
    Q_INVOKABLE QString monthLabel(int year, int month) const;

    Q_INVOKABLE bool isOn(const QString& text) const;
};

} // namespace tallowick
