#include "toolkit/rendering/ThreeDViewport.h"

#include "toolkit/rendering/RenderingPresets.h"
#include "toolkit/volume/RowWorkers.h"

#include <vtkCamera.h>
#include <vtkColorTransferFunction.h>
#include <vtkFixedPointVolumeRayCastMapper.h>
#include <vtkFloatArray.h>
#include <vtkImageData.h>
#include <vtkMatrix4x4.h>
#include <vtkEncodedGradientShader.h>
#include <vtkNew.h>
#include <vtkObjectFactory.h>
#include <vtkPiecewiseFunction.h>
#include <vtkPointData.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkShortArray.h>
#include <vtkUnsignedCharArray.h>
#include <vtkUnsignedShortArray.h>
#include <vtkVolume.h>
#include <vtkVolumeProperty.h>

#include <QFont>
#include <QPainter>
#include <QPen>

#include <algorithm>

#include <X11/Xlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tavorin::toolkit {

namespace {

// The ray caster with a say over regions of one value: they have no gradient to shade by, and
// VTK's default lights them as facing away from the light (black, hiding what lies behind
// them). Here they take the diffuse light of a face turned to it, so that their colour shows.
class RayCaster : public vtkFixedPointVolumeRayCastMapper {
public:
    static RayCaster *New();
    vtkTypeMacro(RayCaster, vtkFixedPointVolumeRayCastMapper);
    void lightFlatRegions() {
        GradientShader->SetZeroNormalDiffuseIntensity(1);
        GradientShader->SetZeroNormalSpecularIntensity(0);
    }
};
vtkStandardNewMacro(RayCaster);

// Reduced quality while the camera moves: a picture of half the size with one ray per 2 x 2 of
// its pixels (one per 4 x 4 canvas pixels) and steps twice as long, scaled up. A smaller picture
// also saves the renderer's fixed costs per pixel (drawing and reading back).
constexpr int kInteractiveShrink = 2;
constexpr double kInteractiveImageSampleDistance = 2;
constexpr double kInteractiveStepFactor = 2;
// Full quality samples a ray every millimetre, as the ray caster does by default.
constexpr double kFullQualityStepMm = 1;

} // namespace

namespace {

struct CubeFace {
    const char *letter;
    Vec3 normal;
};
constexpr CubeFace kCubeFaces[] = {{"L", {1, 0, 0}},  {"R", {-1, 0, 0}}, {"P", {0, 1, 0}},
                                   {"A", {0, -1, 0}}, {"S", {0, 0, 1}},  {"I", {0, 0, -1}}};

} // namespace

QList<MarkerFace> orientationCubeFaces(const VolumeCamera &camera, const QRectF &box) {
    const Vec3 right = cross(camera.viewUp, camera.viewPlaneNormal), down = scale(camera.viewUp, -1);
    // A unit cube's corners lie within sqrt 3 of its centre, so it fits the box at any turn.
    const double unit = std::min(box.width(), box.height()) / 2 / std::sqrt(3.0);
    const QPointF centre = box.center();
    const auto toCanvas = [&](const Vec3 &p) { return centre + QPointF(dot(p, right), dot(p, down)) * unit; };
    QList<MarkerFace> faces;
    for (const CubeFace &f : kCubeFaces) {
        const double facing = dot(f.normal, camera.viewPlaneNormal);
        if (facing <= 1e-6)
            continue;
        // Two directions across the face, from its centre to the corners.
        const int axis = f.normal[0] != 0 ? 0 : f.normal[1] != 0 ? 1 : 2;
        Vec3 u{}, w{};
        u[(axis + 1) % 3] = 1;
        w[(axis + 2) % 3] = 1;
        QPolygonF corners;
        for (const auto &[a, b] : {std::pair{1, 1}, std::pair{-1, 1}, std::pair{-1, -1}, std::pair{1, -1}})
            corners << toCanvas(add(f.normal, add(scale(u, a), scale(w, b))));
        faces.append({QString::fromLatin1(f.letter), corners, facing});
    }
    std::sort(faces.begin(), faces.end(), [](const MarkerFace &a, const MarkerFace &b) { return a.facing < b.facing; });
    return faces;
}

QString frontOrientationLetter(const VolumeCamera &camera) {
    const QList<MarkerFace> faces = orientationCubeFaces(camera, QRectF(0, 0, 1, 1));
    return faces.isEmpty() ? QString() : faces.back().letter;
}

