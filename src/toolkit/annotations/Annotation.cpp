/*
 * Thins long outlines to a bounded number of points and keeps the program's annotations in one
 * shared registry. The registry holds the same shared pointers in a list, by uid and by image;
 * add() and remove() keep the three in step and advance m_generation. The other changes are made
 * in place on the annotation and mostly announced by a signal.
 */
#include "toolkit/annotations/Annotation.h"

#include <QLineF>
#include <QUuid>

#include <cmath>
#include <numeric>

namespace tavorin::toolkit {

// Returns indices into the outline, not points. An outline within the limit is kept whole,
// whatever its spacing. Otherwise `limit` must be at least 2, as the last step divides by limit -
// 1.
QList<qsizetype> thinnedOutline(const QList<QPointF> &outline, qsizetype limit, double spacing) {
    QList<qsizetype> kept;
    if (outline.size() <= limit) {
        kept.resize(outline.size());
        std::iota(kept.begin(), kept.end(), qsizetype(0));
        return kept;
    }
    for (qsizetype i = 0; i < outline.size(); ++i) {
        const bool last = i == outline.size() - 1;
        // Distance is measured from the last point kept, so small steps add up. With spacing 2 and
        // points at 0, 1, 2 and 3 on a line, 0 and 2 are kept, and 3 because it is the last.
        if (kept.isEmpty() || last || QLineF(outline.at(kept.last()), outline.at(i)).length() >= spacing)
            kept << i;
    }
    if (kept.size() <= limit)
        return kept;
    QList<qsizetype> even;
    even.reserve(limit);
    // Picks evenly and keeps both ends: 10 kept points and a limit of 4 give positions 0, 3, 6 and
    // 9. The step is greater than 1 here, so no position comes twice.
    for (qsizetype k = 0; k < limit; ++k)
        even << kept.at(qsizetype(std::llround(double(k) * double(kept.size() - 1) / double(limit - 1))));
    return even;
}

AnnotationState &AnnotationState::shared() {
    // Never deleted, so it can still be used while other static objects are destroyed at exit.
    static AnnotationState *instance = new AnnotationState;
    return *instance;
}

AnnotationPtr AnnotationState::add(Annotation annotation) {
    if (annotation.uid.isEmpty())
        annotation.uid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // A replaced annotation leaves first, so that no listener counts it twice.
    remove(annotation.uid);
    // The caller gets the same object the registry holds. Its uid and referencedImageId must not
    // change afterwards, since remove() finds the entries by them.
    auto added = std::make_shared<Annotation>(std::move(annotation));
    m_annotations << added;
    m_byUid.insert(added->uid, added);
    m_byImage[added->referencedImageId] << added;
    ++m_generation;
    emit annotationAdded(added->uid);
    return added;
}

AnnotationPtr AnnotationState::get(const QString &uid) const { return m_byUid.value(uid); }

QList<AnnotationPtr> AnnotationState::all() const { return m_annotations; }

QList<AnnotationPtr> AnnotationState::forImage(const QString &imageId) const { return m_byImage.value(imageId); }

// remove() erases an image's entry with its last annotation, so each id listed has at least one.
QStringList AnnotationState::imageIds() const { return m_byImage.keys(); }

void AnnotationState::modified(const QString &uid) {
    const AnnotationPtr a = get(uid);
    if (!a)
        return;
    // Cleared before the signal, so that listeners do not read figures for the old shape.
    a->statistics.clear();
    emit annotationModified(uid);
}

void AnnotationState::completed(const QString &uid) {
    const AnnotationPtr a = get(uid);
    if (!a)
        return;
    a->complete = true;
    emit annotationCompleted(uid);
}

bool AnnotationState::remove(const QString &uid) {
    // This pointer keeps the annotation alive to the end, so listeners of annotationRemoved still
    // get its data.
    const AnnotationPtr a = m_byUid.take(uid);
    if (!a)
        return false;
    m_annotations.removeOne(a);
    ++m_generation;
    if (const auto onImage = m_byImage.find(a->referencedImageId); onImage != m_byImage.end()) {
        onImage->removeOne(a);
        if (onImage->isEmpty())
            m_byImage.erase(onImage);
    }
    // It has already left the list, so the selection reported here is without it.
    if (a->selected) {
        a->selected = false;
        emit selectionChanged(selectedUids());
    }
    emit annotationRemoved(a);
    return true;
}

void AnnotationState::removeAll() {
    // Works on a copy, because remove() changes m_annotations during the loop.
    const QList<AnnotationPtr> annotations = m_annotations;
    for (const AnnotationPtr &a : annotations)
        remove(a->uid);
}

// Emits nothing, unlike modified().
void AnnotationState::clearStatistics() {
    for (const AnnotationPtr &a : std::as_const(m_annotations))
        a->statistics.clear();
}

void AnnotationState::select(const QString &uid, bool append) {
    // Null for an unknown or empty uid: without `append` that clears the selection, with it
    // nothing changes. If A is selected, select(B, true) leaves A and B, and select(B) leaves B
    // alone.
    const AnnotationPtr chosen = get(uid);
    bool changed = false;
    for (const AnnotationPtr &a : m_annotations) {
        const bool selected = a == chosen || (append && a->selected);
        changed = changed || a->selected != selected;
        a->selected = selected;
    }
    if (changed)
        emit selectionChanged(selectedUids());
}

void AnnotationState::deselectAll() { select(QString()); }

// In the order of adding; a replaced annotation moves to the end.
QStringList AnnotationState::selectedUids() const {
    QStringList uids;
    for (const AnnotationPtr &a : m_annotations)
        if (a->selected)
            uids << a->uid;
    return uids;
}

// The flag is passed as a pointer to member, so the setters below share one rule: an unknown uid
// or an unchanged value emits nothing.
void AnnotationState::setFlag(const QString &uid, bool Annotation::*flag, bool value) {
    const AnnotationPtr a = get(uid);
    if (!a || (*a).*flag == value)
        return;
    (*a).*flag = value;
    emit appearanceChanged(uid);
}

void AnnotationState::setHighlighted(const QString &uid, bool highlighted) { setFlag(uid, &Annotation::highlighted, highlighted); }
void AnnotationState::setVisible(const QString &uid, bool visible) { setFlag(uid, &Annotation::visible, visible); }
void AnnotationState::setLocked(const QString &uid, bool locked) { setFlag(uid, &Annotation::locked, locked); }

} // namespace tavorin::toolkit
