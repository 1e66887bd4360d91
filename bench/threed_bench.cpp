// The 3D view, timed: a 512 x 512 picture of a 512 x 512 x 300 Int16 CT body (air, soft tissue,
// a contrast-filled aorta, spine and ribs) under "CT-AAA", seen from the front and turned a little
// between frames:
//
// reference: VTK's fixed-point ray-cast mapper with its default settings (sample distance,
//   automatic sample distances, threads), the same preset's functions, 512 x 512 off screen;
// full: the 3D viewport's full-quality picture (goal: no slower than the reference);
// interactive: the viewport's picture while the camera turns (goal: at most 0.2 of full).
//
// Needs an X display (run under xvfb-run). usage: threed-bench [ROUNDS]
#include "BestTime.h"
#include "toolkit/rendering/RenderingPresets.h"
#include "toolkit/rendering/ThreeDViewport.h"
#include "toolkit/volume/RowWorkers.h"

#include <QGuiApplication>
#include <QImage>

#include <vtkCamera.h>
#include <vtkColorTransferFunction.h>
#include <vtkFixedPointVolumeRayCastMapper.h>
#include <vtkImageData.h>
#include <vtkMultiThreader.h>
#include <vtkNew.h>
#include <vtkPiecewiseFunction.h>
#include <vtkPointData.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkShortArray.h>
#include <vtkUnsignedCharArray.h>
#include <vtkVolume.h>
#include <vtkVolumeProperty.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace tavorin::toolkit;

namespace {

constexpr int kCanvas = 512;

// Stored values with rescale -1024: a body of soft tissue (about 40 HU) in air, fat under the
// skin, a contrast-filled aorta (300 HU), a spine and ribs of bone (700 HU).
std::shared_ptr<Volume> ctBody(int n = 512, int slices = 300) {
    const double step = 0.7;
    auto volume = std::make_shared<Volume>(
        VolumeGeometry(n, n, slices, {-n * step / 2, -n * step / 2, 0}, {step, 0, 0}, {0, step, 0}, {0, 0, -1}),
        VolumeStorage{SampleType::Int16, 1, -1024});
    std::vector<qint16> slice(std::size_t(n) * n);
    for (int k = 0; k < slices; ++k) {
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const double x = (i - n / 2.0) * step, y = (j - n / 2.0) * step;
                const double body = (x * x) / (160.0 * 160.0) + (y * y) / (110.0 * 110.0);
                double hu = -1000;
                if (body < 1)
                    hu = body > 0.85 ? -100 : 40 + 10 * std::sin(i * 0.05 + j * 0.07 + k * 0.03);
                const double sx = x, sy = y - 60;
                if (sx * sx + sy * sy < 18 * 18 && (k / 12) % 4 != 0)
                    hu = 700; // vertebrae with discs between them
                const double ax = x + 20, ay = y - 25;
                if (ax * ax + ay * ay < 12 * 12)
                    hu = 300; // the aorta
                const double r = std::sqrt(body);
                if (r > 0.78 && r < 0.83 && (k / 8) % 3 == 0 && y < 40)
                    hu = 700; // ribs
                slice[std::size_t(j) * n + i] = qint16(hu + 1024);
            }
        volume->setSlice(k, {SampleType::Int16, n, n, 1, reinterpret_cast<const std::uint8_t *>(slice.data())}, 1, -1024);
    }
    return volume;
}

// VTK's mapper as it comes, over the same voxels and preset.
struct Reference {
    vtkNew<vtkRenderWindow> window;
    vtkNew<vtkRenderer> renderer;
    vtkNew<vtkFixedPointVolumeRayCastMapper> mapper;
    vtkNew<vtkVolume> actor;
    vtkNew<vtkVolumeProperty> property;
    vtkNew<vtkColorTransferFunction> colours;
    vtkNew<vtkPiecewiseFunction> opacity, gradient;
    vtkNew<vtkImageData> image;

