/*
 * Builds a row of checkable tool buttons and keeps their checked state equal to selected_, the
 * single source of truth. A user's click and a call to performClick() take the same path: the
 * selection changes first, restyle() copies it to the buttons, then the control's action runs and
 * can read the new selection. Setting the selection from code runs no action.
 */
#include "NSSegmentedControl.h"

#include "ActionHandler.h"

#include <QHBoxLayout>

NSSegmentedControl::NSSegmentedControl(const std::vector<QString>& labels, Tracking tracking, QWidget* parent)
    : QWidget(parent), tracking_(tracking) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(1);
    for (const QString& label : labels) {
        auto* button = new QToolButton(this);
        button->setText(label);
        button->setCheckable(true);
        button->setAutoRaise(false);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        button->setMinimumHeight(24);
        // Taken before the button is added, so the first button gets 0; the lambda captures it by
        // value.
        const int segment = int(segments_.size());
        connect(button, &QToolButton::clicked, this, [this, segment] { performClick(segment); });
        layout->addWidget(button);
        segments_.push_back(button);
    }
    // The selected segment in the accent colour, in either appearance.
    setStyleSheet(QStringLiteral("QToolButton { padding: 2px 8px; }"
                                 "QToolButton:checked { background: palette(highlight);"
                                 " color: palette(highlighted-text); border-radius: 3px; }"));
    restyle();
}

QString NSSegmentedControl::labelForSegment(int segment) const {
    QToolButton* button = segmentButton(segment);
    return button ? button->text() : QString();
}

void NSSegmentedControl::setLabel(const QString& label, int segment) {
    if (QToolButton* button = segmentButton(segment))
        button->setText(label);
}

void NSSegmentedControl::setSelectedSegment(int segment) {
    // With three segments, 3 or -2 falls outside 0..2 and clears the selection.
    selected_ = segment >= 0 && segment < segmentCount() ? segment : -1;
    restyle();
}

QToolButton* NSSegmentedControl::segmentButton(int segment) const {
    return segment >= 0 && segment < segmentCount() ? segments_[size_t(segment)] : nullptr;
}

void NSSegmentedControl::performClick(int segment) {
    if (!isEnabled() || !segmentButton(segment))
        return;
    // Qt has already flipped the clicked button's check mark, so each branch goes through
    // setSelectedSegment(), even if the selection stays the same; otherwise a second click on a
    // selected segment would leave it looking unselected.
    if (tracking_ == Tracking::momentary)
        setSelectedSegment(-1);
    else if (segmentCount() == 1)
        // A single segment toggles, as a switch.
        setSelectedSegment(selected_ == segment ? -1 : segment);
    else
        setSelectedSegment(segment);
    ActionHandler::actionFuncWithControl(this);
}

void NSSegmentedControl::restyle() {
    for (int i = 0; i < segmentCount(); ++i) {
        QToolButton* button = segments_[size_t(i)];
        // setChecked() emits toggled(); blocking it keeps this repaint of the state from looking
        // like a change made by the user.
        const QSignalBlocker block(button);
        button->setChecked(i == selected_);
    }
}
