#pragma once

// What the views tell a screen reader beyond Qt Quick's own Accessible
// properties (Qt 6.4 has no required state, no editable-text interface for
// its items, and gives every window the frame role):
//
//   - a form control says whether it must be filled, and may take its whole
//     text through the editable-text interface, as a person's typing would:
//
//         FormTextField {
//             AccessibleField.required: true
//             AccessibleField.takesText: true
//             AccessibleField.placeholder: hint
//             AccessibleField.onTextEntered: text => model.setValue(id, text)
//         }
//
//   - a window whose type is Qt::Dialog has the dialog role, and one whose
//     property "accessibleRole" holds a QAccessible::Role has that role
//     (the presenter's windows, which are no dialogs to the window manager).
//
// The required state travels through DesktopAccessibility, which adds it to
// what Qt's bridge reports (isRequired below).

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqml.h>

namespace tallowick {

class AccessibleField : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool required READ required WRITE setRequired NOTIFY requiredChanged)
    Q_PROPERTY(bool takesText READ takesText WRITE setTakesText NOTIFY takesTextChanged)
    // The field's label: its name also where Qt reads none (a password
    // field).
    Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY labelChanged)
    // Shown in an empty field; read as the field's description while the
    // field is empty (a filled field reads its value, not the hint).
    Q_PROPERTY(QString placeholder READ placeholder WRITE setPlaceholder NOTIFY placeholderChanged)
    // The message the form shows under the field when it refused its value;
    // read as the field's description in place of anything else, and said
    // as it comes when the field has the keyboard.
    Q_PROPERTY(QString error READ error WRITE setError NOTIFY errorChanged)
    // The text a screen reader reads (and edits, when it takes text), for a
    // control that is no text field (a date picker's "yyyy-MM-dd", a
    // dropdown's chosen entry); a text field's own text otherwise.
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    // Read as having the keyboard while true, for an element whose keys
    // another takes (the highlighted entry of a dropdown's open list); a
    // screen reader is told each time it becomes so.
    Q_PROPERTY(bool focused READ focused WRITE setFocused NOTIFY focusedChanged)
    // The element that names this one, read before it where it differs
    // from the last one read (the label of a radio group, for each entry).
    Q_PROPERTY(QObject* labelledBy READ labelledBy WRITE setLabelledBy NOTIFY labelledByChanged)
    QML_ATTACHED(AccessibleField)

public:
    // On a text field or text area, what it shows is reported as it
    // changes (what was inserted, what was removed), so that a screen
    // reader can echo typing; a password field reports its mask only.
    explicit AccessibleField(QObject* parent = nullptr);

    static AccessibleField* qmlAttachedProperties(QObject* object) { return new AccessibleField(object); }
    // The attached object of `object`, when its view set one.
    static AccessibleField* of(const QObject* object);

    bool required() const { return required_; }
    void setRequired(bool required);
    bool takesText() const { return takesText_; }
    void setTakesText(bool takesText);
    QString label() const { return label_; }
    void setLabel(const QString& label);
    QString placeholder() const { return placeholder_; }
    void setPlaceholder(const QString& placeholder);
    QString error() const { return error_; }
    void setError(const QString& error);
    QString text() const { return text_; }
    void setText(const QString& text);
    bool hasText() const { return hasText_; }
    bool focused() const { return focused_; }
    void setFocused(bool focused);
    QObject* labelledBy() const { return labelledBy_; }
    void setLabelledBy(QObject* labelledBy);

signals:
    void requiredChanged();
    void takesTextChanged();
    void labelChanged();
    void placeholderChanged();
    void errorChanged();
    void textChanged();
    void focusedChanged();
    void labelledByChanged();
    // A screen reader set the control's whole text.
    void textEntered(const QString& text);

private:
    bool required_ = false;
    bool takesText_ = false;
    QString label_;
    QString placeholder_;
    QString error_;
    QString text_;
    bool hasText_ = false;
    bool focused_ = false;
    QPointer<QObject> labelledBy_;
    // What the text control showed when last reported.
    QString shown_;

    Q_SLOT void reportShownText();
};

class AccessibleViews {
public:
    // Registers AccessibleField under the import and the interfaces above
    // with Qt's accessibility. Idempotent; main thread, before the first
    // view is built (ViewToolkit::initialize calls it).
    static void initialize(const char* importName);

    // Whether the object behind an accessible element is a required field.
    static bool isRequired(const QObject* object);

    static constexpr const char* windowRoleProperty = "accessibleRole";
};

} // namespace tallowick