    Reference(const Volume &volume, const PresetFunctions &f) {
        const VolumeGeometry &g = volume.geometry();
        image->SetDimensions(g.columns(), g.rows(), g.slices());
        image->SetSpacing(length(g.iAxis()), length(g.jAxis()), length(g.kAxis()));
        vtkNew<vtkShortArray> scalars;
        scalars->SetArray(reinterpret_cast<short *>(const_cast<std::uint8_t *>(volume.voxels())),
                          vtkIdType(g.columns()) * g.rows() * g.slices(), 1);
        image->GetPointData()->SetScalars(scalars);
        mapper->SetInputData(image);
        for (const auto &c : f.colours)
            colours->AddRGBPoint(c.value + 1024, c.red, c.green, c.blue);
        for (const auto &o : f.opacities)
            opacity->AddPoint(o.value + 1024, o.opacity);
        gradient->AddPoint(f.gradientLow.value, f.gradientLow.opacity);
        gradient->AddPoint(f.gradientHigh.value, f.gradientHigh.opacity);
        property->SetColor(colours);
        property->SetScalarOpacity(opacity);
        property->SetGradientOpacity(gradient);
        property->SetShade(f.shade);
        property->SetAmbient(f.ambient);
        property->SetDiffuse(f.diffuse);
        property->SetSpecular(f.specular);
        property->SetSpecularPower(f.specularPower);
        property->SetInterpolationTypeToLinear();
        actor->SetMapper(mapper);
        actor->SetProperty(property);
        renderer->AddVolume(actor);
        window->SetOffScreenRendering(1);
        window->AddRenderer(renderer);
        window->SetSize(kCanvas, kCanvas);
    }

    // The 3D view's camera, so that both draw the same picture.
    void look(const VolumeCamera &c) {
        vtkCamera *camera = renderer->GetActiveCamera();
        camera->ParallelProjectionOn();
        camera->SetFocalPoint(c.focalPoint[0], c.focalPoint[1], c.focalPoint[2]);
        const Vec3 p = add(c.focalPoint, scale(c.viewPlaneNormal, 2000));
        camera->SetPosition(p[0], p[1], p[2]);
        camera->SetViewUp(c.viewUp[0], c.viewUp[1], c.viewUp[2]);
        camera->SetParallelScale(c.parallelScale);
    }

    void frame(int step) {
        renderer->GetActiveCamera()->Azimuth(step % 2 ? 2 : -2);
        renderer->ResetCameraClippingRange();
        window->Render();
        vtkNew<vtkUnsignedCharArray> pixels;
        window->GetPixelData(0, 0, kCanvas - 1, kCanvas - 1, 0, pixels);
    }
};

} // namespace

int main(int argc, char *argv[]) {
    QGuiApplication application(argc, argv);
    const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 5);
    QString why;
    if (!ThreeDViewport::canRender(&why)) {
        std::fprintf(stderr, "threed-bench: %s\n", qPrintable(why));
        return 2;
    }
    // VTK's default thread count is the machine's cores, not the ones this process may use
    // (taskset, a container): both sides get the usable ones.
    vtkMultiThreader::SetGlobalDefaultNumberOfThreads(usableCores());
    const std::shared_ptr<Volume> ct = ctBody();
    const PresetFunctions aaa = *presetFunctions(*findRenderingPreset(QStringLiteral("CT-AAA")));

    ThreeDViewport viewport(QStringLiteral("threeD-1-1"), nullptr);
    viewport.resize({kCanvas, kCanvas}, false);
    viewport.setVolumes({{QStringLiteral("ct"), ct, SlabMode::Composite, 0, std::nullopt}});

    // The reference's image data has no orientation: its origin goes where the volume's is.
    Reference reference(*ct, aaa);
    VolumeCamera start = viewport.camera();
    start.focalPoint = sub(start.focalPoint, ct->geometry().origin());
    start.focalPoint[2] = -start.focalPoint[2]; // its slices run up, the volume's down
    reference.look(start);
    reference.frame(0); // the gradients are computed once, before any timing
    int step = 0;
    viewport.render();
    // Rounds alternate between the two, so that a busy spell of the machine falls on both.
    double referenceMs = 1e18, fullMs = 1e18;
    for (int r = 0; r < rounds; ++r) {
        referenceMs = std::min(referenceMs, bestMs(1, 3, [&] { reference.frame(++step); }));
        fullMs = std::min(fullMs, bestMs(1, 3, [&] {
                              viewport.rotateBy(++step % 2 ? 2 : -2, 0);
                              viewport.render();
                          }));
    }
    std::printf("reference: VTK fixed-point ray cast, default settings, %dx%d of 512x512x300 Int16: %.1f ms\n", kCanvas,
                kCanvas, referenceMs);
    viewport.setInteractive(true);
    const double interactiveMs = bestMs(rounds, 10, [&] {
        viewport.rotateBy(++step % 2 ? 2 : -2, 1);
        viewport.render();
    });
    std::printf("3D view full quality: %.1f ms, ratio %.2f to the reference  (goal: <= 1.00)\n", fullMs, fullMs / referenceMs);
    std::printf("3D view while turning: %.1f ms (%.0f/s), %.2f of full quality  (goal: <= 0.20)\n", interactiveMs,
                1000 / interactiveMs, interactiveMs / fullMs);
    return 0;
}
