// The toolkit-wide annotation state: what it keeps, in what order, and what it tells listeners.
#include "toolkit/annotations/Annotation.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>

using namespace tavorin::toolkit;

namespace {

// Builds an unsaved annotation with two points; it gets its uid only when the state adds it.
Annotation on(const QString &imageId, const QString &tool = QStringLiteral("Length")) {
    Annotation a;
    a.toolName = tool;
    a.referencedImageId = imageId;
    a.points = {{1, 1}, {5, 5}};
    return a;
}

TEST(AnnotationStateTest, keeps_annotations_by_image_in_the_order_they_were_added) {
    AnnotationState &state = AnnotationState::shared();
    // The state is one object shared by the tests in this process, so each starts by emptying it,
    // before its spies exist to count the removals.
    state.removeAll();
    QSignalSpy added(&state, &AnnotationState::annotationAdded);
    const AnnotationPtr a = state.add(on(QStringLiteral("img:1")));
    const AnnotationPtr b = state.add(on(QStringLiteral("img:2")));
    const AnnotationPtr c = state.add(on(QStringLiteral("img:1"), QStringLiteral("Angle")));
    EXPECT_FALSE(a->uid.isEmpty());
    EXPECT_NE(a->uid, c->uid);
    EXPECT_EQ(added.count(), 3);
    // The img:2 annotation added between these two is skipped, and the other two keep their order.
    EXPECT_EQ(state.forImage(QStringLiteral("img:1")), (QList<AnnotationPtr>{a, c}));
    EXPECT_EQ(state.forImage(QStringLiteral("img:3")), QList<AnnotationPtr>{});
    EXPECT_EQ(state.get(b->uid), b);

    // The same uid again replaces the annotation (a restored report, say): the old one leaves.
    QSignalSpy removed(&state, &AnnotationState::annotationRemoved);
    // Reusing the uid on another image checks both orderings: the replacement goes to the end of
    // the whole list instead of taking the old first place, and img:1 is left with only the Angle
    // annotation.
    Annotation again = on(QStringLiteral("img:3"));
    again.uid = a->uid;
    const AnnotationPtr replaced = state.add(again);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.first().first().value<AnnotationPtr>(), a);
    EXPECT_EQ(state.all(), (QList<AnnotationPtr>{b, c, replaced}));
    EXPECT_TRUE(state.forImage(QStringLiteral("img:1")) == QList<AnnotationPtr>{c});
}

TEST(AnnotationStateTest, a_change_drops_the_statistics_and_an_ended_drawing_is_complete) {
    AnnotationState &state = AnnotationState::shared();
    state.removeAll();
    const AnnotationPtr a = state.add(on(QStringLiteral("img:1")));
    a->statistics.insert(QStringLiteral("img:1"), {{QStringLiteral("length"), 5.6}});
    QSignalSpy modified(&state, &AnnotationState::annotationModified);
    QSignalSpy completed(&state, &AnnotationState::annotationCompleted);
    // Writing through the pointer tells the state nothing; the call to modified() is what clears
    // the now stale 5.6 and sends the signal.
    a->points[1] = {9, 9};
    state.modified(a->uid);
    EXPECT_TRUE(a->statistics.isEmpty());
    EXPECT_EQ(modified.count(), 1);
    EXPECT_FALSE(a->complete);
    state.completed(a->uid);
    EXPECT_TRUE(a->complete);
    EXPECT_EQ(completed.count(), 1);
    // An unknown uid is ignored without a signal, so the count stays at 1.
    state.modified(QStringLiteral("no such uid"));
    EXPECT_EQ(modified.count(), 1);
}

TEST(AnnotationStateTest, selects_one_or_more_and_forgets_a_removed_selection) {
    AnnotationState &state = AnnotationState::shared();
    state.removeAll();
    const AnnotationPtr a = state.add(on(QStringLiteral("img:1")));
    const AnnotationPtr b = state.add(on(QStringLiteral("img:1")));
    QSignalSpy selection(&state, &AnnotationState::selectionChanged);
    QSignalSpy removed(&state, &AnnotationState::annotationRemoved);

    state.select(a->uid);
    // Without the second argument, selecting replaces the selection, so only b remains.
    state.select(b->uid);
    EXPECT_EQ(state.selectedUids(), QStringList{b->uid});
    state.select(a->uid, true);
    // b was selected first yet a is listed first: the result does not follow the order of
    // selection.
    EXPECT_EQ(state.selectedUids(), (QStringList{a->uid, b->uid}));
    state.select(a->uid, true); // nothing changes: no signal
    // One signal each for selecting a, replacing it with b, and adding a back; the repeat adds
    // none.
    EXPECT_EQ(selection.count(), 3);

    EXPECT_TRUE(state.remove(a->uid));
    EXPECT_FALSE(state.remove(a->uid));
    EXPECT_EQ(state.selectedUids(), QStringList{b->uid});
    // Removing the selected annotation also changes the selection, which is the fourth signal; the
    // failed second removal sends neither signal.
    EXPECT_EQ(selection.count(), 4);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.first().first().value<AnnotationPtr>(), a);
    state.deselectAll();
    EXPECT_TRUE(state.selectedUids().isEmpty());
}

