#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace tavorin::toolkit {

// One measurement or mark drawn on an image. Its points are in the image coordinates of the
// image it was drawn on (x along columns, y along rows, pixel centres at +0.5), so it follows
// that image through any camera and shows wherever that image shows.
struct Annotation {
    QString uid;
    QString toolName;
    QString frameOfReferenceUID;
    QString referencedImageId;
    QList<QPointF> points;
    std::optional<QPointF> textBox; // where the user put the text box; none: beside the shape
    QString text;                   // an arrow's label
    bool highlighted = false;
    bool selected = false;
    bool locked = false;
    bool visible = true;
    bool complete = false; // its drawing has ended
    // Statistics per target (image id), computed when first asked for; dropped on every change.
    QHash<QString, QVariantMap> statistics;
};

using AnnotationPtr = std::shared_ptr<Annotation>;

// The most points one annotation holds, on every path: a traced outline is thinned to stay
// within it while it is drawn, a stored one is thinned to it when it is read back, and an export
// writes no more. A structured report holds a closed outline (its first point repeated) as one
// GraphicData element of 32-bit floats, whose 16-bit length in explicit VR allows 8,191 points.
inline constexpr qsizetype kMaxAnnotationPoints = 8000;
// Image pixels: a traced point nearer than this to the previous kept point adds nothing.
inline constexpr double kMinOutlineSpacing = 0.25;

// The indices (ascending) of the points of `outline` that are kept when it is thinned to at most
// `limit` points: all of them when it is within the limit; otherwise, first without the points
// nearer than `spacing` to the previous kept one, then evenly spaced along the rest, first and
// last kept. Precondition: limit >= 2.
QList<qsizetype> thinnedOutline(const QList<QPointF> &outline, qsizetype limit = kMaxAnnotationPoints,
                                double spacing = kMinOutlineSpacing);
// The points of `indices` (from thinnedOutline) out of `points`.
template <typename Point>
QList<Point> pickPoints(const QList<Point> &points, const QList<qsizetype> &indices) {
    QList<Point> out;
    out.reserve(indices.size());
    for (const qsizetype i : indices)
        out << points.at(i);
    return out;
}

// Every annotation of the run, toolkit-wide: they outlive viewports, scrolling and grid changes.
// Tools change an annotation's fields in place and then say so here (modified), which drops its
// statistics and tells the listeners. One instance, UI thread only.
class AnnotationState : public QObject {
    Q_OBJECT

public:
    static AnnotationState &shared();

    // Adds the annotation (a fresh uid when it has none); one of the same uid is removed first.
    // Its referenced image is fixed from then on.
    AnnotationPtr add(Annotation annotation);
    AnnotationPtr get(const QString &uid) const;
    // In the order they were added.
    QList<AnnotationPtr> all() const;
    QList<AnnotationPtr> forImage(const QString &imageId) const;
    // The images that hold annotations, and a count that moves whenever an annotation is added or
    // removed (so that those who look through them know when to look again).
    QStringList imageIds() const;
    quint64 generation() const { return m_generation; }

    // After a change of points, text or text box.
    void modified(const QString &uid);
    // The drawing (or an edit) has ended: annotationCompleted, once per drawing and per edit.
    void completed(const QString &uid);
    // False when there was none.
    bool remove(const QString &uid);
    void removeAll();
    // Drops every annotation's statistics, so the next paint computes them in its own viewport.
    void clearStatistics();

    // Selects one annotation, alone unless `append`.
    void select(const QString &uid, bool append = false);
    void deselectAll();
    QStringList selectedUids() const;
    // Display-only changes: a redraw, no statistics dropped.
    void setHighlighted(const QString &uid, bool highlighted);
    void setVisible(const QString &uid, bool visible);
    void setLocked(const QString &uid, bool locked);

signals:
    void annotationAdded(const QString &uid);
    void annotationModified(const QString &uid);
    void annotationCompleted(const QString &uid);
    void annotationRemoved(const tavorin::toolkit::AnnotationPtr &annotation);
    void selectionChanged(const QStringList &selectedUids);
    // Highlight, visibility or lock changed: views redraw.
    void appearanceChanged(const QString &uid);

private:
    AnnotationState() = default;
    void setFlag(const QString &uid, bool Annotation::*flag, bool value);

    QList<AnnotationPtr> m_annotations;
    QHash<QString, AnnotationPtr> m_byUid;
    QHash<QString, QList<AnnotationPtr>> m_byImage; // by referencedImageId, which never changes
    quint64 m_generation = 0;
};

} // namespace tavorin::toolkit
