// The parameter view against the fake qxserver's demo units: the layout's coordinates, ID and clump
// order, indexed values through "fxvalstr", slider, field, check box, pop-up and preset commands, clamping
// of typed values, big-endian meter notices, the watch, a second slot of the same unit, and values
// refreshed in place on a new revision.
#include "EffectsFixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

using namespace qxfxtest;
using qxfake::be32;
using qxfake::beFloat;

namespace {

QWidget* controlAt(EffectsController& fx, const QRect& frame)
{
    for (QWidget* w : fx.AUView->controls())
        if (w->geometry() == frame)
            return w;
    return nullptr;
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
    EXPECT_EQ(fx->AUView->geometry(), QRect(0, 0, 440, 283));
    ASSERT_TRUE(fx->presetButton);
    EXPECT_EQ(fx->presetButton->geometry(), QRect(5, 5, 125, 18));
    EXPECT_EQ(fx->presetButton->itemText(0), "Factory Presets");
    EXPECT_EQ(fx->presetButton->count(), 4);

    // Each kind of row.
    auto* knee = qobject_cast<QComboBox*>(controlAt(*fx, QRect(135, 79, 125, 18)));
    ASSERT_TRUE(knee);
    EXPECT_EQ(knee->count(), 3);
    EXPECT_EQ(knee->currentText(), "Medium");
    EXPECT_TRUE(qobject_cast<QCheckBox*>(controlAt(*fx, QRect(135, 97, 15, 15))));
    EXPECT_TRUE(qobject_cast<FloatSlider*>(controlAt(*fx, QRect(180, 43, 125, 15))));
    EXPECT_TRUE(qobject_cast<QLineEdit*>(controlAt(*fx, QRect(355, 43, 40, 15))));
    EXPECT_EQ(qobject_cast<QLabel*>(controlAt(*fx, QRect(400, 43, 40, 15)))->text(), "dB");
    EXPECT_EQ(qobject_cast<QLabel*>(controlAt(*fx, QRect(135, 43, 40, 15)))->text(), "-60.000000");
    auto* meter = qobject_cast<LevelIndicator*>(controlAt(*fx, QRect(180, 115, 125, 15)));
    ASSERT_TRUE(meter);
    EXPECT_EQ(meter->minimum(), -40);
    EXPECT_EQ(qobject_cast<QLabel*>(controlAt(*fx, QRect(355, 115, 40, 15)))->text(), "dB");
    EXPECT_EQ(qobject_cast<QLabel*>(controlAt(*fx, QRect(400, 227, 40, 15)))->text(), "grit") << "custom unit";
    EXPECT_EQ(qobject_cast<QLabel*>(controlAt(*fx, QRect(400, 245, 40, 15)))->text(), "Hz");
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
