// The elements the views give a screen reader, read in the process as the
// AT-SPI bridge reads them: hidden items left out, buttons that a press
// clicks, form controls that take their text and say they are required,
// windows of the roles the views give them.

#include "TallowickUI/Toolkit/AccessibleViews.hpp"

#include "ViewRendering.hpp"

#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tallowick {
namespace {

const QByteArray form = R"(
import QtQuick
import QtQuick.Controls
import Tallowick.UI
Item {
    width: 300
    height: 300
    property string entered
    property int clicks: 0
    Column {
        Button { objectName: "shown"; text: "Shown"; Accessible.name: text; onClicked: clicks++ }
        Button { objectName: "hidden"; text: "Hidden"; Accessible.name: text; visible: false }
        Item {
            visible: false
            Text { text: "inside a hidden one"; Accessible.role: Accessible.StaticText; Accessible.name: text }
        }
        TextField {
            objectName: "field"
            text: "Ada"
            Accessible.name: "Name"
            AccessibleField.required: true
            AccessibleField.takesText: true
            AccessibleField.placeholder: "As on your badge"
            AccessibleField.onTextEntered: entry => entered = entry
        }
        TextField {
            objectName: "secret"
            echoMode: TextInput.Password
            text: "4711"
            Accessible.name: "PIN"
            AccessibleField.label: "PIN"
        }
        Button {
            objectName: "day"
            text: "15 March"
            Accessible.name: "Day"
            AccessibleField.takesText: true
            AccessibleField.text: "2026-03-15"
            AccessibleField.onTextEntered: entry => entered = entry
        }
        Text { objectName: "helpText"; text: "Help"; Accessible.role: Accessible.StaticText; Accessible.name: text }
        Text { id: question; objectName: "question"; text: "Which shift?"; Accessible.role: Accessible.StaticText; Accessible.name: text }
        RadioButton { objectName: "early"; text: "Early"; Accessible.name: text; AccessibleField.labelledBy: question }
        Flickable {
            width: 100
            height: 40
            contentHeight: 20
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn; Accessible.name: "Idle bar" }
        }
        Flickable {
            width: 100
            height: 40
            contentHeight: 400
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn; Accessible.name: "Scroll bar" }
        }
    }
}
)";

class AccessibleViews : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(view.loadSource(form, {})) << view.errors().toStdString(); }

    QAccessibleInterface* element(const char* name) {
        return QAccessible::queryAccessibleInterface(view.find(QString::fromLatin1(name)));
    }

    testing::ViewRender view;
};

TEST_F(AccessibleViews, LeavesOutWhatIsHidden) {
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(view.window());
    ASSERT_TRUE(window);
    QStringList names;
    std::function<void(QAccessibleInterface*)> collect = [&](QAccessibleInterface* e) {
        for (int i = 0; i < e->childCount(); ++i) {
            QAccessibleInterface* child = e->child(i);
            ASSERT_TRUE(child);
            EXPECT_EQ(e->indexOfChild(child), i);
            names << child->text(QAccessible::Name);
            collect(child);
        }
    };
    collect(window);
    // A scroll bar with nothing to scroll is not drawn either.
    EXPECT_THAT(names, ::testing::ElementsAre("Shown", "Name", "PIN", "Day", "Help", "Which shift?", "Early", "Scroll bar"));
}

TEST_F(AccessibleViews, APressClicksAButtonAndIsListedOnce) {
    QAccessibleInterface* shown = element("shown");
    ASSERT_TRUE(shown && shown->actionInterface());
    EXPECT_EQ(shown->actionInterface()->actionNames().count(QAccessibleActionInterface::pressAction()), 1);
    shown->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(view.item()->property("clicks").toInt(), 1);
    // A hidden button is not pressed.
    element("hidden")->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(view.item()->property("clicks").toInt(), 1);
}

TEST_F(AccessibleViews, AFieldTakesItsTextAndSaysWhatItNeeds) {
    QAccessibleInterface* field = element("field");
    ASSERT_TRUE(field);
    EXPECT_TRUE(tallowick::AccessibleViews::isRequired(field->object()));
    EXPECT_FALSE(tallowick::AccessibleViews::isRequired(element("secret")->object()));
    QAccessibleEditableTextInterface* editing = field->editableTextInterface();
    ASSERT_TRUE(editing);
    // Each edit hands the view the whole new text.
    editing->replaceText(0, 3, QStringLiteral("Grace"));
    EXPECT_EQ(view.item()->property("entered").toString(), QStringLiteral("Grace"));
    editing->insertText(3, QStringLiteral(" L."));
    EXPECT_EQ(view.item()->property("entered").toString(), QStringLiteral("Ada L."));
    editing->deleteText(1, 2);
    EXPECT_EQ(view.item()->property("entered").toString(), QStringLiteral("Aa"));
    // Offsets out of range are held to the text.
    editing->replaceText(-4, 99, QStringLiteral("Ida"));
    EXPECT_EQ(view.item()->property("entered").toString(), QStringLiteral("Ida"));
    // A field that takes no text offers no editing; a password field is
    // still named.
    QAccessibleInterface* secret = element("secret");
    EXPECT_FALSE(secret->editableTextInterface());
    EXPECT_EQ(secret->text(QAccessible::Name), QStringLiteral("PIN"));
    // Its text is read masked, never in the clear.
    ASSERT_TRUE(secret->textInterface());
    const QString read = secret->textInterface()->text(0, secret->textInterface()->characterCount());
    EXPECT_EQ(read.size(), 4);
    EXPECT_FALSE(read.contains(QStringLiteral("4711")));
    EXPECT_EQ(read.count(QRegularExpression(QStringLiteral("[0-9]"))), 0);
}