void drawOrientationCube(QPainter &painter, const VolumeCamera &camera, const QRectF &box) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font = painter.font();
    font.setBold(true);
    for (const MarkerFace &face : orientationCubeFaces(camera, box)) {
        // Faces turned away darken; the letter shrinks with the face.
        const int shade = int(90 + 110 * face.facing);
        painter.setPen(QPen(QColor(20, 24, 40), 1));
        painter.setBrush(QColor(shade / 2, shade * 3 / 4, shade));
        painter.drawPolygon(face.corners);
        if (face.facing < 0.25)
            continue;
        font.setPixelSize(std::max(8, int(box.height() * 0.28 * face.facing)));
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(face.corners.boundingRect(), Qt::AlignCenter, face.letter);
    }
    painter.restore();
}

// The renderer's objects for one viewport. The image data wraps the bound volume's voxels (the
// volume is kept alive by `bound`); VTK only reads them.
struct ThreeDViewport::Scene {
    // Declared first, so destroyed last: the VTK objects below still point into its voxels.
    std::shared_ptr<const Volume> bound;
    vtkNew<vtkRenderWindow> window;
    vtkNew<vtkRenderer> renderer;
    vtkNew<RayCaster> mapper;
    vtkNew<vtkVolume> actor;
    vtkNew<vtkVolumeProperty> property;
    vtkNew<vtkColorTransferFunction> colours;
    vtkNew<vtkPiecewiseFunction> opacity;
    vtkNew<vtkPiecewiseFunction> gradient;
    vtkNew<vtkImageData> image;
    QString preset;                        // the one applied (or to apply at the next picture)
    std::optional<PresetFunctions> functions; // its numbers
    bool functionsApplied = false;

    // Takes the named preset when it is a built-in one; else keeps the one it has.
    void choose(const QString &name) {
        if (name == preset && functions)
            return;
        const std::optional<RenderingPreset> found = findRenderingPreset(name);
        std::optional<PresetFunctions> f = found ? presetFunctions(*found) : std::nullopt;
        if (!f)
            return;
        preset = name;
        functions = std::move(f);
        functionsApplied = false;
    }

    Scene() {
        if (!renderingPresets().isEmpty())
            choose(renderingPresets().front().name);
        window->SetOffScreenRendering(1);
        window->AddRenderer(renderer);
        renderer->SetBackground(0, 0, 0);
        actor->SetMapper(mapper);
        actor->SetProperty(property);
        property->SetColor(colours);
        property->SetScalarOpacity(opacity);
        property->SetGradientOpacity(gradient);
        mapper->lightFlatRegions();
        mapper->SetAutoAdjustSampleDistances(0);
        // Nothing else is drawn in the scene: no depth buffer to read back and respect.
        mapper->SetIntermixIntersectingGeometry(0);
        mapper->SetNumberOfThreads(usableCores());
        renderer->AddVolume(actor);
    }

    // Wraps the volume's voxels, placed in patient space by the actor's matrix.
    void bind(const std::shared_ptr<const Volume> &volume) {
        bound = volume;
        functionsApplied = false;
        const VolumeGeometry &g = volume->geometry();
        const Vec3 axes[3] = {g.iAxis(), g.jAxis(), g.kAxis()};
        double lengths[3];
        for (int a = 0; a < 3; ++a)
            lengths[a] = std::max(length(axes[a]), 1e-9);
        image->SetDimensions(g.columns(), g.rows(), g.slices());
        image->SetSpacing(lengths[0], lengths[1], lengths[2]);
        image->SetOrigin(0, 0, 0);
        const vtkIdType count = vtkIdType(g.columns()) * g.rows() * g.slices();
        // VTK does not write to the array: the const voxels are only read.
        void *voxels = const_cast<std::uint8_t *>(volume->voxels());
        vtkSmartPointer<vtkDataArray> scalars;
        switch (volume->type()) {
        case SampleType::Int16: {
            auto a = vtkSmartPointer<vtkShortArray>::New();
            a->SetArray(static_cast<short *>(voxels), count, 1);
            scalars = a;
            break;
        }
        case SampleType::UInt16: {
            auto a = vtkSmartPointer<vtkUnsignedShortArray>::New();
            a->SetArray(static_cast<unsigned short *>(voxels), count, 1);
            scalars = a;
            break;
        }
        default: {
            auto a = vtkSmartPointer<vtkFloatArray>::New();
            a->SetArray(static_cast<float *>(voxels), count, 1);
            scalars = a;
            break;
        }
        }
        scalars->SetName("voxels");
        image->GetPointData()->SetScalars(scalars);
        image->Modified();
        mapper->SetInputData(image);
        vtkNew<vtkMatrix4x4> m;
        for (int a = 0; a < 3; ++a)
            for (int r = 0; r < 3; ++r)
                m->SetElement(r, a, axes[a][r] / lengths[a]);
        for (int r = 0; r < 3; ++r)
            m->SetElement(r, 3, g.origin()[r]);
        actor->SetUserMatrix(m);
    }

