// The parameter view against the fake qxserver's demo units: the layout's coordinates, ID and clump
// order, every number whole at the window's default size, indexed values through "fxvalstr", slider, field,
// check box, pop-up and preset commands, clamping of typed values, one command per end of editing,
// big-endian meter notices, the watch, a second slot of the same unit, and values refreshed in place on a
// new revision.
#include "EffectsFixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTest>

using namespace qxfxtest;
using qxfake::be32;
using qxfake::beFloat;

namespace {

// The controls of the row whose top is at y, left to right.
QList<QWidget*> rowAt(EffectsController& fx, int y)
{
    QList<QWidget*> out;
    for (QWidget* w : fx.AUView->controls())
        if (w->y() == y)
            out << w;
    std::sort(out.begin(), out.end(), [](QWidget* a, QWidget* b) { return a->x() < b->x(); });
    return out;
}

QString textOf(QWidget* w)
{
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->text();
    if (auto* f = qobject_cast<QLineEdit*>(w))
        return f->text();
    return {};
}

// The room a control gives its text: a label its contents, a line edit what its frame, text margins and
// the two pixels it keeps clear on either side leave.
int textRoom(QWidget* w)
{
    auto* f = qobject_cast<QLineEdit*>(w);
    if (!f)
        return w->contentsRect().width();
    QStyleOptionFrame opt;
    opt.initFrom(f);
    opt.rect = f->rect();
    opt.lineWidth = f->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, f);
    opt.state |= QStyle::State_Sunken;
    return f->style()
               ->subElementRect(QStyle::SE_LineEditContents, &opt, f)
               .marginsRemoved(f->textMargins())
               .width() -
           4;
}

QLabel* label(EffectsController& fx, const QString& text)
{
    for (QWidget* w : fx.AUView->controls())
        if (auto* l = qobject_cast<QLabel*>(w); l && l->text() == text)
            return l;
    return nullptr;
}

template <typename T> T* controlFor(EffectsController& fx, const QString& id)
{
    for (auto it = fx.auControls.cbegin(); it != fx.auControls.cend(); ++it)
        if (it.value() == id)
            if (auto* c = qobject_cast<T*>(it.key()))
                return c;
    return nullptr;
}

} // namespace

class AUViewTest : public EffectsFixture {
protected:
    // Opens the recorder's chain and selects a slot; waits for the view's listing and watch.
    void showSlot(int slot, int player = -1)
    {
        open(recorder, {"Record"}, player);
        server->clearReceived();
        selectRow(slot);
        ASSERT_TRUE(waitSent("fxwatch " + aidText(0, slot)));
    }
};

