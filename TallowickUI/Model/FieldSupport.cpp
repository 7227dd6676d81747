/*
 * Gives the QML form controls their date and switch conversions: stored texts are parsed and
 * written through FieldValues, and labels for display and speech come from the user's current
 * QLocale.
 */
#include "TallowickUI/Model/FieldSupport.hpp"

#include "TallowickUI/Model/FieldValues.hpp"

#include <QDate>
#include <QLocale>

namespace tallowick {

FieldSupport::FieldSupport(QObject* parent) : QObject(parent) {}

QVariantMap FieldSupport::day(const QString& text) const {
    const auto stored = FieldValues::dayFromText(text.toStdString());
    // When the text names no day, today is returned so a picker still opens on a sensible month,
    // with stored false to tell the two apart.
    const CalendarDay day = stored.value_or(FieldValues::today());
    return {{QStringLiteral("year"), day.year},
            {QStringLiteral("month"), day.month},
            {QStringLiteral("day"), day.day},
            {QStringLiteral("stored"), stored.has_value()}};
}

QString FieldSupport::dayText(int year, int month, int day) const {
    return QString::fromStdString(FieldValues::textFromDay({year, month, day}));
}

QString FieldSupport::dayLabel(int year, int month, int day) const {
    // Uses short format for compact display; spokenDay uses long format with the weekday and month
    // in words.
    return QLocale().toString(QDate(year, month, day), QLocale::ShortFormat);
}

QString FieldSupport::spokenDay(int year, int month, int day) const {
    return QLocale().toString(QDate(year, month, day), QLocale::LongFormat);
}

QString FieldSupport::monthLabel(int year, int month) const {
    // Builds "month year" from the standalone month name, the form used when a month stands alone
    // without a day.
    return QLocale().standaloneMonthName(month, QLocale::LongFormat) + QLatin1Char(' ') + QString::number(year);
}

bool FieldSupport::isOn(const QString& text) const {
    return FieldValues::isOn(text.toStdString());
}

} // namespace tallowick