    // The preset's points in the volume's stored values (the transfer functions read what VTK
    // reads: the stored samples).
    void applyFunctions() {
        if (functionsApplied || !functions || !bound)
            return;
        functionsApplied = true;
        const double slope = bound->storage().slope != 0 ? bound->storage().slope : 1, intercept = bound->storage().intercept;
        const auto stored = [&](double v) { return (v - intercept) / slope; };
        colours->RemoveAllPoints();
        for (const PresetFunctions::Colour &c : functions->colours)
            colours->AddRGBPoint(stored(c.value), c.red, c.green, c.blue);
        opacity->RemoveAllPoints();
        for (const PresetFunctions::Opacity &o : functions->opacities)
            opacity->AddPoint(stored(o.value), o.opacity);
        gradient->RemoveAllPoints();
        gradient->AddPoint(functions->gradientLow.value / std::abs(slope), functions->gradientLow.opacity);
        gradient->AddPoint(functions->gradientHigh.value / std::abs(slope), functions->gradientHigh.opacity);
        property->DisableGradientOpacityOff();
        property->SetShade(functions->shade ? 1 : 0);
        property->SetAmbient(functions->ambient);
        property->SetDiffuse(functions->diffuse);
        property->SetSpecular(functions->specular);
        property->SetSpecularPower(functions->specularPower);
        property->SetInterpolationType(functions->linear ? VTK_LINEAR_INTERPOLATION : VTK_NEAREST_INTERPOLATION);
    }
};

ThreeDViewport::ThreeDViewport(const QString &id, QObject *element, const PlaneDirections &orientation, QColor background)
    : VolumeViewport(id, element, orientation, background), m_scene(std::make_unique<Scene>()) {}

ThreeDViewport::~ThreeDViewport() = default;

bool ThreeDViewport::setPreset(const QString &name) {
    const std::optional<RenderingPreset> preset = findRenderingPreset(name);
    if (!preset || !presetFunctions(*preset))
        return false;
    VolumeProperties p = properties();
    p.preset = name;
    setProperties(p);
    return true;
}

QString ThreeDViewport::preset() const { return m_scene->preset; }

void ThreeDViewport::setInteractive(bool on) {
    if (on == m_interactive)
        return;
    m_interactive = on;
    invalidate();
}

void ThreeDViewport::roll(double degrees) {
    VolumeCamera c = camera();
    // The picture turns clockwise: the direction shown at the top comes from the left, so viewUp
    // turns toward the screen's left (about the normal, which points at the viewer).
    c.viewUp = rotated(c.viewUp, c.viewPlaneNormal, degrees * M_PI / 180);
    setCamera(c);
}

void ThreeDViewport::setFlips(bool horizontal, bool vertical) {
    // A rendering is not mirrored (the orientation marker, pan and the trackball would all read
    // it wrong): a flip shows the volume from the other side, turned half round about the
    // screen's vertical (left and right change places) or its horizontal (top and bottom do).
    if (horizontal != m_flipHorizontal)
        rotateBy(180, 0);
    if (vertical != m_flipVertical)
        rotateBy(0, 180);
    m_flipHorizontal = horizontal;
    m_flipVertical = vertical;
}

void ThreeDViewport::rotateBy(double azimuthDegrees, double elevationDegrees) {
    VolumeCamera c = camera();
    const double a = azimuthDegrees * M_PI / 180, e = elevationDegrees * M_PI / 180;
    // About viewUp by +a the normal swings toward the screen's right: the camera moves right.
    c.viewPlaneNormal = rotated(c.viewPlaneNormal, c.viewUp, a);
    // About right by -e the normal swings toward viewUp: the camera rises and looks down.
    const Vec3 right = cross(c.viewUp, c.viewPlaneNormal);
    c.viewPlaneNormal = rotated(c.viewPlaneNormal, right, -e);
    c.viewUp = rotated(c.viewUp, right, -e);
    setCamera(c);
}

