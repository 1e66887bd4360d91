/*
 * Checks how paths become routes, first through the static resolve alone, then through a shown
 * Router whose route and page widget must change together.
 */
#include "ui/Router.h"

#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

using namespace tavorin;

namespace {

TEST(RouterTest, resolves_about_and_sends_every_other_path_home) {
    // %61 is the percent-encoded letter a, so "/%61bout" must match "/about"; one trailing slash
    // is accepted, but a further segment, as in "/about/x", gives home.
    const std::pair<const char *, const char *> cases[] = {
        {"/", "home"},           {"", "home"},          {"/about", "about"}, {"/about/", "about"},
        {"/%61bout", "about"},   {"/assets", "home"},   {"/assets/", "home"}, {"/index.html", "home"},
        {"/no/such/page", "home"}, {"/about/x", "home"},
    };
    for (const auto &[path, route] : cases)
        EXPECT_EQ(Router::resolve(QLatin1String(path)), QLatin1String(route)) << path;
}

TEST(RouterTest, about_page_shows_its_one_line_and_a_click_does_nothing) {
    Router router;
    router.navigate("/about");
    router.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&router));
    EXPECT_EQ(router.currentRoute(), "about");
    EXPECT_EQ(router.currentWidget()->objectName(), "login");
    auto *line = router.currentWidget()->findChild<QLabel *>("aboutLine");
    // Fatal, because the lines below dereference the label.
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), "点我测试");
    QTest::mouseClick(line, Qt::LeftButton);
    EXPECT_EQ(router.currentRoute(), "about");

    // Starting from about shows that an unknown path replaces the current page.
    router.navigate("/elsewhere");
    EXPECT_EQ(router.currentRoute(), "home");
    EXPECT_EQ(router.currentWidget()->objectName(), "index");
}

} // namespace
