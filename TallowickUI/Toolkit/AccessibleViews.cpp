#include "TallowickUI/Toolkit/AccessibleViews.hpp"

#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQuick/private/qaccessiblequickitem_p.h>
#include <QtQuick/private/qaccessiblequickview_p.h>
#include <QtQuick/private/qquickaccessibleattached_p.h>
#include <QtQuick/private/qquickitem_p.h>

#include <algorithm>
#include <utility>

namespace tallowick {
namespace {

// Whether an item stands for something on screen: one that is hidden, or
// inside a hidden one, is not (Qt lists it, as invisible), nor is a scroll
// bar with nothing to scroll (the style draws none).
bool isShown(const QQuickItem* item) {
    if (!item->isVisible())
        return false;
    if (item->inherits("QQuickScrollBar") || item->inherits("QQuickScrollIndicator"))
        return item->property("size").toReal() < 1;
    return true;
}

bool isShown(const QAccessibleInterface* element) {
    const auto* item = element ? qobject_cast<const QQuickItem*>(element->object()) : nullptr;
    return !item || isShown(item);
}

// A window of the views: of a role of its own, listing only what it shows.
class AccessibleViewWindow final : public QAccessibleQuickWindow {
public:
    AccessibleViewWindow(QQuickWindow* window, QAccessible::Role role) : QAccessibleQuickWindow(window), role_(role) {}

    QAccessible::Role role() const override { return role_; }
    int childCount() const override { return static_cast<int>(shownChildren().size()); }
    QAccessibleInterface* child(int index) const override {
        const QList<QAccessibleInterface*> children = shownChildren();
        return index >= 0 && index < children.size() ? children.at(index) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* element) const override {
        return static_cast<int>(shownChildren().indexOf(const_cast<QAccessibleInterface*>(element)));
    }

private:
    QList<QAccessibleInterface*> shownChildren() const {
        QList<QAccessibleInterface*> children;
        for (int i = 0, count = QAccessibleQuickWindow::childCount(); i < count; ++i) {
            if (QAccessibleInterface* element = QAccessibleQuickWindow::child(i); element && isShown(element))
                children.append(element);
        }
        return children;
    }

    QAccessible::Role role_;
};

// An element of the views: Qt Quick's, listing only the children it shows,
// with each action named once (a view that handles an action Qt already
// lists would have it twice), a button that a screen reader's press clicks
// (Qt 6.4 only toggles checkable ones), and the text of a label readable
// through its text interface. A form control
// (AccessibleField) also gives its placeholder as its description and, when
// it takes text, the editable-text interface; one that is no text field (a
// date picker) shows the text it takes through its text interface. The
// element is made before the view's properties are set, so it looks them up
// each time. A password field's text is read as it is shown, masked: Qt's
// own element would hand any program on the bus the password.
class AccessibleViewItem final : public QAccessibleQuickItem, public QAccessibleEditableTextInterface {
public:
    explicit AccessibleViewItem(QQuickItem* item) : QAccessibleQuickItem(item) {}

    int childCount() const override { return static_cast<int>(shownChildren().size()); }
    QAccessibleInterface* child(int index) const override {
        const QList<QQuickItem*> children = shownChildren();
        return index >= 0 && index < children.size() ? QAccessible::queryAccessibleInterface(children.at(index))
                                                     : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* element) const override {
        auto* child = element ? qobject_cast<QQuickItem*>(element->object()) : nullptr;
        return child ? static_cast<int>(shownChildren().indexOf(child)) : -1;
    }

    // A dropdown's open list is a list named after the dropdown, where Qt
    // Quick makes every popup a dialog.
    QAccessible::Role role() const override {
        if (const QObject* opener = popupOpener(); opener && opener->inherits("QQuickComboBox"))
            return QAccessible::List;
        return QAccessibleQuickItem::role();
    }

    // A button that opens a menu (whose view says whether it is open, in
    // "menuOpen") says so, and whether its menu is open.
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleQuickItem::state();
        if (const QVariant menuOpen = item() ? item()->property("menuOpen") : QVariant(); menuOpen.isValid()) {
            const bool open = menuOpen.toBool();
            state.hasPopup = true;
            state.expandable = true;
            state.expanded = open;
            state.collapsed = !open;
        }
        // Read as focused while another holds the keys for it.
        if (const AccessibleField* extras = field(); extras && extras->focused())
            state.focused = true;
        return state;
    }

