// The README's pictures of dialogs (docs/images/*.png) are what the views
// draw now: scripts/pictures.sh draws them again with this build's preview,
// and every picture must match the committed one. A changed view, colour or
// text shows up as whole regions that differ; the few pixels of a glyph's
// edge that another processor's drawing code may shade differently do not
// count.

#include "Docs/ReferenceText.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QString>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace tallowick::test {
namespace {

std::set<std::string> pngNames(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".png")
            names.insert(entry.path().filename().string());
    return names;
}

// The pixels of two pictures of one size whose colours differ by more than a
// shade in some channel.
std::int64_t differingPixels(const QImage& a, const QImage& b) {
    constexpr int shade = 16;
    const QImage left = a.convertToFormat(QImage::Format_ARGB32);
    const QImage right = b.convertToFormat(QImage::Format_ARGB32);
    std::int64_t count = 0;
    for (int y = 0; y < left.height(); ++y) {
        const auto* l = reinterpret_cast<const QRgb*>(left.constScanLine(y));
        const auto* r = reinterpret_cast<const QRgb*>(right.constScanLine(y));
        for (int x = 0; x < left.width(); ++x) {
            const int most = std::max({std::abs(qRed(l[x]) - qRed(r[x])), std::abs(qGreen(l[x]) - qGreen(r[x])),
                                       std::abs(qBlue(l[x]) - qBlue(r[x])), std::abs(qAlpha(l[x]) - qAlpha(r[x]))});
            if (most > shade)
                ++count;
        }
    }
    return count;
}

TEST(Pictures, the_readmes_pictures_are_what_the_views_draw_now) {
    const std::filesystem::path committed = sourcePath("docs/images");
    TempDirectory drawn("docs-pictures");
    const ChildResult result = runChild("/bin/bash", {sourcePath("scripts/pictures.sh").string(), "--build",
                                                      TALLOWICK_BINARY_DIR, "--out", drawn.path().string()});
    ASSERT_EQ(result.status, 0) << result.out << result.err;

    const std::string refresh = "; draw them again with scripts/pictures.sh and commit docs/images";
    ASSERT_EQ(pngNames(drawn.path()), pngNames(committed)) << "the pictures drawn are not those committed" << refresh;
    ASSERT_EQ(pngNames(committed).size(), 10u) << "five dialogs, light and dark";
    for (const std::string& name : pngNames(committed)) {
        const QImage now(QString::fromStdString((drawn.path() / name).string()));
        const QImage then(QString::fromStdString((committed / name).string()));
        ASSERT_FALSE(now.isNull()) << name;
        ASSERT_FALSE(then.isNull()) << name;
        if (now.size() != then.size()) {
            ADD_FAILURE() << name << " is " << now.width() << "x" << now.height() << " now, " << then.width() << "x"
                          << then.height() << " committed" << refresh;
            continue;
        }
        const std::int64_t pixels = static_cast<std::int64_t>(now.width()) * now.height();
        EXPECT_LE(differingPixels(now, then), pixels / 1000) << name << " differs from what the views draw" << refresh;
    }
}

} // namespace
} // namespace tallowick::test