TEST(AnnotationStateTest, appearance_changes_ask_for_a_redraw_only_when_they_change_something) {
    AnnotationState &state = AnnotationState::shared();
    state.removeAll();
    const AnnotationPtr a = state.add(on(QStringLiteral("img:1")));
    a->statistics.insert(QStringLiteral("img:1"), {{QStringLiteral("length"), 5.6}});
    QSignalSpy appearance(&state, &AnnotationState::appearanceChanged);
    state.setHighlighted(a->uid, true);
    state.setHighlighted(a->uid, true);
    state.setVisible(a->uid, false);
    state.setLocked(a->uid, true);
    // Four calls but three signals: the second highlight finds the flag already set.
    EXPECT_EQ(appearance.count(), 3);
    EXPECT_TRUE(a->highlighted && !a->visible && a->locked);
    // Unlike modified(), an appearance change leaves the points alone, so the measured values stay
    // valid.
    EXPECT_FALSE(a->statistics.isEmpty());
}

TEST(AnnotationStateTest, an_outline_over_the_limit_is_thinned_to_it_and_one_within_is_kept_whole) {
    QList<QPointF> outline;
    for (int i = 0; i < 10; ++i)
        outline << QPointF(i, 0);
    // The result is a list of indices into the outline, not points, so an untouched outline gives
    // 0 to 9.
    EXPECT_EQ(thinnedOutline(outline, 20), (QList<qsizetype>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // Ten points against a limit of ten: reaching the limit exactly does not trigger thinning.
    EXPECT_EQ(thinnedOutline(outline, 10).size(), 10);

    // Points a tenth of a pixel apart: over the limit, the ones nearer than the spacing go first.
    QList<QPointF> dense;
    for (int i = 0; i <= 100; ++i)
        dense << QPointF(0.1 * i, 0);
    // 101 points exceed the limit of 50. At 0.1 apart, the first point at least 0.25 from the last
    // kept one is three steps on, giving 0, 3, ... 99, which is 34 indices; the end point 100
    // makes 35. That is within 50, so no further thinning is needed.
    const QList<qsizetype> spaced = thinnedOutline(dense, 50, 0.25);
    ASSERT_EQ(spaced.size(), 35); // every third point, and the last
    // The loop stops before the last pair, since 99 to 100 is only 0.1 apart: the end point is
    // kept whatever its distance. The 1e-9 absorbs rounding in the coordinates.
    for (qsizetype k = 1; k + 1 < spaced.size(); ++k)
        EXPECT_GE(dense[spaced[k]].x() - dense[spaced[k - 1]].x(), 0.25 - 1e-9) << k;
    EXPECT_EQ(spaced.last(), 100);

    // Still over the limit: evenly spaced, in order, first and last kept.
    QList<QPointF> circle;
    // Slightly more than three times the limit, so even picking needs an average step just above
    // 3, and rounding to whole indices may make single steps 4 but not more.
    const qsizetype n = 3 * kMaxAnnotationPoints + 7;
    for (qsizetype i = 0; i < n; ++i)
        circle << QPointF(2500 + 2000 * std::cos(2 * M_PI * double(i) / double(n)), 2500 + 2000 * std::sin(2 * M_PI * double(i) / double(n)));
    const QList<qsizetype> kept = thinnedOutline(circle);
    ASSERT_EQ(kept.size(), kMaxAnnotationPoints);
    EXPECT_EQ(kept.first(), 0);
    EXPECT_EQ(kept.last(), n - 1);
    for (qsizetype k = 1; k < kept.size(); ++k) {
        EXPECT_GT(kept[k], kept[k - 1]);
        EXPECT_LE(kept[k] - kept[k - 1], 4) << k;
    }
    // pickPoints turns the kept indices back into points, in the same order.
    EXPECT_EQ(pickPoints(circle, kept).at(1), circle.at(kept.at(1)));
}

} // namespace