bool ThreeDViewport::canRender(QString *why) {
    static const QString reason = [] {
        const char *name = std::getenv("DISPLAY");
        if (!name || !*name)
            return QStringLiteral("3D rendering needs an X display (DISPLAY is not set)");
        Display *display = XOpenDisplay(name);
        if (!display)
            return QStringLiteral("3D rendering needs an X display (cannot open %1)").arg(QString::fromLocal8Bit(name));
        // Without OpenGL on the display, or with fewer than 24 bits of colour, the renderer finds no
        // visual and aborts the process: such a display is refused here instead.
        int opcode = 0, event = 0, error = 0;
        const bool glx = XQueryExtension(display, "GLX", &opcode, &event, &error);
        const int depth = DefaultDepth(display, DefaultScreen(display));
        XCloseDisplay(display);
        if (!glx)
            return QStringLiteral("3D rendering needs OpenGL (GLX) on the X display %1").arg(QString::fromLocal8Bit(name));
        if (depth < 24)
            return QStringLiteral("3D rendering needs a display of 24-bit colour (%1 has %2)").arg(QString::fromLocal8Bit(name)).arg(depth);
        return QString();
    }();
    if (why)
        *why = reason;
    return reason.isEmpty();
}

bool ThreeDViewport::canRenderVolume(const Volume &volume, QString *why) {
    const bool enough = volume.columns() >= kMinimumVoxels && volume.rows() >= kMinimumVoxels && volume.slices() >= kMinimumVoxels;
    if (!enough && why)
        *why = QStringLiteral("a volume of %1 x %2 x %3 voxels is too small to render (at least %4 along each axis)")
                   .arg(volume.columns())
                   .arg(volume.rows())
                   .arg(volume.slices())
                   .arg(kMinimumVoxels);
    return enough;
}

void ThreeDViewport::drawVolumes(QImage &picture) {
    const std::vector<VolumeInput> inputs = volumes();
    if (inputs.empty() || !inputs.front().volume || !inputs.front().volume->isComplete() || !canRender() ||
        !canRenderVolume(*inputs.front().volume))
        return;
    Scene &s = *m_scene;
    if (s.bound != inputs.front().volume)
        s.bind(inputs.front().volume);
    if (const std::optional<QString> &name = properties().preset)
        s.choose(*name);
    s.applyFunctions();

    const int shrink = m_interactive ? kInteractiveShrink : 1;
    const int w = std::max(1, picture.width() / shrink), h = std::max(1, picture.height() / shrink);
    const VolumeCamera &c = camera();
    vtkCamera *camera = s.renderer->GetActiveCamera();
    const VolumeGeometry &g = s.bound->geometry();
    // The camera stands outside the volume whatever the pan left the focal point at.
    const Vec3 centre = g.centre();
    const double reach = g.columns() * length(g.iAxis()) + g.rows() * length(g.jAxis()) + g.slices() * length(g.kAxis()) +
                         length(sub(centre, c.focalPoint)) + 1;
    const Vec3 position = add(c.focalPoint, scale(c.viewPlaneNormal, reach));
    camera->ParallelProjectionOn();
    camera->SetFocalPoint(c.focalPoint[0], c.focalPoint[1], c.focalPoint[2]);
    camera->SetPosition(position[0], position[1], position[2]);
    camera->SetViewUp(c.viewUp[0], c.viewUp[1], c.viewUp[2]);
    // The picture's height in mm stays whatever its size in pixels.
    camera->SetParallelScale(c.parallelScale * (double(h) * shrink / picture.height()));
    s.renderer->ResetCameraClippingRange();
    s.mapper->SetImageSampleDistance(m_interactive ? kInteractiveImageSampleDistance : 1);
    s.mapper->SetSampleDistance(float(kFullQualityStepMm * (m_interactive ? kInteractiveStepFactor : 1)));
    s.window->SetSize(w, h);
    s.window->Render();

    vtkNew<vtkUnsignedCharArray> pixels;
    s.window->GetPixelData(0, 0, w - 1, h - 1, 0, pixels);
    if (pixels->GetNumberOfTuples() != vtkIdType(w) * h)
        return;
    // Rows come bottom up; inverted, the picture's colours turn round (the background with them).
    const bool invert = properties().invert;
    QImage rendered(w, h, QImage::Format_RGB32);
    const unsigned char *rgb = pixels->GetPointer(0);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(rendered.scanLine(h - 1 - y));
        const unsigned char *from = rgb + std::size_t(y) * std::size_t(w) * 3;
        for (int x = 0; x < w; ++x, from += 3)
            line[x] = invert ? qRgb(255 - from[0], 255 - from[1], 255 - from[2]) : qRgb(from[0], from[1], from[2]);
    }
    if (shrink == 1) {
        picture = std::move(rendered);
        return;
    }
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRect(0, 0, w * shrink, h * shrink), rendered);
}

} // namespace tavorin::toolkit
