// An MPR view update against vtkImageReslice doing the same resampling in the same run: a new
// 512 x 512 plane (linear interpolation, float output after the volume's rescale) from a
// 512 x 512 x 600 Int16 volume, axial, coronal, sagittal and oblique, each update one slice on
// from the last so nothing is reused. VTK reads the volume's own buffer (no copy). Both on one
// thread, then both on all cores. Goal: ours at most 1.0x VTK's time, and 60 updates a second.
// usage: reslice-bench [ROUNDS]
#include "BenchVolume.h"
#include "BestTime.h"
#include "toolkit/volume/Reslice.h"

#include <vtkImageData.h>
#include <vtkImageReslice.h>
#include <vtkMultiThreader.h>
#include <vtkPointData.h>
#include <vtkShortArray.h>
#include <vtkSmartPointer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

using namespace tavorin::toolkit;

int main(int argc, char *argv[]) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int n = 512, slices = 600;
    const double spacing = 0.7;
    const auto shared = benchVolume(n, slices, spacing);
    Volume &volume = *shared;
    auto *voxels = reinterpret_cast<short *>(volume.voxels());

    auto scalars = vtkSmartPointer<vtkShortArray>::New();
    scalars->SetArray(voxels, vtkIdType(volume.byteCount() / 2), 1); // 1: the array does not own it
    auto image = vtkSmartPointer<vtkImageData>::New();
    image->SetDimensions(n, n, slices);
    image->SetSpacing(spacing, spacing, 1);
    image->SetOrigin(0, 0, 0);
    image->GetPointData()->SetScalars(scalars);

    const Vec3 centre{(n - 1) / 2.0 * spacing, (n - 1) / 2.0 * spacing, (slices - 1) / 2.0};
    const auto planes = benchPlanes();
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<float> out(std::size_t(n) * n);
    volatile float sink = 0;
    std::printf("%-10s %8s %12s %12s %7s %10s\n", "plane", "threads", "ours ms", "VTK ms", "ratio", "ours/s");
    for (const auto &[name, plane] : planes) {
        const Vec3 normal = cross(plane.row, plane.column);
        for (const int threads : {1, cores}) {
            int step = 0;
            ResliceRequest r;
            r.rowDirection = plane.row;
            r.columnDirection = plane.column;
            r.pixelSpacingX = r.pixelSpacingY = spacing;
            r.width = r.height = n;
            r.background = -1024;
            r.threads = threads;
            auto vtk = vtkSmartPointer<vtkImageReslice>::New();
            vtk->SetInputData(image);
            vtk->SetOutputDimensionality(2);
            vtk->SetInterpolationModeToLinear();
            vtk->SetOutputScalarType(VTK_FLOAT);
            vtk->SetScalarShift(-1024); // (voxel + shift) x scale: the volume's rescale
            vtk->SetScalarScale(1);
            vtk->SetBackgroundLevel(-1024);
            vtk->SetResliceAxesDirectionCosines(plane.row.data(), plane.column.data(), normal.data());
            vtk->SetOutputSpacing(spacing, spacing, 1);
            vtk->SetOutputOrigin(-(n - 1) / 2.0 * spacing, -(n - 1) / 2.0 * spacing, 0);
            vtk->SetOutputExtent(0, n - 1, 0, n - 1, 0, 0);
            // VTK at its best for the count: its SMP backend (on by default) on all cores, whatever
            // count it is given; for one thread its own thread count, with the backend off.
            vtk->SetEnableSMP(threads == cores);
            vtk->SetNumberOfThreads(threads);
            int vtkStep = 0;
            // Rounds alternate between the two, so that other work on the machine slows both alike;
            // the best round of each counts.
            double ours = 1e18, reference = 1e18;
            for (int round = 0; round < rounds; ++round) {
                ours = std::min(ours, bestMs(1, 20, [&] {
                    r.centre = add(centre, scale(normal, double(step++ % 40 - 20)));
                    reslice(volume, r, out.data());
                    sink = sink + out[1000];
                }));
                reference = std::min(reference, bestMs(1, 20, [&] {
                    const Vec3 c = add(centre, scale(normal, double(vtkStep++ % 40 - 20)));
                    vtk->SetResliceAxesOrigin(c[0], c[1], c[2]);
                    vtk->Update();
                    sink = sink + static_cast<float *>(vtk->GetOutput()->GetScalarPointer())[1000];
                }));
            }
            std::printf("%-10s %8d %12.3f %12.3f %7.2f %10.0f  (goal: ratio <= 1.00, >= 60/s)\n", name, threads, ours,
                        reference, ours / reference, 1000 / ours);
        }
    }
    return 0;
}