TEST_F(AUViewTest, LayoutFollowsIdAndClumpOrder)
{
    showSlot(0);
    EXPECT_EQ(sent("fxvalstr " + aidText(0, 0) + "  2").size(), 1u) << "two blanks before the ID";
    struct Row {
        QString name;
        int y;
    };
    // Group 0 (IDs 0, 1, 2, 3 and the meters 6, 7), then clump 1 (4, 5), then clump 2 (8, 9).
    const Row rows[] = {{"Threshold", 43}, {"Ratio", 61}, {"Knee", 79},     {"Auto Gain", 97},
                        {"Gain Reduction", 115}, {"Output Level", 133}, {"Attack", 171}, {"Release", 189},
                        {"Character", 227}, {"Side Chain", 245}};
    for (const auto& r : rows) {
        QLabel* l = label(*fx, r.name);
        ASSERT_TRUE(l) << r.name.toStdString();
        EXPECT_EQ(l->geometry(), QRect(5, r.y, 125, 15)) << r.name.toStdString();
    }
    EXPECT_EQ(fx->AUView->height(), 283);
    ASSERT_TRUE(fx->presetButton);
    EXPECT_EQ(fx->presetButton->geometry(), QRect(5, 5, 125, 18));
    EXPECT_EQ(fx->presetButton->itemText(0), "Factory Presets");
    EXPECT_EQ(fx->presetButton->count(), 4);

    // Each kind of row: after the name, from x 135, controls left to right 5 apart; sliders and meters 125
    // wide; the columns as wide as their numbers need.
    auto kinds = [&](int y) {
        QStringList out;
        const QList<QWidget*> row = rowAt(*fx, y);
        for (int i = 0; i < row.size(); ++i) {
            out << QString::fromLatin1(row[i]->metaObject()->className());
            if (i == 1)
                EXPECT_EQ(row[i]->x(), 135) << y;
            if (i > 0)
                EXPECT_EQ(row[i]->x(), row[i - 1]->geometry().right() + 1 + 5) << y << " " << i;
        }
        return out;
    };
    const QStringList continuous{"QLabel", "QLabel", "FloatSlider", "QLabel", "QLineEdit", "QLabel"};
    EXPECT_EQ(kinds(43), continuous);
    EXPECT_EQ(kinds(79), (QStringList{"QLabel", "QComboBox"}));
    EXPECT_EQ(kinds(97), (QStringList{"QLabel", "QCheckBox"}));
    EXPECT_EQ(kinds(115), (QStringList{"QLabel", "QLabel", "LevelIndicator", "QLabel", "QLabel"}));
    const QList<QWidget*> threshold = rowAt(*fx, 43);
    EXPECT_EQ(textOf(threshold[1]), "-60.000000");
    EXPECT_EQ(textOf(threshold[3]), "0.000000");
    EXPECT_EQ(textOf(threshold[4]), "-12.000000");
    EXPECT_EQ(textOf(threshold[5]), "dB");
    EXPECT_EQ(threshold[2]->size(), QSize(125, 15));
    EXPECT_EQ(threshold[4]->height(), 15);
    auto* knee = qobject_cast<QComboBox*>(rowAt(*fx, 79).at(1));
    ASSERT_TRUE(knee);
    EXPECT_EQ(knee->size(), QSize(125, 18));
    EXPECT_EQ(knee->count(), 3);
    EXPECT_EQ(knee->currentText(), "Medium");
    EXPECT_EQ(rowAt(*fx, 97).at(1)->size(), QSize(15, 15));
    const QList<QWidget*> reduction = rowAt(*fx, 115);
    auto* meter = qobject_cast<LevelIndicator*>(reduction.at(2));
    ASSERT_TRUE(meter);
    EXPECT_EQ(meter->geometry(), threshold[2]->geometry().translated(0, 115 - 43)) << "the slider's column";
    EXPECT_EQ(meter->minimum(), -40);
    EXPECT_EQ(reduction.at(4)->x(), threshold[4]->x()) << "a meter's unit where a slider's value field is";
    EXPECT_EQ(textOf(reduction.at(4)), "dB");
    EXPECT_EQ(textOf(rowAt(*fx, 227).last()), "grit") << "custom unit";
    EXPECT_EQ(textOf(rowAt(*fx, 245).last()), "Hz");
    EXPECT_EQ(rowAt(*fx, 245).last()->x(), threshold[5]->x());
    EXPECT_EQ(fx->AUView->width(), std::max(440, threshold[5]->geometry().right() + 1 + 5));
    EXPECT_EQ(fx->auRealTime.size(), 2);
}

TEST_F(AUViewTest, WithoutPresetsRowsStartAtTwenty)
{
    // The EQ (parameters 0-3, no clumps) in slot 2, its preset listing failing.
    server->withState([&](qxfake::FakeState& s) {
        auto& slot = s.fxChain(recorder, 0).slotList[2];
        slot.unit = 1;
        slot.values = {0, 0, 0, 1000};
    });
    open(recorder);
    server->scriptReply("fxpreset", "Number\tName");
    selectRow(2);
    ASSERT_TRUE(waitSent("fxwatch " + aidText(0, 2)));
    EXPECT_FALSE(fx->presetButton);
    for (auto [name, y] : {std::pair{"Low", 20}, {"Mid", 38}, {"High", 56}, {"Crossover", 74}})
        EXPECT_EQ(label(*fx, name)->geometry().y(), y) << name;
    EXPECT_EQ(fx->AUView->height(), 112);
}