// A filled field is read with its value, not with the hint it shows when
// empty; a field the form refused is read with the message shown under it.
TEST_F(AccessibleViews, AFieldIsDescribedByItsMessageElseByItsHintOnlyWhileEmpty) {
    QAccessibleInterface* field = element("field");
    QObject* control = view.find(QStringLiteral("field"));
    ASSERT_TRUE(field && control);
    auto* extras = tallowick::AccessibleField::of(control);
    ASSERT_TRUE(extras);
    EXPECT_EQ(field->text(QAccessible::Description), QString()) << "it holds Ada";
    control->setProperty("text", QString());
    EXPECT_EQ(field->text(QAccessible::Description), QStringLiteral("As on your badge"));
    extras->setError(QStringLiteral("Required"));
    EXPECT_EQ(field->text(QAccessible::Description), QStringLiteral("Required"));
    control->setProperty("text", QStringLiteral("Ada"));
    EXPECT_EQ(field->text(QAccessible::Description), QStringLiteral("Required")) << "until the form takes it";
    extras->setError(QString());
    EXPECT_EQ(field->text(QAccessible::Description), QString());
}

// A screen reader that reads a line by the runs of its text attributes
// finds the whole text in one run.
TEST_F(AccessibleViews, AFieldsTextIsOneRunOfAttributes) {
    QAccessibleInterface* field = element("field");
    ASSERT_TRUE(field && field->textInterface());
    for (const int offset : {0, 1, 3}) {
        int start = -1;
        int end = -1;
        EXPECT_EQ(field->textInterface()->attributes(offset, &start, &end), QString());
        EXPECT_EQ(start, 0) << offset;
        EXPECT_EQ(end, 3) << offset;
    }
}

// An entry of a radio group is labelled by the group's question: the
// question is the entry's label (labelled-by on the bus), not the reverse.
TEST_F(AccessibleViews, ARadioEntryIsLabelledByItsQuestion) {
    QAccessibleInterface* entry = element("early");
    QAccessibleInterface* question = element("question");
    ASSERT_TRUE(entry && question);
    const auto related = entry->relations(QAccessible::Label);
    ASSERT_EQ(related.size(), 1);
    EXPECT_EQ(related.front().first, question);
    EXPECT_EQ(related.front().second, QAccessible::Label);
    EXPECT_TRUE(entry->relations(QAccessible::Labelled).isEmpty());
}

TEST_F(AccessibleViews, AControlWithoutTextOfItsOwnShowsAndTakesTheTextItEdits) {
    QAccessibleInterface* day = element("day");
    ASSERT_TRUE(day && day->textInterface() && day->editableTextInterface());
    EXPECT_EQ(day->textInterface()->text(0, day->textInterface()->characterCount()), QStringLiteral("2026-03-15"));
    day->editableTextInterface()->replaceText(0, day->textInterface()->characterCount(), QStringLiteral("2026-04-01"));
    EXPECT_EQ(view.item()->property("entered").toString(), QStringLiteral("2026-04-01"));
    // A label's text is its name.
    QAccessibleInterface* label = element("helpText");
    ASSERT_TRUE(label);
    ASSERT_TRUE(label->textInterface()) << label->role();
    EXPECT_EQ(label->textInterface()->text(0, label->textInterface()->characterCount()), QStringLiteral("Help"));
}

TEST(AccessibleWindows, HaveTheRoleTheViewsGiveThem) {
    testing::ensureGuiApplication();
    QQuickWindow plain;
    QQuickWindow dialog;
    dialog.setFlags(Qt::Dialog);
    QQuickWindow notice;
    notice.setProperty(tallowick::AccessibleViews::windowRoleProperty, static_cast<int>(QAccessible::Notification));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&plain)->role(), QAccessible::Window);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&dialog)->role(), QAccessible::Dialog);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&notice)->role(), QAccessible::Notification);
}

} // namespace
} // namespace tallowick
