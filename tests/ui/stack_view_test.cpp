// A stack view: the slider follows the image and jumps the viewport; the colour-map list applies.
#include "app/Async.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/ViewportGridService.h"
#include "store/DicomStore.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "toolkit/rendering/StackViewport.h"
#include "ui/viewing/StackView.h"

#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;

namespace {

TEST(StackViewTest, the_slider_and_the_colour_map_list_drive_the_viewport) {
    blockOn(ImagingEngineService::shared().init());
    blockOn(ViewportGridService::shared().init());
    blockOn(DicomStore::shared().init());
    DicomFixture f;
    f.frames("5", 5);
    blockOn(DicomStore::shared().addDicomBinary(f.bytes()));
    blockOn(DisplaySetService::shared().refreshDataAndWait());

    StackView view(ViewportGridService::shared().getViewport("default-1-1"));
    view.resize(400, 300);
    view.show();
    auto *item = static_cast<StackViewportItem *>(view.item().get());
    ASSERT_TRUE(waitUntil([&] { return item->stackViewport() && item->stackViewport()->currentImage(); }));
    ASSERT_TRUE(waitUntil([&] { return view.slider()->maximum() == 5; }));
    EXPECT_EQ(view.slider()->value(), 1);

    view.slider()->setValue(3); // as the user's drag does
    ASSERT_TRUE(waitUntil([&] { return item->stackViewport()->currentImageIdIndex() == 2; }));

    view.canvas()->findChild<QToolButton *>("colorMapButton")->click();
    EXPECT_TRUE(view.colorMapList()->isVisible());
    const QList<QPushButton *> entries = view.colorMapList()->findChildren<QPushButton *>();
    ASSERT_EQ(entries.size(), 12);
    EXPECT_EQ(entries.first()->text(), "Grayscale");
    EXPECT_EQ(entries.last()->text(), "Siemens");
    entries[3]->click(); // Hot Iron
    EXPECT_FALSE(view.colorMapList()->isVisible());
    EXPECT_EQ(item->stackViewport()->properties().colormap, QString("hot_iron"));
}

} // namespace