TEST_F(AUViewTest, EveryTextShowsWholeAtTheWindowsDefaultSize)
{
    // The dynamics unit (clumps, meters, a custom unit, four-digit ranges) and the EQ (five-digit values).
    server->withState([&](qxfake::FakeState& s) {
        auto& slot = s.fxChain(recorder, 0).slotList[2];
        slot.unit = 1;
        slot.values = {0, 0, 0, 12000};
    });
    fx->window->show();
    const QSize defaultSize = fx->window->size();
    for (int slot : {0, 2}) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        showSlot(slot);
        QCoreApplication::processEvents();
        ASSERT_EQ(fx->window->size(), defaultSize);
        int texts = 0;
        for (QWidget* w : fx->AUView->controls()) {
            const QString text = textOf(w);
            if (text.isEmpty())
                continue;
            ++texts;
            EXPECT_LE(w->fontMetrics().horizontalAdvance(text), textRoom(w))
                << text.toStdString() << " in " << w->metaObject()->className() << " " << w->width();
            EXPECT_TRUE(fx->AUView->rect().contains(w->geometry())) << text.toStdString();
        }
        EXPECT_GT(texts, 0);
        // The rows are whole in the scroll area: nothing to scroll sideways.
        EXPECT_LE(fx->AUView->width(), fx->auScroll->viewport()->width());
        EXPECT_EQ(fx->auScroll->horizontalScrollBar()->maximum(), 0);
    }
    EXPECT_EQ(textOf(rowAt(*fx, 97).at(4)), "12000.000000") << "the crossover's five digits";
}

