/*
 * Copies the UI languages of Qt's default locale, in Qt's order, into plain strings.
 */
#include "TallowickUI/Presenter/PreferredLanguages.hpp"

#include <QLocale>

namespace tallowick {

std::vector<std::string> preferredLanguages() {
    std::vector<std::string> out;
    for (const QString& language : QLocale().uiLanguages())
        out.push_back(language.toStdString());
    return out;
}

} // namespace tallowick