    QStringList actionNames() const override {
        QStringList names = QAccessibleQuickItem::actionNames();
        if (isPlainButton() && !names.contains(QAccessibleActionInterface::pressAction()))
            names.prepend(QAccessibleActionInterface::pressAction());
        names.removeDuplicates();
        return names;
    }

    void doAction(const QString& name) override {
        if (name != QAccessibleActionInterface::pressAction() || !isPlainButton()) {
            QAccessibleQuickItem::doAction(name);
            return;
        }
        // The view's own handler, when it has one, else a click.
        if (auto* attached = QQuickAccessibleAttached::attachedProperties(item()); attached && attached->doAction(name))
            return;
        if (item()->isEnabled() && item()->isVisible())
            QMetaObject::invokeMethod(item(), "clicked");
    }

    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(QAccessible::Relation match) const override {
        QList<QPair<QAccessibleInterface*, QAccessible::Relation>> related = QAccessibleQuickItem::relations(match);
        // A relation names what the other element is to this one: the label
        // is this element's Label (labelled-by on the bus).
        if (const AccessibleField* extras = field(); extras && extras->labelledBy() && (match & QAccessible::Label)) {
            if (QAccessibleInterface* label = QAccessible::queryAccessibleInterface(extras->labelledBy()))
                related.append({label, QAccessible::Label});
        }
        return related;
    }

    QString text(QAccessible::Text kind) const override {
        const AccessibleField* extras = field();
        // A refused field says why; an empty one what it wants; a filled
        // one only its value.
        if (extras && kind == QAccessible::Description) {
            if (!extras->error().isEmpty())
                return extras->error();
            if (!extras->placeholder().isEmpty())
                return characterCount() == 0 ? extras->placeholder() : QString();
        }
        QString text = QAccessibleQuickItem::text(kind);
        if (kind != QAccessible::Name || !text.isEmpty())
            return text;
        if (extras)
            return extras->label();
        // A popup is named by its title (a menu's, or one the view gives),
        // else by the control that opens it (a dropdown's list).
        if (item()->inherits("QQuickPopupItem") && item()->parent()) {
            text = item()->parent()->property("title").toString();
            if (text.isEmpty()) {
                if (QAccessibleInterface* opener = QAccessible::queryAccessibleInterface(popupOpener()))
                    text = opener->text(QAccessible::Name);
            }
        }
        return text;
    }

    // Text interface: a text item's own; for a control that takes text, that
    // text; for a label, its name; for a password field, its mask.
    QString text(int startOffset, int endOffset) const override {
        if (editsOwnText())
            return QAccessibleQuickItem::text(startOffset, endOffset);
        const QString all = shownText();
        startOffset = std::clamp(startOffset, 0, static_cast<int>(all.size()));
        endOffset = endOffset < 0 ? static_cast<int>(all.size()) : std::clamp(endOffset, startOffset, static_cast<int>(all.size()));
        return all.mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override {
        return editsOwnText() ? QAccessibleQuickItem::characterCount() : static_cast<int>(shownText().size());
    }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int* start, int* end) const override {
        return editsOwnText() ? QAccessibleQuickItem::textBeforeOffset(offset, boundary, start, end)
                              : QAccessibleTextInterface::textBeforeOffset(offset, boundary, start, end);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int* start, int* end) const override {
        return editsOwnText() ? QAccessibleQuickItem::textAfterOffset(offset, boundary, start, end)
                              : QAccessibleTextInterface::textAfterOffset(offset, boundary, start, end);
    }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int* start, int* end) const override {
        return editsOwnText() ? QAccessibleQuickItem::textAtOffset(offset, boundary, start, end)
                              : QAccessibleTextInterface::textAtOffset(offset, boundary, start, end);
    }

    // The text as one run without attributes. Qt Quick's own elements give
    // an empty run at every offset, and a screen reader that reads a line
    // by the runs of its attributes (Orca splits it by language) then reads
    // nothing of a filled field.
    QString attributes(int offset, int* startOffset, int* endOffset) const override {
        const int count = characterCount();
        *startOffset = 0;
        *endOffset = offset >= 0 && offset <= count ? count : 0;
        return QString();
    }

