/*
 * Exercises text lookup through a locale's fallback chain, the catalogues' completeness, the
 * choice of the start-up locale and the redrawing of bound views. Apart from the static helpers,
 * the tests work on the one Localisation::shared(), so a locale set in one test stays for the
 * next, and a test whose texts depend on it sets it first. setLocale also writes the choice to the
 * shared Profile, where loadStartupLocale finds it. bindText draws a view once on binding and
 * again on a locale change while its owner lives.
 */
#include "app/Profile.h"
#include "i18n/Localisation.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <set>

using namespace tavorin;

namespace {

TEST(LocalisationTest, fallback_chain_drops_one_part_at_a_time_and_ends_in_english) {
    EXPECT_EQ(Localisation::fallbackChain("zh-Hant-TW"), (QStringList{"zh-Hant-TW", "zh-Hant", "zh", "en"}));
    // English closes the chain once only: "en-US" already reaches "en" when its region is dropped,
    // so no second "en" follows. An empty locale gives English alone.
    EXPECT_EQ(Localisation::fallbackChain("en-US"), (QStringList{"en-US", "en"}));
    EXPECT_EQ(Localisation::fallbackChain("en"), QStringList{"en"});
    EXPECT_EQ(Localisation::fallbackChain(""), QStringList{"en"});
}

// locale and key are read as Latin-1 and so stay plain ASCII here; expected is a QString, built
// from the literal as UTF-8, which the Chinese and Japanese texts need.
struct LookupCase {
    const char *locale;
    const char *key;
    QString expected;
};

// A stable name for the test list: the default prints the bytes, pointers included.
void PrintTo(const LookupCase &c, std::ostream *out) { *out << c.locale << " " << c.key; }

class LookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(LookupTest, resolves_through_the_chain_and_ends_with_the_key) {
    Localisation::shared().setLocale(QLatin1String(GetParam().locale));
    EXPECT_EQ(Localisation::shared().translate(QLatin1String(GetParam().key)), GetParam().expected);
}

// "fr-FR" tries fr-FR, then fr, and with no French catalogue ends at the English text. "zh" has no
// text for rightPanel.shapeSpherical and also falls to English, while "ja" has one. "no.such" is
// in no catalogue and "error" is only the first part of other keys, so both come back as the key
// itself.
INSTANTIATE_TEST_SUITE_P(
    Locales, LookupTest,
    ::testing::Values(LookupCase{"zh-Hant-TW", "error.noneDisplaySet", "请至少选择一个序列"},
                      LookupCase{"zh-CN", "leftPanel.importFiles", "导入文件"},
                      LookupCase{"ja-JP", "leftPanel.importFiles", "インポート"},
                      LookupCase{"fr-FR", "leftPanel.importFiles", "Import Files"},
                      LookupCase{"de", "tour.finish", "Finish"},
                      LookupCase{"zh", "rightPanel.shapeSpherical", "Spherical"},
                      LookupCase{"ja", "rightPanel.shapeSpherical", "球形"},
                      LookupCase{"en", "no.such", "no.such"},
                      LookupCase{"zh", "error", "error"},
                      // texts kept exactly, trailing spaces and full-width punctuation included
                      LookupCase{"ja", "error.helpNoContent", "内容を入力してください "},
                      LookupCase{"ja", "help.title", "助けが必要ですか？"},
                      LookupCase{"zh", "error.layoutNotSupported", "该模式下暂不支持切换布局!"},
                      LookupCase{"ja", "error.layoutNotSupported",
                                 "このモードでは、現在レイアウトの切り替えはサポートされていません！"},
                      LookupCase{"en", "error.modeForSegError", "Please switch to MPR or fusion mode first. it first."},
                      LookupCase{"en", "annotation.mrp", "MPR"}));

TEST(LocalisationTest, catalogues_hold_every_key_in_english_and_japanese_and_all_but_two_in_chinese) {
    auto &l10n = Localisation::shared();
    const QStringList catalogues = l10n.catalogues();
    EXPECT_EQ((std::set<QString>{"en", "ja", "zh"}), std::set<QString>(catalogues.cbegin(), catalogues.cend()));
    // Keys this program adds to the base catalogue, in all three languages.
    const QStringList base{"error.importFailed",   "error.importFailedMore", "error.importReplaced", "message.previousRunEnded",
                           "error.seriesWithoutImages", "message.seriesDeleted",  "common.undo",
                           "message.closeQuestionTitle", "message.closeQuestionText", "message.closeQuestionSave",
                           "message.closeQuestionDiscard", "error.measurementSaveFailed", "error.measurementReportDamaged",
                           "error.measurementExportFailed", "rightPanel.export", "rightPanel.exportSuccess",
                           "rightPanel.exportCsv", "rightPanel.exportSr", "error.fusionDifferentPatients",
                           "error.fusionFrameOfReferenceDiffers", "error.threeDUnavailable", "help.analytics",
                           "error.volumeNotMade", "error.volumeTooLarge",
                           "error.importFolderEmpty", "leftPanel.importFolder", "leftPanel.unnamedStudy",
                           "leftPanel.orderName", "leftPanel.orderNewest", "leftPanel.orderOldest", "leftPanel.orderTree",
                           "leftPanel.searchPlaceholder", "leftPanel.studyCount"};
    // The PACS dialogs' texts.
    QStringList added{base};
    added << "error.importFailedClose" << "error.importFailedCopy" << "error.importFailedShowAll"; // the failure list
    for (const char *name : {"accession", "answers", "auth", "authBasic", "authBearer", "authNone", "colDate", "colDescription",
                             "colId", "colImages", "colModality", "colPatient", "colSeries", "dateFrom", "dateTo", "find",
                             "host", "localAeTitle", "localPort", "modality", "name", "nameTaken", "newServer", "noServer", "nothingChecked",
                             "password", "patientId", "patientName", "peerAeTitle", "port", "protocol", "retrieve",
                             "retrieveCancelled", "retrievePartly", "retrieveRunning", "retrieved", "search", "searchAgain",
                             "secretAgain", "secretUnchanged", "server",
                             "servers", "test", "token", "url", "useMove", "user"})
        added << QStringLiteral("pacs.") + QLatin1String(name);
    // The names of the measurement panel's rows.
    for (const char *name : {"angle", "area", "instanceNumber", "length", "max", "mean", "min", "seriesNumber", "stdDev", "width"})
        added << QStringLiteral("measurementRow.") + QLatin1String(name);
    const QStringList en = l10n.keys("en");
    // 92 keys in English and Japanese and 90 in Chinese come on top of the list above. A key added
    // to the catalogues must be listed in added too, or these counts fail; the loop after them
    // names a listed key that English lacks.
    EXPECT_EQ(en.size(), 92 + added.size());
    EXPECT_EQ(l10n.keys("ja").size(), 92 + added.size());
    EXPECT_EQ(l10n.keys("zh").size(), 90 + added.size());
    for (const QString &key : added)
        EXPECT_TRUE(en.contains(key)) << key.toStdString();
    const QStringList namespaces{"annotation", "common", "demo", "error", "help", "leftPanel",
                                 "measurement", "measurementRow", "message", "middlePanel", "pacs", "rightPanel", "tour"};
    for (const QString &key : en) {
        // The part before the first dot, "pacs" for "pacs.port", must be a known namespace, so a
        // new one needs an entry in the list above.
        EXPECT_TRUE(namespaces.contains(key.section('.', 0, 0))) << key.toStdString();
        EXPECT_FALSE(l10n.message("en", key).isEmpty()) << key.toStdString();
        // As every English key has a Japanese text and both catalogues are the same size, Japanese
        // can hold no key that English lacks.
        EXPECT_FALSE(l10n.message("ja", key).isEmpty()) << key.toStdString();
        const bool zhLacks = key == "rightPanel.shapeCircular" || key == "rightPanel.shapeSpherical";
        // Checked both ways: a missing Chinese text for another key fails, and so does a text
        // supplied for one of these two. message() must therefore not fall back to English as
        // translate() does.
        EXPECT_EQ(l10n.message("zh", key).isEmpty(), zhLacks) << key.toStdString();
    }
}

TEST(LocalisationTest, start_up_locale_prefers_the_stored_choice_then_the_system_then_english) {
    EXPECT_EQ(Localisation::chooseStartupLocale("ja", {"zh-CN", "en"}), "ja");
    EXPECT_EQ(Localisation::chooseStartupLocale("", {"zh-CN", "en"}), "zh-CN");
    // A system language without a catalogue is still chosen as it stands; its texts then reach
    // English through the fallback chain.
    EXPECT_EQ(Localisation::chooseStartupLocale("", {"fr-FR"}), "fr-FR");
    EXPECT_EQ(Localisation::chooseStartupLocale("", {}), "en");
}

TEST(LocalisationTest, setting_the_locale_stores_it_and_redraws_bound_views_at_once) {
    auto &l10n = Localisation::shared();
    l10n.setLocale("en");
    QLabel label;
    bindText(&label, "leftPanel.displaySetTitle", [&label](const QString &text) { label.setText(text); });
    EXPECT_EQ(label.text(), "Image Series");

    l10n.setLocale("ja");
    // No event loop runs in between, so the redraw must happen inside setLocale itself.
    EXPECT_EQ(label.text(), "画像シリーズ");
    EXPECT_EQ(Profile::shared().value(Localisation::localeStorageKey), "ja");

    // The stored choice is what the next start reads.
    l10n.setLocale("zh");
    l10n.loadStartupLocale();
    EXPECT_EQ(l10n.locale(), "zh");
    EXPECT_EQ(label.text(), "影像序列");
}

TEST(LocalisationTest, a_binding_ends_with_its_view) {
    auto &l10n = Localisation::shared();
    l10n.setLocale("en");
    int calls = 0;
    {
        QObject view;
        // Binding calls the function once straight away, which is the single call counted below.
        // view is destroyed at the end of the block, before the locale changes from "en" to "ja",
        // and that change must not reach its function.
        bindText(&view, "tour.finish", [&calls](const QString &) { ++calls; });
    }
    l10n.setLocale("ja");
    EXPECT_EQ(calls, 1);
}

} // namespace