TEST_F(AUViewTest, ValueFieldSendsOncePerEndOfEditing)
{
    showSlot(0);
    fx->window->show();
    QApplication::setActiveWindow(fx->window);
    const std::string A = aidText(0, 0);
    auto* field = controlFor<QLineEdit>(*fx, "0");
    auto* other = controlFor<QLineEdit>(*fx, "1");
    ASSERT_TRUE(field && other);
    // Lines "fxparam A 0 ..." received, after a round trip that every earlier line precedes.
    auto sentValues = [&] {
        QString reply;
        session->SendString("stat", &reply, 0);
        return sent("fxparam " + A + " 0 ");
    };
    const struct {
        const char* leave;
        std::function<void()> act;
    } ways[] = {
        {"Tab", [&] { QTest::keyClick(field, Qt::Key_Tab); }},
        {"click on another field", [&] { QTest::mouseClick(other, Qt::LeftButton); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.leave);
        field->setFocus();
        QCoreApplication::processEvents();
        ASSERT_TRUE(field->hasFocus());
        server->clearReceived();
        field->selectAll();
        QTest::keyClicks(field, "-20");
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(field->text(), "-20.000000");
        way.act();
        QCoreApplication::processEvents();
        EXPECT_FALSE(field->hasFocus());
        EXPECT_EQ(sentValues(), std::vector<std::string>{"fxparam " + A + " 0 -20"});

        // Typed again and left without Return: that end of editing sends, once.
        field->setFocus();
        QCoreApplication::processEvents();
        server->clearReceived();
        field->selectAll();
        QTest::keyClicks(field, "-21");
        way.act();
        QCoreApplication::processEvents();
        EXPECT_EQ(sentValues(), std::vector<std::string>{"fxparam " + A + " 0 -21"});
        EXPECT_EQ(field->text(), "-21.000000");
    }
}

TEST_F(AUViewTest, ControlsSendTheirValues)
{
    showSlot(0);
    const std::string A = aidText(0, 0);
    auto* slider = controlFor<FloatSlider>(*fx, "0");
    auto* field = controlFor<QLineEdit>(*fx, "0");
    ASSERT_TRUE(slider && field);

    slider->setValue(FloatSlider::kSteps / 2);
    ASSERT_TRUE(waitSent("fxparam " + A + " 0 -30"));
    EXPECT_EQ(field->text(), "-30.000000");

    struct Typed {
        QString text, shown;
        std::string sent;
    };
    const Typed typed[] = {
        {"1000", "0.000000", "0"},            // clamped to Max: a slip never reaches air at +1000
        {"-500", "-60.000000", "-60"},        // and to Min
        {"abc", "0.000000", "0"},             // not a number: 0
        {"-12.3456789", "-12.345679", "-12.34568"},
    };
    for (const auto& t : typed) {
        server->clearReceived();
        field->setText(t.text);
        emit field->editingFinished();
        EXPECT_EQ(field->text(), t.shown);
        EXPECT_NEAR(slider->floatValue(), t.shown.toFloat(), 0.01);
        ASSERT_TRUE(waitSent("fxparam " + A + " 0 " + t.sent)) << t.text.toStdString();
    }

    auto* check = controlFor<QCheckBox>(*fx, "3");
    check->click();
    ASSERT_TRUE(waitSent("fxparam " + A + " 3 0"));
    auto* knee = controlFor<QComboBox>(*fx, "2");
    knee->setCurrentIndex(0);
    emit knee->activated(0);
    ASSERT_TRUE(waitSent("fxparam " + A + " 2 0"));
    fx->presetButton->setCurrentIndex(2);
    emit fx->presetButton->activated(2);
    ASSERT_TRUE(waitSent("fxpreset " + A + " 1"));
    EXPECT_EQ(fx->presetButton->currentIndex(), 0);
}

TEST_F(AUViewTest, MeterNoticesAreBigEndianFloatsForThisUnitOnly)
{
    showSlot(0, 3);
    const quint32 aid = fx->aid;
    auto notice = [&](quint32 a, std::vector<float> values) {
        std::string payload = be32(a) + std::string(1, char(values.size())) + std::string(3, '\0');
        for (float v : values)
            payload += beFloat(v);
        server->pushNotice(13, payload);
        settle();
    };
    LevelIndicator* reduction = fx->auRealTime.value("6");
    LevelIndicator* output = fx->auRealTime.value("7");
    ASSERT_TRUE(reduction && output);
    struct Case {
        const char* what;
        quint32 aid;
        std::vector<float> values;
        double reduction, output;
    };
    const quint32 playerForm = 0x80000003 | (aid & 0x00FF0000) | 0x0F000000;
    const Case cases[] = {
        {"this unit", aid, {-10.5f, -3.25f}, -10.5, -3.25},
        {"count differs", aid, {-1, -2, -3}, -10.5, -3.25},
        {"another unit", aid ^ 0x01000000, {-7, -7}, -10.5, -3.25},
        {"player form of this player", playerForm, {-2, -1}, -2, -1},
        {"player form of another player", playerForm ^ 0x1, {-9, -9}, -2, -1},
    };
    for (const auto& c : cases) {
        notice(c.aid, c.values);
        EXPECT_EQ(reduction->value(), c.reduction) << c.what;
        EXPECT_EQ(output->value(), c.output) << c.what;
    }
}

TEST_F(AUViewTest, WatchFollowsTheSelectedSlotEvenForTheSameUnit)
{
    // Slot 1 holds the same unit as slot 0, at the same revision.
    server->withState([&](qxfake::FakeState& s) {
        auto& chain = s.fxChain(recorder, 0);
        chain.slotList[1] = chain.slotList[0];
    });
    showSlot(0);
    server->clearReceived();
    selectRow(1);
    ASSERT_TRUE(waitSent("fxwatch " + aidText(0, 1))) << "the meters follow the new slot";
    EXPECT_EQ(sent("fxparam " + aidText(0, 1)).size(), 1u) << "its own values are fetched";
    EXPECT_EQ(fx->aid, EffectsController::AID(recorder, 0, 1));

    server->clearReceived();
    fx->slotsTable->clearSelection();
    QCoreApplication::processEvents();
    ASSERT_TRUE(waitSent("fxwatch"));
    EXPECT_TRUE(fx->AUView->controls().isEmpty());
    EXPECT_TRUE(fx->auControls.isEmpty());
}

TEST_F(AUViewTest, NewRevisionRefreshesValuesInPlace)
{
    showSlot(0);
    auto* slider = controlFor<FloatSlider>(*fx, "0");
    auto* field = controlFor<QLineEdit>(*fx, "0");
    const int controls = fx->AUView->controls().size();
    server->clearReceived();
    // Another client changes the threshold; the notice polls, the revision moved, the values come in place.
    QString reply;
    session->SendString(QString::fromStdString("fxparam " + aidText(0, 0) + " 0 -20"), &reply, 0);
    ASSERT_TRUE(qxtest::waitFor([&] { return field->text() == "-20.000000"; }, kWait));
    EXPECT_EQ(controlFor<FloatSlider>(*fx, "0"), slider) << "no rebuild";
    EXPECT_NEAR(slider->floatValue(), -20, 0.01);
    EXPECT_EQ(fx->AUView->controls().size(), controls);
    EXPECT_TRUE(sent("fxpreset " + aidText(0, 0)).empty());
    EXPECT_EQ(fx->selRev, 1u);
}