    // Editable-text interface: the edit gives the control's whole new text.
    void deleteText(int startOffset, int endOffset) override { replaceText(startOffset, endOffset, QString()); }
    void insertText(int offset, const QString& text) override { replaceText(offset, offset, text); }
    void replaceText(int startOffset, int endOffset, const QString& text) override {
        AccessibleField* extras = field();
        if (!extras || !extras->takesText())
            return;
        QString all = editsOwnText() || hidesItsText() ? item()->property("text").toString() : shownText();
        const int size = static_cast<int>(all.size());
        startOffset = std::clamp(startOffset, 0, size);
        endOffset = endOffset < 0 ? size : std::clamp(endOffset, startOffset, size);
        all.replace(startOffset, endOffset - startOffset, text);
        emit extras->textEntered(all);
    }

protected:
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface && hidesItsText())
            return static_cast<QAccessibleTextInterface*>(this);
        if (const AccessibleField* extras = field(); extras && extras->takesText()) {
            if (type == QAccessible::EditableTextInterface)
                return static_cast<QAccessibleEditableTextInterface*>(this);
            if (type == QAccessible::TextInterface)
                return static_cast<QAccessibleTextInterface*>(this);
        }
        if (const AccessibleField* extras = field();
            extras && extras->hasText() && type == QAccessible::TextInterface && !editsOwnText())
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleQuickItem::interface_cast(type);
    }

private:
    QList<QQuickItem*> shownChildren() const {
        QList<QQuickItem*> children = childItems();
        children.removeIf([](const QQuickItem* child) { return !isShown(child); });
        return children;
    }
    AccessibleField* field() const { return AccessibleField::of(item()); }
    // For a popup's item, the object that holds the popup (its control).
    QObject* popupOpener() const {
        if (!item() || !item()->inherits("QQuickPopupItem") || !item()->parent())
            return nullptr;
        return item()->parent()->parent();
    }
    bool isPlainButton() const {
        return item() && item()->inherits("QQuickAbstractButton") && !item()->property("checkable").toBool();
    }
    bool editsOwnText() const {
        return item() && (item()->inherits("QQuickTextInput") || item()->inherits("QQuickTextEdit")) &&
               !hidesItsText();
    }
    bool hidesItsText() const {
        // TextInput.Normal is 0; every other echo mode hides the text.
        return item() && item()->inherits("QQuickTextInput") && item()->property("echoMode").toInt() != 0;
    }
    QString shownText() const {
        if (hidesItsText())
            return item()->property("displayText").toString();
        if (const AccessibleField* extras = field(); extras && (extras->takesText() || extras->hasText()))
            return extras->text();
        return QAccessibleQuickItem::text(QAccessible::Name);
    }
};

QAccessibleInterface* accessibleViewsFactory(const QString&, QObject* object) {
    if (!object)
        return nullptr;
    if (object->isWindowType()) {
        auto* window = qobject_cast<QQuickWindow*>(object);
        if (!window)
            return nullptr;
        QAccessible::Role role = window->type() == Qt::Dialog ? QAccessible::Dialog : QAccessible::Window;
        if (const QVariant chosen = window->property(AccessibleViews::windowRoleProperty); chosen.isValid())
            role = static_cast<QAccessible::Role>(chosen.toInt());
        return new AccessibleViewWindow(window, role);
    }
    if (!object->isQuickItemType())
        return nullptr;
    auto* item = static_cast<QQuickItem*>(object);
    // As Qt Quick's own elements: only items that take part.
    if (!QQuickItemPrivate::get(item)->isAccessible)
        return nullptr;
    return new AccessibleViewItem(item);
}

// What a text control shows: a password field its mask.
QString shownTextOf(const QObject* control) {
    return control->property(control->inherits("QQuickTextInput") ? "displayText" : "text").toString();
}

} // namespace

AccessibleField::AccessibleField(QObject* parent) : QObject(parent) {
    if (!parent || !(parent->inherits("QQuickTextInput") || parent->inherits("QQuickTextEdit")))
        return;
    shown_ = shownTextOf(parent);
    if (parent->inherits("QQuickTextInput"))
        connect(parent, SIGNAL(displayTextChanged()), this, SLOT(reportShownText()));
    else
        connect(parent, SIGNAL(textChanged()), this, SLOT(reportShownText()));
}

// Only what changed is reported, as one removal and one insertion at the
// first character that differs: a screen reader speaks an insertion of one
// character as the key typed, and a whole new text as such.
void AccessibleField::reportShownText() {
    QObject* control = parent();
    const QString now = shownTextOf(control);
    const QString before = std::exchange(shown_, now);
    if (before == now || !QAccessible::isActive())
        return;
    const qsizetype common = std::min(before.size(), now.size());
    qsizetype prefix = 0;
    while (prefix < common && before[prefix] == now[prefix])
        ++prefix;
    qsizetype suffix = 0;
    while (suffix < common - prefix && before[before.size() - 1 - suffix] == now[now.size() - 1 - suffix])
        ++suffix;
    const QString removed = before.mid(prefix, before.size() - prefix - suffix);
    const QString inserted = now.mid(prefix, now.size() - prefix - suffix);
    if (!removed.isEmpty()) {
        QAccessibleTextRemoveEvent event(control, static_cast<int>(prefix), removed);
        QAccessible::updateAccessibility(&event);
    }
    if (!inserted.isEmpty()) {
        QAccessibleTextInsertEvent event(control, static_cast<int>(prefix), inserted);
        QAccessible::updateAccessibility(&event);
    }
}

AccessibleField* AccessibleField::of(const QObject* object) {
    return object ? qobject_cast<AccessibleField*>(qmlAttachedPropertiesObject<AccessibleField>(object, false))
                  : nullptr;
}

void AccessibleField::setRequired(bool required) {
    if (required == required_)
        return;
    required_ = required;
    // Qt's state change events have no bit for it: screen readers read it
    // afresh when they come to the field.
    emit requiredChanged();
}

void AccessibleField::setTakesText(bool takesText) {
    if (takesText == takesText_)
        return;
    takesText_ = takesText;
    emit takesTextChanged();
}

void AccessibleField::setLabel(const QString& label) {
    if (label == label_)
        return;
    label_ = label;
    emit labelChanged();
    if (auto* target = parent()) {
        QAccessibleEvent event(target, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

void AccessibleField::setPlaceholder(const QString& placeholder) {
    if (placeholder == placeholder_)
        return;
    placeholder_ = placeholder;
    emit placeholderChanged();
    if (auto* target = parent()) {
        QAccessibleEvent event(target, QAccessible::DescriptionChanged);
        QAccessible::updateAccessibility(&event);
    }
}

void AccessibleField::setError(const QString& error) {
    if (error == error_)
        return;
    error_ = error;
    emit errorChanged();
    // A screen reader says the new description of the control that has the
    // keyboard: the refusal of the value just given.
    if (auto* target = parent(); target && QAccessible::isActive()) {
        QAccessibleEvent event(target, QAccessible::DescriptionChanged);
        QAccessible::updateAccessibility(&event);
    }
}

void AccessibleField::setText(const QString& text) {
    hasText_ = true;
    if (text == text_)
        return;
    const QString before = std::exchange(text_, text);
    emit textChanged();
    // A control that is no text field says its new text (a dropdown's
    // choice) as a whole.
    if (auto* target = parent(); target && QAccessible::isActive() && !target->inherits("QQuickTextInput") &&
                                 !target->inherits("QQuickTextEdit")) {
        QAccessibleTextUpdateEvent event(target, 0, before, text);
        QAccessible::updateAccessibility(&event);
    }
}

void AccessibleField::setLabelledBy(QObject* labelledBy) {
    if (labelledBy == labelledBy_)
        return;
    labelledBy_ = labelledBy;
    emit labelledByChanged();
}

void AccessibleField::setFocused(bool focused) {
    if (focused == focused_)
        return;
    focused_ = focused;
    emit focusedChanged();
    if (auto* target = parent(); target && QAccessible::isActive()) {
        QAccessible::State changed;
        changed.focused = true;
        QAccessibleStateChangeEvent stateEvent(target, changed);
        QAccessible::updateAccessibility(&stateEvent);
        if (focused) {
            QAccessibleEvent event(target, QAccessible::Focus);
            QAccessible::updateAccessibility(&event);
        }
    }
}

void AccessibleViews::initialize(const char* importName) {
    static bool done = false;
    if (done)
        return;
    done = true;
    qmlRegisterUncreatableType<AccessibleField>(importName, 1, 0, "AccessibleField",
                                                QStringLiteral("AccessibleField is an attached property"));
    // Factories installed last are asked first: this one before Qt Quick's.
    QAccessible::installFactory(accessibleViewsFactory);
}

bool AccessibleViews::isRequired(const QObject* object) {
    const AccessibleField* extras = AccessibleField::of(object);
    return extras && extras->required();
}

} // namespace tallowick
